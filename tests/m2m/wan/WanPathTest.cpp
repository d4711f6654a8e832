// Every tunnel path of both kits across an emulated wide-area link (tests/support/WanTunnels.h):
// a stream of 16 MiB from the box's side arrives whole and in order (SHA-256) at RTT 40 ms,
// 100 Mbit/s, with 2 % random loss in each direction. Needs root, /dev/net/tun and iproute2
// (skipped otherwise).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/Bytes.h"
#include "tests/support/WanTunnels.h"

namespace {

using vbtest::LinkEmulator;
using vbtest::WanTunnels;

constexpr uint64_t kSeed = 20261213;

WanTunnels::Programs programs() {
    return {VB_CLOUDSIM_PATH, VB_BOXSIM_PATH, VB_NETC_TUNNEL_TOOL_PATH, VB_M2M_WAN_TOOL_PATH};
}

std::string digestOf(uint64_t bytes) {
    vbtest::XorShiftBytes stream(kSeed);
    vbtest::Sha256 digest;
    std::vector<char> chunk(1 << 16);
    for (uint64_t done = 0; done < bytes;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), bytes - done));
        stream.fill(chunk.data(), n);
        digest.update(chunk.data(), n);
        done += n;
    }
    return digest.hex();
}

LinkEmulator::Settings wideArea(double loss) {
    LinkEmulator::Settings s;
    s.delayMs = 20;  // RTT 40 ms
    s.rateMbit = 100;
    s.loss = loss;
    s.seed = 3;
    return s;
}

// What every path is measured against: kernel TCP across the same topology.
TEST(WanPath, KernelTcpCarriesTheStreamWhole) {
    constexpr uint64_t kBytes = 4u << 20;
    WanTunnels net(programs());
    std::string why;
    if (!net.start(wideArea(0.01), kBytes, kSeed, &why))
        GTEST_SKIP() << why;
    WanTunnels::Session s;
    ASSERT_TRUE(net.open(s, *WanTunnels::find("tcp-bbr")));
    const WanTunnels::Pull p = net.pull(s, kBytes, 60, true);
    EXPECT_EQ(p.bytes, kBytes) << p.answer;
    EXPECT_EQ(p.digest, digestOf(kBytes));
}

class WanPathSlow : public ::testing::TestWithParam<std::string> {};

TEST_P(WanPathSlow, SixteenMebibytesThroughTwoPercentLossArriveWhole) {
    constexpr uint64_t kBytes = 16u << 20;
    WanTunnels net(programs());
    std::string why;
    if (!net.start(wideArea(0.02), kBytes, kSeed, &why))
        GTEST_SKIP() << why;
    WanTunnels::Session s;
    const WanTunnels::Path* path = WanTunnels::find(GetParam());
    ASSERT_NE(path, nullptr);
    // The session is set up on a clean link (set-up is not what is tested here), then the
    // stream crosses the lossy one.
    ASSERT_TRUE(net.open(s, *path)) << s.note;
    const WanTunnels::Pull p = net.pull(s, kBytes, 300, true);
    if (p.bytes != kBytes || p.digest != digestOf(kBytes))
        net.keepLogs();
    EXPECT_EQ(p.bytes, kBytes) << p.answer;
    EXPECT_EQ(p.digest, digestOf(kBytes));
    EXPECT_GT(p.bToA.lost, 0u);  // the loss was there
    std::printf("%s: 16 MiB in %.1f s\n", path->name.c_str(), static_cast<double>(p.ms) / 1000);
    net.close(s);
}

INSTANTIATE_TEST_SUITE_P(Paths, WanPathSlow,
                         ::testing::Values("netc-p2p", "netc-udp-relay", "netc-tcp-relay",
                                           "m2m-direct", "m2m-stun-tcp", "m2m-stun-udp",
                                           "m2m-relay"),
                         [](const auto& info) {
                             std::string name = info.param;
                             for (char& c : name)
                                 if (c == '-')
                                     c = '_';
                             return name;
                         });

}  // namespace
