/*
 * Runs work items on a shared thread pool or on the main queue, and gives callers handles to
 * cancel them. async() enqueues at once, at() hands the item to the current core's scheduler with
 * a deadline, and sync() enqueues and waits for a signal. PoolQueue passes concurrent items
 * straight to the pool and feeds serial ones through drain(), while MainQueueImpl holds items
 * until runOne() takes them. Queued items execute through runMarked(), which records the queue in
 * a thread-local that isCurrent() compares against.
 */
#include "platform/foundation/DispatchQueue.h"

#include <exception>

#include "platform/foundation/Log.h"
#include "platform/foundation/detail/Internals.h"

namespace plat {

namespace detail {

namespace {
thread_local const QueueImpl* tlCurrentQueue = nullptr;
// A serial queue runs this many items before giving its pool thread back.
constexpr int kSerialBatch = 32;
}  // namespace

void WorkItem::run(const std::string& label) {
    // Last look at the cancel flag: an item cancelled while queued is skipped, but one already
    // running is not interrupted. The state is null for items from sync(), which have no handle.
    if (state && state->cancelled.load(std::memory_order_acquire)) {
        return;
    }
    try {
        fn();
    } catch (const std::exception& e) {
        plat::logf("uncaught exception in work of queue %s: %s", label.c_str(), e.what());
    } catch (...) {
        plat::logf("uncaught exception in work of queue %s", label.c_str());
    }
}

void QueueImpl::runMarked(WorkItem& item) {
    // Saved and restored rather than cleared, so an item run from inside another item leaves the
    // outer queue marked afterwards. run() catches what the work throws, so the restore is still
    // reached.
    const QueueImpl* saved = tlCurrentQueue;
    tlCurrentQueue = this;
    item.run(label_);
    tlCurrentQueue = saved;
}

void PoolQueue::enqueue(WorkItem item) {
    auto self = std::static_pointer_cast<PoolQueue>(shared_from_this());
    if (!serial()) {
        ThreadPool::shared().submit([self, item = std::move(item)]() mutable {
            self->runMarked(item);
            item.fn = nullptr;  // release captures before the queue reference
        });
        return;
    }
    std::unique_lock lock(mutex_);
    items_.push_back(std::move(item));
    // A drain is already submitted or running and will reach this item. Submitting a second one
    // would let two threads run items of a serial queue in parallel.
    if (draining_) {
        return;
    }
    draining_ = true;
    lock.unlock();
    ThreadPool::shared().submit([self] { self->drain(); });
}

void PoolQueue::drain() {
    // With 70 items waiting, three successive drains run 32, 32 and 6 of them, so other queues get
    // a turn on the pool in between.
    for (int n = 0; n < kSerialBatch; ++n) {
        WorkItem item;
        {
            std::lock_guard lock(mutex_);
            if (items_.empty()) {
                // Cleared under the same lock that found the queue empty, so a concurrent
                // enqueue() is either seen here or starts a new drain.
                draining_ = false;
                return;
            }
            item = std::move(items_.front());
            items_.pop_front();
        }
        // Runs without the lock, so the work may enqueue to this same queue.
        runMarked(item);
    }
    std::lock_guard lock(mutex_);
    if (items_.empty()) {
        draining_ = false;
        return;
    }
    // draining_ stays true across the handover, which keeps enqueue() from starting a rival drain.
    auto self = std::static_pointer_cast<PoolQueue>(shared_from_this());
    ThreadPool::shared().submit([self] { self->drain(); });
}

bool PoolQueue::isCurrent() const {
    return tlCurrentQueue == this;
}

void MainQueueImpl::enqueue(WorkItem item) {
    std::function<void()> wake;
    {
        std::unique_lock lock(mutex_);
        if (closed_) {
            lock.unlock();
            return;  // dropped; its captures are released outside the lock
        }
        items_.push_back(std::move(item));
        // One wake covers all items added until the flag is cleared: three quick calls to
        // enqueue() call wake_ once. The callback is copied here and called after unlocking, so it
        // may use the queue itself.
        if (!wakePending_ && wake_) {
            wakePending_ = true;
            wake = wake_;
        }
    }
    cv_.notify_all();
    if (wake) {
        wake();
    }
}

bool MainQueueImpl::isCurrent() const {
    // Where isMainThread is set, the main thread counts as current even between items, which lets
    // sync() run its work inline there.
    return tlCurrentQueue == this || (isMainThread && isMainThread());
}

bool MainQueueImpl::runOne() {
    WorkItem item;
    {
        std::lock_guard lock(mutex_);
        if (items_.empty()) {
            return false;
        }
        item = std::move(items_.front());
        items_.pop_front();
    }
    runMarked(item);
    return true;
}

size_t MainQueueImpl::pending() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

void MainQueueImpl::waitForWork(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, timeout, [this] { return !items_.empty() || closed_; });
}

void MainQueueImpl::close() {
    // Declared outside the locked block so that the dropped items are destroyed after unlocking.
    // Releasing their captures can run other code, such as the guard that ends a waiting sync().
    std::deque<WorkItem> dropped;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        dropped.swap(items_);
        wake_ = nullptr;
    }
    cv_.notify_all();
}

void MainQueueImpl::setWake(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    wake_ = std::move(wake);
    // The new callback has not been called yet, so no wake is pending for it. Items already queued
    // are announced by the next enqueue() or wakeIfPending().
    wakePending_ = false;
}

void MainQueueImpl::turnStarted() {
    std::lock_guard lock(mutex_);
    wakePending_ = false;
}

void MainQueueImpl::wakeIfPending() {
    std::function<void()> wake;
    {
        std::lock_guard lock(mutex_);
        // Announces items left in the queue once the flag has been cleared; without this they
        // would wait for the next enqueue().
        if (items_.empty() || wakePending_ || !wake_) {
            return;
        }
        wakePending_ = true;
        wake = wake_;
    }
    wake();
}

}  // namespace detail

// --- TaskHandle -----------------------------------------------------------------------------

void TaskHandle::cancel() {
    if (!state_) {
        return;
    }
    // The flag is set before the removal, so an item the scheduler has already passed to its queue
    // is still skipped by WorkItem::run().
    state_->cancelled.store(true, std::memory_order_release);
    std::shared_ptr<detail::Scheduler> sched;
    uint64_t key = 0;
    {
        std::lock_guard lock(state_->mutex);
        // The link to the scheduler is weak and is taken and reset under the mutex, so a repeated
        // cancel() finds nothing to remove. The removal itself happens outside the lock.
        sched = state_->scheduler.lock();
        key = state_->key;
        state_->scheduler.reset();
    }
    if (sched) {
        sched->remove(key);
    }
}

bool TaskHandle::isCancelled() const {
    return state_ && state_->cancelled.load(std::memory_order_acquire);
}

// --- DispatchQueue --------------------------------------------------------------------------

DispatchQueue::DispatchQueue(std::string label, Kind kind)
    : impl_(std::make_shared<detail::PoolQueue>(std::move(label), kind == Kind::Serial)) {}

DispatchQueue DispatchQueue::global() {
    // Allocated once and never destroyed, so threads still running at exit can go on using it.
    static auto* q = new std::shared_ptr<detail::QueueImpl>(
        std::make_shared<detail::PoolQueue>("velbox.global.default", false));
    return DispatchQueue(*q);
}

TaskHandle DispatchQueue::async(std::function<void()> work) const {
    auto state = std::make_shared<detail::TaskState>();
    impl_->enqueue(detail::WorkItem{std::move(work), state});
    return TaskHandle(std::move(state));
}

TaskHandle DispatchQueue::after(double seconds, std::function<void()> work) const {
    return after(secondsToDuration(seconds), std::move(work));
}

TaskHandle DispatchQueue::after(Duration delay, std::function<void()> work) const {
    if (delay.count() < 0) {
        delay = Duration::zero();
    }
    return at(addSaturating(now(), delay), std::move(work));
}

TaskHandle DispatchQueue::at(TimePoint deadline, std::function<void()> work) const {
    auto state = std::make_shared<detail::TaskState>();
    detail::currentCore()->scheduler->schedule(deadline, impl_,
                                               detail::WorkItem{std::move(work), state});
    return TaskHandle(std::move(state));
}

void DispatchQueue::sync(const std::function<void()>& work) const {
    // On this path an exception from the work reaches the caller; on the queued path
    // WorkItem::run() catches and logs it.
    if (impl_->isCurrent()) {
        work();
        return;
    }
    struct Done {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };
    // Shared rather than on the stack, because the signalling thread may still be inside
    // notify_all() or unlocking when the caller wakes and returns.
    auto done = std::make_shared<Done>();
    // The guard signals when the item runs or when the queue drops it, so a closed queue
    // never leaves the caller waiting.
    struct Signal {
        std::shared_ptr<Done> d;
        ~Signal() {
            if (d) {
                std::lock_guard lock(d->mutex);
                d->done = true;
                d->cv.notify_all();
            }
        }
    };
    auto signal = std::make_shared<Signal>();
    signal->d = done;
    // Capturing `work` by reference holds because the caller stays in this function until the
    // item's captures are released.
    impl_->enqueue(detail::WorkItem{[&work, signal] { work(); }, nullptr});
    // The caller's own reference must go before the wait; otherwise the guard's destructor would
    // never run and the wait would never end.
    signal.reset();
    std::unique_lock lock(done->mutex);
    done->cv.wait(lock, [&] { return done->done; });
}

const std::string& DispatchQueue::label() const {
    return impl_->label();
}
bool DispatchQueue::isMain() const {
    return impl_->main();
}
bool DispatchQueue::isSerial() const {
    return impl_->serial();
}
bool DispatchQueue::isCurrent() const {
    return impl_->isCurrent();
}

DispatchQueue mainQueue() {
    return DispatchQueue(detail::currentCore()->main);
}

bool isMainThread() {
    auto core = detail::currentCore();
    // Without an installed test, the thread recorded in creatorThread counts as the main thread.
    return core->main->isMainThread ? core->main->isMainThread()
                                    : std::this_thread::get_id() == core->creatorThread;
}

}  // namespace plat
