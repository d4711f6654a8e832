#pragma once

#include <exception>
#include <string>
#include <vector>

// The record of an uncaught exception: four lines, "%@\n%@\n%@\n%@" of its name (the
// exception's type), its reason (what()), its user information (always "(null)" here) and its
// call stack, each written on one line (line ends inside a part become "\n" escapes; the stack
// as "(frame, frame, ...)").
std::string uncaughtExceptionRecord(const std::string& name, const std::string& reason,
                                    const std::string& userInfo,
                                    const std::vector<std::string>& callStack);

// Stores the record of `exception` through VBURLEntity::setUncaughtExceptionStr (written to
// disk at once; a later exception replaces it) and writes the exception to the console. A
// null exception stands for a termination without one. Any thread.
void UncaughtExceptionHandler(std::exception_ptr exception);

// Installs the handler as the process's terminate handler: an exception that nothing catches,
// on any thread, is recorded, then the process aborts as it would have.
void installUncaughtExceptionHandler();
