/*
 * Runs a libuv loop on its own thread and feeds it closures from other threads. A mutex guards the
 * queue and the accepting flag; enqueue adds a task and signals the async handle, whose callback
 * drains the queue on the loop thread. At shutdown the flag is cleared before the handle is
 * closed, so no sender can reach a closed handle.
 */
#include "SessionLoop.h"

#include <future>

#include "UVUtils.h"

SessionLoop::SessionLoop() = default;

SessionLoop::~SessionLoop() {
    if (thread_.joinable() && std::this_thread::get_id() == thread_.get_id()) {
        thread_.detach();  // the last holder let go on the loop thread itself
        return;
    }
    join();
}

void SessionLoop::start(std::function<void()> setup, std::function<void()> teardown) {
    if (thread_.joinable()) {
        return;
    }
    // Shared with the thread, so the signal outlives this call however the two interleave.
    auto ready = std::make_shared<std::promise<void>>();
    auto readyFuture = ready->get_future();
    thread_ = std::thread(
        [this, setup = std::move(setup), teardown = std::move(teardown), ready]() mutable {
            loopThreadId_ = std::this_thread::get_id();
            uv_loop_init(&loop_);
            wake_ = uv_alloc_handle<uv_async_t>();
            uv_async_init(&loop_, wake_, &SessionLoop::WakeCB);
            uv_alloc_custom_data(reinterpret_cast<uv_handle_t*>(wake_), this);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                accepting_ = true;
            }
            // Released before setup runs, so start() may return while setup is still going; tasks
            // posted by then wait in the queue until the loop turns.
            ready->set_value();
            threadBody(std::move(setup), std::move(teardown));
        });
    readyFuture.wait();
}

void SessionLoop::threadBody(std::function<void()> setup, std::function<void()> teardown) {
    if (setup) {
        setup();
    }
    uv_run_enhance(&loop_, [this, &teardown] {
        std::deque<Task> left;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Clearing the flag and taking the queue under one lock leaves no gap: a racing task
            // is either refused or dropped below, so no call() waits forever.
            accepting_ = false;
            left.swap(queue_);
        }
        for (auto& task : left) {
            if (task.drop) {
                task.drop();
            }
        }
        if (teardown) {
            teardown();
        }
        uv_close_handle(reinterpret_cast<uv_handle_t*>(wake_));
        wake_ = nullptr;
    });
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
}

void SessionLoop::join() {
    if (thread_.joinable() && std::this_thread::get_id() != thread_.get_id()) {
        thread_.join();
    }
}

bool SessionLoop::enqueue(Task task) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!accepting_) {
        return false;
    }
    queue_.push_back(std::move(task));
    uv_async_send(wake_);
    return true;
}

bool SessionLoop::post(std::function<void()> fn) {
    Task task;
    // With drop left empty, a posted task still queued at the end vanishes silently.
    task.run = std::move(fn);
    return enqueue(std::move(task));
}

void SessionLoop::stop() {
    post([this] { uv_stop(&loop_); });
}

bool SessionLoop::ended() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !accepting_;
}

void SessionLoop::WakeCB(uv_async_t* handle) {
    auto* self = static_cast<SessionLoop*>(getCustomData(reinterpret_cast<uv_handle_t*>(handle)));
    if (self != nullptr) {
        self->drain();
    }
}

void SessionLoop::drain() {
    // libuv may merge several sends into one callback, so three posts can give one wake; hence the
    // queue is emptied each time. Tasks run unlocked and may post more, which this same pass picks
    // up.
    for (;;) {
        Task task;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (queue_.empty()) {
                return;
            }
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        if (task.run) {
            task.run();
        }
    }
}
