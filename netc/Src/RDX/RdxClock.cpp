#include "netc/Src/RDX/RdxClock.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <thread>

namespace {

using Steady = std::chrono::steady_clock;

// The clock's parameters never change in place: a new scale publishes a new record, so readers
// need no lock. Old records are kept (a test changes the scale a handful of times).
struct ClockParams {
    double scale;
    Steady::time_point realBase;
    uint64_t virtualBase;
};

std::atomic<const ClockParams*>& params() {
    // The virtual clock starts at 1 s so that 0 never appears as a time ("never" to the core).
    static const ClockParams first{1.0, Steady::now(), 1000000};
    static std::atomic<const ClockParams*> p{&first};
    return p;
}

uint64_t nowWith(const ClockParams& p) {
    const double real =
        std::chrono::duration<double, std::micro>(Steady::now() - p.realBase).count();
    return p.virtualBase + static_cast<uint64_t>(real * p.scale);
}

std::mutex gScaleMutex;
std::deque<ClockParams> gOldParams;  // keeps every published record alive (guarded by the mutex)

}  // namespace

namespace rdxclock {

uint64_t nowUs() {
    return nowWith(*params().load(std::memory_order_acquire));
}

void setScale(double scale) {
    std::lock_guard<std::mutex> lock(gScaleMutex);
    const ClockParams* old = params().load();
    const uint64_t now = nowWith(*old);
    gOldParams.push_back(ClockParams{scale > 0 ? scale : 1.0, Steady::now(), now});
    params().store(&gOldParams.back(), std::memory_order_release);
}

double scale() {
    return params().load(std::memory_order_acquire)->scale;
}

void sleepUs(uint64_t virtualUs) {
    std::this_thread::sleep_for(
        std::chrono::duration<double, std::micro>(static_cast<double>(virtualUs) / scale()));
}

}  // namespace rdxclock

uint64_t RdxSignal::generation() {
    std::lock_guard<std::mutex> lock(mutex_);
    return generation_;
}

void RdxSignal::notify() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++generation_;
    }
    cv_.notify_all();
}

void RdxSignal::waitFor(uint64_t seen, uint64_t virtualUs) {
    const auto real = std::chrono::duration<double, std::micro>(static_cast<double>(virtualUs) /
                                                                rdxclock::scale());
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, std::chrono::duration_cast<std::chrono::nanoseconds>(real),
                 [&] { return generation_ != seen; });
}
