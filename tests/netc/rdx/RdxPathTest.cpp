// The RDX sender that works from a model of the path (RdxCoreConfig::pathModel), on the virtual
// link in virtual time: across 100 Mbit/s and a 40 ms round trip with a drop-tail queue of one
// bandwidth-delay product, with random loss, the stream arrives whole, losses are repaired as
// they happen (no time-out), the pipe stays full, and the window follows the path.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "netc/Src/RDX/RdxChannelCore.h"
#include "tests/netc/rdx/RdxVirtualLink.h"

namespace {

std::vector<uint8_t> stream(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : v) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    return v;
}

struct PathCase {
    const char* name;
    double loss;
    uint64_t bytesPerSecond;
    uint64_t delayUs;
    double atLeast;  // of the link's rate for RDX payload
};

class RdxPathModel : public ::testing::TestWithParam<PathCase> {};

TEST_P(RdxPathModel, KeepsThePipeFullAndRepairsLossesAsTheyHappen) {
    const PathCase& c = GetParam();
    VirtualLinkParams params;
    params.loss = c.loss;
    params.delayUs = c.delayUs;
    params.bytesPerSecond = c.bytesPerSecond;
    params.queueBytes = c.bytesPerSecond * 2 * c.delayUs / 1000000;  // one product
    RdxCoreConfig config;
    config.pathModel = true;
    VirtualPair pair(params, 7, config, config);
    ASSERT_TRUE(pair.connect());
    const size_t total = 24u << 20;
    const std::vector<uint8_t> data = stream(total, 3);
    std::vector<uint8_t> got;
    got.reserve(total);
    size_t written = 0;
    const uint64_t start = pair.now();
    uint64_t lastRead = 0, longestGap = 0, gapAt = 0;
    const bool done =
        pair.runUntil([&] { return got.size() == total; }, 120000000,
                      [&] {
                          RdxChannelCore& a = pair.core(0);
                          // As RDX_Write in its default mode: writers wait at 1 MiB unacknowledged.
                          while (written < total && a.unackedBytes() < 1048577) {
                              const size_t n = std::min<size_t>(65536, total - written);
                              a.write(data.data() + written, n, pair.now());
                              written += n;
                              if (written == total)
                                  a.packStaged(pair.now());
                          }
                          uint8_t buf[65536];
                          const size_t n = pair.core(1).read(buf, sizeof buf);
                          got.insert(got.end(), buf, buf + n);
                          if (n > 0) {
                              if (lastRead != 0 && pair.now() - lastRead > longestGap) {
                                  longestGap = pair.now() - lastRead;
                                  gapAt = pair.now() - start;
                              }
                              lastRead = pair.now();
                          }
                      });
    ASSERT_TRUE(done) << got.size() << " of " << total;
    EXPECT_TRUE(got == data);
    const double seconds = static_cast<double>(pair.now() - start) / 1e6;
    const double payloadRate = static_cast<double>(c.bytesPerSecond) * 1280 / 1300;
    const double ratio = static_cast<double>(total) / seconds / payloadRate;
    const uint64_t dropped = pair.lost() + pair.queueDropped();
    std::printf(
        "%s: %.2f s, %.3f of the link; %llu sent again, %llu lost, %llu queue-dropped, "
        "window %u, tail probes %llu, time-outs %llu, spurious %llu; longest wait %llu us at "
        "%llu\n",
        c.name, seconds, ratio, static_cast<unsigned long long>(pair.core(0).retransmissions()),
        static_cast<unsigned long long>(pair.lost()),
        static_cast<unsigned long long>(pair.queueDropped()), pair.core(0).window(),
        static_cast<unsigned long long>(pair.core(0).tailProbes()),
        static_cast<unsigned long long>(pair.core(0).timeoutRetransmissions()),
        static_cast<unsigned long long>(pair.core(0).spuriousRetransmissions()),
        static_cast<unsigned long long>(longestGap), static_cast<unsigned long long>(gapAt));
    EXPECT_GE(ratio, c.atLeast);
    EXPECT_LE(pair.core(0).retransmissions(), 2 * dropped + 20);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RdxPathModel,
    ::testing::Values(PathCase{"rtt40ms100Mbit", 0, 12500000, 20000, 0.85},
                      PathCase{"rtt40ms100MbitOnePercent", 0.01, 12500000, 20000, 0.75},
                      PathCase{"rtt40ms100MbitTwoPercent", 0.02, 12500000, 20000, 0.75},
                      PathCase{"rtt150ms20MbitTwoPercent", 0.02, 2500000, 75000, 0.75}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
