/*
 * Recomputes the send window from the time since the last loss epoch. start() or newEpoch() sets
 * the epoch and maximum window, then recompute() follows the cubic curve between them until the
 * cap holds.
 */
#include "netc/Src/RDX/RdxCubicWindow.h"

#include <algorithm>

uint32_t icbrt(uint32_t x) {
    uint32_t y = 0;
    for (int s = 30; s >= 0; s -= 3) {
        y *= 2;
        // b is (y+1)^3 - y^3, the cost of setting this bit of the root.
        const uint32_t b = 3 * y * (y + 1) + 1;
        if ((x >> s) >= b) {
            x -= b << s;
            ++y;
        }
    }
    return y;
}

void RdxCubicWindow::start(uint64_t nowUs) {
    window_ = kInitialWindow;
    maxWindow_ = kInitialWindow;
    epochUs_ = nowUs;
    capped_ = false;
}

void RdxCubicWindow::newEpoch(uint16_t windowAtSend, uint64_t nowUs) {
    maxWindow_ = windowAtSend;
    epochUs_ = nowUs;
    capped_ = false;
}

bool RdxCubicWindow::recompute(uint64_t nowUs, uint32_t sendListCount, uint32_t floorDivisor) {
    if (capped_) {
        return true;
    }
    if (nowUs < epochUs_) {
        epochUs_ = nowUs;
        return false;
    }
    // k is in 100 ms units. With a maximum window of 1000, icbrt(500000) is 79, so the curve
    // regains 1000 after 7.9 s and starts at 827.
    const int64_t k = icbrt(static_cast<uint32_t>(maxWindow_ / 2) * 1000u);
    // Past 100 s the cubic term alone exceeds the cap; bounding the time keeps the products
    // inside 64 bits however long the channel has been quiet.
    const int64_t sinceEpoch =
        std::min<int64_t>(static_cast<int64_t>(nowUs - epochUs_), 100000000LL);
    const int64_t e = sinceEpoch - k * 100000;
    const int64_t d = e / 1000;
    const int64_t s = e / 1000000;
    const int64_t delta = ((((s * d) / 1000) * d) / 1000 * 400) / 1000;
    const int64_t w = static_cast<int64_t>(maxWindow_) + delta;
    if (w >= static_cast<int64_t>(kMaxWindow) + 1) {
        window_ = kMaxWindow;
        capped_ = true;
    } else if (w > static_cast<int64_t>(sendListCount)) {
        window_ = static_cast<uint16_t>(w);
    } else {
        // The floor applies only when w does not exceed the queued packets; the outer max keeps
        // the window at least 1.
        const int64_t floor = kCubicMin / std::max<uint32_t>(floorDivisor, 1);
        window_ = static_cast<uint16_t>(std::max<int64_t>(w >= floor ? w : floor, 1));
    }
    return true;
}
