#pragma once
// Runs a check inside a network namespace of its own, in a forked child, so the test's own
// network is never touched. Inside, tests use private and documentation ranges only.

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/ChildExit.h"

namespace vbtest {

// Exit code of a child that could not make its network namespace or the links in it.
constexpr int kNoNamespace = 77;

// Forks a child that moves into a network namespace of its own, runs the shell commands of setup
// there (none when empty) and ends with body()'s result through exitChild (a leak there fails
// it; results beyond 0..255 end as 255). Returns that exit code, kNoNamespace when the namespace
// or the links could not be made (it needs root and iproute2), or -1 when the child could not be
// started or did not exit normally. A test skips on kNoNamespace.
template <class Body>
int inNetworkNamespace(const std::string& setup, Body body) {
    std::fflush(stdout);  // else the child's streams hold the parent's pending output too
    std::fflush(stderr);
    const bool checkLeaks = leakCheckableFork();
    const pid_t child = fork();
    if (child < 0) {
        return -1;
    }
    if (child == 0) {
        if (unshare(CLONE_NEWNET) != 0 ||
            (!setup.empty() && std::system(("(" + setup + ") >/dev/null 2>&1").c_str()) != 0)) {
            _exit(kNoNamespace);
        }
        const int rc = body();
        exitChild(rc < 0 || rc > 255 ? 255 : rc, checkLeaks);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

}  // namespace vbtest

// A check inside a namespace body that counts failures: prints the failed condition and counts
// it.
#define NS_CHECK(failures, condition)                                                          \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            ++(failures);                                                                      \
        }                                                                                      \
    } while (0)
