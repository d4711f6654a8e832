#pragma once

#include <cstdint>

// The send window in packets: CUBIC growth (C = 0.4, time in units of 100 ms) from the window
// before the last loss, with a multiplicative decrease to 0.8 at each loss epoch, capped at
// 65,000 and floored by CUBIC_MIN shared among the open channels. Times in microseconds. Not
// synchronised: the owner's lock guards it.
class RdxCubicWindow {
  public:
    static constexpr uint32_t kMaxWindow = 65000;
    static constexpr uint32_t kCubicMin = 80;  // CUBIC_MIN
    static constexpr uint32_t kInitialWindow = 1000;

    // Starts the window at creation: window and maximum window 1,000, epoch now.
    void start(uint64_t nowUs);
    // A loss epoch: the maximum window becomes the window the lost packet was sent with, the
    // epoch restarts now and the cap is lifted.
    void newEpoch(uint16_t windowAtSend, uint64_t nowUs);
    // Recomputes the window (_RDX_SetDynamicLimit). sendListCount is the packets queued,
    // floorDivisor the channels sharing CUBIC_MIN. Returns false when the clock went back before
    // the epoch (the epoch is then moved to now and the window left as it was).
    bool recompute(uint64_t nowUs, uint32_t sendListCount, uint32_t floorDivisor);

    uint16_t window() const { return window_; }
    uint16_t maxWindow() const { return maxWindow_; }
    bool capped() const { return capped_; }
    uint64_t epochUs() const { return epochUs_; }

  private:
    uint16_t window_ = 0;
    uint16_t maxWindow_ = 0;
    bool capped_ = false;
    uint64_t epochUs_ = 0;
};

// Integer cube root, rounded down, by the bitwise method (eleven steps of three bits).
uint32_t icbrt(uint32_t x);
