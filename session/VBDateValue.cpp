/*
 * Turns clock time points into a double of seconds since 1970 and back, and keeps that double in
 * the user defaults. write() and read() go through the two conversions, so both use the same unit.
 */
#include "session/VBDateValue.h"

#include <cmath>

#include "platform/foundation/UserDefaults.h"

namespace VBDateValue {

double secondsSince1970(Date date) {
    using namespace std::chrono;
    const auto since = date.time_since_epoch();
    // floor rounds down before 1970 too: -0.25 s splits into -1 and 0.75, so the fraction is never
    // negative.
    const auto whole = floor<seconds>(since);
    // Whole seconds and the fraction apart, so the fraction keeps its digits.
    return double(whole.count()) + duration<double>(since - whole).count();
}

Date fromSecondsSince1970(double seconds) {
    using namespace std::chrono;
    const double whole = std::floor(seconds);
    return Date(duration_cast<system_clock::duration>(std::chrono::seconds(int64_t(whole))) +
                round<system_clock::duration>(duration<double>(seconds - whole)));
}

std::optional<Date> read(const std::string& key) {
    auto& d = plat::UserDefaults::standard();
    if (!d.contains(key)) {
        return std::nullopt;
    }
    const double seconds = d.doubleValue(key);
    // About 146 years either side of 1970: the clock's range (nanoseconds in 64 bits).
    constexpr double kMaxSeconds = 4.6e9;
    // Tested before converting, because casting NaN or a huge double to int64_t is undefined.
    if (!std::isfinite(seconds) || std::fabs(seconds) > kMaxSeconds) {
        return std::nullopt;
    }
    return fromSecondsSince1970(seconds);
}

void write(const std::string& key, Date date) {
    auto& d = plat::UserDefaults::standard();
    d.setDouble(key, secondsSince1970(date));
    d.synchronize();
}

}  // namespace VBDateValue
