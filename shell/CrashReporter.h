#pragma once

#include <string>

// Writes a crash report when the process dies of a fatal signal (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGABRT, SIGTRAP): one file "VelBox-<yyyy-MM-dd-HHmmss>.crash" (UTC) in
// <Library/Logs>/DiagnosticReports (plat::paths::libraryLogs()), where the login code looks
// for reports to send. The report holds the signal, the time, the process id and the call
// stack. Then the signal takes the course it had before (a handler installed earlier, such
// as a sanitizer's, runs; else the default: the process ends as it would have).
//
// The folder is made and its path fixed at install(); when it cannot be made or written, no
// report is written and the process still ends as it would have.
class CrashReporter {
  public:
    // Installs the handlers for the reports folder of the current application context (or
    // `folder` when given). Safe to call again (the last folder wins).
    static void install(const std::string& folder = {});
    // The folder of the current application context.
    static std::string reportsFolder();
};
