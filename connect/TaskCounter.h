#pragma once

#include <atomic>
#include <cstdint>

// Advances a process-wide task counter and returns the new id: 1, 2, ... `last`, then 0 and on
// again. Safe from any thread.
inline int64_t advanceTaskCounter(std::atomic<int64_t>& counter, int64_t last) {
    int64_t cur = counter.load();
    int64_t next;
    do {
        next = cur < last ? cur + 1 : 0;
    } while (!counter.compare_exchange_weak(cur, next));
    return next;
}
