#pragma once

#include <functional>
#include <memory>

#include "platform/foundation/Clock.h"
#include "platform/foundation/DispatchQueue.h"

namespace plat {

// A timer that calls its callback on a queue (the main queue unless given) when its fire date
// comes: once, or repeatedly every `interval` seconds. The fire date can be moved at any time;
// distantFuture() parks the timer (it stays valid but never fires), distantPast() makes it
// fire on the queue's next turn.
//
// The Timer object owns the timer: destroying it invalidates it. After a repeating fire the
// next fire date is the previous one plus the interval, or now plus the interval when that is
// already past (late fires do not catch up). A repeating interval below 0.1 ms is taken as
// 0.1 ms. The callback may invalidate, re-date or destroy the timer. Methods are thread-safe.
class Timer {
  public:
    using Callback = std::function<void()>;

    // Schedules a timer whose first fire date is `interval` seconds from now.
    Timer(double interval, bool repeats, Callback callback, DispatchQueue queue = mainQueue());
    ~Timer();
    Timer(Timer&&) noexcept;
    Timer& operator=(Timer&&) noexcept;
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // Stops the timer for good; a callback already running completes.
    void invalidate();
    bool isValid() const;

    void setFireDate(TimePoint date);
    TimePoint fireDate() const;
    double timeInterval() const;

    static TimePoint distantPast() { return TimePoint::min(); }
    static TimePoint distantFuture() { return TimePoint::max(); }

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace plat
