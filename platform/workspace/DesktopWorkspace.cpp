/*
 * Hands a path to xdg-open as a child process and turns the child's wait status into a Status.
 * Both ways of opening go through start(), which returns once the child is spawned and leaves the
 * waiting to a detached thread. For openPathThen() that thread posts the outcome to the queue
 * captured at the call, so `done` does not run on the reaping thread.
 */
#include "platform/workspace/DesktopWorkspace.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <memory>
#include <string>
#include <thread>

#include "platform/foundation/AppContext.h"
#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Log.h"

extern char** environ;

namespace plat {

Status DesktopWorkspace::start(const std::string& path, std::function<void(int status)> ended) {
    if (AppContext::current().mode() == AppContext::Mode::Virtual) {
        log("the real workspace was reached in a test context; refused");
        return Error(kPOSIXErrorDomain, 1, "real workspace in a test context");
    }
    const char* argv[] = {"xdg-open", path.c_str(), nullptr};
    pid_t pid = 0;
    // posix_spawnp returns the error number instead of setting errno, so rc goes into the Error as
    // it is.
    int rc = posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char**>(argv), environ);
    if (rc != 0) {
        logf("cannot start xdg-open: %d", rc);
        return Error(kPOSIXErrorDomain, rc, "cannot start xdg-open");
    }
    std::thread([pid, ended = std::move(ended)] {
        int status = 0;
        // A signal can interrupt the wait while the child still runs; EINTR waits again so the
        // child is still reaped.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (ended) {
            ended(status);
        }
    }).detach();
    return Status::success();
}

Status DesktopWorkspace::openPath(const std::string& path) {
    return start(path, nullptr);
}

void DesktopWorkspace::openPathThen(const std::string& path, std::function<void(Status)> done) {
    const DispatchQueue main = mainQueue();  // the completion goes to the asker's main queue
    // Shared by the lambda given to start() and the failure post below. start() returns an error
    // only before its thread exists, so just one of them tells `done`.
    auto shared = std::make_shared<std::function<void(Status)>>(std::move(done));
    Status st = start(path, [main, shared](int status) {
        Status outcome;
        if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
            outcome = Error(kPOSIXErrorDomain, WEXITSTATUS(status),
                            "xdg-open ended with status " + std::to_string(WEXITSTATUS(status)));
        } else if (WIFSIGNALED(status)) {
            // The shells' convention of 128 plus the signal number: signal 15 gives code 143.
            outcome = Error(kPOSIXErrorDomain, 128 + WTERMSIG(status),
                            "xdg-open ended by signal " + std::to_string(WTERMSIG(status)));
        }
        main.async([shared, outcome] {
            if (*shared) {
                (*shared)(outcome);
            }
        });
    });
    if (!st) {
        main.async([shared, st] {
            if (*shared) {
                (*shared)(st);
            }
        });
    }
}

}  // namespace plat
