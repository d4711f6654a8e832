#pragma once
// A helper program run as a child of a test, spoken to in lines: commands on its standard input,
// answers on its standard output. Every wait is bounded; the destructor sends "quit", closes the
// input and, when the child has not ended within 5 s, kills it.

#include <sys/types.h>

#include <string>
#include <vector>

namespace vbtest {

class ChildProcess {
  public:
    ChildProcess(const std::string& path, const std::vector<std::string>& args);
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

  private:
    pid_t pid_ = -1;
    int in_ = -1;   // the child's standard input
    int out_ = -1;  // its standard output
    std::string pending_;
};

// The n-th whitespace-separated word of a line ("" when there is none), and as a number
// (-99999 when there is none).
std::string word(const std::string& line, int n);
int intWord(const std::string& line, int n);

}  // namespace vbtest
