/*
 * Builds times from milliseconds and formats them for display; an unset time stays distinct from
 * zero, so it prints as dashes and not as "0:00".
 */
#include "platform/media/MediaTime.h"

#include <cstdio>

namespace plat::media {

MediaTime MediaTime::timeWithInt(int64_t milliseconds) {
    MediaTime t;
    t.ms_ = milliseconds;
    return t;
}

std::string MediaTime::stringValue() const {
    if (!ms_) {
        return "--:--";
    }
    const bool negative = *ms_ < 0;
    // Whole seconds, away from the sign (-0.5 s shows as "-0:00", never as "-1:00").
    const uint64_t total = (negative ? 0 - static_cast<uint64_t>(*ms_) : uint64_t(*ms_)) / 1000;
    // The minutes wrap at 60 only after the hours are taken out: 3725000 ms is 3725 s, so h = 1, m
    // = 62 % 60 = 2, s = 5, giving "1:02:05".
    const uint64_t h = total / 3600;
    const unsigned m = unsigned(total / 60 % 60);
    const unsigned s = unsigned(total % 60);
    char buf[48];
    if (h > 0) {
        std::snprintf(buf, sizeof buf, "%s%llu:%02u:%02u", negative ? "-" : "",
                      static_cast<unsigned long long>(h), m, s);
    } else {
        std::snprintf(buf, sizeof buf, "%s%u:%02u", negative ? "-" : "", m, s);
    }
    return buf;
}

}  // namespace plat::media
