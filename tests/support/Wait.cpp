#include "tests/support/Wait.h"

namespace vbtest {

void Signal::notify() {
    { std::lock_guard lock(mu_); }  // a waiter between its check and its sleep sees the change
    cv_.notify_all();
}

bool Signal::wait(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, std::chrono::steady_clock::now() + limit, done);
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit,
                std::chrono::milliseconds period) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::mutex mu;
    std::condition_variable idle;  // nothing notifies it: each pass sleeps `period` at most
    std::unique_lock lock(mu);
    while (!done()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return done();
        }
        idle.wait_until(lock, std::min(deadline, now + period));
    }
    return true;
}

}  // namespace vbtest
