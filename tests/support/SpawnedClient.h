#pragma once
// A client program started as a child of a test with a HOME of its own (and so its own records
// and settings), for tests that kill it at chosen moments and start a fresh one: starting it, and
// waiting for its end within a bound.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vbtest {

// Starts args[0] with `args` and this process's environment, but with HOME set to `home` and
// without the variables whose names begin with one of `dropPrefixes`. -1 when it cannot start.
inline pid_t spawnWithHome(std::vector<std::string> args, const std::string& home,
                           const std::vector<std::string>& dropPrefixes = {}) {
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> env = {"HOME=" + home};
    for (char** e = environ; *e; ++e) {
        const std::string v(*e);
        bool keep = v.rfind("HOME=", 0) != 0;
        for (const auto& p : dropPrefixes) {
            keep = keep && v.rfind(p, 0) != 0;
        }
        if (keep) {
            env.push_back(v);
        }
    }
    std::vector<char*> envp;
    for (auto& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) {
        return -1;
    }
    return pid;
}

// The child's exit code once it ended within `seconds`; -1 when a signal ended it, or when it
// was still running (it is killed and reaped then).
inline int reapWithin(pid_t pid, int seconds) {
    for (int i = 0; i < seconds * 100; ++i) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
}

}  // namespace vbtest
