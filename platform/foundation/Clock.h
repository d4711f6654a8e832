#pragma once

#include <chrono>

namespace plat {

// Monotonic time of the current application context: the steady clock in the running program,
// the virtual clock in tests (see plat::testing::VirtualClock). Timers, `after` and time-outs
// measured by application code use it.
using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = std::chrono::nanoseconds;

TimePoint now();

// Wall-clock time of the current context: the system clock in the running program; in tests a
// start time chosen by the test plus the virtual time elapsed since.
std::chrono::system_clock::time_point wallNow();

// Seconds since 1970-01-01 00:00 UTC as a double with its fraction, from wallNow().
double wallSecondsSince1970();

// `seconds` as a Duration, cut (not rounded) to whole nanoseconds; negative gives zero.
Duration secondsToDuration(double seconds);

// `t` plus `d`, saturating at the ends of the time scale instead of overflowing.
TimePoint addSaturating(TimePoint t, Duration d);

}  // namespace plat
