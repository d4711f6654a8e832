#pragma once

#include <chrono>
#include <functional>
#include <thread>

// Bounded wait for a condition polled from the test thread (a bound for broken code, not a
// speed assertion).
inline bool eventually(const std::function<bool()>& done, int limitMs = 20000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}
