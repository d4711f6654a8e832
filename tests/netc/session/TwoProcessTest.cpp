// Two processes with a session pinned between them over loopback UDP: this test process is the
// client (side A), netc_session_peer the device (side B), optionally through netc_udp_relay,
// which drops, duplicates and reorders datagrams.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "netc/Include/NETCAPIs.h"
#include "netc/Src/NETC/NetcTestHooks.h"
#include "tests/netc/foundation/NetcTestUtil.h"
#include "tests/netc/session/SessionPattern.h"
#include "tests/netc/session/SessionTestUtil.h"
#include "tests/netc/session/TwoProcessFixture.h"

namespace {

using netctest::intWord;
using netctest::word;

TEST_F(TwoProcessTest, ChannelDataTravelsBothWaysWithTruncationAndLoss) {
    ASSERT_TRUE(connect(false));
    ASSERT_EQ(NETC_Session_Channel_ON(sidA_, 3), 0);
    ASSERT_EQ(peerCommand("on " + std::to_string(sidB_) + " 3"), "rc 0");

    // A to B, and B to A with the largest message.
    ASSERT_EQ(NETC_Session_Write(sidA_, "hello device", 12, 3), 12);
    std::string answer = peerCommand("read " + std::to_string(sidB_) + " 3 100 5000");
    EXPECT_EQ(answer, "read 12 0 0 " +
                          netctest::hexOf(reinterpret_cast<const uint8_t*>("hello device"), 12));
    const std::vector<uint8_t> big = netctest::patternMessage(7, 0, 1388);
    answer = peerCommand("write " + std::to_string(sidB_) + " 3 " +
                         netctest::hexOf(big.data(), big.size()));
    EXPECT_EQ(answer, "rc 1388");
    std::vector<uint8_t> got(1400);
    ASSERT_EQ(NETC_Session_Read(sidA_, got.data(), 1400, 5000, 3), 1388);
    got.resize(1388);
    EXPECT_EQ(got, big);

    // A short buffer takes the start of a message and drops the rest.
    ASSERT_EQ(NETC_Session_Write(sidA_, "0123456789", 10, 3), 10);
    ASSERT_EQ(NETC_Session_Write(sidA_, "next", 4, 3), 4);
    EXPECT_EQ(peerCommand("read " + std::to_string(sidB_) + " 3 4 5000"), "read 4 1 0 30313233");
    EXPECT_EQ(peerCommand("read " + std::to_string(sidB_) + " 3 100 5000"), "read 4 2 0 6e657874");

    // A message lost on the way (B's channel 9 was still off) shows as the lost flag.
    ASSERT_EQ(NETC_Session_Channel_ON(sidA_, 9), 0);
    ASSERT_EQ(NETC_Session_Write(sidA_, "lost", 4, 9), 4);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(peerCommand("on " + std::to_string(sidB_) + " 9"), "rc 0");
    ASSERT_EQ(NETC_Session_Write(sidA_, "after", 5, 9), 5);
    EXPECT_EQ(peerCommand("read " + std::to_string(sidB_) + " 9 100 5000"),
              "read 5 1 1 6166746572");

    // Both ends count what went over the session.
    NETCSessionInfo info{};
    info.size = 156;
    ASSERT_EQ(NETC_Session_Check_Ex(sidA_, &info), 0);
    EXPECT_EQ(info.sentCount, 5u);
    EXPECT_EQ(info.receivedCount, 1u);
    EXPECT_STREQ(info.remoteAddress, "127.0.0.1");
    EXPECT_EQ(ntohs(info.remotePort), peerPort_);

    // B closes: A hears it (three close messages) and reports -22.
    EXPECT_EQ(peerCommand("close " + std::to_string(sidB_)), "ok");
    EXPECT_TRUE(vbtest::eventually(
        [&] { return NETC_Check_Session_Status(sidA_) == NETC_ER_CLOSED_BY_PEER; }));
}

TEST_F(TwoProcessTest, ReliableMessagesArriveInOrderThroughAnImpairingRelay) {
    startRelay(0.10, 0.10, 0.20, 11);
    ASSERT_TRUE(connect(true));
    ASSERT_EQ(NETC_Session_Channel_ON(sidA_, 2), 0);
    ASSERT_EQ(peerCommand("on " + std::to_string(sidB_) + " 2"), "rc 0");
    constexpr int kCount = 150;
    constexpr int kSize = 900;

    // A to B.
    std::string sendResult;
    std::thread sender([&] { sendResult = sendReliable(sidA_, 2, kCount, kSize, 21); });
    const std::string received =
        peerCommand("rrecv " + std::to_string(sidB_) + " 2 " + std::to_string(kCount) + " " +
                    std::to_string(kSize) + " 21 20000");
    sender.join();
    EXPECT_EQ(sendResult, "rc 0 " + std::to_string(kCount));
    EXPECT_EQ(received, "rc 0 " + std::to_string(kCount));

    // B to A.
    std::string peerSend;
    std::thread remote([&] {
        peerSend = peerCommand("rsend " + std::to_string(sidB_) + " 2 " + std::to_string(kCount) +
                               " " + std::to_string(kSize) + " 22");
    });
    EXPECT_EQ(receiveReliable(sidA_, 2, kCount, kSize, 22, 20000),
              "rc 0 " + std::to_string(kCount));
    remote.join();
    EXPECT_EQ(peerSend, "rc 0 " + std::to_string(kCount));

    // Everything sent was acknowledged in the end; the relay did impair the link.
    EXPECT_TRUE(vbtest::eventually([&] { return NETC_Reliable_All_MSG_Is_Sent(sidA_, 2) == 1; }));
    const std::string stats = relay_->command("stats");
    EXPECT_GT(intWord(stats, 2), 0) << stats;  // dropped
    EXPECT_GT(intWord(stats, 3), 0) << stats;  // duplicated
    EXPECT_GT(intWord(stats, 4), 0) << stats;  // reordered
}

TEST_F(TwoProcessTest, KeepAliveTimeOutGivesMinus23OnBothEnds) {
    // The keep-alive clock runs at 10 ms a second on both ends: the default time-out of 60 s
    // is 0.6 s of real time.
    startRelay(0, 0, 0, 1);
    netc_test::setKeepAliveTickMs(10);
    ASSERT_EQ(peerCommand("tick 10"), "ok");
    ASSERT_TRUE(connect(true));
    static std::atomic<int> timedOut{0};
    timedOut = 0;
    ASSERT_EQ(NETC_Session_Check_ByCallBackFn(sidA_,
                                              [](int32_t, int32_t error) {
                                                  if (error == NETC_ER_SESSION_TIMEOUT) {
                                                      ++timedOut;
                                                  }
                                              }),
              0);
    ASSERT_EQ(peerCommand("watch " + std::to_string(sidB_)), "rc 0");
    // Keep-alives alone hold the session for well over the time-out.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(NETC_Check_Session_Status(sidA_), 0);
    EXPECT_EQ(peerCommand("status " + std::to_string(sidB_)), "rc 0");
    EXPECT_LT(AT(sidA_, NETC_PRIVATE_MAGIC), 10);
    // The relay goes silent: both ends time out.
    ASSERT_EQ(relay_->command("cut"), "ok");
    EXPECT_TRUE(vbtest::eventually(
        [&] { return NETC_Check_Session_Status(sidA_) == NETC_ER_SESSION_TIMEOUT; }));
    EXPECT_TRUE(vbtest::eventually(
        [&] { return peerCommand("status " + std::to_string(sidB_)) == "rc -23"; }));
    EXPECT_EQ(timedOut.load(), 1);
    EXPECT_EQ(peerCommand("events"), "events 0 1");
}

}  // namespace
