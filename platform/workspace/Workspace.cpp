#include "platform/workspace/Workspace.h"

#include "platform/foundation/AppContext.h"
#include "platform/foundation/Log.h"

namespace plat {
namespace {

// The default of a context in which nothing was installed and no test runs.
class RefusingWorkspace : public Workspace {
  public:
    Status openPath(const std::string& path) override {
        logf("cannot open %s: no workspace is installed", path.c_str());
        return Error(kPOSIXErrorDomain, 95, "no workspace");
    }
};

struct WorkspaceSlot {
    std::mutex mu;
    std::shared_ptr<Workspace> installed;
    bool explicitlyInstalled = false;
};

}  // namespace

Status FakeWorkspace::openPath(const std::string& path) {
    std::lock_guard lock(mu_);
    opened_.push_back(path);
    return Status::success();
}

std::vector<std::string> FakeWorkspace::opened() const {
    std::lock_guard lock(mu_);
    return opened_;
}

std::shared_ptr<Workspace> Workspace::current() {
    auto& ctx = AppContext::current();
    auto& slot = ctx.singleton<WorkspaceSlot>();
    std::lock_guard lock(slot.mu);
    if (!slot.installed) {
        if (ctx.mode() == AppContext::Mode::Virtual) {
            slot.installed = std::make_shared<FakeWorkspace>();
        } else {
            slot.installed = std::make_shared<RefusingWorkspace>();
        }
    }
    return slot.installed;
}

void Workspace::install(std::shared_ptr<Workspace> workspace) {
    auto& slot = AppContext::current().singleton<WorkspaceSlot>();
    std::lock_guard lock(slot.mu);
    slot.explicitlyInstalled = workspace != nullptr;
    slot.installed = std::move(workspace);
}

bool Workspace::isInstalled() {
    auto& slot = AppContext::current().singleton<WorkspaceSlot>();
    std::lock_guard lock(slot.mu);
    return slot.explicitlyInstalled;
}

}  // namespace plat
