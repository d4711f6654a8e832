#include "platform/workspace/DesktopWorkspace.h"

#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "platform/foundation/AppContext.h"
#include "platform/foundation/Log.h"

extern char** environ;

namespace plat {

Status DesktopWorkspace::openPath(const std::string& path) {
    if (AppContext::current().mode() == AppContext::Mode::Virtual) {
        log("the real workspace was reached in a test context; refused");
        return Error(kPOSIXErrorDomain, 1, "real workspace in a test context");
    }
    const char* argv[] = {"xdg-open", path.c_str(), nullptr};
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char**>(argv), environ);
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

}  // namespace plat
