#pragma once

#include <any>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>

// The program's own timer: after an interval it asks a target to perform an action with one
// argument on the main thread, once or again and again, until it is switched off. It rests on
// delayed work submitted to plat::mainQueue(), not on a run-loop timer.
//
// Waiting: each wait is one piece of work for now + interval (cut to whole nanoseconds).
// Performing the action: posted to the main queue, so it runs on a later turn, never inside
// the call that scheduled it.
//
// One-shot: the waiting work holds the timer, the target and the argument from the moment of
// scheduling; at its moment, if needContinue is still set, the action is performed. So the
// target stays alive until the moment has passed, even after invalidate(), and is still asked
// when nobody else holds it.
//
// Repeating: the timer holds only a weak reference to its target and keeps itself alive while
// it cycles. Each tick: if yesOrNo is set and the target still exists, perform; if isValid is
// set, wait again (the next tick comes an interval after this one ran; ticks never catch up).
// It ends at the first tick after invalidate().
//
// May be created and invalidated on any thread; the flags are atomic and a change takes
// effect at the next firing that reads it.
class XTimer : public std::enable_shared_from_this<XTimer> {
  public:
    // The action as the timer sees it: the target (alive) and the argument.
    using Action = std::function<void(void* target, const std::any& userInfo)>;

    // Schedules a timer whose action `action(target, userInfo)` runs on `target`.
    template <class T>
    static std::shared_ptr<XTimer> scheduledTimerWithTimeInterval(
        double ti, const std::shared_ptr<T>& target,
        std::type_identity_t<std::function<void(T& target, const std::any& userInfo)>> action,
        std::any userInfo, bool repeats) {
        return schedule(ti, target, erase<T>(std::move(action)), std::move(userInfo), repeats,
                        false);
    }
    // The same with the flag to perform the action at once; nothing in the program uses it.
    template <class T>
    static std::shared_ptr<XTimer> scheduledTimerWithTimeInterval(
        double ti, const std::shared_ptr<T>& target,
        std::type_identity_t<std::function<void(T& target, const std::any& userInfo)>> action,
        std::any userInfo, bool repeats, bool doImmediately) {
        return schedule(ti, target, erase<T>(std::move(action)), std::move(userInfo), repeats,
                        doImmediately);
    }

    // Clears all three flags, for good.
    void invalidate();
    // Clears yesOrNo only: a repeating timer keeps ticking without performing.
    void stop();
    // Sets yesOrNo again: the actions come back from the next tick on.
    void reStart();

    bool isValid() const { return isValid_.load(); }
    bool yesOrNo() const { return yesOrNo_.load(); }
    bool needContinue() const { return needContinue_.load(); }
    double ti() const { return ti_; }
    std::any userInfo() const;
    void setUserInfo(std::any userInfo);

  private:
    XTimer(double ti, std::weak_ptr<void> target, Action action, std::any userInfo);
    static std::shared_ptr<XTimer> schedule(double ti, std::shared_ptr<void> target, Action action,
                                            std::any userInfo, bool repeats, bool doImmediately);
    template <class T>
    static Action erase(std::function<void(T&, const std::any&)> action) {
        return [action = std::move(action)](void* target, const std::any& info) {
            action(*static_cast<T*>(target), info);
        };
    }

    // The repeating mode's step: wait, perform if allowed, wait again while valid.
    void repeatSelector();
    // The immediate variant's first step of a repeating timer.
    void repeatSelectorDoImmediately(bool doImmediately);
    // Posts the action for `target` to the main queue.
    void perform(std::shared_ptr<void> target, std::any info) const;

    std::atomic<bool> isValid_{true};
    std::atomic<bool> yesOrNo_{true};
    std::atomic<bool> needContinue_{true};
    const double ti_;
    const std::weak_ptr<void> atarget_;
    const Action aSelector_;
    mutable std::mutex userInfoMutex_;
    std::any userInfo_;
};
