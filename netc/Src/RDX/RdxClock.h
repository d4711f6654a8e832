#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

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
// its other locks never misses a notification given in between.
class RdxSignal {
  public:
    uint64_t generation();
    void notify();
    // Waits until the generation differs from seen or the virtual time passed.
    void waitFor(uint64_t seen, uint64_t virtualUs);

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    uint64_t generation_ = 0;
};
