#pragma once

// The current time stamp: seconds since 1970-01-01 00:00 UTC with the fraction, from the
// application context's wall clock (the system clock; set by tests on virtual time).
class VBTimeOperationTool {
  public:
    static double currentTimeStamp();
};
