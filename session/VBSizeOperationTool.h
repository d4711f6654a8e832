#pragma once

#include <string>

// Size texts with one decimal, for the browsers and the disk view.
class VBSizeOperationTool {
  public:
    // The value divided by 1024 while the quotient stays at least 1, with its unit ("B", "KB",
    // ..., "YB") after a blank and one decimal: 500 gives "500.0 B", 1536 gives "1.5 KB".
    // Callers pass unsigned 64-bit byte counts or the disk's figures. Beyond "YB" the value
    // stays in YB.
    static std::string transformedValue(double value);
};
