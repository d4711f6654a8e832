/*
 * Runs a program as a child process that is spoken to in lines: command() writes one to its
 * standard input and readLine() takes the answer from its output, keeping in pending_ whatever
 * arrived after the line end. waitExit() reaps the child and resets pid_, so later calls neither
 * wait for nor signal a number that may have been reused. stop(), finish() and the destructor
 * share end(), which can be repeated because it clears the descriptors and pid_ as it goes.
 */
#include "tests/support/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

namespace vbtest {

ChildProcess::ChildProcess(const std::string& path, const std::vector<std::string>& args)
    : ChildProcess(path, args, Options{}) {}

ChildProcess::ChildProcess(const std::string& path, const std::vector<std::string>& args,
                           Options options)
    : options_(std::move(options)) {
    // Everything the child needs is made before the fork: it only calls dup2 and exec.
    int toChild[2];
    // Stays -1 when a log file takes the output; out_ is then -1 too, and readLine() has only
    // pending_ to look in.
    int fromChild[2] = {-1, -1};
    if (pipe2(toChild, O_CLOEXEC) != 0) {
        return;
    }
    int log = -1;
    if (!options_.logFile.empty()) {
        log = open(options_.logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    } else if (pipe2(fromChild, O_CLOEXEC) != 0) {
        close(toChild[0]);
        close(toChild[1]);
        return;
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    const bool search = path.find('/') == std::string::npos;
    // Writing to a child that has ended now fails with EPIPE instead of killing this process. The
    // setting is process-wide, and the child keeps it through exec.
    signal(SIGPIPE, SIG_IGN);
    pid_ = fork();
    if (pid_ == 0) {
        // dup2 leaves close-on-exec off on the copy, so only the standard streams survive exec;
        // the original pipe ends close by themselves.
        dup2(toChild[0], STDIN_FILENO);
        if (log >= 0) {
            dup2(log, STDOUT_FILENO);
            dup2(log, STDERR_FILENO);
        } else if (fromChild[1] >= 0) {
            dup2(fromChild[1], STDOUT_FILENO);
        }
        if (search) {
            execvp(path.c_str(), argv.data());
        } else {
            execv(path.c_str(), argv.data());
        }
        _exit(127);
    }
    // The parent must drop the child's ends: while it held the output's write end, readLine()
    // would never see the end of the stream.
    close(toChild[0]);
    if (fromChild[1] >= 0) {
        close(fromChild[1]);
    }
    if (log >= 0) {
        close(log);
    }
    if (pid_ < 0) {
        close(toChild[1]);
        if (fromChild[0] >= 0) {
            close(fromChild[0]);
        }
        return;
    }
    in_ = toChild[1];
    out_ = fromChild[0];
}

ChildProcess::~ChildProcess() {
    finish();
}

// Returns the exit code, 128 plus the signal number for a killed child (SIGKILL gives 137), -1
// when there is no child to wait for, or -2 when it still runs after timeoutMs. Only with -2 does
// pid_ stay set.
int ChildProcess::waitExit(int timeoutMs) {
    if (pid_ <= 0) {
        return -1;
    }
    auto statusOf = [](int status) {
        return WIFEXITED(status)     ? WEXITSTATUS(status)
               : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                     : -1;
    };
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        pid_ = -1;
        return statusOf(status);
    }
    if (r < 0) {
        pid_ = -1;  // reaped by someone else: the number may be another process's by now
        return -1;
    }
    // The process's descriptor becomes readable when it ends: a wait with a deadline.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        (void)poll(&p, 1, timeoutMs);
        close(pidfd);
    } else {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (waitpid(pid_, &status, WNOHANG) != pid_ && std::chrono::steady_clock::now() < end) {
            poll(nullptr, 0, 10);  // no pidfd on this kernel: look again
        }
        // The loop may have reaped the child already. This call then fails without touching
        // status, which still holds the result; 0 means the child is still running.
        if (waitpid(pid_, &status, WNOHANG) == 0) {
            return -2;
        }
        pid_ = -1;
        return statusOf(status);
    }
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return statusOf(status);
    }
    return -2;
}

int ChildProcess::stop(int sig) {
    return end(sig);
}

int ChildProcess::finish() {
    return end(options_.stopSignal);
}

// With sig 0 the child is asked to leave by a "quit" line, otherwise by the signal. Its input is
// closed in both cases, so a child reading to the end of its input stops as well. One that
// outlasts graceMs is killed and reported as -1.
int ChildProcess::end(int sig) {
    if (in_ >= 0) {
        if (sig == 0) {
            const char quit[] = "quit\n";
            (void)!write(in_, quit, sizeof quit - 1);
        }
        close(in_);
        in_ = -1;
    }
    int result = -1;
    if (pid_ > 0) {
        if (sig != 0) {
            kill(pid_, sig);
        }
        // Bounded wait for an orderly end, then a kill.
        result = waitExit(options_.graceMs);
        if (result == -2) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
            result = -1;
        }
    }
    if (out_ >= 0) {
        close(out_);
        out_ = -1;
    }
    return result;
}

std::string ChildProcess::readLine(int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const size_t eol = pending_.find('\n');
        if (eol != std::string::npos) {
            std::string line = pending_.substr(0, eol);
            pending_.erase(0, eol + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              end - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0 || out_ < 0) {
            return "";
        }
        pollfd p{out_, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the top, where the time left is worked out
        // again and decides.
        if (poll(&p, 1, static_cast<int>(left)) <= 0) {
            continue;
        }
        char chunk[4096];
        const ssize_t n = read(out_, chunk, sizeof chunk);
        if (n <= 0) {
            return "";
        }
        pending_.append(chunk, static_cast<size_t>(n));
    }
}

std::string ChildProcess::command(const std::string& line, int timeoutMs) {
    const std::string text = line + "\n";
    if (in_ < 0 || write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        return "";
    }
    return readLine(timeoutMs);
}

std::string word(const std::string& line, int n) {
    std::istringstream in(line);
    std::string w;
    for (int i = 0; i <= n; ++i) {
        if (!(in >> w)) {
            return "";
        }
    }
    return w;
}

int intWord(const std::string& line, int n) {
    const std::string w = word(line, n);
    try {
        return w.empty() ? -99999 : std::stoi(w);
    } catch (const std::exception&) {
        return -99999;
    }
}

}  // namespace vbtest
