// The main-thread timer: one-shot and repeating rules on virtual time.

#include <gtest/gtest.h>

#include <any>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/VirtualClock.h"
#include "session/XTimer.h"

namespace {

// A target that records what it was asked and when.
struct Target {
    // Not owned; it points at the fixture's clock.
    plat::testing::VirtualClock* clock;
    std::vector<std::pair<double, std::string>> calls;

    // The pointer form of any_cast gives null instead of throwing when info is empty or holds
    // another type. A bare literal would be stored as const char* and recorded as (none), so the
    // tests wrap their arguments in std::string.
    void act(const std::any& info) {
        const std::string* s = std::any_cast<std::string>(&info);
        calls.emplace_back(clock->elapsed(), s ? *s : "(none)");
    }
};

// Each test gets a fresh clock that starts at 0 and moves only when the test advances it, so the
// recorded times can be compared exactly.
class XTimerTest : public ::testing::Test {
  protected:
    plat::testing::VirtualClock clock;
    std::shared_ptr<Target> target = std::make_shared<Target>(Target{&clock, {}});

    // The action receives the target by reference and captures nothing. A lambda holding the
    // shared_ptr would keep the target alive by itself and spoil the ownership tests.
    static void act(Target& t, const std::any& info) { t.act(info); }
    std::shared_ptr<XTimer> schedule(double ti, bool repeats, std::any info = {}) {
        return XTimer::scheduledTimerWithTimeInterval<Target>(ti, target, act, std::move(info),
                                                              repeats);
    }
    std::vector<double> times() const {
        std::vector<double> v;
        for (auto& c : target->calls) {
            v.push_back(c.first);
        }
        return v;
    }
};

TEST_F(XTimerTest, OneShotPerformsOnceAtItsMomentWithItsArgument) {
    auto timer = schedule(15, false, std::string("task-7"));
    EXPECT_TRUE(timer->isValid() && timer->yesOrNo() && timer->needContinue());
    clock.advance(14.999);
    EXPECT_TRUE(target->calls.empty());
    // This reaches the due moment, and the call must be stamped 15.
    clock.advance(0.001);
    ASSERT_EQ(target->calls.size(), 1u);
    EXPECT_EQ(target->calls[0], std::make_pair(15.0, std::string("task-7")));
    clock.advance(100);
    EXPECT_EQ(target->calls.size(), 1u);
}

// invalidate() does not take the queued work back. It only keeps the action from running, so the
// target is released at second 4 and not before.
TEST_F(XTimerTest, OneShotInvalidatedEarlyPerformsNothingButHoldsItsTargetUntilItsMoment) {
    auto timer = schedule(4, false);
    std::weak_ptr<Target> weak = target;
    Target* raw = target.get();
    // Dropping the fixture's own reference leaves the waiting work as the only holder.
    target.reset();
    timer->invalidate();
    EXPECT_FALSE(timer->isValid() || timer->yesOrNo() || timer->needContinue());
    clock.advance(3.9);
    EXPECT_FALSE(weak.expired()) << "the waiting work still holds the target";
    clock.advance(0.1);
    EXPECT_TRUE(weak.expired()) << "released once the moment has passed";
    (void)raw;
}

TEST_F(XTimerTest, OneShotWhoseTargetHasNoOtherHolderStillPerforms) {
    int performed = 0;
    {
        auto lonely = std::make_shared<int>(0);
        // The returned timer is discarded on purpose, so that nothing in the test keeps it alive.
        XTimer::scheduledTimerWithTimeInterval<int>(
            2, lonely, [&](int&, const std::any&) { ++performed; }, {}, false);
    }  // neither the timer nor the target is held by anyone but the waiting work
    clock.advance(2);
    EXPECT_EQ(performed, 1);
}

// The ticks at 1.5 and 3 carry "a". The argument is replaced at 3, so the tick at 4.5 already
// carries "b".
TEST_F(XTimerTest, RepeatingTicksEveryIntervalAndEndsAtTheFirstTickAfterInvalidate) {
    auto timer = schedule(1.5, true, std::string("a"));
    clock.advance(3);
    timer->setUserInfo(std::string("b"));  // each tick reads the argument as it is then
    clock.advance(1.5);
    EXPECT_EQ(times(), (std::vector<double>{1.5, 3, 4.5}));
    EXPECT_EQ(target->calls.back().second, "b");

    std::weak_ptr<XTimer> weak = timer;
    timer->invalidate();
    timer.reset();
    EXPECT_FALSE(weak.expired()) << "its pending tick still holds it";
    // The pending tick at second 6 finds the timer invalid, performs nothing and lets go of it, so
    // the count stays at 3.
    clock.advance(1.5);
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(target->calls.size(), 3u);
}

// Unlike a one-shot, a repeating timer does not keep its target alive. Losing the target does not
// end the cycle either; only invalidate() does.
TEST_F(XTimerTest, RepeatingTimerNeverKeepsItsTargetAndCyclesOnWithoutOne) {
    auto timer = schedule(1, true);
    std::weak_ptr<XTimer> weakTimer = timer;
    timer.reset();  // the caller lets go; the timer keeps itself alive
    clock.advance(2);
    EXPECT_EQ(target->calls.size(), 2u);
    std::weak_ptr<Target> weakTarget = target;
    target.reset();
    EXPECT_TRUE(weakTarget.expired()) << "a repeating timer holds its target weakly";
    clock.advance(10);
    ASSERT_FALSE(weakTimer.expired()) << "it still cycles, performing nothing";
    // With the caller's pointer gone, the weak one is the only way left to reach the timer and end
    // its cycle.
    weakTimer.lock()->invalidate();
    clock.advance(1);
    EXPECT_TRUE(weakTimer.expired());
}

// stop() leaves the beat running: the ticks at 2, 3 and 4 pass without an action. reStart() at 4
// performs nothing at once and keeps to the same beat, so the next actions come at 5 and 6.
TEST_F(XTimerTest, StopSkipsActionsAndReStartBringsThemBack) {
    auto timer = schedule(1, true);
    clock.advance(1);
    timer->stop();
    clock.advance(3);
    EXPECT_EQ(times(), (std::vector<double>{1}));
    timer->reStart();
    clock.advance(2);
    EXPECT_EQ(times(), (std::vector<double>{1, 5, 6}));
    timer->invalidate();
}

// The caller can therefore store the returned timer before its action runs, even with an interval
// of 0.
TEST_F(XTimerTest, ZeroIntervalPerformsOnALaterTurnNeverInsideTheCall) {
    auto timer = schedule(0, false, std::string("now"));
    EXPECT_TRUE(target->calls.empty());
    // Runs the work that is already due without moving the time, so the call is stamped 0.
    clock.runUntilIdle();
    ASSERT_EQ(target->calls.size(), 1u);
    EXPECT_EQ(target->calls[0].first, 0);
}

TEST_F(XTimerTest, ImmediateVariant) {
    // Repeating: at once (on a later turn), then every interval.
    auto rep = XTimer::scheduledTimerWithTimeInterval<Target>(2, target, act, {}, true, true);
    EXPECT_TRUE(target->calls.empty());
    clock.runUntilIdle();
    clock.advance(4);
    EXPECT_EQ(times(), (std::vector<double>{0, 2, 4}));
    rep->invalidate();
    // Moves the clock from 4 to 14, which is the start moment of the next timer.
    clock.advance(10);

    // One-shot: at once and never later.
    target->calls.clear();
    XTimer::scheduledTimerWithTimeInterval<Target>(2, target, act, {}, false, true);
    clock.advance(10);
    // The immediate action is stamped 14, and its interval of 2 adds no second call at 16.
    EXPECT_EQ(times(), (std::vector<double>{14}));

    // Without the flag it is the ordinary timer.
    target->calls.clear();
    XTimer::scheduledTimerWithTimeInterval<Target>(2, target, act, {}, false, false);
    clock.advance(2);
    // The clock stood at 24 when this timer was made, so the ordinary delay of 2 ends at 26.
    EXPECT_EQ(times(), (std::vector<double>{26}));
}

// Each thread is joined before the test goes on, so timer is never touched by two threads at once.
// The first timer is invalidated before the clock moves at all; the second is made at 20 and falls
// due at 35.
TEST_F(XTimerTest, CreatedAndInvalidatedOnABackgroundThread) {
    std::shared_ptr<XTimer> timer;
    std::thread([&] { timer = schedule(15, false, std::string("tunnel")); }).join();
    std::thread([&] { timer->invalidate(); }).join();
    clock.advance(20);
    EXPECT_TRUE(target->calls.empty());

    std::thread([&] { timer = schedule(15, false, std::string("tunnel")); }).join();
    clock.advance(15);
    ASSERT_EQ(target->calls.size(), 1u);
    EXPECT_TRUE(plat::isMainThread());
}

}  // namespace
