/*
 * Counts signals under a mutex and lets wait() take one, blocking while none is left.
 */
#include "platform/foundation/DispatchSemaphore.h"

#include "platform/foundation/Clock.h"

namespace plat {

void DispatchSemaphore::signal() {
    {
        std::lock_guard lock(mutex_);
        ++value_;
    }
    cv_.notify_one();
}

bool DispatchSemaphore::wait(double timeoutSeconds) {
    std::unique_lock lock(mutex_);
    // A signal sent before the wait stays counted, so it is taken at once.
    auto ready = [this] { return value_ > 0; };
    if (timeoutSeconds < 0) {
        cv_.wait(lock, ready);
    } else if (!cv_.wait_for(lock, secondsToDuration(timeoutSeconds), ready)) {
        return false;
    }
    --value_;
    return true;
}

}  // namespace plat
