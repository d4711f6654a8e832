#pragma once

#include <string>

// The current time stamp: seconds since 1970-01-01 00:00 UTC with the fraction, from the
// application context's wall clock (the system clock; set by tests on virtual time).
class VBTimeOperationTool {
  public:
    static double currentTimeStamp();
    // The same moment as local "yyyy-MM-dd HH:mm:ss", the hour on the 24-hour clock (a
    // 12-hour field without AM/PM would give two moments of a day the same text).
    static std::string currentTimeText();
};
