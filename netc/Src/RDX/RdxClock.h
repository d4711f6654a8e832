#pragma once

#include <atomic>
#include <cstdint>

// The RDX layer's clock: microseconds of the monotonic clock, optionally run faster than real
// time (a test sets a scale so that minutes of heartbeats pass in seconds). Every RDX time-out,
// pass interval and heartbeat is measured on it, and every wait is converted back to real time.
namespace rdxclock {

uint64_t nowUs();
// Scale of the clock (virtual seconds per real second), 1 unless a test changed it. The clock
// stays continuous across a change.
void setScale(double scale);
double scale();
// Sleeps for the given virtual microseconds.
void sleepUs(uint64_t virtualUs);

}  // namespace rdxclock

// A wake-up signal with a generation count, so that a waiter that read the count before releasing
// its other locks never misses a notification given in between. A futex on the count itself: a
// wait is one system call and a notification costs one only while somebody sleeps (a mutex and a
// condition variable cost a further wake on the mutex after every wait, and the notifier's
// hand-overs on that mutex).
class RdxSignal {
  public:
    uint64_t generation() const { return generation_.load(std::memory_order_seq_cst); }
    void notify();
    // Waits until the generation differs from seen or the virtual time passed. May return early
    // (a signal to the thread): callers look at their condition and the time again.
    void waitFor(uint64_t seen, uint64_t virtualUs);

  private:
    std::atomic<uint32_t> generation_{0};
    std::atomic<uint32_t> sleepers_{0};
};
