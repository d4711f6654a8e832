/*
 * Folds each accepted round-trip sample into a smoothed mean and deviation, then derives the
 * clamped retransmission time-out.
 */
#include "netc/Src/RDX/RdxRttEstimator.h"

#include <algorithm>

bool RdxRttEstimator::addSample(int64_t sampleUs) {
    if (sampleUs < 0) {
        return false;
    }
    // Samples beyond the largest RTO say nothing more; keeping them bounded keeps the arithmetic
    // inside 64 bits.
    const uint64_t r = static_cast<uint64_t>(std::min<int64_t>(sampleUs, 4000000000LL));
    if (!sampled_) {
        sampled_ = true;
        srtt_ = static_cast<uint32_t>(r);
        rttvar_ = static_cast<uint32_t>(r / 2);
    } else {
        const uint64_t diff = srtt_ > r ? srtt_ - r : r - srtt_;
        rttvar_ = static_cast<uint32_t>((750ull * rttvar_ + 250ull * diff) / 1000);
        srtt_ = static_cast<uint32_t>((875ull * srtt_ + 125ull * r) / 1000);
    }
    // A first sample of 200000 gives srtt 200000 and rttvar 100000; 4 * 100000 is below the
    // granularity, so 700000 results, which the default floor lifts to 3000000.
    const uint64_t rto =
        static_cast<uint64_t>(srtt_) + std::max<uint64_t>(4ull * rttvar_, kGranularity);
    rto_ = static_cast<uint32_t>(std::clamp<uint64_t>(rto, minRto_, kMaxRto));
    return true;
}
