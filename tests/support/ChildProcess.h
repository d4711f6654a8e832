#pragma once
// A program run as a child of a test. By default a helper spoken to in lines: commands on its
// standard input, answers on its standard output; the destructor sends "quit", closes the input
// and, when the child has not ended within 5 s, kills it. A server program (boxsim, cloudsim)
// is run with Options: its output to a log file or read in lines, ended by a signal. Every wait
// is bounded. The child only calls exec after the fork, so a test with threads may start one.

#include <sys/types.h>

#include <string>
#include <vector>

namespace vbtest {

class ChildProcess {
  public:
    struct Options {
        // How finish() asks the program to end: "quit" on its input (0), or this signal.
        int stopSignal = 0;
        // Both output streams appended to this file instead of read by readLine().
        std::string logFile;
        // What finish() waits for after asking, before it kills the program.
        int graceMs = 5000;
    };

    // `path` may be a program name found on PATH (no "/").
    ChildProcess(const std::string& path, const std::vector<std::string>& args);
    ChildProcess(const std::string& path, const std::vector<std::string>& args, Options options);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // The next line the program writes (without the newline); "" after timeoutMs or at its end.
    std::string readLine(int timeoutMs = 20000);
    // Sends a command and returns its answer line.
    std::string command(const std::string& line, int timeoutMs = 60000);
    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // Ends the program as the destructor does and returns its exit status (128 + the signal
    // when a signal ended it, -1 when it had to be killed or was not running).
    int finish();
    // Sends `signal` (SIGKILL to end it at once) and waits, as finish() does.
    int stop(int signal);

  private:
    pid_t pid_ = -1;
    // Waits up to timeoutMs for the program to end; its status as finish() gives it, or -2 when
    // it is still running.
    int waitExit(int timeoutMs);
    // Asks the program to end ("quit" on its input when sig is 0, else the signal), waits up to
    // the grace time, then kills it; its status as finish() gives it.
    int end(int sig);

    Options options_;
    int in_ = -1;   // the child's standard input
    int out_ = -1;  // its standard output
    std::string pending_;
};

// The n-th whitespace-separated word of a line ("" when there is none), and as a number
// (-99999 when there is none).
std::string word(const std::string& line, int n);
int intWord(const std::string& line, int n);

}  // namespace vbtest
