/*
 * Records an exception that nothing caught, just before the process aborts. The installed
 * terminate handler passes the current exception to UncaughtExceptionHandler(), which finds its
 * type and text, adds the call stack, and stores the four-line record before logging it. The
 * storing comes first, so the record exists even if logging fails.
 */
#include "shell/UncaughtExceptionHandler.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <typeinfo>

#include "platform/foundation/Log.h"
#include "session/VBURLEntity.h"

namespace {

// Keeps the record at four lines: a message "a", line end, "b" is written as a\nb with a visible
// backslash.
std::string oneLine(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            out += c;
        }
    }
    return out;
}

std::string demangle(const char* mangled) {
    if (!mangled) {
        return "unknown exception";
    }
    int status = 0;
    char* d = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    // A name that cannot be demangled is used in its raw form. The demangled buffer comes from
    // malloc, hence the free() below, which accepts null.
    std::string out = (status == 0 && d) ? d : mangled;
    std::free(d);
    return out;
}

std::vector<std::string> callStack() {
    void* frames[64];
    int n = backtrace(frames, 64);
    std::vector<std::string> out;
    char** symbols = backtrace_symbols(frames, n);
    for (int i = 0; i < n; ++i) {
        // backtrace_symbols() returns null when it has no memory; the frames are then written as
        // "?", so their number is still known.
        out.push_back(symbols ? symbols[i] : "?");
    }
    std::free(symbols);
    return out;
}

void terminateHandler() {
    UncaughtExceptionHandler(std::current_exception());
    // A terminate handler must not return.
    std::abort();
}

}  // namespace

std::string uncaughtExceptionRecord(const std::string& name, const std::string& reason,
                                    const std::string& userInfo,
                                    const std::vector<std::string>& stack) {
    std::string frames = "(";
    for (size_t i = 0; i < stack.size(); ++i) {
        // Two frames "f1" and "f2" give "(f1, f2)"; an empty stack gives "()".
        frames += (i ? ", " : "") + stack[i];
    }
    frames += ")";
    return oneLine(name) + "\n" + oneLine(reason) + "\n" + oneLine(userInfo) + "\n" +
           oneLine(frames);
}

void UncaughtExceptionHandler(std::exception_ptr exception) {
    std::string name = "std::terminate";
    std::string reason = "terminate called without an active exception";
    if (exception) {
        // Asks the runtime for the type, because a thrown value that is not a std::exception, such
        // as an int, tells catch (...) nothing about itself. For those the name found here stays
        // and the reason is empty.
        name = demangle(abi::__cxa_current_exception_type()
                            ? abi::__cxa_current_exception_type()->name()
                            : nullptr);
        reason.clear();
        try {
            std::rethrow_exception(exception);
        } catch (const std::exception& e) {
            // typeid on the reference gives the type actually thrown, not std::exception.
            name = demangle(typeid(e).name());
            reason = e.what();
        } catch (...) {
        }
    }
    std::string record = uncaughtExceptionRecord(name, reason, "(null)", callStack());
    VBURLEntity::sharedInstance().setUncaughtExceptionStr(record);
    plat::logf("uncaught exception %s: %s", name.c_str(), reason.c_str());
}

void installUncaughtExceptionHandler() {
    std::set_terminate(terminateHandler);
}
