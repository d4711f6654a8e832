#include "platform/workspace/Workspace.h"

#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "platform/foundation/AppContext.h"
#include "platform/foundation/Log.h"

extern char** environ;

namespace plat {
namespace {

// xdg-open, started without a shell (the path is one argument, never parsed) and reaped on a
// detached thread so it leaves no zombie.
class DesktopWorkspace : public Workspace {
  public:
    Status openPath(const std::string& path) override {
        const char* argv[] = {"xdg-open", path.c_str(), nullptr};
        pid_t pid = 0;
        int rc =
            posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char**>(argv), environ);
        if (rc != 0) {
            logf("cannot start xdg-open: %d", rc);
            return Error(kPOSIXErrorDomain, rc, "cannot start xdg-open");
        }
        std::thread([pid] {
            int status = 0;
            waitpid(pid, &status, 0);
        }).detach();
        return Status::success();
    }
};

struct WorkspaceSlot {
    std::mutex mu;
    std::shared_ptr<Workspace> installed;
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
            slot.installed = std::make_shared<DesktopWorkspace>();
        }
    }
    return slot.installed;
}

void Workspace::install(std::shared_ptr<Workspace> workspace) {
    auto& slot = AppContext::current().singleton<WorkspaceSlot>();
    std::lock_guard lock(slot.mu);
    slot.installed = std::move(workspace);
}

}  // namespace plat
