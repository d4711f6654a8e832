// Tests of the RDX entry points over netc_fake: transfers both ways checked by SHA-256 on a clean
// and on an impaired link, every error code, channel id wrap, the watchdog (on a scaled clock),
// a lost session, an older peer, and malformed packets arriving on a live channel.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "netc/Include/NETCAPIs.h"
#include "netc/Src/RDX/RdxPacket.h"
#include "netc/Src/RDX/RdxRoom.h"
#include "netc/Src/RDX/RdxTestHooks.h"
#include "tests/netc/rdx/RdxApiFixture.h"
#include "tests/support/Wait.h"

namespace {

std::vector<uint8_t> rawPacket(uint8_t type, uint32_t seqLow, uint8_t channelId, size_t payload = 0,
                               uint16_t lengthField = 0xFFFF) {
    RdxHeader h;
    h.magic = kRdxMagic;
    h.type = type;
    h.version = kRdxVersion;
    h.length = lengthField == 0xFFFF ? static_cast<uint16_t>(payload) : lengthField;
    h.seq.low = seqLow;
    h.channelId = channelId;
    std::vector<uint8_t> out(kRdxHeaderSize + payload, 0x5A);
    rdxEncodeHeader(h, out.data());
    return out;
}

// Reads exactly n bytes (bounded in time); returns what came.
std::vector<uint8_t> readExactly(int id, size_t n, int timeoutMs = 10000) {
    std::vector<uint8_t> got;
    std::vector<char> buf(65536);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
        const int r =
            RDX_Read(id, buf.data(), static_cast<int>(std::min(buf.size(), n - got.size())), 100);
        if (r > 0) {
            got.insert(got.end(), buf.data(), buf.data() + r);
        } else if (r != RDX_ER_TIMEOUT) {
            break;
        }
    }
    return got;
}

void expectTransferOk(const TransferOutcome& t, size_t bytes, const char* what) {
    std::printf("[ timing   ] %s: %zu bytes each way in %.2f s\n", what, bytes, t.seconds);
    for (int side = 0; side < 2; ++side) {
        EXPECT_EQ(t.received[side], bytes) << what << " side " << side;
        EXPECT_EQ(t.readError[side], 0) << what << " side " << side;
    }
    EXPECT_EQ(t.receivedDigest[1], t.sentDigest[0]) << what;
    EXPECT_EQ(t.receivedDigest[0], t.sentDigest[1]) << what;
    // Status read concurrently: writers in the default mode stop at 1 MiB unacknowledged (plus
    // the one 64 KiB write that crossed it and the bytes staged before it), and the window stays
    // within 1 .. 65,000.
    EXPECT_GT(t.statusPolls, 0) << what;
    EXPECT_EQ(t.statusError, 0) << what;
    EXPECT_LE(t.maxUnacked, (1u << 20) + 65536u + 1280u) << what;
    EXPECT_LE(t.maxSilence, 120) << what;
    EXPECT_GE(t.minSendLimit, 1) << what;
    EXPECT_LE(t.maxSendLimit, 65000) << what;
}

netc_fake::Impairment lossy() {
    netc_fake::Impairment i;
    i.loss = 0.05;
    i.reorder = 0.05;
    i.reorderSpreadMs = 15;
    i.duplicate = 0.02;
    i.delayMs = 20;  // 40 ms round trip
    return i;
}

}  // namespace

TEST_F(RdxApiTest, CleanLinkCarriesEightMebibytesEachWay) {
    const Pair p = connectPair();
    ASSERT_GE(p.a, 0);
    ASSERT_GE(p.b, 0);
    const size_t bytes = 8u << 20;
    expectTransferOk(transferBothWays(p.a, p.b, bytes, 300), bytes, "clean link, 8 MiB");
    EXPECT_EQ(RDX_Destroy(p.a), 0);
    EXPECT_EQ(RDX_Destroy(p.b), 0);
}

TEST_F(RdxApiTest, LossyReorderingLinkCarriesEightMebibytesEachWay) {
    const Pair p = connectPair();
    ASSERT_GE(p.a, 0);
    ASSERT_GE(p.b, 0);
    netc_fake::setImpairment(p.sidA, lossy());
    netc_fake::setImpairment(p.sidB, lossy());
    const size_t bytes = 8u << 20;
    expectTransferOk(transferBothWays(p.a, p.b, bytes, 600), bytes,
                     "5% loss, reordering, duplication, 40 ms RTT, 8 MiB");
    EXPECT_GT(rdx_test::retransmissions(p.a), 0u);
    EXPECT_EQ(RDX_Destroy(p.a), 0);
    EXPECT_EQ(RDX_Destroy(p.b), 0);
}

TEST_F(RdxApiTest, OlderPeerWithPerPacketAcksCarriesDataBothWays) {
    rdx_test::setSendVersion(4);
    const auto sids = netc_fake::createPair(4, 4);
    int b = -1;
    std::thread other([&] { b = RDX_Create(sids.second, 30000, 0); });
    // Only the first channel plays the older peer.
    EXPECT_TRUE(vbtest::eventually(
        [] { return rdx_test::ownChannelId(0) != 0 || rdx_test::ownChannelId(1) != 0; }));
    rdx_test::setSendVersion(5);
    const int a = RDX_Create(sids.first, 30000, 0);
    other.join();
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    netc_fake::Impairment i;
    i.loss = 0.02;
    i.delayMs = 5;
    netc_fake::setImpairment(sids.first, i);
    netc_fake::setImpairment(sids.second, i);
    const size_t bytes = 1u << 20;
    expectTransferOk(transferBothWays(a, b, bytes, 300), bytes, "version-4 peer, 2% loss, 1 MiB");
    EXPECT_EQ(RDX_Destroy(a), 0);
    EXPECT_EQ(RDX_Destroy(b), 0);
}

// A channel learns at its creation how its session reaches the peer: a relayed session over TCP
// is told apart from one over UDP and from a direct one. Over such a leg, which delivers in order
// and holds everything behind a segment it repairs, nothing is sent twice: late is not lost.
TEST_F(RdxApiTest, AChannelOverATcpRelayTakesNothingAsLostThatTheLegOnlyHeldBack) {
    struct Row {
        const char* what;
        uint8_t relayType;  // what the session layer reports (NETC_RELAY_NONE: not relayed)
        rdx_test::Leg leg;
    };
    const Row rows[] = {
        {"direct", NETC_RELAY_NONE, {false, false}},
        {"relayed over UDP", NETC_RELAY_UDP, {true, false}},
        {"relayed over TCP", NETC_RELAY_TCP, {true, true}},
    };
    for (const Row& r : rows) {
        const auto sids = netc_fake::createPair();
        netc_fake::setRelay(sids.first, r.relayType);
        netc_fake::setRelay(sids.second, r.relayType);
        int b = -1;
        std::thread other([&] { b = RDX_Create(sids.second, 30000, 0); });
        const int a = RDX_Create(sids.first, 30000, 0);
        other.join();
        ASSERT_GE(a, 0) << r.what;
        ASSERT_GE(b, 0) << r.what;
        EXPECT_EQ(rdx_test::leg(a), r.leg) << r.what;
        if (r.relayType == NETC_RELAY_TCP) {
            // 3 % of the messages each way wait 80 ms for a repair, and hold those behind them.
            netc_fake::Impairment i;
            i.inOrder = true;
            i.loss = 0.03;
            i.repairMs = 80;
            i.delayMs = 10;
            netc_fake::setImpairment(sids.first, i);
            netc_fake::setImpairment(sids.second, i);
            const size_t bytes = 1u << 20;
            expectTransferOk(transferBothWays(a, b, bytes, 300), bytes,
                             "TCP relay leg, 3% held 80 ms, 1 MiB");
            EXPECT_EQ(rdx_test::retransmissions(a), 0u);
            EXPECT_EQ(rdx_test::retransmissions(b), 0u);
        }
        RDX_Abort(a);
        RDX_Abort(b);
    }
}

TEST_F(RdxApiTest, OrderlyCloseDeliversEverythingThenReportsTheEnd) {
    const Pair p = connectPair();
    ASSERT_GE(p.a, 0);
    const std::vector<uint8_t> data = patternBytes(3000, 7);
    // A 3,000-byte write leaves 440 bytes staged for the send thread's next pass (the core's
    // tests pin that down on their own clock); the destroy right after must still deliver them.
    ASSERT_EQ(RDX_Write(p.a, reinterpret_cast<const char*>(data.data()), 3000), 3000);
    EXPECT_EQ(RDX_Destroy(p.a), 0);
    EXPECT_EQ(readExactly(p.b, 3000), data);
    char c;
    EXPECT_EQ(RDX_Read(p.b, &c, 1, 100), RDX_ER_REMOTE_CLOSED);
    EXPECT_EQ(RDX_Read(p.b, &c, 1, 0), RDX_ER_REMOTE_CLOSED);
    EXPECT_EQ(RDX_Destroy(p.b), 0);
}

// One table of the error codes, each produced through the entry point that reports it.
TEST_F(RdxApiTest, EveryErrorCode) {
    char buf[64] = {};
    RDXStatus st{};
    struct Row {
        const char* what;
        int expected;
        int got;
    };
    std::vector<Row> rows;

    // Arguments and ids.
    rows.push_back({"already initialised", RDX_ER_ALREADY_INITIALIZED, RDX_Initialize()});
    rows.push_back({"bad id", RDX_ER_INVALID_RDX_ID, RDX_Write(999, buf, 1)});
    rows.push_back({"negative id", RDX_ER_INVALID_RDX_ID, RDX_Read(-1, buf, 1, 0)});
    rows.push_back({"record not in use", RDX_ER_INVALID_RDX_ID, RDX_Status_Check(5, &st)});
    rows.push_back({"negative session id passes NETC's -14", -14, RDX_Create(-1, 100, 0)});
    rows.push_back({"create-exit on channel 32", RDX_ER_INVALID_ARG, RDX_Create_Exit(0, 32)});
    rows.push_back({"create-exit without a record", RDX_ER_INVALID_RDX_ID, RDX_Create_Exit(0, 3)});
    rows.push_back({"version", 0x0301042E, RDX_GetRDXApiVer()});

    const Pair p = connectPair();
    ASSERT_GE(p.a, 0);
    ASSERT_GE(p.b, 0);
    rows.push_back({"second channel on the same session channel", RDX_ER_CHANNEL_EXIST,
                    RDX_Create(p.sidA, 100, 0)});
    rows.push_back({"negative read length", RDX_ER_INVALID_ARG, RDX_Read(p.a, buf, -1, 0)});
    rows.push_back({"negative read time-out", RDX_ER_INVALID_ARG, RDX_Read(p.a, buf, 1, -1)});
    rows.push_back({"negative write length", RDX_ER_INVALID_ARG, RDX_Write(p.a, buf, -1)});
    rows.push_back({"idle read times out", RDX_ER_TIMEOUT, RDX_Read(p.a, buf, 1, 100)});
    rows.push_back({"idle read without waiting", RDX_ER_TIMEOUT, RDX_Read(p.a, buf, 1, 0)});
    std::vector<uint8_t> big(1281, 1);
    rows.push_back({"urgent write above 1,280 bytes", RDX_ER_INVALID_ARG,
                    RDX_Write_UrgentData(RDX_PRIVATE_MAGIC, p.a, big.data(), 1281)});
    rows.push_back({"urgent write of nothing", RDX_ER_INVALID_ARG,
                    RDX_Write_UrgentData(RDX_PRIVATE_MAGIC, p.a, big.data(), 0)});
    rows.push_back({"urgent write with a wrong magic", RDX_ER_INVALID_ARG,
                    RDX_Write_UrgentData(1234, p.a, big.data(), 10)});
    rows.push_back({"urgent write of 1,280 bytes", 0,
                    RDX_Write_UrgentData(RDX_PRIVATE_MAGIC, p.a, big.data(), 1280)});
    rows.push_back(
        {"de-initialise with channels in use", RDX_ER_RDX_CHANNEL_IN_USE, RDX_DeInitialize()});
    RDXPrivateStatus ps{};
    ps.sendLimit = 7;
    rows.push_back({"private status with a wrong magic fills nothing", 0,
                    RDX_Private_Status_Check(1, p.a, &ps) + (ps.sendLimit == 7 ? 0 : 1)});

    // Send buffer limit: 10,000 bytes, 9,000 unacknowledged (link cut), then 2,000 more.
    vbtest::eventually([&] { return RDX_Status_Check(p.a, &st) != 0 || st.unackedBytes == 0; },
                       std::chrono::seconds(1));
    ASSERT_EQ(st.unackedBytes, 0u);
    netc_fake::setCut(p.sidA, true);
    ASSERT_EQ(RDX_Set_Max_SendBuffer_Size(p.a, 10000), 0);
    std::vector<uint8_t> nine(9000 + 1280, 2);
    ASSERT_EQ(RDX_Write(p.a, reinterpret_cast<const char*>(nine.data()), 9000), 9000);
    ASSERT_EQ(RDX_Flush(p.a), 0);
    rows.push_back({"write beyond the send buffer limit", RDX_ER_SEND_BUFFER_FULL,
                    RDX_Write(p.a, reinterpret_cast<const char*>(nine.data()), 2000)});
    ASSERT_EQ(RDX_Set_Max_SendBuffer_Size(p.a, -1), 0);
    rows.push_back({"the same write with the default limit", 2000,
                    RDX_Write(p.a, reinterpret_cast<const char*>(nine.data()), 2000)});

    // A writer waiting above 1 MiB is released by a local abort with -10011.
    std::vector<uint8_t> mib((1 << 20) + 4096, 3);
    ASSERT_EQ(
        RDX_Write(p.a, reinterpret_cast<const char*>(mib.data()), static_cast<int>(mib.size())),
        static_cast<int>(mib.size()));
    std::atomic<int> blockedWrite{1};
    std::thread writer([&] { blockedWrite = RDX_Write(p.a, buf, 10); });
    EXPECT_TRUE(vbtest::eventually([] { return rdx_test::waitingCalls() >= 1; }));
    EXPECT_EQ(blockedWrite.load(), 1);  // still waiting
    rows.push_back({"abort", 0, RDX_Abort(p.a)});
    writer.join();
    rows.push_back(
        {"writer waiting during a local abort", RDX_ER_LOCAL_ABORT, blockedWrite.load()});
    rows.push_back({"write after abort", RDX_ER_INVALID_RDX_ID, RDX_Write(p.a, buf, 1)});
    netc_fake::setCut(p.sidA, false);

    // The peer aborted: reads and closing report it.
    {
        const Pair q = connectPair();
        ASSERT_GE(q.a, 0);
        ASSERT_EQ(RDX_Abort(q.a), 0);
        int r = 0;
        for (int i = 0; i < 200 && (r = RDX_Read(q.b, buf, 1, 20)) == RDX_ER_TIMEOUT; ++i) {
        }
        rows.push_back({"read after the peer aborted", RDX_ER_REMOTE_ABORT, r});
        rows.push_back({"destroy after the peer aborted", RDX_ER_REMOTE_ABORT, RDX_Destroy(q.b)});
    }
    // The peer finished and everything was read.
    {
        const Pair q = connectPair();
        ASSERT_GE(q.a, 0);
        ASSERT_EQ(RDX_Write(q.a, "hello", 5), 5);
        ASSERT_EQ(RDX_Destroy(q.a), 0);
        rows.push_back({"read of the last bytes", 5, static_cast<int>(readExactly(q.b, 5).size())});
        rows.push_back(
            {"read after the peer's FIN", RDX_ER_REMOTE_CLOSED, RDX_Read(q.b, buf, 8, 50)});
        rows.push_back(
            {"write after the peer's FIN", RDX_ER_INVALID_RDX_ID, RDX_Write(q.b, buf, 1)});
        ASSERT_EQ(RDX_Destroy(q.b), 0);
    }
    // The peer quit without a FIN: nothing more can be read, and once the send thread ended the
    // status check refuses the channel.
    {
        const Pair q = connectPair();
        ASSERT_GE(q.a, 0);
        const std::vector<uint8_t> quit = rawPacket(RDX_MSG_QUIT, 0, rdx_test::ownChannelId(q.b));
        netc_fake::inject(q.sidB, 0, quit.data(), quit.size());
        rows.push_back(
            {"read after the peer's QUIT", RDX_ER_NOT_ALLOWED, RDX_Read(q.b, buf, 8, 1000)});
        int r = 0;
        vbtest::eventually([&] { return (r = RDX_Status_Check(q.b, &st)) != 0; },
                           std::chrono::seconds(1));
        rows.push_back({"status of an ended channel", RDX_ER_NOT_ALLOWED, r});
        rows.push_back({"flush of an ended channel", RDX_ER_INVALID_RDX_ID, RDX_Flush(q.b)});
        RDX_Abort(q.a);
        RDX_Abort(q.b);
    }
    // Create: no memory, no thread, time-out, stopped here, stopped by the peer, lost session, no
    // free record.
    {
        const auto sids = netc_fake::createPair(6, 6);
        rdx_test::failNextCreate(RDX_ER_FAIL_CREATE_BUFFER);
        rows.push_back({"create without memory for the buffers", RDX_ER_FAIL_CREATE_BUFFER,
                        RDX_Create(sids.first, 200, 0)});
        rdx_test::failNextCreate(RDX_ER_FAIL_CREATE_THREAD);
        rows.push_back({"create whose send thread cannot start", RDX_ER_FAIL_CREATE_THREAD,
                        RDX_Create(sids.first, 200, 0)});
        // Neither failure left the record bound: the next create on the same channel runs.
        rows.push_back(
            {"create with nobody answering", RDX_ER_TIMEOUT, RDX_Create(sids.first, 200, 0)});
        std::atomic<int> created{1};
        std::thread t([&] { created = RDX_Create(sids.first, 0, 1); });
        EXPECT_TRUE(vbtest::eventually([] { return rdx_test::waitingCalls() >= 1; }));
        rows.push_back({"create-exit", 0, RDX_Create_Exit(sids.first, 1)});
        t.join();
        rows.push_back({"create stopped by create-exit here", RDX_ER_LOCAL_EXIT, created.load()});

        // The peer starts creating and gives up at once (version 6: nobody is reached before
        // heartbeats went both ways).
        std::atomic<int> waiting{1};
        std::atomic<int> quitting{1};
        std::thread w([&] { waiting = RDX_Create(sids.first, 10000, 2); });
        EXPECT_TRUE(vbtest::eventually([] { return rdx_test::waitingCalls() >= 1; }));
        std::thread q([&] { quitting = RDX_Create(sids.second, 10000, 2); });
        EXPECT_TRUE(vbtest::eventually([] { return rdx_test::waitingCalls() >= 2; }));
        RDX_Create_Exit(sids.second, 2);
        q.join();
        w.join();
        rows.push_back({"create given up by the peer", RDX_ER_REMOTE_EXIT, waiting.load()});
        rows.push_back({"create given up here", RDX_ER_LOCAL_EXIT, quitting.load()});

        std::atomic<int> lost{1};
        std::thread l([&] { lost = RDX_Create(sids.first, 10000, 3); });
        EXPECT_TRUE(vbtest::eventually([] { return rdx_test::waitingCalls() >= 1; }));
        netc_fake::loseSession(sids.first, -23);
        l.join();
        rows.push_back({"create on a session that timed out", -23, lost.load()});
    }
    EXPECT_EQ(RDX_Abort(p.b), 0);  // p.a was aborted over the cut link: p.b never heard
    EXPECT_EQ(RDX_DeInitialize(), 0);
    rows.push_back({"not initialised", RDX_ER_NOT_INITIALIZED, RDX_Write(0, buf, 1)});
    rows.push_back({"de-initialise twice", RDX_ER_NOT_INITIALIZED, RDX_DeInitialize()});
    RDX_Set_Max_Channel_Number(2);
    ASSERT_EQ(RDX_Initialize(), 2);
    {
        const Pair q = connectPair();
        ASSERT_GE(q.a, 0);
        rows.push_back(
            {"no free channel record", RDX_ER_EXCEED_MAX_CHANNEL, RDX_Create(q.sidA, 100, 5)});
        RDX_Abort(q.a);
        RDX_Abort(q.b);
    }
    RDX_Set_Max_Channel_Number(0);  // ignored
    EXPECT_EQ(RDX_DeInitialize(), 0);
    RDX_Set_Max_Channel_Number(128);
    ASSERT_EQ(RDX_Initialize(), 128);

    for (const Row& r : rows) {
        EXPECT_EQ(r.got, r.expected) << r.what;
    }
}

TEST_F(RdxApiTest, ChannelIdsRunFrom1To254AndWrap) {
    rdx_test::setTimeScale(50);
    std::vector<uint8_t> ids;
    for (int i = 0; i < 140; ++i) {
        const Pair p = connectPair(5, 5, 0);
        ASSERT_GE(p.a, 0);
        ASSERT_GE(p.b, 0);
        const uint8_t a = rdx_test::ownChannelId(p.a);
        const uint8_t b = rdx_test::ownChannelId(p.b);
        ids.push_back(std::min(a, b) == 1 && std::max(a, b) == 254 ? 254 : std::min(a, b));
        ids.push_back(std::min(a, b) == 1 && std::max(a, b) == 254 ? 1 : std::max(a, b));
        RDX_Abort(p.a);
        RDX_Abort(p.b);
        netc_fake::reset();
    }
    bool wrapped = false;
    for (size_t i = 0; i < ids.size(); ++i) {
        EXPECT_GE(ids[i], 1);
        EXPECT_LE(ids[i], 254);
        if (i > 0) {
            EXPECT_EQ(ids[i], ids[i - 1] % 254 + 1) << "at " << i;
            wrapped = wrapped || (ids[i - 1] == 254 && ids[i] == 1);
        }
    }
    EXPECT_TRUE(wrapped);
}

// The watchdog on a clock run 100 times faster: a silent peer ends the channel after 120
// heartbeats; with the "notimeout" marker it never does.
TEST_F(RdxApiTest, WatchdogEndsASilentChannelUnlessNoTimeout) {
    const std::filesystem::path home =
        std::filesystem::temp_directory_path() / ("rdx-watchdog-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home);
    const std::filesystem::path before = std::filesystem::current_path();
    for (const bool noTimeout : {false, true}) {
        SCOPED_TRACE(noTimeout ? "notimeout" : "default");
        ASSERT_EQ(RDX_DeInitialize(), 0);
        std::filesystem::current_path(home);
        if (noTimeout) {
            std::FILE* f = std::fopen("notimeout", "w");
            ASSERT_NE(f, nullptr);
            std::fclose(f);
        } else {
            std::filesystem::remove(home / "notimeout");
        }
        ASSERT_EQ(RDX_Initialize(), 128);
        std::filesystem::current_path(before);
        const Pair p = connectPair();
        ASSERT_GE(p.a, 0);
        rdx_test::setTimeScale(100);
        netc_fake::setCut(p.sidA, true);
        RDXStatus st{};
        if (noTimeout) {
            // 130 virtual seconds of silence change nothing.
            std::this_thread::sleep_for(std::chrono::milliseconds(1300));
            ASSERT_EQ(RDX_Status_Check(p.a, &st), 0);
            EXPECT_EQ(st.silence, 0);
        } else {
            // The silence climbs one per heartbeat period to 120, where the channel ends.
            std::vector<uint16_t> seen;
            for (int i = 0; i < 4000; ++i) {
                ASSERT_EQ(RDX_Status_Check(p.a, &st), 0);
                if (seen.empty() || seen.back() != st.silence) {
                    seen.push_back(st.silence);
                }
                if (st.silence == 120) {
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            ASSERT_FALSE(seen.empty());
            EXPECT_EQ(seen.back(), 120);
            for (size_t i = 1; i < seen.size(); ++i) {
                EXPECT_GT(seen[i], seen[i - 1]);
            }
        }
        EXPECT_EQ(st.watchdogLimit, 120);
        // A channel the watchdog ended closes at once; the other one after five silent periods.
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(RDX_Destroy(p.a), 0);
        const double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("[ info     ] destroy of a %s channel took %.3f s real (x100)\n",
                    noTimeout ? "notimeout" : "dead", took);
        RDX_Abort(p.b);
        rdx_test::setTimeScale(1);
    }
    std::filesystem::remove_all(home);
}

// A lost session is reported to a waiting reader as the session's NETC code.
TEST_F(RdxApiTest, LostSessionReachesTheReader) {
    const Pair p = connectPair();
    ASSERT_GE(p.a, 0);
    std::atomic<int> r{1};
    std::thread reader([&] {
        char buf[16];
        r = RDX_Read(p.a, buf, sizeof buf, 60000);
    });
    EXPECT_TRUE(vbtest::eventually([] { return rdx_test::waitingCalls() >= 1; }));
    netc_fake::loseSession(p.sidA, -22);
    reader.join();
    EXPECT_EQ(r.load(), -22);
    char buf[4];
    EXPECT_EQ(RDX_Read(p.a, buf, 4, 0), -22);
    EXPECT_EQ(RDX_Write(p.a, buf, 4), -22);
    RDX_Abort(p.a);
    RDX_Abort(p.b);
}

// Malformed packets injected into a live channel are dropped; the stream is unharmed.
TEST_F(RdxApiTest, MalformedPacketsOnALiveChannelAreDropped) {
    const Pair p = connectPair();
    ASSERT_GE(p.a, 0);
    const uint8_t id = rdx_test::ownChannelId(p.b);
    std::vector<std::vector<uint8_t>> bad;
    bad.push_back({1, 2, 3});
    bad.push_back(rawPacket(RDX_MSG_DATA, 0, id, 100, 200));      // length above what arrived
    bad.push_back(rawPacket(RDX_MSG_DATA, 0, id, 100, 50));       // length below it
    bad.push_back(rawPacket(RDX_MSG_DATA, 0, id, 1300));          // above the payload limit
    bad.push_back(rawPacket(RDX_MSG_DATA, 0xF7000000u, id, 10));  // impossible sequence
    bad.push_back(rawPacket(RDX_MSG_DATA, 5, static_cast<uint8_t>(id + 1), 10));  // not ours
    {
        std::vector<uint8_t> sack = rawPacket(RDX_MSG_DATA_SACK2, 0, id, 24);
        rdxPutU32(sack.data() + kRdxHeaderSize + 4, 0xFFFFFFFFu);  // range count far too big
        bad.push_back(sack);
    }
    {
        std::vector<uint8_t> wrongMagic = rawPacket(RDX_MSG_DATA, 0, id, 10);
        wrongMagic[3] = 0;
        bad.push_back(wrongMagic);
    }
    for (const auto& b : bad) {
        netc_fake::inject(p.sidB, 0, b.data(), b.size());
    }
    const std::vector<uint8_t> data = patternBytes(200000, 9);
    ASSERT_EQ(
        RDX_Write(p.a, reinterpret_cast<const char*>(data.data()), static_cast<int>(data.size())),
        static_cast<int>(data.size()));
    ASSERT_EQ(RDX_Flush(p.a), 0);
    EXPECT_EQ(readExactly(p.b, data.size()), data);
    EXPECT_EQ(RDX_Destroy(p.a), 0);
    EXPECT_EQ(RDX_Destroy(p.b), 0);
}

// The soak runs (not in CI): 64 MiB each way, clean and impaired.
TEST_F(RdxApiTest, SlowSixtyFourMebibytesEachWay) {
    for (const bool impaired : {false, true}) {
        const Pair p = connectPair();
        ASSERT_GE(p.a, 0);
        if (impaired) {
            netc_fake::setImpairment(p.sidA, lossy());
            netc_fake::setImpairment(p.sidB, lossy());
        }
        const size_t bytes = 64u << 20;
        expectTransferOk(transferBothWays(p.a, p.b, bytes, 3600), bytes,
                         impaired ? "5% loss, reordering, duplication, 40 ms RTT, 64 MiB"
                                  : "clean link, 64 MiB");
        EXPECT_EQ(RDX_Destroy(p.a), 0);
        EXPECT_EQ(RDX_Destroy(p.b), 0);
    }
}

// A reader waiting on a channel that another thread destroys, right before RDX is
// de-initialised, returns an error and touches nothing freed.
TEST_F(RdxApiTest, WaitingReaderOutlivesDestroyAndDeInitialize) {
    const Pair p = connectPair();
    ASSERT_GE(p.a, 0);
    std::atomic<int> r{1};
    std::thread reader([&] {
        char buf[16];
        r = RDX_Read(p.b, buf, sizeof buf, 5000);
    });
    EXPECT_TRUE(vbtest::eventually([] { return rdx_test::waitingCalls() >= 1; }));
    EXPECT_EQ(RDX_Destroy(p.b), 0);
    EXPECT_EQ(RDX_Destroy(p.a), 0);
    EXPECT_EQ(RDX_DeInitialize(), 0);
    reader.join();
    EXPECT_TRUE(r == RDX_ER_NOT_ALLOWED || r == RDX_ER_INVALID_RDX_ID ||
                r == RDX_ER_NOT_INITIALIZED)
        << r;
    ASSERT_EQ(RDX_Initialize(), 128);
}

// The wait for room (the tunnel's read throttle): at once when there is room, a time-out while
// the link is cut, the acknowledgement that makes room ends it long before its time-out, and an
// abort ends it.
TEST_F(RdxApiTest, WaitForRoomEndsWithTheAcknowledgementThatMakesRoom) {
    const Pair p = connectPair();
    ASSERT_GE(p.a, 0);
    RDXStatus st{};
    vbtest::eventually([&] { return RDX_Status_Check(p.a, &st) != 0 || st.unackedBytes == 0; },
                       std::chrono::seconds(2));
    ASSERT_EQ(st.unackedBytes, 0u);
    struct Row {
        const char* what;
        int expected, got;
    };
    std::vector<Row> rows;
    rows.push_back({"room already", 0, rdx::waitForRoom(p.a, 1, 0)});
    rows.push_back({"negative time-out", RDX_ER_INVALID_ARG, rdx::waitForRoom(p.a, 1, -1)});
    rows.push_back({"unknown channel", RDX_ER_INVALID_RDX_ID, rdx::waitForRoom(77, 1, 0)});

    netc_fake::setCut(p.sidA, true);
    const std::vector<uint8_t> data = patternBytes(64 * 1024, 7);
    ASSERT_EQ(
        RDX_Write(p.a, reinterpret_cast<const char*>(data.data()), static_cast<int>(data.size())),
        static_cast<int>(data.size()));
    ASSERT_EQ(RDX_Flush(p.a), 0);
    rows.push_back({"no room, no wait", RDX_ER_TIMEOUT, rdx::waitForRoom(p.a, 1024, 0)});
    rows.push_back({"no room while cut", RDX_ER_TIMEOUT, rdx::waitForRoom(p.a, 1024, 50)});

    std::atomic<int> waited{1};
    std::atomic<int64_t> tookMs{0};
    std::thread waiter([&] {
        const auto start = std::chrono::steady_clock::now();
        waited = rdx::waitForRoom(p.a, 1024, 60000);
        tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - start)
                     .count();
    });
    EXPECT_TRUE(vbtest::eventually([] { return rdx_test::waitingCalls() >= 1; }));
    netc_fake::setCut(p.sidA, false);  // the packets go again and are acknowledged
    waiter.join();
    rows.push_back({"room made by acknowledgements", 0, waited.load()});
    EXPECT_LT(tookMs.load(), 30000);  // not the 60 s time-out
    EXPECT_EQ(readExactly(p.b, data.size()), data);

    netc_fake::setCut(p.sidA, true);
    ASSERT_EQ(
        RDX_Write(p.a, reinterpret_cast<const char*>(data.data()), static_cast<int>(data.size())),
        static_cast<int>(data.size()));
    ASSERT_EQ(RDX_Flush(p.a), 0);
    std::thread aborted([&] { waited = rdx::waitForRoom(p.a, 1024, 60000); });
    EXPECT_TRUE(vbtest::eventually([] { return rdx_test::waitingCalls() >= 1; }));
    EXPECT_EQ(RDX_Abort(p.a), 0);
    aborted.join();
    // The abort's code, or the freed record's when the waiter looks only after the abort ended.
    EXPECT_TRUE(waited == RDX_ER_LOCAL_ABORT || waited == RDX_ER_INVALID_RDX_ID) << waited;
    netc_fake::setCut(p.sidA, false);
    for (const Row& r : rows) {
        EXPECT_EQ(r.got, r.expected) << r.what;
    }
}

// The wait for readable bytes (the tunnel's reader of whole messages): at once when enough is
// there, not while only part of it is, then the packet that completes it ends the wait; the
// peer's end ends it too, so the read can say so.
TEST_F(RdxApiTest, WaitForDataEndsOnceEnoughIsThere) {
    const Pair p = connectPair();
    ASSERT_GE(p.a, 0);
    const auto unread = [&] {
        RDXPrivateStatus st{};
        return RDX_Private_Status_Check(RDX_PRIVATE_MAGIC, p.b, &st) == 0 ? st.unreadBytes : 0u;
    };
    const auto send = [&](const std::vector<uint8_t>& bytes, size_t from, size_t n) {
        ASSERT_EQ(
            RDX_Write(p.a, reinterpret_cast<const char*>(bytes.data() + from), static_cast<int>(n)),
            static_cast<int>(n));
        ASSERT_EQ(RDX_Flush(p.a), 0);
    };
    struct Row {
        const char* what;
        int expected, got;
    };
    std::vector<Row> rows;
    rows.push_back({"negative time-out", RDX_ER_INVALID_ARG, rdx::waitForData(p.b, 1, -1)});
    rows.push_back({"unknown channel", RDX_ER_INVALID_RDX_ID, rdx::waitForData(77, 1, 0)});
    rows.push_back({"nothing there, no wait", RDX_ER_TIMEOUT, rdx::waitForData(p.b, 1, 0)});

    const std::vector<uint8_t> data = patternBytes(4000, 9);
    send(data, 0, 1000);
    ASSERT_TRUE(vbtest::eventually([&] { return unread() == 1000; }));
    rows.push_back({"part there, no wait", RDX_ER_TIMEOUT, rdx::waitForData(p.b, 4000, 0)});
    rows.push_back({"part there, short wait", RDX_ER_TIMEOUT, rdx::waitForData(p.b, 4000, 50)});
    rows.push_back({"enough there", 0, rdx::waitForData(p.b, 1000, 0)});

    std::atomic<int> waited{1};
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        waited = rdx::waitForData(p.b, 4000, 60000);
        done = true;
    });
    EXPECT_TRUE(vbtest::eventually([] { return rdx_test::waitingCalls() >= 1; }));
    send(data, 1000, 1500);
    ASSERT_TRUE(vbtest::eventually([&] { return unread() == 2500; }));
    EXPECT_FALSE(vbtest::eventually([&] { return done.load(); }, std::chrono::milliseconds(200)))
        << "woken with 2,500 of the 4,000 bytes";
    send(data, 2500, 1500);
    EXPECT_TRUE(vbtest::eventually([&] { return done.load(); })) << "not woken by the last packet";
    waiter.join();
    rows.push_back({"completed by the last packet", 0, waited.load()});
    EXPECT_EQ(readExactly(p.b, data.size()), data);

    std::thread ended([&] { waited = rdx::waitForData(p.b, 100, 60000); });
    EXPECT_TRUE(vbtest::eventually([] { return rdx_test::waitingCalls() >= 1; }));
    EXPECT_EQ(RDX_Destroy(p.a), 0);
    ended.join();
    rows.push_back({"the peer's end", 0, waited.load()});
    char c;
    EXPECT_EQ(RDX_Read(p.b, &c, 1, 0), RDX_ER_REMOTE_CLOSED);
    for (const Row& r : rows) {
        EXPECT_EQ(r.got, r.expected) << r.what;
    }
    EXPECT_EQ(RDX_Destroy(p.b), 0);
}
