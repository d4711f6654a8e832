// RDX over real NETC sessions: the stream of the RDX tests runs between this process and
// netc_session_peer, on channel 0 of a session pinned over loopback UDP, clean (direct) and
// through the relay at 5 % loss. Every byte is checked on arrival on both ends.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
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

namespace {

TEST_F(RdxOverSession, NetcGoingAwayUnderOpenChannelsEndsThemAndEachProcessExitsCleanly) {
    // A peer whose error output the test reads at the end.
    const std::string log =
        ::testing::TempDir() + "netc_peer_exit_" + std::to_string(getpid()) + ".log";
    peer_ = std::make_unique<netctest::ChildProcess>(
        "/bin/sh", std::vector<std::string>{
                       "-c", std::string("exec ") + NETC_SESSION_PEER_PATH + " 2>" + log});
    const std::string ready = peer_->readLine();
    ASSERT_EQ(netctest::word(ready, 0), "ready") << ready;
    peerPort_ = static_cast<uint16_t>(netctest::intWord(ready, 1));
    ASSERT_EQ(netctest::word(peerCommand("rdx_init"), 0), "rc");
    ASSERT_TRUE(connect(false));
    std::string peerCreate;
    std::thread remote(
        [&] { peerCreate = peerCommand("rdx_create " + std::to_string(sidB_) + " 0 30000"); });
    const int own = RDX_Create(sidA_, 30000, 0);
    remote.join();
    ASSERT_GE(own, 0);
    ASSERT_GE(netctest::intWord(peerCreate, 1), 0) << peerCreate;
    // This end writes while the NETC layer beneath it is de-initialised: the channel ends with an
    // error instead of the transfer completing (the transfer then aborts it, as an owner does).
    std::string ownResult;
    std::thread writing([&] { ownResult = netctest::transferRdxStream(own, 64u << 20, 1, 2, 60); });
    EXPECT_EQ(NETC_DeInitialize(), 0);
    writing.join();
    EXPECT_LT(netctest::intWord(ownResult, 1), 0) << ownResult;
    EXPECT_EQ(RDX_DeInitialize(), 0);
    // The peer ends with its channel still open: RDX refuses to de-initialise, NETC goes away
    // under the channel, and the process exits cleanly, without a sanitizer report (one found at
    // exit may lose the race with the exit status, not with its first line).
    EXPECT_EQ(peer_->finish(), 0);
    std::ifstream in(log);
    const std::string errors((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
    EXPECT_EQ(errors.find("Sanitizer"), std::string::npos) << errors;
    std::remove(log.c_str());
}

}  // namespace
