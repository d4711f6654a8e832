/*
 * Writes log lines to stderr with a time stamp, process id and thread id, after passing the text
 * through maskSecrets(). logf() expands its format and hands the result to log(), which also
 * copies the masked text to each registered LogCapture. A capture registers its sink on
 * construction and removes it on destruction. Where both locks are held, the state's mutex is
 * taken before the sink's.
 */
#include "platform/foundation/Log.h"

#include "platform/foundation/LogMask.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <vector>

namespace plat {

namespace testing {
struct LogCapture::Sink {
    mutable std::mutex mutex;
    std::vector<std::string> lines;
};
}  // namespace testing

namespace {

// Never destroyed, so threads still running at exit can log safely.
struct LogState {
    std::mutex mutex;
    std::vector<testing::LogCapture::Sink*> sinks;
};
LogState& state() {
    static LogState* s = new LogState;
    return *s;
}

}  // namespace

void log(std::string_view line) {
    using namespace std::chrono;
    auto now = system_clock::now();
    std::time_t t = system_clock::to_time_t(now);
    auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[48];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, int(ms));
    char head[96];
    std::snprintf(head, sizeof head, "%s velbox[%d:%ld] ", stamp, int(getpid()),
                  long(syscall(SYS_gettid)));
    // No token or password reaches the console, whatever reply or URL a line prints.
    const std::string masked = maskSecrets(line);
    std::string out = head;
    out.append(masked);
    out.push_back('\n');

    LogState& s = state();
    // Holding one lock over the write and the copies gives every capture the same line order as
    // stderr.
    std::lock_guard lock(s.mutex);
    std::fwrite(out.data(), 1, out.size(), stderr);
    for (auto* sink : s.sinks) {
        std::lock_guard l2(sink->mutex);
        // Captures get the masked text without the time stamp and ids, so a test can match the
        // message alone.
        sink->lines.emplace_back(masked);
    }
}

void logf(const char* format, ...) {
    char small[512];
    va_list ap;
    va_start(ap, format);
    va_list ap2;
    // The first vsnprintf() uses up ap, so the second pass for long text needs its own copy.
    va_copy(ap2, ap);
    int n = std::vsnprintf(small, sizeof small, format, ap);
    va_end(ap);
    if (n < 0) {
        va_end(ap2);
        log(format);
        return;
    }
    // n excludes the terminating zero: 511 characters fit in the small buffer, while 512 need the
    // second pass with 513 bytes, cut back to 512 afterwards.
    if (size_t(n) < sizeof small) {
        va_end(ap2);
        log(std::string_view(small, size_t(n)));
        return;
    }
    std::string big(size_t(n) + 1, '\0');
    std::vsnprintf(big.data(), big.size(), format, ap2);
    va_end(ap2);
    big.resize(size_t(n));
    log(big);
}

namespace testing {

LogCapture::LogCapture() : sink_(new Sink) {
    LogState& s = state();
    std::lock_guard lock(s.mutex);
    s.sinks.push_back(sink_);
}

LogCapture::~LogCapture() {
    {
        LogState& s = state();
        std::lock_guard lock(s.mutex);
        // log() walks the list under this same mutex, so once the block ends no logging thread can
        // still reach the sink and it can be deleted.
        s.sinks.erase(std::remove(s.sinks.begin(), s.sinks.end(), sink_), s.sinks.end());
    }
    delete sink_;
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard lock(sink_->mutex);
    return sink_->lines;
}

bool LogCapture::contains(std::string_view text) const {
    std::lock_guard lock(sink_->mutex);
    return std::any_of(sink_->lines.begin(), sink_->lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

}  // namespace testing
}  // namespace plat
