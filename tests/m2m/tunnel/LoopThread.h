#pragma once

#include <uv.h>

#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>

// One libuv loop on a thread of its own, as a kit session runs it. Work reaches the loop
// through post() / call(); call() waits for the result. Objects created on the loop must be
// destroyed on it (through call()) before the LoopThread goes.
class LoopThread {
  public:
    LoopThread();
    ~LoopThread();
    LoopThread(const LoopThread&) = delete;
    LoopThread& operator=(const LoopThread&) = delete;

    uv_loop_t* loop() { return &loop_; }

    void post(std::function<void()> fn);

    template <class F>
    auto call(F&& fn) -> std::invoke_result_t<F&> {
        using R = std::invoke_result_t<F&>;
        std::packaged_task<R()> task(std::forward<F>(fn));
        auto result = task.get_future();
        post([&task] { task(); });
        return result.get();
    }

    // The loop thread's id (for assertions that work ran there).
    std::thread::id threadId() const { return thread_.get_id(); }

  private:
    static void WakeCB(uv_async_t* handle);
    void drain();

    uv_loop_t loop_;
    uv_async_t* wake_ = nullptr;
    std::mutex mutex_;
    std::deque<std::function<void()>> queue_;
    bool closed_ = false;
    std::thread thread_;
};
