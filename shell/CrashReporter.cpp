/*
 * Catches fatal signals, writes a small text report with the call stack, and passes the signal on.
 * install() does the work that needs memory or library set-up in advance: it fixes the folder in a
 * static buffer, warms up backtrace() and reserves a separate stack. handler() then calls
 * writeReport(), which builds its text in local buffers with put() and putNumber(), because a
 * crash may have left the heap or its locks unusable. g_ready joins the two halves: the handler
 * writes nothing while it is false.
 */
#include "shell/CrashReporter.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/foundation/Log.h"
#include "platform/foundation/Paths.h"

namespace {

// Everything the handler needs is prepared at install(): the handler itself only formats
// numbers and writes with write(2).
char g_folder[4096];
// True only while g_folder holds a usable path and no report has been written since the last
// install().
bool g_ready = false;
// A stack overflow leaves no room on the normal stack, so the handler is given this one to run on.
char g_altStack[64 * 1024];
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP};
// What handled each signal before us (a sanitizer, a debugger's helper): it runs after the
// report is written.
struct sigaction g_previous[64];
// Set after the first installation, so that a second one does not record our own handler in
// g_previous and chain to itself.
bool g_installed = false;

// Appends text to buf (NUL-terminated, size n).
void put(char* buf, size_t n, const char* s) {
    // Text that does not fit is cut, and the buffer stays terminated. The buffer must hold a
    // terminated string beforehand, which is why the callers start theirs with zeros.
    size_t len = std::strlen(buf);
    while (*s && len + 1 < n) {
        buf[len++] = *s++;
    }
    buf[len] = 0;
}

// Appends v in decimal, padded with zeros to width digits: 7 with width 2 gives "07". The digits
// come out lowest first into tmp and are reversed into out.
void putNumber(char* buf, size_t n, long long v, int width) {
    char tmp[32];
    int i = 0;
    bool neg = v < 0;
    // The negation is done unsigned, since the lowest long long has no positive counterpart.
    unsigned long long u = neg ? 0ULL - static_cast<unsigned long long>(v) : v;
    do {
        tmp[i++] = char('0' + u % 10);
        u /= 10;
    } while (u && i < 30);
    while (i < width && i < 30) {
        tmp[i++] = '0';
    }
    if (neg) {
        tmp[i++] = '-';
    }
    char out[32];
    for (int k = 0; k < i; ++k) {
        out[k] = tmp[i - 1 - k];
    }
    out[i] = 0;
    put(buf, n, out);
}

// Civil date from days since 1970-01-01 (proleptic Gregorian).
void civil(long long days, long long& y, int& m, int& d) {
    // Counts from 0000-03-01, so that a leap day falls at the end of a counted year. Day 0 becomes
    // 719468: era 4, day 135080 of the era, year 369 of it, day 306 of that year, month index 10.
    // This yields 1 January of 1969 + 1, that is 1970-01-01.
    days += 719468;
    long long era = (days >= 0 ? days : days - 146096) / 146097;
    long long doe = days - era * 146097;
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = yoe + era * 400;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long long mp = (5 * doy + 2) / 153;
    d = int(doy - (153 * mp + 2) / 5 + 1);
    m = int(mp < 10 ? mp + 3 : mp - 9);
    if (m <= 2) {
        ++y;
    }
}

void formatDate(char* buf, size_t n, time_t t) {
    long long secs = t;
    // Rounds down for times before 1970 too: -1 second gives day -1 with 86399 seconds left, which
    // is 1969-12-31-235959.
    long long days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
    long long rest = secs - days * 86400;
    long long y;
    int m, d;
    civil(days, y, m, d);
    putNumber(buf, n, y, 4);
    put(buf, n, "-");
    putNumber(buf, n, m, 2);
    put(buf, n, "-");
    putNumber(buf, n, d, 2);
    put(buf, n, "-");
    putNumber(buf, n, rest / 3600, 2);
    putNumber(buf, n, rest / 60 % 60, 2);
    putNumber(buf, n, rest % 60, 2);
}

const char* signalName(int sig) {
    switch (sig) {
        case SIGSEGV:
            return "SIGSEGV";
        case SIGBUS:
            return "SIGBUS";
        case SIGFPE:
            return "SIGFPE";
        case SIGILL:
            return "SIGILL";
        case SIGABRT:
            return "SIGABRT";
        case SIGTRAP:
            return "SIGTRAP";
        default:
            return "signal";
    }
}

// write() may take just a part, so the rest is offered again; an error or a zero result ends it
// and leaves the report short.
void writeAll(int fd, const char* s, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, s, n);
        if (w <= 0) {
            return;
        }
        s += w;
        n -= size_t(w);
    }
}

void writeReport(int sig) {
    if (!g_ready) {
        return;
    }
    time_t now = ::time(nullptr);
    char date[64] = {0};
    formatDate(date, sizeof date, now);
    int fd = -1;
    // Reports of the same second get a number: the second name tried ends in "-2.crash", the last
    // in "-20.crash".
    for (int attempt = 1; attempt <= 20 && fd < 0; ++attempt) {
        char path[4200] = {0};
        put(path, sizeof path, g_folder);
        put(path, sizeof path, "/VelBox-");
        put(path, sizeof path, date);
        if (attempt > 1) {
            put(path, sizeof path, "-");
            putNumber(path, sizeof path, attempt, 1);
        }
        put(path, sizeof path, ".crash");
        // O_EXCL makes an existing report fail with EEXIST instead of being overwritten, and that
        // failure moves the loop to the next name.
        fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) {
            return;
        }
    }
    if (fd < 0) {
        return;
    }
    char head[512] = {0};
    put(head, sizeof head, "Process: velbox [");
    putNumber(head, sizeof head, ::getpid(), 1);
    put(head, sizeof head, "]\nDate/Time: ");
    put(head, sizeof head, date);
    put(head, sizeof head, " UTC\nException Type: ");
    put(head, sizeof head, signalName(sig));
    put(head, sizeof head, " (");
    putNumber(head, sizeof head, sig, 1);
    put(head, sizeof head, ")\n\nBacktrace:\n");
    writeAll(fd, head, std::strlen(head));
    void* frames[64];
    int n = backtrace(frames, 64);
    // Writes the frames straight to the descriptor; backtrace_symbols() would allocate memory
    // here.
    backtrace_symbols_fd(frames, n, fd);
    ::close(fd);
}

void handler(int sig, siginfo_t* info, void* context) {
    // The report's system calls change errno, and the handler chained to below should see the
    // value from the moment of the signal.
    int saved = errno;
    writeReport(sig);
    // Only the first fatal signal writes a report.
    g_ready = false;
    errno = saved;
    // Then the signal takes the course it would have taken without us.
    struct sigaction& prev = g_previous[sig];
    ::sigaction(sig, &prev, nullptr);
    // sa_flags tells which member of the sigaction union is valid: a handler installed with
    // SA_SIGINFO takes three arguments, an older-style one takes the number alone.
    if ((prev.sa_flags & SA_SIGINFO) && prev.sa_sigaction) {
        prev.sa_sigaction(sig, info, context);
        return;
    }
    // SIG_DFL and SIG_IGN are marker values and cannot be called. When neither branch applies, the
    // signal is raised again with its default action; it is blocked while this handler runs, so it
    // takes effect on return.
    if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN && prev.sa_handler) {
        prev.sa_handler(sig);
        return;
    }
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

}  // namespace

std::string CrashReporter::reportsFolder() {
    return plat::paths::join(plat::paths::libraryLogs(), "DiagnosticReports");
}

void CrashReporter::install(const std::string& folder) {
    std::string dir = folder.empty() ? reportsFolder() : folder;
    // Switched off while the path is replaced, so that a crash in between does not use a
    // half-copied folder.
    g_ready = false;
    // The 64 bytes leave room for what writeReport() appends: "/VelBox-" (8), the date (17), a
    // number such as "-20" (3) and ".crash" (6), 34 in all for a four-digit year.
    if (dir.size() + 64 >= sizeof g_folder || !plat::paths::makeDirectories(dir, 0700) ||
        ::access(dir.c_str(), W_OK) != 0) {
        plat::logf("crash reports folder %s cannot be written; crash reports are off", dir.c_str());
        return;
    }
    std::memset(g_folder, 0, sizeof g_folder);
    std::memcpy(g_folder, dir.data(), dir.size());
    // backtrace() loads its unwinder on first use; do that now, not inside the handler.
    void* warm[4];
    backtrace(warm, 4);

    stack_t ss{};
    ss.ss_sp = g_altStack;
    ss.ss_size = sizeof g_altStack;
    ::sigaltstack(&ss, nullptr);
    struct sigaction sa {};
    sa.sa_sigaction = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_ONSTACK | SA_SIGINFO;
    for (int sig : kSignals) {
        // Installing again keeps the handler found the first time as the one to chain to.
        ::sigaction(sig, &sa, g_installed ? nullptr : &g_previous[sig]);
    }
    g_installed = true;
    // Set last, when the folder and the handlers are both in place.
    g_ready = true;
}
