#include "platform/foundation/detail/Internals.h"

#include <chrono>

#include "platform/foundation/Log.h"

namespace plat::detail {

namespace {
// Enough for work that blocks (semaphores, sync calls) without running away.
constexpr int kMaxThreads = 64;
constexpr auto kIdleExit = std::chrono::seconds(10);
}  // namespace

ThreadPool& ThreadPool::shared() {
    // Never destroyed: worker threads may still be running when the process exits.
    static ThreadPool* pool = new ThreadPool;
    return *pool;
}

void ThreadPool::submit(std::function<void()> job) {
    std::unique_lock lock(mutex_);
    jobs_.push_back(std::move(job));
    if (int(jobs_.size()) > waiting_ && threads_ < kMaxThreads) {
        ++threads_;
        lock.unlock();
        try {
            std::thread([this] { worker(); }).detach();
        } catch (const std::exception& e) {
            std::lock_guard l2(mutex_);
            --threads_;
            plat::logf("thread pool: cannot start a thread: %s", e.what());
        }
        return;
    }
    lock.unlock();
    cv_.notify_one();
}

void ThreadPool::worker() {
    std::unique_lock lock(mutex_);
    for (;;) {
        while (jobs_.empty()) {
            ++waiting_;
            bool woke = cv_.wait_for(lock, kIdleExit, [this] { return !jobs_.empty(); });
            --waiting_;
            if (!woke) {
                --threads_;
                return;
            }
        }
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();  // jobs catch their own exceptions
        job = nullptr;
        lock.lock();
    }
}

}  // namespace plat::detail
