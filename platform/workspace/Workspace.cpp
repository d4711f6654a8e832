/*
 * Keeps one workspace per AppContext and supplies the refusing default. The slot starts empty:
 * current() fills it with a RefusingWorkspace when it finds nothing there, and install() replaces
 * whatever it holds. Callers get their own shared_ptr, so a workspace in use outlives a later
 * install().
 */
#include "platform/workspace/Workspace.h"

#include "platform/foundation/AppContext.h"
#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Log.h"

namespace plat {
namespace {

struct WorkspaceSlot {
    std::mutex mu;
    std::shared_ptr<Workspace> installed;
    // Needed beside `installed`, which is also non-null once current() has made the default.
    bool explicitlyInstalled = false;
};

}  // namespace

Status RefusingWorkspace::openPath(const std::string& path) {
    {
        std::lock_guard lock(mu_);
        asked_.push_back(path);
    }
    logf("cannot open %s: no workspace is installed", path.c_str());
    return Error(kPOSIXErrorDomain, 95, "no workspace");
}

std::vector<std::string> RefusingWorkspace::asked() const {
    std::lock_guard lock(mu_);
    return asked_;
}

void Workspace::openPathThen(const std::string& path, std::function<void(Status)> done) {
    Status st = openPath(path);
    mainQueue().async([st = std::move(st), done = std::move(done)] {
        if (done) {
            done(st);
        }
    });
}

std::shared_ptr<Workspace> Workspace::current() {
    auto& slot = AppContext::current().singleton<WorkspaceSlot>();
    std::lock_guard lock(slot.mu);
    if (!slot.installed) {
        slot.installed = std::make_shared<RefusingWorkspace>();
    }
    return slot.installed;
}

void Workspace::install(std::shared_ptr<Workspace> workspace) {
    auto& slot = AppContext::current().singleton<WorkspaceSlot>();
    std::lock_guard lock(slot.mu);
    // Read before the move below empties `workspace`. Installing null clears the slot, and the
    // next current() makes a fresh default whose asked() list is empty.
    slot.explicitlyInstalled = workspace != nullptr;
    slot.installed = std::move(workspace);
}

bool Workspace::isInstalled() {
    auto& slot = AppContext::current().singleton<WorkspaceSlot>();
    std::lock_guard lock(slot.mu);
    return slot.explicitlyInstalled;
}

}  // namespace plat
