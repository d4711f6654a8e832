/*
 * Spawns the relay executable with its standard input and output on pipes and learns its two ports
 * from the line it prints. start() fills the child's pid, this process's ends of the pipes and the
 * ports; the destructor uses the same fields to end and reap the child. The open write end of the
 * child's input keeps the relay running, so closing it is the request to stop. Call start() once
 * per object, as it overwrites these fields.
 */
#include "tests/m2m/lwtcp/RelayProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

extern char** environ;

namespace lwtcp_test {

bool RelayProcess::start(uint16_t portA, uint16_t portB, const Options& o) {
    int in[2], out[2];
    // Close-on-exec keeps the parent's pipe ends out of the child. If the child inherited in[1],
    // it would hold a writer on its own input and never see that input end. The dup2 copies on
    // descriptors 0 and 1 do not carry the flag.
    if (pipe2(in, O_CLOEXEC) != 0)
        return false;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return false;
    }
    auto num = [](double v) {
        char b[32];
        std::snprintf(b, sizeof(b), "%g", v);
        return std::string(b);
    };
    std::vector<std::string> args = {LWTCP_RELAY_PATH,
                                     "--a",
                                     "127.0.0.1:" + std::to_string(portA),
                                     "--b",
                                     "127.0.0.1:" + std::to_string(portB),
                                     "--loss",
                                     num(o.loss),
                                     "--dup",
                                     num(o.duplicate),
                                     "--reorder",
                                     num(o.reorder),
                                     "--delay-ms",
                                     std::to_string(o.delayMs),
                                     "--reorder-ms",
                                     std::to_string(o.reorderMs),
                                     "--seed",
                                     std::to_string(o.seed)};
    // These pointers refer into the strings of args, so args must stay unchanged until posix_spawn
    // has returned.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The child's ends must go here: while out[1] is open in this process, a relay that exits
    // early would not show up as end of file in the read loop below.
    close(in[0]);
    close(out[1]);
    stdinFd_ = in[1];
    stdoutFd_ = out[0];
    if (rc != 0) {
        // pid_ is unspecified after a failed spawn; -1 keeps the destructor from waiting for or
        // killing some other process.
        pid_ = -1;
        return false;
    }
    // Read "PORTS a b\n", bounded to 5 s.
    std::string line;
    // Every round counts as 50 ms even when poll returns sooner, so 100 rounds stay within the 5
    // s. Pieces of the line are joined until the newline arrives.
    for (int waited = 0; waited < 5000 && line.find('\n') == std::string::npos; waited += 50) {
        pollfd pfd{stdoutFd_, POLLIN, 0};
        if (poll(&pfd, 1, 50) <= 0)
            continue;
        char buf[128];
        const ssize_t n = read(stdoutFd_, buf, sizeof(buf));
        if (n <= 0)
            break;
        line.append(buf, static_cast<size_t>(n));
    }
    unsigned a = 0, b = 0;
    if (std::sscanf(line.c_str(), "PORTS %u %u", &a, &b) != 2)
        return false;
    relayA_ = static_cast<uint16_t>(a);
    relayB_ = static_cast<uint16_t>(b);
    return true;
}

RelayProcess::~RelayProcess() {
    if (stdinFd_ >= 0)
        close(stdinFd_);  // the relay ends when its input closes
    if (pid_ > 0) {
        int status = 0;
        bool done = false;
        // Up to 200 polls 10 ms apart give the relay about 2 s to exit by itself before it is
        // killed.
        for (int i = 0; i < 200 && !done; ++i) {
            done = waitpid(pid_, &status, WNOHANG) == pid_;
            if (!done) {
                timespec ts{0, 10 * 1000 * 1000};
                nanosleep(&ts, nullptr);
            }
        }
        if (!done) {
            kill(pid_, SIGKILL);
            // This wait blocks, but SIGKILL cannot be ignored, and without it the child would
            // remain as a zombie.
            waitpid(pid_, &status, 0);
        }
    }
    if (stdoutFd_ >= 0)
        close(stdoutFd_);
}

}  // namespace lwtcp_test
