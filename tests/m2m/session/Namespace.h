#pragma once

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

// Runs body in a child process inside a network namespace of its own, with loopback up and the
// given extra commands run first (addresses from private ranges only). The child reports
// through its exit status: 0 passed, 77 no namespace could be made (not root), anything else
// the number of failed checks. Every wait in body must be bounded.
inline int runInNamespace(const std::string& setup, const std::function<int()>& body) {
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t child = ::fork();
    if (child < 0)
        return 1;
    if (child == 0) {
        if (::unshare(CLONE_NEWNET) != 0)
            ::_exit(77);
        const std::string commands = "ip link set lo up" + (setup.empty() ? "" : " && " + setup);
        if (std::system((commands + " >/dev/null 2>&1").c_str()) != 0)
            ::_exit(77);
        const int failures = body();
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(failures > 100 ? 100 : failures);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return 1;
    return WEXITSTATUS(status);
}

// A check inside a namespace body: prints the failure and counts it.
#define NS_CHECK(failures, condition)                                                          \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            ++(failures);                                                                      \
        }                                                                                      \
    } while (0)
