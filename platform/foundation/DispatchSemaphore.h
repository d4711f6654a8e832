#pragma once

#include <condition_variable>
#include <mutex>

namespace plat {

// A counting semaphore, like a dispatch semaphore. Thread-safe; not copyable.
class DispatchSemaphore {
  public:
    explicit DispatchSemaphore(long value = 0) : value_(value) {}
    DispatchSemaphore(const DispatchSemaphore&) = delete;
    DispatchSemaphore& operator=(const DispatchSemaphore&) = delete;

    void signal();
    // Waits for a signal; `timeoutSeconds` of real time at most (negative: no limit). True
    // when a signal was taken, false on time-out.
    bool wait(double timeoutSeconds = -1);

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    long value_;
};

}  // namespace plat
