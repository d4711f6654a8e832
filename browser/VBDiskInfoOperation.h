#pragma once

#include <string_view>

// The state a disk's status text stands for. 800 (mounted) is the only state the browsers
// write to; my space lists disks in state 800 or 807.
using VBDiskState = int;

enum : VBDiskState {
    kVBDiskStateMounted = 800,
    kVBDiskStateUmount = 801,
    kVBDiskStateUmounting = 802,
    kVBDiskStateUmounted = 803,
    kVBDiskStateError = 804,
    kVBDiskState5 = 805,
    kVBDiskState6 = 806,
    kVBDiskState7 = 807,
};

class VBDiskInfoOperation {
  public:
    // "mounted" 800, "umount" 801, "umounting" 802, "umounted" 803, "error" 804, "5" 805,
    // "6" 806, "7" 807, compared exactly (case too); any other text 801.
    static VBDiskState diskStateWithStatusString(std::string_view status);
};
