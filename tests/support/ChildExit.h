#pragma once
// How a forked child that runs our code without exec() ends, so that a sanitizer's finding in it
// fails the test as one in the test's own process does.
//
// AddressSanitizer's memory errors and UndefinedBehaviorSanitizer (built to halt) end the child
// at once with a failing status, and ThreadSanitizer sets its exit code inside _exit() too. The
// leak check is the one that runs only at a normal exit(), which a forked child must not take:
// it would run the parent's atexit handlers and static destructors again (buffers flushed twice,
// objects torn down whose threads exist only in the parent). So the child runs the leak check
// itself right before _exit(). It does so only when the process that forked had one thread: a
// parent's thread does not exist in the child, and what only its stack held would be reported
// as leaked; such a child may only do async-signal-safe work anyway.

#include <dirent.h>
#include <unistd.h>

#include <cstdio>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define VB_CHILD_LEAK_CHECK 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(VB_CHILD_LEAK_CHECK)
#define VB_CHILD_LEAK_CHECK 1
#endif
#ifdef VB_CHILD_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace vbtest {

// Exit code of a forked child whose leak check found leaks (LeakSanitizer's own code).
constexpr int kChildLeaked = 23;

// In the parent right before fork(): whether the child's leak check can be trusted, i.e. this
// process has a single thread. Always false in a build without the leak check.
inline bool leakCheckableFork() {
#ifdef VB_CHILD_LEAK_CHECK
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr)
        return false;
    int threads = 0;
    while (const dirent* e = ::readdir(tasks))
        threads += e->d_name[0] != '.';
    ::closedir(tasks);
    return threads == 1;
#else
    return false;
#endif
}

// In a forked child that did not exec, instead of _exit(rc): flushes the standard streams, runs
// the leak check when checkLeaks (leakCheckableFork() before the fork) and ends with
// kChildLeaked when it reported leaks, else with rc.
[[noreturn]] inline void exitChild(int rc, bool checkLeaks) {
    std::fflush(stdout);
    std::fflush(stderr);
#ifdef VB_CHILD_LEAK_CHECK
    if (checkLeaks && __lsan_do_recoverable_leak_check() != 0) {
        std::fprintf(stderr, "forked child %d: leaks found, exit code %d\n",
                     static_cast<int>(::getpid()), kChildLeaked);
        std::fflush(stderr);
        rc = kChildLeaked;
    }
#else
    (void)checkLeaks;
#endif
    ::_exit(rc);
}

}  // namespace vbtest
