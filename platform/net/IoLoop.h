#pragma once

#include <uv.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace plat {

// One libuv loop on a thread of its own. Every libuv handle of the networking layer (libcurl's
// sockets and timers, asynchronous TCP sockets, file watchers, UDP) lives on it and is touched
// only on that thread; other threads hand it work with submit(). Completions go back to the
// caller's DispatchQueue; nothing here calls back into application code on the loop thread.
//
// The application context owns one (IoLoop::shared()); tests get a fresh one with every
// VirtualClock. Objects that own handles on the loop register a closer, so that shutdown()
// (run by the destructor) closes every handle and frees it before the thread ends. Those
// objects must be destroyed before their loop.
class IoLoop {
  public:
    IoLoop();
    ~IoLoop();  // shutdown()
    IoLoop(const IoLoop&) = delete;
    IoLoop& operator=(const IoLoop&) = delete;

    // The loop of the current application context, started on first use.
    static IoLoop& shared();

    // Runs `work` on the loop thread soon, never inside this call. Thread-safe. False (and the
    // work dropped) once shutdown has begun or when kMaxPending items already wait.
    bool submit(std::function<void()> work);
    static constexpr size_t kMaxPending = 1 << 20;

    bool isLoopThread() const;
    // The libuv loop; use it on the loop thread only.
    uv_loop_t* uv() { return &loop_; }

    // Loop thread only: a closer runs at shutdown, on the loop thread, to close the handles of an
    // object that is still alive then. Remove it once the object has closed its handles itself.
    uint64_t addCloser(std::function<void()> closer);
    void removeCloser(uint64_t key);

    // Stops taking work, runs the work already submitted and every closer, closes any handle
    // left, and joins the thread. Idempotent; call from any thread but the loop thread.
    void shutdown();

  private:
    void run();
    void drain();
    static void onWake(uv_async_t* handle);

    uv_loop_t loop_{};
    uv_async_t wake_{};
    std::thread thread_;

    std::mutex mu_;  // guards pending_, accepting_, stopping_
    std::vector<std::function<void()>> pending_;
    bool accepting_ = true;
    bool stopping_ = false;

    std::map<uint64_t, std::function<void()>> closers_;  // loop thread only
    uint64_t nextCloser_ = 1;
};

}  // namespace plat
