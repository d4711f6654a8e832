#pragma once
// Waiting in tests, always with a deadline on the monotonic clock.
//
//   - Signal: for what other threads of the test change (a callback's results, a fake's
//     journal). They change it through update() (or change it and call notify()); wait() wakes
//     at each change and gives up at the deadline.
//   - eventually(): for what nothing signals (another process, a socket, a file, a kit's
//     state): looks again every few milliseconds until the condition holds or the deadline
//     passes.
//
// A wait never stands in for ordering: a test that must act only once another thread has
// reached a point waits for a sign of that point (a count of waiting calls, a journal entry),
// never for a fixed time.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace vbtest {

class Signal {
  public:
    // Runs `change` under the signal's lock and wakes the waiters.
    template <class F>
    void update(F&& change) {
        {
            std::lock_guard lock(mu_);
            change();
        }
        cv_.notify_all();
    }
    // Reads under the signal's lock.
    template <class F>
    auto read(F&& f) {
        std::lock_guard lock(mu_);
        return f();
    }
    // Wakes the waiters after a change made some other way.
    void notify();
    // True once `done` holds (checked under the signal's lock, at once and after each change);
    // false when `limit` passes first.
    bool wait(const std::function<bool()>& done,
              std::chrono::milliseconds limit = std::chrono::seconds(20));

  private:
    std::mutex mu_;
    std::condition_variable cv_;
};

// Looks at `done` every `period` until it holds or `limit` has passed; its last value. Bounded in
// time and in passes.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(20),
                std::chrono::milliseconds period = std::chrono::milliseconds(2));

}  // namespace vbtest
