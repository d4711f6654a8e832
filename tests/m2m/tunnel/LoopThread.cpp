/*
 * Runs a libuv loop on its own thread and feeds it closures from other threads. post() queues
 * under a mutex and signals the async handle, whose callback drains the queue on the loop; the
 * destructor ends the loop through the same queue.
 */
#include "LoopThread.h"

#include "UVUtils.h"

LoopThread::LoopThread() {
    uv_loop_init(&loop_);
    wake_ = uv_alloc_handle<uv_async_t>();
    uv_async_init(&loop_, wake_, &LoopThread::WakeCB);
    uv_alloc_custom_data(reinterpret_cast<uv_handle_t*>(wake_), this);
    thread_ = std::thread([this] { uv_run_enhance(&loop_, [] {}); });
}

LoopThread::~LoopThread() {
    post([this] {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the lock, so no post() can signal wake_ once it is closing.
        closed_ = true;
        uv_close_handle(reinterpret_cast<uv_handle_t*>(wake_));
        uv_stop(&loop_);
    });
    thread_.join();
}

void LoopThread::post(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_)
        return;
    queue_.push_back(std::move(fn));
    uv_async_send(wake_);
}

void LoopThread::WakeCB(uv_async_t* handle) {
    auto* self = static_cast<LoopThread*>(getCustomData(reinterpret_cast<uv_handle_t*>(handle)));
    if (self != nullptr)
        self->drain();
}

void LoopThread::drain() {
    // libuv may merge several sends into one callback, so the whole queue is emptied.
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (queue_.empty())
                return;
            fn = std::move(queue_.front());
            queue_.pop_front();
        }
        // Runs unlocked, because fn may itself post() or take mutex_.
        fn();
    }
}
