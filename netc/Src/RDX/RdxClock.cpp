#include "netc/Src/RDX/RdxClock.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                  std::atomic<uint32_t>::is_always_lock_free,
              "the signal's futex is its atomic count");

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

void RdxSignal::notify() {
    // Sequentially consistent on both counts: either the waiter sees the new generation before
    // it sleeps, or this sees the waiter and wakes it (a sleep on the old value fails at once).
    generation_.fetch_add(1, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) > 0) {
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&generation_), FUTEX_WAKE_PRIVATE, INT_MAX,
                nullptr, nullptr, 0);
    }
}

void RdxSignal::waitFor(uint64_t seen, uint64_t virtualUs) {
    const double realNs = static_cast<double>(virtualUs) * 1000.0 / rdxclock::scale();
    if (realNs < 1.0) {
        return;
    }
    const uint32_t expected = static_cast<uint32_t>(seen);
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    if (generation_.load(std::memory_order_seq_cst) == expected) {
        const uint64_t ns = static_cast<uint64_t>(std::min(realNs, 1e15));
        timespec timeout{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&generation_), FUTEX_WAIT_PRIVATE, expected,
                &timeout, nullptr, 0);
    }
    sleepers_.fetch_sub(1, std::memory_order_seq_cst);
}
