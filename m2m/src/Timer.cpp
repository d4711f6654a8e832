#include "Timer.h"

#include "UVUtils.h"

Timer::Timer(uv_loop_t* loop) {
    uvHandle = uv_alloc_handle<uv_timer_t>();
    uv_timer_init(loop, uvHandle);  // cannot fail for a valid loop
    uv_alloc_custom_data(reinterpret_cast<uv_handle_t*>(uvHandle), this);
}

Timer::~Timer() {
    uv_close_handle(reinterpret_cast<uv_handle_t*>(uvHandle));
}

int Timer::start(uint64_t timeoutMs, uint64_t repeatMs) {
    // libuv counts the timeout from the loop's cached "now", taken when its current turn began.
    // Work since then (or a loop not run for a while) would shorten the wait by that much:
    // a volley spaced 50 ms apart would leave in a burst. Count from the real now.
    uv_update_time(uvHandle->loop);
    const int rc = uv_timer_start(uvHandle, &Timer::TimerCB, timeoutMs, repeatMs);
    started = rc == 0;
    return rc;
}

int Timer::stop() {
    started = false;
    return uv_timer_stop(uvHandle);
}

void Timer::TimerCB(uv_timer_t* handle) {
    auto* self = static_cast<Timer*>(getCustomData(reinterpret_cast<uv_handle_t*>(handle)));
    if (self == nullptr) {
        return;
    }
    if (uv_timer_get_repeat(handle) == 0) {
        self->started = false;
    }
    if (!self->onExpire) {
        return;
    }
    // A copy, so the callback may destroy this Timer (and with it onExpire) while it runs.
    auto callback = self->onExpire;
    callback();
}
