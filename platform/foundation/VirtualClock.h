#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/foundation/AppContext.h"
#include "platform/foundation/Clock.h"

namespace plat::testing {

// Test mode of the platform: builds a fresh AppContext in virtual mode, with a private home
// folder (removed again at the end unless keepHome), and makes it current for its lifetime.
// The thread that builds it is the context's main thread; main-queue work runs only inside
// the calls below, on that thread. Delayed work (after, Timer) of every queue fires only when
// the virtual time passes its deadline; work on other queues still runs on real threads.
//
//   plat::testing::VirtualClock clock;
//   plat::mainQueue().after(5, [&] { fired = true; });
//   clock.advance(4.9);   // not yet
//   clock.advance(0.1);   // fired, on this thread, inside advance()
class VirtualClock {
  public:
    struct Options {
        bool freshHome = true;  // false: paths use the process's $HOME
        bool keepHome = false;  // leave the private home folder behind (to inspect it)
    };
    VirtualClock();
    explicit VirtualClock(Options options);
    // On this folder as the home, left as it is at the end (a later "start" of the same user,
    // after another clock's run on it).
    explicit VirtualClock(const std::string& home);
    ~VirtualClock();
    VirtualClock(const VirtualClock&) = delete;
    VirtualClock& operator=(const VirtualClock&) = delete;

    AppContext& context() { return *context_; }
    // The private home folder ("" without freshHome).
    const std::string& home() const { return home_; }

    TimePoint now() const;
    // Virtual seconds elapsed since the clock was built.
    double elapsed() const;

    // Moves time forward by `seconds`, stopping at every deadline on the way to fire what is
    // due there (in deadline order, ties in submission order), and runs main-queue work until
    // none is ready. Nothing fires before its deadline.
    void advance(double seconds);
    // Runs main-queue work (and delayed work already due) until none is ready. Time stands
    // still. Stops after a bound of 100,000 items (a repeating zero-interval loop) and logs it.
    void runUntilIdle();
    // Runs main-queue work as it arrives (for example completions posted by real I/O threads)
    // until `done` is true or `realTimeoutSeconds` of real time pass. Virtual time does not
    // move. Returns done().
    bool runUntil(const std::function<bool()>& done, double realTimeoutSeconds = 10);

    // Sets the wall-clock time (plat::wallNow) that corresponds to the current virtual time.
    void setWallTime(std::chrono::system_clock::time_point t);

  private:
    std::string home_;
    bool removeHome_ = false;
    std::unique_ptr<AppContext> context_;
};

}  // namespace plat::testing
