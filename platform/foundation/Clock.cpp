/*
 * Supplies monotonic and wall time from the current context's core, along with conversions that
 * saturate instead of overflowing. In virtual mode both clocks add the same virtualNs counter to
 * their own base, so they advance together.
 */
#include "platform/foundation/Clock.h"

#include <cmath>
#include <limits>

#include "platform/foundation/detail/Internals.h"

namespace plat {

namespace detail {
TimePoint ContextCore::now() const {
    if (!virtualTime) {
        return Clock::now();
    }
    return virtualBase + Duration(virtualNs.load(std::memory_order_acquire));
}
}  // namespace detail

TimePoint now() {
    return detail::currentCore()->now();
}

std::chrono::system_clock::time_point wallNow() {
    auto core = detail::currentCore();
    if (!core->virtualTime) {
        return std::chrono::system_clock::now();
    }
    auto ns = core->wallBaseNs.load(std::memory_order_acquire) +
              core->virtualNs.load(std::memory_order_acquire);
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(Duration(ns)));
}

double wallSecondsSince1970() {
    auto d = wallNow().time_since_epoch();
    return std::chrono::duration<double>(d).count();
}

Duration secondsToDuration(double seconds) {
    if (!(seconds > 0)) {
        return Duration::zero();  // also NaN
    }
    double ns = seconds * 1e9;
    // As a double the int64 maximum rounds up to 2^63, so the test must be >=: 2^63 itself no
    // longer fits, and converting it would be undefined.
    if (ns >= double(std::numeric_limits<int64_t>::max())) {
        return Duration::max();
    }
    return Duration(int64_t(ns));
}

TimePoint addSaturating(TimePoint t, Duration d) {
    using Rep = TimePoint::rep;
    Rep a = t.time_since_epoch().count();
    Rep b = std::chrono::duration_cast<TimePoint::duration>(d).count();
    Rep r;
    if (__builtin_add_overflow(a, b, &r)) {
        // A sum can overflow only when both parts have the same sign, so the sign of the added
        // duration tells which end was passed.
        return b > 0 ? TimePoint::max() : TimePoint::min();
    }
    return TimePoint(TimePoint::duration(r));
}

}  // namespace plat
