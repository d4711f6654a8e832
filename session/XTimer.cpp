/*
 * Builds one-shot and repeating timers from delayed blocks on the main queue. schedule() picks the
 * mode: a one-shot is a single block, while a repeating timer runs repeatSelector(), whose block
 * calls it again for the next wait. Both hand the action to perform(), which posts it as separate
 * work. Clearing a flag does not withdraw blocks already queued; they read it when they fire.
 */
#include "session/XTimer.h"

#include "platform/foundation/DispatchQueue.h"

XTimer::XTimer(double ti, std::weak_ptr<void> target, Action action, std::any userInfo)
    : ti_(ti),
      atarget_(std::move(target)),
      aSelector_(std::move(action)),
      userInfo_(std::move(userInfo)) {}

std::shared_ptr<XTimer> XTimer::schedule(double ti, std::shared_ptr<void> target, Action action,
                                         std::any userInfo, bool repeats, bool doImmediately) {
    // The timer gets a weak reference and its own copy of userInfo, which leaves the originals to
    // be moved into perform() or the waiting block below.
    std::shared_ptr<XTimer> timer(new XTimer(ti, target, std::move(action), userInfo));
    if (repeats) {
        if (doImmediately) {
            timer->repeatSelectorDoImmediately(true);
        } else {
            timer->repeatSelector();
        }
        return timer;
    }
    if (doImmediately) {
        if (timer->needContinue_) {
            timer->perform(std::move(target), std::move(userInfo));
        }
        return timer;
    }
    // The waiting work keeps the timer, the target and the argument until its moment.
    plat::mainQueue().after(plat::secondsToDuration(ti),
                            [timer, target = std::move(target), info = std::move(userInfo)] {
                                // A one-shot looks at needContinue_ alone, so invalidate() holds
                                // it back but stop() does not.
                                if (timer->needContinue_) {
                                    timer->perform(target, info);
                                }
                            });
    return timer;
}

void XTimer::repeatSelector() {
    auto self = shared_from_this();
    // The block owns self, which keeps a cycling timer alive without an outside holder; once
    // isValid_ is false nothing is resubmitted and that reference goes.
    plat::mainQueue().after(plat::secondsToDuration(ti_), [self] {
        if (self->yesOrNo_) {
            if (auto target = self->atarget_.lock()) {
                // userInfo() is read at each tick, so a value from setUserInfo() reaches the next
                // action.
                self->perform(std::move(target), self->userInfo());
            }
        }
        if (self->isValid_) {
            self->repeatSelector();
        }
    });
}

void XTimer::repeatSelectorDoImmediately(bool doImmediately) {
    if (doImmediately && yesOrNo_) {
        if (auto target = atarget_.lock()) {
            perform(std::move(target), userInfo());
        }
    }
    if (isValid_) {
        repeatSelector();
    }
}

// Once posted, the action holds its target and still runs if invalidate() comes before its turn.
void XTimer::perform(std::shared_ptr<void> target, std::any info) const {
    plat::mainQueue().async([action = aSelector_, target = std::move(target),
                             info = std::move(info)] { action(target.get(), info); });
}

void XTimer::invalidate() {
    isValid_ = false;
    yesOrNo_ = false;
    needContinue_ = false;
}

void XTimer::stop() {
    yesOrNo_ = false;
}

void XTimer::reStart() {
    yesOrNo_ = true;
}

std::any XTimer::userInfo() const {
    std::lock_guard lock(userInfoMutex_);
    return userInfo_;
}

void XTimer::setUserInfo(std::any userInfo) {
    std::lock_guard lock(userInfoMutex_);
    userInfo_ = std::move(userInfo);
}
