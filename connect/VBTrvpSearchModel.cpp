/*
 * Holds a search task's fields behind one mutex and turns the end of its time into a call to the
 * delegate. startCounting() arms a one-shot timer that calls timeOut(), and stopCounting() takes
 * the same path early, so the delegate sees both endings alike. The getters return copies made
 * under the lock, so a caller runs a callback it fetched with the lock already released.
 */
#include "connect/VBTrvpSearchModel.h"

#include "session/XTimer.h"

std::string VBTrvpSearchModel::taskId() const {
    std::lock_guard lock(mu_);
    return taskId_;
}
void VBTrvpSearchModel::setTaskId(const std::string& id) {
    std::lock_guard lock(mu_);
    taskId_ = id;
}
int64_t VBTrvpSearchModel::timeOutCount() const {
    std::lock_guard lock(mu_);
    return timeOutCount_;
}
void VBTrvpSearchModel::setTimeOutCount(int64_t seconds) {
    std::lock_guard lock(mu_);
    timeOutCount_ = seconds;
}
VBTrvpSearchModel::DeviceInfoBlock VBTrvpSearchModel::deviceInfoBlock() const {
    std::lock_guard lock(mu_);
    return deviceInfoBlock_;
}
void VBTrvpSearchModel::setDeviceInfoBlock(DeviceInfoBlock block) {
    std::lock_guard lock(mu_);
    deviceInfoBlock_ = std::move(block);
}
VBTrvpSearchModel::SearchEndBlock VBTrvpSearchModel::searchEndBlock() const {
    std::lock_guard lock(mu_);
    return searchEndBlock_;
}
void VBTrvpSearchModel::setSearchEndBlock(SearchEndBlock block) {
    std::lock_guard lock(mu_);
    searchEndBlock_ = std::move(block);
}
VBTrvpSearchModel::CompleteBlock VBTrvpSearchModel::completeBlock() const {
    std::lock_guard lock(mu_);
    return completeBlock_;
}
void VBTrvpSearchModel::setCompleteBlock(CompleteBlock block) {
    std::lock_guard lock(mu_);
    completeBlock_ = std::move(block);
}
bool VBTrvpSearchModel::stopImmediately() const {
    std::lock_guard lock(mu_);
    return stopImmediately_;
}
void VBTrvpSearchModel::setStopImmediately(bool stop) {
    std::lock_guard lock(mu_);
    stopImmediately_ = stop;
}
void VBTrvpSearchModel::setDelegate(VBTrvpSearchModelDelegate* delegate) {
    std::lock_guard lock(mu_);
    delegate_ = delegate;
}
std::shared_ptr<XTimer> VBTrvpSearchModel::xtimer() const {
    std::lock_guard lock(mu_);
    return xtimer_;
}

void VBTrvpSearchModel::startCounting() {
    // The timer is built before mu_ is taken, because timeOutCount() locks mu_ itself and
    // std::mutex is not recursive. shared_from_this() requires the task to be owned by a
    // shared_ptr already.
    auto timer = XTimer::scheduledTimerWithTimeInterval<VBTrvpSearchModel>(
        static_cast<double>(timeOutCount()), shared_from_this(),
        [](VBTrvpSearchModel& task, const std::any&) { task.timeOut(); }, std::any{}, false);
    std::lock_guard lock(mu_);
    xtimer_ = std::move(timer);
}

void VBTrvpSearchModel::timeOut() {
    std::shared_ptr<XTimer> timer;
    VBTrvpSearchModelDelegate* delegate;
    {
        // Timer and delegate are copied out and called after the lock is released, so the delegate
        // can use the task's accessors from didEndProgress() without a deadlock. Without a timer,
        // only the delegate is told.
        std::lock_guard lock(mu_);
        timer = xtimer_;
        delegate = delegate_;
    }
    if (timer) {
        timer->invalidate();
    }
    if (delegate) {
        delegate->didEndProgress(shared_from_this());
    }
}

void VBTrvpSearchModel::stopCounting() {
    timeOut();
}
