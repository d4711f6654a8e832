#pragma once

#include <chrono>
#include <optional>
#include <string>

// Sends the application's usage counters (launches, openings of the share space) to the
// maker's cloud gateway once they are due, and starts the next period when the gateway took
// them. The main window runs it 5 seconds after its content loads. Main thread only.
class VBUserOperationUpload {
  public:
    // Reads the last usage record; when its upload day has begun, sends "pcOpenTimes" and
    // "pcShareSpaceClickTimes" for the month before that day's month. On a reply with code 200
    // the counters go back to 0 and the next upload day is drawn; any other reply, garbage or a
    // failure changes nothing (the next main window tries again). Returns at once; the reply
    // touches the database only.
    static void uploadIfDue();

    // "yyyy-MM-dd" of the 10th to 14th (drawn uniformly) of the month after the local date of
    // `now`; December goes to January of the next year.
    static std::string nextUploadDate(std::chrono::system_clock::time_point now);
    // The local midnight at the start of a "yyyy-MM-dd" day; nothing when the text is not such
    // a date.
    static std::optional<std::chrono::system_clock::time_point> dayStart(const std::string& day);
    // The first day of the month before the month of a "yyyy-MM-dd" day, as "yyyy-MM-01";
    // January gives December of the year before.
    static std::optional<std::string> periodOf(const std::string& day);
};
