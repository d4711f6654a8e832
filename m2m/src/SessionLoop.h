#pragma once

#include <uv.h>

#include <atomic>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>

// The thread and libuv loop of one session, and the way other threads reach it.
//
// start(setup, teardown) runs the loop on a new thread: setup runs first on that thread, then
// the loop runs (uv_run_enhance) until something calls uv_stop on it; teardown then runs on the
// thread and must destroy every object that owns a handle of the loop.
//
// Work from other threads is posted through an async handle, so it runs on the loop thread at
// its next turn (a cross-thread uv_stop would not wake the loop). Once the loop has ended, posts
// are refused and call() returns its fallback at once; tasks still queued when it ends are
// dropped (their callers get the fallback).
class SessionLoop {
  public:
    SessionLoop();
    ~SessionLoop();  // joins the thread (the loop must have been stopped)
    SessionLoop(const SessionLoop&) = delete;
    SessionLoop& operator=(const SessionLoop&) = delete;

    uv_loop_t* loop() { return &loop_; }

    // Starts the thread. Once only.
    void start(std::function<void()> setup, std::function<void()> teardown);
    bool started() const { return thread_.joinable(); }
    // Joins the thread when it runs (call after the loop was stopped).
    void join();

    // Runs fn on the loop thread at its next turn; false (fn dropped) when the loop has ended
    // or not started.
    bool post(std::function<void()> fn);
    // Asks the loop to stop at its next turn; nothing when it has ended.
    void stop();
    // Whether the loop has ended (or never ran).
    bool ended() const;
    bool onLoopThread() const { return std::this_thread::get_id() == loopThreadId_.load(); }

    // Runs fn on the loop thread and returns its result; fallback when the loop has ended or
    // ends before fn ran. On the loop thread itself fn runs at once.
    template <class F, class R = std::invoke_result_t<F&>>
    R call(F fn, R fallback) {
        if (onLoopThread()) {
            return fn();
        }
        auto promise = std::make_shared<std::promise<R>>();
        auto result = promise->get_future();
        Task task;
        task.run = [promise, fn]() mutable { promise->set_value(fn()); };
        task.drop = [promise, fallback] { promise->set_value(fallback); };
        if (!enqueue(std::move(task))) {
            return fallback;
        }
        return result.get();
    }

  private:
    struct Task {
        std::function<void()> run;
        std::function<void()> drop;
    };
    bool enqueue(Task task);
    static void WakeCB(uv_async_t* handle);
    void drain();
    void threadBody(std::function<void()> setup, std::function<void()> teardown);

    uv_loop_t loop_;
    uv_async_t* wake_ = nullptr;  // owned by the loop thread; valid while accepting_
    mutable std::mutex mutex_;
    std::deque<Task> queue_;  // guarded by mutex_
    bool accepting_ = false;  // guarded by mutex_
    bool finished_ = false;   // guarded by mutex_
    std::atomic<std::thread::id> loopThreadId_{};
    std::thread thread_;
};
