#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace plat::media {

// A point or a length of time in a film or a piece of music, in whole milliseconds; "no time"
// while the player does not know it yet (a length before the stream was read). A value.
class MediaTime {
  public:
    MediaTime() = default;  // no time
    static MediaTime timeWithInt(int64_t milliseconds);

    bool known() const { return ms_.has_value(); }
    // The milliseconds; 0 for no time.
    int64_t intValue() const { return ms_.value_or(0); }
    // "m:ss" below an hour ("0:07", "12:05"), "h:mm:ss" from an hour on ("10:00:00"); a
    // negative time is shown with a leading "-"; no time is "--:--".
    std::string stringValue() const;

    bool operator==(const MediaTime& o) const { return ms_ == o.ms_; }

  private:
    std::optional<int64_t> ms_;
};

}  // namespace plat::media
