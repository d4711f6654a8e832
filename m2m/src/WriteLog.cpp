#include "WriteLog.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

std::atomic<int> s_nP2PLogLevel{0};

namespace {

constexpr int kMaxLevel = 6;
constexpr size_t kLineBytes = 2048;

const char* const* prefixTable() {
    // Built once on first use (thread-safe static initialisation), kept until the process ends.
    static const char* const table[kMaxLevel + 1] = {"[error]", "[warn]",   "[info1]", "[info2]",
                                                     "[info3]", "[debug1]", "[debug2]"};
    return table;
}

bool levelPrinted(int level) {
    return level >= 0 && level <= kMaxLevel &&
           level <= s_nP2PLogLevel.load(std::memory_order_relaxed);
}

// A connection ID carries its connection token ("<session>_ctok_<token>#<nnn>"): the marker
// and the token are printed as "_***", in place.
void maskConnectionTokens(char* text) {
    static const char kMarker[] = "_ctok_";
    char* out = text;
    const char* in = text;
    while (*in) {
        if (std::strncmp(in, kMarker, sizeof kMarker - 1) == 0) {
            in += sizeof kMarker - 1;
            while (*in && !std::strchr("# \"',)]}&\t\n", *in))
                ++in;
            for (const char* m = "_***"; *m; ++m)
                *out++ = *m;  // never longer than what it replaces
            continue;
        }
        *out++ = *in++;
    }
    *out = '\0';
}

void emit(int level, char* message) {
    maskConnectionTokens(message);
    // One puts() call per line keeps lines from different threads apart.
    char line[kLineBytes + 16];
    std::snprintf(line, sizeof line, "%s%s", prefixTable()[level], message);
    std::puts(line);
}

}  // namespace

void WriteLog(int level, const char* format, ...) {
    if (!levelPrinted(level) || format == nullptr) {
        return;
    }
    char message[kLineBytes] = {};
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, kLineBytes, format, args);  // at most 2047 characters + NUL
    va_end(args);
    emit(level, message);
}

void WriteLog(int level, std::string const& text) {
    if (!levelPrinted(level)) {
        return;
    }
    WriteLog(level, "%s", text.c_str());
}

std::string WithoutConnectionToken(std::string const& text) {
    std::string copy = text;
    maskConnectionTokens(copy.data());  // never grows; stops at an embedded NUL
    copy.resize(std::strlen(copy.c_str()));
    return copy;
}
