/*
 * Drives a virtual-mode AppContext by hand for tests. Time is the context's virtualNs counter,
 * which only advance() moves here: it steps from one deadline to the next and lets runUntilIdle()
 * release due work and run the main queue at each stop. runUntil() leaves that counter alone and
 * waits in real time for work from other threads.
 */
#include "platform/foundation/VirtualClock.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "platform/foundation/Log.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/detail/Internals.h"

namespace plat::testing {

namespace {

constexpr int kIdleBound = 100000;

std::string makePrivateHome() {
    static std::atomic<int> counter{0};
    std::string base = paths::processHome();
    if (base.empty()) {
        base = std::filesystem::temp_directory_path().string();
    }
    // The process id separates concurrent test processes and the counter separates clocks within
    // one. A folder left by an earlier process with the same id is emptied first.
    std::string dir =
        base + "/.vbtest/" + std::to_string(getpid()) + "-" + std::to_string(counter.fetch_add(1));
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        plat::logf("VirtualClock: cannot create %s: %s", dir.c_str(), ec.message().c_str());
    }
    return dir;
}

}  // namespace

VirtualClock::VirtualClock() : VirtualClock(Options{}) {}

VirtualClock::VirtualClock(Options options) {
    // Without freshHome, home_ stays "" and removeHome_ stays false, so the destructor deletes
    // nothing.
    if (options.freshHome) {
        home_ = makePrivateHome();
        removeHome_ = !options.keepHome;
    }
    context_ = std::make_unique<AppContext>(AppContext::Options{AppContext::Mode::Virtual, home_});
}

VirtualClock::VirtualClock(const std::string& home) : home_(home) {
    context_ = std::make_unique<AppContext>(AppContext::Options{AppContext::Mode::Virtual, home_});
}

VirtualClock::~VirtualClock() {
    // The context goes first, so its folder is not removed while the context still exists.
    context_.reset();
    if (removeHome_) {
        std::error_code ec;
        std::filesystem::remove_all(home_, ec);
    }
}

TimePoint VirtualClock::now() const {
    return context_->core()->now();
}

double VirtualClock::elapsed() const {
    return double(context_->core()->virtualNs.load()) / 1e9;
}

void VirtualClock::runUntilIdle() {
    auto& core = *context_->core();
    for (int n = 0; n < kIdleBound; ++n) {
        // Repeated before each item, since the previous one may have added delayed work that is
        // already due.
        core.scheduler->releaseDue(core.now());
        if (!core.main->runOne()) {
            // Work released to the main queue by a background thread meanwhile?
            if (core.scheduler->releaseDue(core.now()) == 0 && core.main->pending() == 0) {
                return;
            }
        }
    }
    plat::logf("VirtualClock: main queue still busy after %d items", kIdleBound);
}

void VirtualClock::advance(double seconds) {
    auto& core = *context_->core();
    const int64_t start = core.virtualNs.load();
    int64_t step = secondsToDuration(seconds).count();
    int64_t target;
    if (__builtin_add_overflow(start, step, &target)) {
        target = INT64_MAX;
    }
    // Work that is ready now may add delayed work inside the span, so it runs before the first
    // deadline is looked up.
    runUntilIdle();
    for (;;) {
        auto next = core.scheduler->earliest();
        if (!next) {
            break;
        }
        // An overdue deadline counts as the present, so time does not go backwards. From 0,
        // advance(10) with deadlines at 3 s and 7 s stops at 3, 7 and then 10.
        int64_t at =
            *next <= core.now() ? core.virtualNs.load() : (*next - core.virtualBase).count();
        if (at > target) {
            break;
        }
        if (at > core.virtualNs.load()) {
            core.virtualNs.store(at);
        }
        runUntilIdle();
    }
    core.virtualNs.store(target);
    runUntilIdle();
}

bool VirtualClock::runUntil(const std::function<bool()>& done, double realTimeoutSeconds) {
    auto& core = *context_->core();
    auto deadline = std::chrono::steady_clock::now() + secondsToDuration(realTimeoutSeconds);
    for (;;) {
        runUntilIdle();
        if (done()) {
            return true;
        }
        auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            return done();
        }
        auto slice = std::chrono::milliseconds(5);
        // Waits at most 5 ms at a time, so done() is checked again even if no main-queue work
        // arrives. The added 999 µs round the remainder up: 0.3 ms becomes 1 ms, not a zero wait.
        core.main->waitForWork(left < slice ? std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  left + std::chrono::microseconds(999))
                                            : slice);
    }
}

void VirtualClock::setWallTime(std::chrono::system_clock::time_point t) {
    auto& core = *context_->core();
    auto ns = std::chrono::duration_cast<Duration>(t.time_since_epoch()).count();
    // Elapsed virtual time is subtracted so that base plus virtual time equals t at this moment.
    core.wallBaseNs.store(ns - core.virtualNs.load());
}

}  // namespace plat::testing
