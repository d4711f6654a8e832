/*
 * Formats diagnostic lines and hands them to one process-wide hook, loaded once per call.
 */
#include "netc/Src/RDX/RdxLog.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

static std::atomic<RdxLogHook> gHook{nullptr};

void rdxSetLogHook(RdxLogHook hook) {
    gHook.store(hook);
}

void rdxLog(const char* format, ...) {
    const RdxLogHook hook = gHook.load();
    if (hook == nullptr) {
        return;
    }
    char line[256];
    va_list args;
    va_start(args, format);
    // Longer text is cut to 255 characters plus the terminator.
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    hook(line);
}
