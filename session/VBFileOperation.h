#pragma once

#include <cstdint>
#include <string>

// Size and progress texts with two decimals, for the task window and the transfer rows. Has no
// fields: create one and call it at once.
class VBFileOperation {
  public:
    // "%lldB" below 1,024; "%.2lfKB" below 1,048,576; "%.2lfMB" below 1,073,741,824; else
    // "%.2lfGB" (1,536 gives "1.50KB").
    std::string fileShowSizeFromInt64Size(int64_t size) const;
    // Both counts in the unit the total chooses by the rule above, done first:
    // "100B/500B", "0.49MB/2.00MB".
    std::string progressStrWithTransmitted(int64_t transmitted, int64_t totalBytes) const;
};
