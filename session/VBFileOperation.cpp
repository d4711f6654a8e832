/*
 * Turns byte counts into short texts such as "1.50KB". unitFor() picks a unit from one count and
 * in() prints a count in a given unit; keeping the two apart lets a progress text show both counts
 * in the total's unit.
 */
#include "session/VBFileOperation.h"

#include <cstdio>

namespace {

constexpr int64_t kKB = 1024;
constexpr int64_t kMB = 1048576;
constexpr int64_t kGB = 1073741824;

struct Unit {
    double divisor;  // 0: whole bytes
    const char* name;
};

Unit unitFor(int64_t n) {
    // Limits are exclusive: 1,023 stays in B and 1,024 becomes KB. Negative counts also end here
    // and print as whole bytes.
    if (n < kKB)
        return {0, "B"};
    if (n < kMB)
        return {double(kKB), "KB"};
    if (n < kGB)
        return {double(kMB), "MB"};
    return {double(kGB), "GB"};
}

std::string in(const Unit& u, int64_t n) {
    char buf[64];
    if (u.divisor == 0) {
        std::snprintf(buf, sizeof buf, "%lld%s", static_cast<long long>(n), u.name);
    } else {
        // Rounding comes after the unit is chosen, so 1,048,575 prints as "1024.00KB".
        std::snprintf(buf, sizeof buf, "%.2f%s", double(n) / u.divisor, u.name);
    }
    return buf;
}

}  // namespace

std::string VBFileOperation::fileShowSizeFromInt64Size(int64_t size) const {
    return in(unitFor(size), size);
}

std::string VBFileOperation::progressStrWithTransmitted(int64_t transmitted,
                                                        int64_t totalBytes) const {
    Unit u = unitFor(totalBytes);
    return in(u, transmitted) + "/" + in(u, totalBytes);
}
