// The main queue, delayed work and timers on virtual time.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/AppContext.h"
#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Timer.h"
#include "platform/foundation/VirtualClock.h"

namespace {

using plat::testing::VirtualClock;

// Checks the main queue, background queues, timers and wall time on a clock that the tests move by
// hand. Work is scheduled first and runs only once advance(), runUntilIdle() or runUntil() is
// called, so the checks in between can show that nothing ran too early. Many callbacks append a
// name and the elapsed time to the fixture's `fired` list, which is then compared in order. The
// last test leaves the fixture aside and builds two clocks one after the other, to show that
// nothing passes from one context to the next.
struct Fired {
    std::string name;
    double at;  // virtual seconds
};

class VirtualTime : public ::testing::Test {
  protected:
    VirtualClock clock;
    std::vector<Fired> fired;

    // The time is read when the work runs, not when it is scheduled. The closure copies the name
    // but holds the fixture by pointer, so it must not outlive the test.
    std::function<void()> record(std::string name) {
        return [this, name] { fired.push_back({name, clock.elapsed()}); };
    }
    std::vector<std::string> names() const {
        std::vector<std::string> v;
        for (auto& f : fired) {
            v.push_back(f.name);
        }
        return v;
    }
};

TEST_F(VirtualTime, DelayedWorkFiresInDeadlineOrderAtItsMomentAndNeverEarly) {
    auto main = plat::mainQueue();
    main.after(3.0, record("c"));
    main.after(1.0, record("a"));
    main.after(2.0, record("b1"));
    main.after(2.0, record("b2"));  // same deadline: submission order
    main.after(std::chrono::milliseconds(2500), record("mid"));

    // Stops one nanosecond short of the first deadline; the next step closes exactly that gap.
    clock.advance(0.999999999);
    EXPECT_TRUE(fired.empty());
    clock.advance(0.000000001);
    ASSERT_EQ(names(), (std::vector<std::string>{"a"}));
    // Goes from 1 to 6 in one call and passes four deadlines. The clock has to halt at each of
    // them, or the recorded times would all read 6.
    clock.advance(5);
    ASSERT_EQ(names(), (std::vector<std::string>{"a", "b1", "b2", "mid", "c"}));
    // Each ran with the clock standing exactly at its deadline.
    std::vector<double> at;
    for (auto& f : fired) {
        at.push_back(f.at);
    }
    EXPECT_EQ(at, (std::vector<double>{1.0, 2.0, 2.0, 2.5, 3.0}));
    EXPECT_DOUBLE_EQ(clock.elapsed(), 6.0);
}

TEST_F(VirtualTime, AsyncNeverRunsInsideTheSubmittingCallAndKeepsOrder) {
    auto main = plat::mainQueue();
    main.async(record("1"));
    main.async([&] {
        // The 0 is only a filler, as this test compares names and not times.
        fired.push_back({"2", 0});
        // Work posted by work runs after what was already queued.
        plat::mainQueue().async(record("4"));
    });
    main.async(record("3"));
    // Zero delay still means queued, not run at once. It goes in before "2" has run and posted
    // "4", and so comes out ahead of "4".
    main.after(0.0, record("after0"));
    EXPECT_TRUE(fired.empty());
    clock.runUntilIdle();
    EXPECT_EQ(names(), (std::vector<std::string>{"1", "2", "3", "after0", "4"}));
}

TEST_F(VirtualTime, CancelledWorkNeverRunsAndReleasesItsCaptures) {
    auto main = plat::mainQueue();
    auto token = std::make_shared<int>(7);
    std::weak_ptr<int> weak = token;
    // The closure holds its own copy of the shared pointer. Once `token` is reset it is the last
    // owner, so `weak` expires exactly when the queue lets go of the closure.
    plat::TaskHandle delayed = main.after(10, [token, this] { fired.push_back({"delayed", 0}); });
    plat::TaskHandle soon = main.async(record("soon"));
    plat::TaskHandle victim = main.after(2, record("victim"));
    main.after(1, [&] { victim.cancel(); });  // cancelled by other work before its moment
    token.reset();

    delayed.cancel();
    soon.cancel();
    EXPECT_TRUE(delayed.isCancelled());
    EXPECT_TRUE(weak.expired()) << "a cancelled delayed item must drop its captures at once";
    // Passes all the deadlines: at 1 the helper cancels `victim`, which was due at 2, and the item
    // due at 10 is already cancelled.
    clock.advance(20);
    EXPECT_TRUE(fired.empty());

    // Cancelling work that already ran changes nothing.
    plat::TaskHandle ran = main.async(record("ran"));
    clock.runUntilIdle();
    ran.cancel();
    EXPECT_EQ(names(), (std::vector<std::string>{"ran"}));
    plat::TaskHandle none;
    none.cancel();  // a default handle is inert
    EXPECT_FALSE(none.valid());
}

TEST_F(VirtualTime, RepeatingTimerFiresEveryIntervalUntilInvalidated) {
    int ticks = 0;
    std::vector<double> at;
    plat::Timer timer(2.0, true, [&] {
        ++ticks;
        at.push_back(clock.elapsed());
    });
    clock.advance(1.9);
    EXPECT_EQ(ticks, 0);
    clock.advance(6.1);  // t = 8
    EXPECT_EQ(at, (std::vector<double>{2, 4, 6, 8}));
    timer.invalidate();
    EXPECT_FALSE(timer.isValid());
    // A timer still running would tick five more times here, at 10, 12, 14, 16 and 18.
    clock.advance(10);
    EXPECT_EQ(ticks, 4);
}

TEST_F(VirtualTime, TimerFireDateParksAndRestarts) {
    // The heartbeat's pattern: distant future parks, distant past fires at once and then
    // every interval from that moment.
    std::vector<double> at;
    plat::Timer timer(30.0, true, [&] { at.push_back(clock.elapsed()); });
    timer.setFireDate(plat::Timer::distantFuture());
    // With its first fire date the timer would have fired at 30, 60 and 90 in this span.
    clock.advance(100);
    EXPECT_TRUE(at.empty());
    EXPECT_TRUE(timer.isValid());

    timer.setFireDate(plat::Timer::distantPast());
    EXPECT_TRUE(at.empty()) << "never inside setFireDate";
    clock.runUntilIdle();
    EXPECT_EQ(at, (std::vector<double>{100}));
    // Ends at 165. The interval counts from the firing at 100, which gives 130 and 160, with the
    // next one due at 190.
    clock.advance(65);
    EXPECT_EQ(at, (std::vector<double>{100, 130, 160}));

    timer.setFireDate(clock.now() + std::chrono::seconds(1));  // t = 166
    clock.advance(1);
    EXPECT_EQ(at.back(), 166);
    // The new date also restarts the rhythm: 166 + 30 is 196, where the old series would have gone
    // on to 190.
    clock.advance(30);
    EXPECT_EQ(at.back(), 196);
}

TEST_F(VirtualTime, OneShotTimerFiresOnceAndTheCallbackMayDestroyItsTimer) {
    int count = 0;
    std::unique_ptr<plat::Timer> holder;
    // The callback takes `holder` by reference because the timer is not stored there until
    // make_unique has returned. If it fired inside the constructor, it would reset an empty holder
    // and the timer would then be stored after all.
    holder = std::make_unique<plat::Timer>(0.0, false, [&] {
        ++count;
        // The timer's destructor runs here while its own callback is still on the stack, so the
        // timer's code must not touch the object afterwards.
        holder.reset();  // the owner drops the timer from inside its own callback
    });
    EXPECT_EQ(count, 0) << "an interval of 0 never fires inside the constructor";
    clock.runUntilIdle();
    EXPECT_EQ(count, 1);
    EXPECT_EQ(holder, nullptr);

    int again = 0;
    {
        plat::Timer scoped(1.0, true, [&] { ++again; });
        clock.advance(1);
    }  // destroyed: invalidated
    clock.advance(5);
    EXPECT_EQ(again, 1);
}

TEST_F(VirtualTime, BackgroundQueuesUseVirtualTimeAndRunUntilPumpsTheirReplies) {
    plat::DispatchQueue bg("test.background");
    // Atomic because the background queue sets it while the test reads it. `delivered` can be a
    // plain bool, since it is set by main-queue work that runUntil() pumps.
    std::atomic<bool> ran{false};
    bool delivered = false;
    bg.after(5, [&] {
        ran = true;
        plat::mainQueue().async([&] { delivered = true; });
    });
    clock.advance(4);
    // At 4 the item due at 5 must not have run, so this wait is expected to time out and is kept
    // short.
    EXPECT_FALSE(clock.runUntil([&] { return delivered; }, 0.05));
    EXPECT_FALSE(ran.load());
    clock.advance(1);
    EXPECT_TRUE(clock.runUntil([&] { return delivered; }, 10));
}

TEST_F(VirtualTime, WallClockFollowsVirtualTime) {
    // A fixed start, 262,800 hours after the clock's epoch, keeps the result independent of the
    // machine's date.
    auto start = std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 30));
    clock.setWallTime(start);
    clock.advance(90);
    EXPECT_EQ(plat::wallNow(), start + std::chrono::seconds(90));
}

// The count is static so that it can be read after the instance is gone. It outlasts a test too,
// which is why the test sets it to 0 first.
struct Counter {
    int value = 0;
    ~Counter() { ++destroyed; }
    static inline int destroyed = 0;
};

TEST(AppContextIsolation, EachClockHasItsOwnMainQueueSingletonsAndObservers) {
    Counter::destroyed = 0;
    int posts = 0;
    plat::TaskHandle leftover;
    {
        VirtualClock first;
        first.context().singleton<Counter>().value = 5;
        auto token = plat::NotificationCenter::defaultCenter().addObserver(
            "n", [&](const plat::Notification&) { ++posts; });
        token.reset();
        // Keep one observer and one pending item alive into the next test's context.
        static plat::ObserverToken kept;
        kept = plat::NotificationCenter::defaultCenter().addObserver(
            "n", [&](const plat::Notification&) { ++posts; });
        // Due at 1 on the first clock's queue. The second clock later runs to 5, so `posts` would
        // rise if the item had moved over.
        leftover = plat::mainQueue().after(1, [&] { ++posts; });
    }
    EXPECT_EQ(Counter::destroyed, 1);
    VirtualClock second;
    EXPECT_EQ(second.context().singleton<Counter>().value, 0);
    // defaultCenter() now belongs to the second context, so the observer kept from the first must
    // not hear this.
    plat::NotificationCenter::defaultCenter().post("n");
    second.advance(5);
    EXPECT_EQ(posts, 0);
}

}  // namespace
