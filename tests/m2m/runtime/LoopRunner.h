#pragma once

#include <uv.h>

#include <chrono>
#include <functional>

#include "Timer.h"
#include "UVUtils.h"

// A libuv loop driven by the test's own thread. runUntil() turns the loop until a condition
// holds, bounded by a real-time limit (a bound for broken code, not a speed assertion); a
// repeating guard timer keeps UV_RUN_ONCE from blocking forever. Declare the runner before the
// kit objects that use its loop, so they are destroyed first.
class LoopRunner {
  public:
    LoopRunner() { uv_loop_init(&loop_); }
    ~LoopRunner() {
        closeResult = uv_run_enhance(&loop_, [] {});
    }
    LoopRunner(const LoopRunner&) = delete;
    LoopRunner& operator=(const LoopRunner&) = delete;

    uv_loop_t* loop() { return &loop_; }

    bool runUntil(const std::function<bool()>& done, int limitMs = 10000) {
        Timer guard(&loop_);
        guard.onExpire = [] {};
        guard.start(5, 5);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            uv_run(&loop_, UV_RUN_ONCE);
        }
        return done();
    }

    // Turns the loop a fixed number of times without waiting for I/O.
    void spin(int passes = 3) {
        for (int i = 0; i < passes; ++i)
            uv_run(&loop_, UV_RUN_NOWAIT);
    }

    int closeResult = 0;

  private:
    uv_loop_t loop_;
};
