#pragma once

#include <cstdint>

// Retransmission time-out from measured round trips (RFC 6298 with a 500 ms granularity term),
// clamped to 3 .. 15 seconds. Times in microseconds. Not synchronised: the owner's lock guards it.
class RdxRttEstimator {
  public:
    static constexpr uint32_t kInitialRto = 3000000;
    static constexpr uint32_t kMinRto = 3000000;
    static constexpr uint32_t kMaxRto = 15000000;
    static constexpr uint32_t kGranularity = 500000;  // RTT_G

    RdxRttEstimator() = default;
    // With another floor than 3 s (a channel that also repairs losses by delivery order and
    // probes its tail, so that a time-out means a path that is gone).
    explicit RdxRttEstimator(uint32_t minRtoUs) : minRto_(minRtoUs) {}

    // Adds one sample: the microseconds from a packet's send to its acknowledgement. A negative
    // sample (the clock went backwards) is ignored; returns false then.
    bool addSample(int64_t sampleUs);

    uint32_t srtt() const { return srtt_; }
    uint32_t rttvar() const { return rttvar_; }
    uint32_t rto() const { return rto_; }

  private:
    uint32_t minRto_ = kMinRto;
    bool sampled_ = false;
    uint32_t srtt_ = 0;
    uint32_t rttvar_ = 0;
    uint32_t rto_ = kInitialRto;
};
