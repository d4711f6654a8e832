#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

// Console lines of the application, written to stderr with a time stamp, the process and
// the thread, one line per call, with every token and password masked (LogMask.h). Safe from
// any thread.
void log(std::string_view line);

// printf-style variant: plat::logf("realm error : %s", err.c_str()).
void logf(const char* format, ...) __attribute__((format(printf, 1, 2)));

namespace testing {

// Collects every line logged while it exists (lines still go to stderr). Thread-safe.
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const;
    // True when some captured line contains `text`.
    bool contains(std::string_view text) const;

    struct Sink;

  private:
    Sink* sink_;
};

}  // namespace testing
}  // namespace plat
