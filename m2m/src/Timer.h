#pragma once

#include <uv.h>

#include <cstdint>
#include <functional>

// A libuv timer owned by one object on one loop. Used only on the loop's thread.
// onExpire runs on the loop thread at every expiry, never inside start(); it may destroy the
// Timer. A destroyed Timer never calls its callback again, even when an expiry was due.
class Timer {
  public:
    explicit Timer(uv_loop_t* loop);
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // First expiry after timeoutMs, then every repeatMs (0: once). Restarts a running timer.
    // Returns libuv's result.
    int start(uint64_t timeoutMs, uint64_t repeatMs);
    // Returns libuv's result.
    int stop();

    bool isStarted() const { return started; }

    // Called at every expiry; set by the owner after construction; skipped while empty.
    std::function<void()> onExpire;

  private:
    static void TimerCB(uv_timer_t* handle);

    uv_timer_t* uvHandle = nullptr;
    bool started = false;
};
