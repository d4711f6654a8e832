/*
 * Reads the monotonic and the wall clock through POSIX calls and compares wrapped 32-bit
 * milliseconds by unsigned arithmetic.
 */
#include "Clock.h"

#include <sys/time.h>
#include <time.h>

uint64_t TimeNanos() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

uint32_t Time() {
    return static_cast<uint32_t>(TimeNanos() / 1000000ull);
}

uint32_t sys_now() {
    return Time();
}

uint32_t GetTickCount() {
    timeval tv{};
    if (gettimeofday(&tv, nullptr) != 0) {
        return 0;
    }
    const uint64_t ms =
        static_cast<uint64_t>(tv.tv_sec) * 1000ull + static_cast<uint64_t>(tv.tv_usec) / 1000ull;
    return static_cast<uint32_t>(ms);
}

int32_t TimeDiff(uint32_t later, uint32_t earlier) {
    // Unsigned subtraction wraps, so later=5 and earlier=4294967295 give 6, not a huge negative
    // gap.
    return static_cast<int32_t>(later - earlier);
}

bool TimeIsBetween(uint32_t earlier, uint32_t middle, uint32_t later) {
    if (earlier <= later) {
        return earlier <= middle && middle <= later;
    }
    // Wrapped range: with earlier=4294967290 and later=10, 5 is inside and 100 is not.
    return !(later < middle && middle < earlier);
}
