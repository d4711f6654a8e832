// RDX over real NETC sessions: the stream of the RDX tests runs between this process and
// netc_session_peer, on channel 0 of a session pinned over loopback UDP, clean (direct) and
// through the relay at 5 % loss. Every byte is checked on arrival on both ends.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "netc/Include/NETCAPIs.h"
#include "netc/Include/RDXAPIs.h"
#include "tests/netc/session/RdxStream.h"
#include "tests/netc/session/TwoProcessFixture.h"

namespace {

class RdxOverSession : public TwoProcessTest {
  protected:
    void SetUp() override {
        TwoProcessTest::SetUp();
        RDX_DeInitialize();
        ASSERT_GT(RDX_Initialize(), 0);
        ASSERT_EQ(netctest::word(peerCommand("rdx_init"), 0), "rc");
    }
    void TearDown() override {
        for (int id = 0; id < 128; ++id) {
            RDX_Abort(id);
        }
        RDX_DeInitialize();
        TwoProcessTest::TearDown();
    }
    // One RDX channel on each side of the pinned session; then `bytes` each way.
    void transfer(bool viaRelay, uint64_t bytes, int limitSeconds) {
        ASSERT_TRUE(connect(viaRelay));
        std::string peerCreate;
        std::thread remote(
            [&] { peerCreate = peerCommand("rdx_create " + std::to_string(sidB_) + " 0 30000"); });
        const int own = RDX_Create(sidA_, 30000, 0);
        remote.join();
        ASSERT_GE(own, 0);
        const int peer = netctest::intWord(peerCreate, 1);
        ASSERT_GE(peer, 0) << peerCreate;
        std::string peerResult;
        std::thread far([&] {
            peerResult =
                peerCommand("rdx_transfer " + std::to_string(peer) + " " + std::to_string(bytes) +
                                " 2 1 " + std::to_string(limitSeconds),
                            (limitSeconds + 60) * 1000);
        });
        const std::string ownResult = netctest::transferRdxStream(own, bytes, 1, 2, limitSeconds);
        far.join();
        const std::string expected = "rc 0 " + std::to_string(bytes);
        EXPECT_EQ(ownResult, expected) << "received here";
        EXPECT_EQ(peerResult, expected) << "received by the peer";
        EXPECT_EQ(RDX_Destroy(own), 0);
        EXPECT_EQ(peerCommand("rdx_destroy " + std::to_string(peer)), "rc 0");
    }
};

TEST_F(RdxOverSession, CleanSessionCarriesEightMebibytesEachWay) {
    transfer(false, 8u << 20, 300);
}

TEST_F(RdxOverSession, FivePercentLossThroughTheRelayCarriesEightMebibytesEachWay) {
    startRelay(0.05, 0.01, 0.02, 5);
    transfer(true, 8u << 20, 600);
    const std::string stats = relay_->command("stats");
    EXPECT_GT(netctest::intWord(stats, 2), 0) << stats;
}

// The soak runs (not in CI): 64 MiB each way, clean and at 5 % loss.
TEST_F(RdxOverSession, SlowSixtyFourMebibytesEachWayClean) {
    transfer(false, 64u << 20, 3600);
}

TEST_F(RdxOverSession, SlowSixtyFourMebibytesEachWayAtFivePercentLoss) {
    startRelay(0.05, 0.01, 0.02, 6);
    transfer(true, 64u << 20, 3600);
}

}  // namespace
