#pragma once

#include <cstdint>

// The kit's clocks. All are free functions and may be called from any thread.
// 32-bit millisecond values wrap after about 49.7 days; compare them with TimeDiff and
// TimeIsBetween, never with < or >.

// Milliseconds of the monotonic clock (CLOCK_MONOTONIC), truncated to 32 bits.
uint32_t Time();

// Nanoseconds of the monotonic clock (CLOCK_MONOTONIC).
uint64_t TimeNanos();

// The clock of the user-space TCP engine's port: the same as Time(). It has C++ linkage, so it
// never collides with the C symbol of the same name in lwIP's library (do not include
// <lwip/sys.h> in a unit that includes this header).
uint32_t sys_now();

// Wall-clock milliseconds (gettimeofday), truncated to 32 bits; 0 when the clock cannot be read.
uint32_t GetTickCount();

// later - earlier modulo 2^32 as a signed value: positive when later lies less than half the
// range after earlier, negative when it lies before.
int32_t TimeDiff(uint32_t later, uint32_t earlier);

// Whether middle lies in [earlier, later]; when later < earlier the range wraps through 2^32.
bool TimeIsBetween(uint32_t earlier, uint32_t middle, uint32_t later);
