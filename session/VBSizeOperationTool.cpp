/*
 * Scales a byte count down in steps of 1024 to text with one decimal.
 */
#include "session/VBSizeOperationTool.h"

#include <cstdio>

std::string VBSizeOperationTool::transformedValue(double value) {
    static const char* const units[] = {"B", "KB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
    double v = value;
    int i = 0;
    // The bound ends at index 8, the last unit. Rounding comes after the choice of unit, so
    // 1048575 gives "1024.0 KB".
    while (v / 1024 >= 1 && i < 8) {
        v /= 1024;
        ++i;
    }
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.1f %s", v, units[i]);
    return buf;
}
