/*
 * Runs a callback at a fire date by keeping one delayed work item on a queue and replacing it
 * whenever the date changes. The data sits in a shared State under one mutex; the queued work
 * refers to it weakly and enters through fire(), which sets the next date before calling the
 * callback. A moved-from Timer has no State, so the public methods test for that first.
 */
#include "platform/foundation/Timer.h"

#include <mutex>

namespace plat {

struct Timer::State : std::enable_shared_from_this<Timer::State> {
    mutable std::mutex mutex;
    double interval = 0;
    Duration step{};
    bool repeats = false;
    bool valid = true;
    TimePoint fireDate{};
    Callback callback;
    DispatchQueue queue;
    TaskHandle pending;

    explicit State(DispatchQueue q) : queue(std::move(q)) {}

    // Re-arms for the current fire date; the caller holds the mutex.
    void armLocked() {
        pending.cancel();
        pending = TaskHandle();
        if (!valid || fireDate == TimePoint::max()) {
            return;
        }
        // TimePoint::min() means "at once", so the present time stands in for it, both as the
        // deadline and as the base from which fire() counts the next date.
        TimePoint due = fireDate == TimePoint::min() ? now() : fireDate;
        // A weak reference lets the State go with its Timer; work that still runs afterwards finds
        // nothing to lock and does nothing.
        std::weak_ptr<State> weak = weak_from_this();
        pending = queue.at(due, [weak, due] {
            if (auto s = weak.lock()) {
                s->fire(due);
            }
        });
    }

    void fire(TimePoint scheduled) {
        Callback cb;
        {
            std::lock_guard lock(mutex);
            if (!valid) {
                return;
            }
            // The copy is called after the mutex is released, so the callback can call the timer's
            // own methods without deadlock, and it survives invalidate() clearing the stored one.
            cb = callback;
            if (repeats) {
                TimePoint n = now();
                TimePoint next = addSaturating(scheduled, step);
                // With a step of 1 s and a date of 10 s, firing at 10.2 s gives 11 s next; firing
                // at 12.5 s finds 11 s already past and gives 13.5 s.
                fireDate = next <= n ? addSaturating(n, step) : next;
                armLocked();
            } else {
                valid = false;
                pending = TaskHandle();
            }
        }
        if (cb) {
            cb();
        }
    }
};

Timer::Timer(double interval, bool repeats, Callback callback, DispatchQueue queue)
    : state_(std::make_shared<State>(std::move(queue))) {
    state_->interval = interval;
    state_->repeats = repeats;
    state_->callback = std::move(callback);
    Duration step = secondsToDuration(interval);
    if (repeats && step < std::chrono::microseconds(100)) {
        step = std::chrono::microseconds(100);
    }
    state_->step = step;
    // Held while arming, because the queue may start fire() on another thread before this
    // constructor returns.
    std::lock_guard lock(state_->mutex);
    state_->fireDate = addSaturating(now(), repeats ? step : secondsToDuration(interval));
    state_->armLocked();
}

Timer::~Timer() {
    invalidate();
}

Timer::Timer(Timer&&) noexcept = default;

Timer& Timer::operator=(Timer&& o) noexcept {
    if (this != &o) {
        invalidate();
        state_ = std::move(o.state_);
    }
    return *this;
}

void Timer::invalidate() {
    if (!state_) {
        return;
    }
    Callback dropped;
    {
        std::lock_guard lock(state_->mutex);
        state_->valid = false;
        state_->pending.cancel();
        state_->pending = TaskHandle();
        dropped = std::move(state_->callback);
        state_->callback = nullptr;
    }
    // The callback's captures are released here, outside the lock.
}

bool Timer::isValid() const {
    if (!state_) {
        return false;
    }
    std::lock_guard lock(state_->mutex);
    return state_->valid;
}

void Timer::setFireDate(TimePoint date) {
    if (!state_) {
        return;
    }
    std::lock_guard lock(state_->mutex);
    if (!state_->valid) {
        return;
    }
    state_->fireDate = date;
    state_->armLocked();
}

TimePoint Timer::fireDate() const {
    if (!state_) {
        return distantFuture();
    }
    std::lock_guard lock(state_->mutex);
    return state_->fireDate;
}

double Timer::timeInterval() const {
    // Read without the lock because interval is not changed after construction.
    return state_ ? state_->interval : 0;
}

}  // namespace plat
