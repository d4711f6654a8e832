// LWTCPClient: two clients over loopback UDP (directly, or through the impairment relay), on a
// libuv loop run by the test thread.

#include "LWTCPClient.h"
#include "UDPClient.h"
#include "lwip/src/core/tcp.h"
#include "tests/m2m/lwtcp/Segments.h"
#include "tests/m2m/runtime/LoopRunner.h"
#include "tests/support/RelayProcess.h"

#include <gtest/gtest.h>

#include <netinet/udp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace lwtcp_test {
namespace {

using vbtest::RelayProcess;

std::vector<char> payloadFor(int id, size_t size) {
    std::vector<char> p(size);
    for (size_t i = 0; i < size; ++i)
        p[i] = static_cast<char>((id * 131 + i * 7 + (i >> 9)) & 0xFF);
    return p;
}

}  // namespace

// Segmented datagram sends seen by this program's sendmmsg (at the end of the file).
struct SegmentedSends {
    std::atomic<bool> refuse{false};
    std::atomic<int> passed{0};
    std::atomic<int> refused{0};
    void reset(bool refusing) {
        refuse = refusing;
        passed = 0;
        refused = 0;
    }
};

SegmentedSends& segmentedSends() {
    static SegmentedSends sends;
    return sends;
}

namespace {

// Two clients: a connects, b listens. Everything they report is recorded.
struct Pair {
    LoopRunner runner;  // first: destroyed last
    std::unique_ptr<RelayProcess> relay;
    std::unique_ptr<LWTCPClient> a, b;
    CUDPClient* udpA = nullptr;  // owned by a and b
    CUDPClient* udpB = nullptr;

    bool tuned = false;  // both ends tuned for wide-area paths
    bool connected = false, accepted = false;
    int disconnectsA = 0, disconnectsB = 0;
    int highA = 0, lowA = 0;
    std::vector<std::pair<int, std::vector<char>>> gotA, gotB;

    // Direct when relayOptions is null.
    bool make(const RelayProcess::Options* relayOptions = nullptr) {
        auto* ua = new CUDPClient(runner.loop(), InetAddress("127.0.0.1", 0));
        auto* ub = new CUDPClient(runner.loop(), InetAddress("127.0.0.1", 0));
        const uint16_t pa = ua->getLocalAddress().hostPort;
        const uint16_t pb = ub->getLocalAddress().hostPort;
        InetAddress peerOfA("127.0.0.1", pb), peerOfB("127.0.0.1", pa);
        if (relayOptions != nullptr) {
            relay = std::make_unique<RelayProcess>();
            if (!relay->startUdp(pa, pb, *relayOptions)) {
                delete ua;
                delete ub;
                return false;
            }
            peerOfA = InetAddress("127.0.0.1", relay->portForA());
            peerOfB = InetAddress("127.0.0.1", relay->portForB());
        }
        a = std::make_unique<LWTCPClient>(runner.loop(), ua, peerOfA);
        b = std::make_unique<LWTCPClient>(runner.loop(), ub, peerOfB);
        udpA = ua;
        udpB = ub;
        a->connectedCallback = [this](BaseReliableClient*) { connected = true; };
        a->disconnectCallback = [this](const BaseReliableClient*) { ++disconnectsA; };
        b->disconnectCallback = [this](const BaseReliableClient*) { ++disconnectsB; };
        a->packetCallback = [this](const BaseReliableClient*, const CBasePacket& p) {
            gotA.emplace_back(p.GetCommandID(),
                              std::vector<char>(p.GetData(), p.GetData() + p.GetLength()));
        };
        b->packetCallback = [this](const BaseReliableClient*, const CBasePacket& p) {
            gotB.emplace_back(p.GetCommandID(),
                              std::vector<char>(p.GetData(), p.GetData() + p.GetLength()));
        };
        a->highWaterMarkCallback = [this] { ++highA; };
        a->lowWaterMarkCallback = [this] { ++lowA; };
        if (tuned && !(a->TuneForWideArea() && b->TuneForWideArea()))
            return false;
        b->Listen();
        b->acceptedCallback = [this](LWTCPClient*) { accepted = true; };
        return a->Connect(peerOfA) == 0;
    }

    // Connected through the impairment relay, the listener reading.
    bool upThrough(const RelayProcess::Options& options) {
        if (!make(&options) || !up(20000))
            return false;
        b->EnableReading();
        return true;
    }

    bool up(int limitMs = 10000) {
        return runner.runUntil([&] { return connected && accepted; }, limitMs);
    }

    // Sends one frame whose wire size (header included) is `wireBytes`.
    void sendWire(LWTCPClient& c, int id, size_t wireBytes) {
        const auto payload = payloadFor(id, wireBytes - CBasePacket::HeaderSize);
        c.SendBasePacket(id, payload.size(), payload.data());
    }
};

// A link losing 1 % of the datagrams, reordering 2 % by up to 3 ms and delaying all by 1 ms.
RelayProcess::Options onePercentLoss(uint64_t seed, double duplicate) {
    RelayProcess::Options o;
    o.loss = 0.01;
    o.duplicate = duplicate;
    o.reorder = 0.02;
    o.delayMs = 1;
    o.reorderMs = 3;
    o.seed = seed;
    return o;
}

bool frameIntact(const std::pair<int, std::vector<char>>& got, int id, size_t wireBytes) {
    return got.first == id && got.second == payloadFor(id, wireBytes - CBasePacket::HeaderSize);
}

TEST(LwtcpClient, ConnectsAndCarriesFramesBothWays) {
    Pair p;
    ASSERT_TRUE(p.make());
    ASSERT_TRUE(p.up());
    EXPECT_TRUE(p.a->isReadingEnabled());
    // The listening side's owner decides when to read.
    EXPECT_FALSE(p.b->isReadingEnabled());
    p.b->EnableReading();
    for (int id = 1; id <= 3; ++id)
        p.sendWire(*p.a, id, 100 * id + 8);
    for (int id = 11; id <= 12; ++id)
        p.sendWire(*p.b, id, 3000 * id);
    ASSERT_TRUE(p.runner.runUntil([&] { return p.gotB.size() == 3 && p.gotA.size() == 2; }));
    for (int id = 1; id <= 3; ++id)
        EXPECT_TRUE(frameIntact(p.gotB[id - 1], id, 100 * id + 8));
    for (int id = 11; id <= 12; ++id)
        EXPECT_TRUE(frameIntact(p.gotA[id - 11], id, 3000 * id));
    EXPECT_EQ(p.a->getSendBufferSize(), 8192);
    EXPECT_EQ(p.disconnectsA + p.disconnectsB, 0);
}

TEST(LwtcpClient, ListenerWithoutAcceptedCallbackStillCompletesTheHandshake) {
    Pair p;
    ASSERT_TRUE(p.make());
    p.b->acceptedCallback = nullptr;
    ASSERT_TRUE(p.runner.runUntil(
        [&] { return p.connected && p.b->connection()->state == lwtcp::ESTABLISHED; }));
    p.b->EnableReading();
    p.sendWire(*p.a, 1, 200);
    ASSERT_TRUE(p.runner.runUntil([&] { return p.gotB.size() == 1; }));
    EXPECT_TRUE(frameIntact(p.gotB[0], 1, 200));
}

// Flow control: the engine takes as much of the backlog as its free send buffer holds, in
// pieces of at most 1,024 bytes; a backlog larger than that free space is written in part and
// the rest follows with the acknowledgements. Afterwards, more than 92,160 bytes left (and no
// room) runs the high callback, 92,160 or fewer the low one. Run through the impairment relay
// (1 % loss, reordering, duplication), so the waiting bytes drain over a lossy link.
struct FlowCase {
    const char* name;
    size_t preload;    // bytes the engine holds unacknowledged before the send
    size_t send;       // wire bytes of the send
    size_t remaining;  // left in the client afterwards
    int high, low;     // callbacks run by the send
};

class LwtcpClientFlow : public ::testing::TestWithParam<FlowCase> {};

TEST_P(LwtcpClientFlow, SendTakesWhatFitsAndReportsTheBacklog) {
    const FlowCase& c = GetParam();
    Pair p;
    ASSERT_TRUE(p.upThrough(onePercentLoss(3, 0.005)));
    lwtcp::tcp_pcb* pcb = p.a->connection();
    ASSERT_NE(pcb, nullptr);
    // Everything below runs without turning the loop: no acknowledgement can arrive meanwhile.
    if (c.preload > 0) {
        p.sendWire(*p.a, 1, c.preload);
        ASSERT_EQ(p.a->pendingSendBytes(), 0u);
    }
    ASSERT_EQ(pcb->snd_buf, lwtcp::kTcpSndBuf - c.preload);
    const int high0 = p.highA, low0 = p.lowA;
    p.sendWire(*p.a, 2, c.send);
    EXPECT_EQ(p.a->pendingSendBytes(), c.remaining);
    EXPECT_EQ(pcb->snd_buf, lwtcp::kTcpSndBuf - c.preload - (c.send - c.remaining));
    EXPECT_EQ(p.highA - high0, c.high);
    EXPECT_EQ(p.lowA - low0, c.low);
    // Everything arrives, the backlog drains, and the low callback says so.
    const size_t frames = c.preload > 0 ? 2 : 1;
    ASSERT_TRUE(p.runner.runUntil([&] { return p.gotB.size() == frames; }, 20000));
    if (c.preload > 0) {
        EXPECT_TRUE(frameIntact(p.gotB[0], 1, c.preload));
    }
    EXPECT_TRUE(frameIntact(p.gotB.back(), 2, c.send));
    EXPECT_EQ(p.a->pendingSendBytes(), 0u);
    // Acknowledgements keep running the low callback.
    EXPECT_TRUE(p.runner.runUntil([&] { return p.lowA > low0 + c.low; }));
}

INSTANTIATE_TEST_SUITE_P(
    Table, LwtcpClientFlow,
    ::testing::Values(
        // 42,960 free, backlog 50,000: 42,960 go in, 7,040 wait (a small backlog: low).
        FlowCase{"partOfTheBacklogFits", 150000, 50000, 7040, 0, 1},
        // 60,000 free, backlog 200,000: 140,000 wait (high).
        FlowCase{"largeBacklogIsHigh", 132960, 200000, 140000, 1, 0},
        // 60,000 free, backlog 100,000: 40,000 wait (low).
        FlowCase{"mediumBacklogIsLow", 132960, 100000, 40000, 0, 1},
        // 120,000 free, backlog 100,000: all of it, in 1,024-byte pieces.
        FlowCase{"wholeBacklogInPieces", 72960, 100000, 0, 0, 1},
        // An idle connection and 100 bytes: one write, nothing waits.
        FlowCase{"smallSendOnAnIdleConnection", 0, 100, 0, 0, 1},
        // A backlog above the whole send buffer: 192,960 go in, the rest waits (high).
        FlowCase{"backlogAboveTheSendBuffer", 0, 500000, 500000 - 192960, 1, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LwtcpClientRead, HeldBytesWaitForReadingAndComeFirst) {
    Pair p;
    ASSERT_TRUE(p.make());
    ASSERT_TRUE(p.up());
    ASSERT_FALSE(p.b->isReadingEnabled());
    p.sendWire(*p.a, 1, 500);
    p.sendWire(*p.a, 2, 500);
    ASSERT_TRUE(p.runner.runUntil([&] { return p.b->heldBytes() == 1000; }));
    p.runner.spin(10);
    EXPECT_TRUE(p.gotB.empty());
    EXPECT_EQ(p.b->heldBytes(), 1000u);
    p.b->EnableReading();
    // Not inside the call that enabled reading...
    EXPECT_TRUE(p.gotB.empty());
    // ...but at the next tick, without waiting for more data.
    ASSERT_TRUE(p.runner.runUntil([&] { return p.gotB.size() == 2; }));
    p.sendWire(*p.a, 3, 10);
    ASSERT_TRUE(p.runner.runUntil([&] { return p.gotB.size() == 3; }));
    EXPECT_TRUE(frameIntact(p.gotB[0], 1, 500));
    EXPECT_TRUE(frameIntact(p.gotB[1], 2, 500));
    EXPECT_TRUE(frameIntact(p.gotB[2], 3, 10));
    EXPECT_EQ(p.b->heldBytes(), 0u);
}

TEST(LwtcpClientRead, HeldBytesStayWithinOneReceiveWindow) {
    Pair p;
    ASSERT_TRUE(p.make());
    ASSERT_TRUE(p.up());
    constexpr int kFrames = 10;
    constexpr size_t kWire = 60000;
    for (int id = 1; id <= kFrames; ++id)
        p.sendWire(*p.a, id, kWire);
    ASSERT_TRUE(p.runner.runUntil([&] { return p.b->heldBytes() >= lwtcp::kTcpWnd - 2000; }));
    // The peer has to wait: nothing more is taken while nobody reads.
    const int32_t guard = 300;
    p.runner.runUntil([] { return false; }, guard);
    EXPECT_LE(p.b->heldBytes(), size_t{lwtcp::kTcpWnd});
    EXPECT_GT(p.a->pendingSendBytes(), 0u);
    EXPECT_EQ(p.disconnectsA, 0);
    p.b->EnableReading();
    ASSERT_TRUE(p.runner.runUntil([&] { return p.gotB.size() == kFrames; }, 20000));
    for (int id = 1; id <= kFrames; ++id)
        EXPECT_TRUE(frameIntact(p.gotB[id - 1], id, kWire));
}

// The 1 ms timer runs only while there is something for it to do. An idle connection's timer
// stops; a write, a datagram that needs an acknowledgement, or reading enabled over held bytes
// starts it again. Checked at every turn of the loop: whenever an engine connection has work for
// its timer (something unacknowledged or unsent, an acknowledgement due), that timer runs. A
// timer that never stops, or one not restarted by one of these, fails (the untuned sender's
// data even waits for the timer to leave).
class LwtcpClientTicker : public ::testing::TestWithParam<bool> {};

TEST_P(LwtcpClientTicker, StopsWhenIdleAndStartsForWork) {
    Pair p;
    p.tuned = GetParam();
    ASSERT_TRUE(p.make());
    ASSERT_TRUE(p.up());
    int unattended = 0;  // turns on which an end had work for a stopped timer
    auto check = [&] {
        for (LWTCPClient* c : {p.a.get(), p.b.get()}) {
            if (!lwtcp::tcp_timer_idle(c->connection()) && !c->tickerRunning())
                ++unattended;
        }
    };
    auto idle = [&] {
        check();
        return !p.a->tickerRunning() && !p.b->tickerRunning();
    };
    ASSERT_TRUE(p.runner.runUntil(idle)) << "an idle connection keeps its timer running";

    // Held bytes (the listener does not read yet), then reading enabled with nothing arriving.
    p.sendWire(*p.a, 1, 700);
    EXPECT_TRUE(p.a->tickerRunning());
    ASSERT_TRUE(p.runner.runUntil([&] {
        check();
        return p.b->heldBytes() == 700;
    }));
    ASSERT_TRUE(p.runner.runUntil(idle));
    p.b->EnableReading();
    ASSERT_TRUE(p.runner.runUntil([&] {
        check();
        return p.gotB.size() == 1;
    })) << "held bytes wait for a timer that reading did not start";
    EXPECT_TRUE(frameIntact(p.gotB[0], 1, 700));

    // Frames of one segment (an acknowledgement waits for the timer) and of many, each way, each
    // from an idle pair.
    const size_t sizes[] = {40, 1000, 300000};
    int id = 2;
    for (const size_t wire : sizes) {
        for (const bool fromA : {true, false}) {
            ASSERT_TRUE(p.runner.runUntil(idle)) << "frame " << id;
            LWTCPClient& sender = fromA ? *p.a : *p.b;
            auto& got = fromA ? p.gotB : p.gotA;
            const size_t before = got.size();
            p.sendWire(sender, id, wire);
            EXPECT_TRUE(sender.tickerRunning()) << "frame " << id;
            ASSERT_TRUE(p.runner.runUntil([&] {
                check();
                return got.size() == before + 1;
            })) << "frame "
                << id;
            EXPECT_TRUE(frameIntact(got.back(), id, wire)) << "frame " << id;
            ++id;
        }
    }
    ASSERT_TRUE(p.runner.runUntil(idle));
    EXPECT_EQ(unattended, 0);
    EXPECT_EQ(p.disconnectsA + p.disconnectsB, 0);
}

INSTANTIATE_TEST_SUITE_P(Ends, LwtcpClientTicker, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "tuned" : "untuned"; });

TEST(LwtcpClientEnd, FinFromThePeerGivesOneDisconnectAndNoClose) {
    Pair p;
    ASSERT_TRUE(p.make());
    ASSERT_TRUE(p.up());
    p.b->EnableReading();
    // The kit never closes a connection itself; here the peer's engine does.
    ASSERT_EQ(lwtcp::tcp_close(p.a->connection()), lwtcp::ERR_OK);
    ASSERT_TRUE(p.runner.runUntil([&] { return p.disconnectsB == 1; }));
    p.runner.runUntil([] { return false; }, 200);
    EXPECT_EQ(p.disconnectsB, 1);
    EXPECT_FALSE(p.b->isReadingEnabled());
    EXPECT_EQ(p.b->connection()->state, lwtcp::CLOSE_WAIT);
    EXPECT_EQ(p.a->connection()->state, lwtcp::FIN_WAIT_2);
}

TEST(LwtcpClientEnd, VanishedPeerEndsWithOneDisconnect) {
    Pair p;
    ASSERT_TRUE(p.make());
    ASSERT_TRUE(p.up());
    p.b->EnableReading();
    // Some round trips first, so that the retransmission time-out follows the (short) loopback
    // round-trip time instead of its initial 3 s.
    for (int id = 1; id <= 40; ++id) {
        p.sendWire(*p.a, id, 64);
        ASSERT_TRUE(p.runner.runUntil([&] { return p.gotB.size() == static_cast<size_t>(id); }));
    }
    // Destroying a client sends nothing; its peer finds out by retransmitting in vain.
    p.b.reset();
    p.sendWire(*p.a, 1, 2000);
    ASSERT_TRUE(p.runner.runUntil([&] { return p.disconnectsA == 1; }, 60000));
    EXPECT_FALSE(p.a->isReadingEnabled());
    p.runner.runUntil([] { return false; }, 300);
    EXPECT_EQ(p.disconnectsA, 1);
}

TEST(LwtcpClientIn, DatagramsAreTakenFromAnySenderAndAnswersGoToThePeer) {
    LoopRunner runner;
    auto* own = new CUDPClient(runner.loop(), InetAddress("127.0.0.1", 0));
    CUDPClient peer(runner.loop(), InetAddress("127.0.0.1", 0));
    CUDPClient stranger(runner.loop(), InetAddress("127.0.0.1", 0));
    std::vector<std::vector<uint8_t>> atPeer;
    peer.receiveCallback = [&](char const* d, unsigned long n, sockaddr const*) {
        atPeer.emplace_back(reinterpret_cast<const uint8_t*>(d),
                            reinterpret_cast<const uint8_t*>(d) + n);
    };
    const InetAddress ownAddress("127.0.0.1", own->getLocalAddress().hostPort);
    auto listener = std::make_unique<LWTCPClient>(
        runner.loop(), own, InetAddress("127.0.0.1", peer.getLocalAddress().hostPort));
    listener->Listen();
    std::vector<uint8_t> syn = makeSegment(4000, 0, lwtcp::HDR_SYN, 8000, {0x02, 0x04, 0x05, 0xB4});
    stranger.SendUV(ownAddress, reinterpret_cast<char*>(syn.data()), syn.size());
    ASSERT_TRUE(runner.runUntil([&] { return !atPeer.empty(); }));
    const ParsedSegment synack = parseSegment(atPeer[0]);
    EXPECT_EQ(synack.flags, lwtcp::HDR_SYN | lwtcp::HDR_ACK);
    EXPECT_EQ(synack.ack, 4001u);
    EXPECT_TRUE(checksumValid(atPeer[0]));
}

// The owner may destroy a client inside any of its callbacks.
enum class DeleteIn { Connected, Accepted, Packet, Disconnect, LowWater, HighWater };

// Tuned ends queue the segments of one call into the engine and send them when it returns: the
// same table with a client destroyed while segments of its own are queued.
class LwtcpClientLifetime : public ::testing::TestWithParam<std::tuple<DeleteIn, bool>> {};

TEST_P(LwtcpClientLifetime, OwnerDestroysTheClientInsideACallback) {
    Pair p;
    p.tuned = std::get<1>(GetParam());
    bool deleted = false;
    auto killA = [&] {
        p.a.reset();
        deleted = true;
    };
    auto killB = [&] {
        p.b.reset();
        deleted = true;
    };
    ASSERT_TRUE(p.make());
    const DeleteIn where = std::get<0>(GetParam());
    switch (where) {
        case DeleteIn::Connected:
            p.a->connectedCallback = [&](BaseReliableClient*) {
                p.connected = true;
                killA();
            };
            break;
        case DeleteIn::Accepted:
            p.b->acceptedCallback = [&](LWTCPClient*) {
                p.accepted = true;
                killB();
            };
            break;
        case DeleteIn::Packet:
            p.b->packetCallback = [&](const BaseReliableClient*, const CBasePacket&) { killB(); };
            break;
        case DeleteIn::Disconnect:
            p.b->disconnectCallback = [&](const BaseReliableClient*) { killB(); };
            break;
        case DeleteIn::LowWater:
            break;
        case DeleteIn::HighWater:
            break;
    }
    p.runner.runUntil([&] { return (p.connected && p.accepted) || deleted; });
    if (p.b)
        p.b->EnableReading();
    if (p.a && where == DeleteIn::LowWater) {
        p.a->lowWaterMarkCallback = killA;
        p.sendWire(*p.a, 1, 100);
    }
    if (p.a && where == DeleteIn::HighWater) {
        p.a->highWaterMarkCallback = killA;
        // More than a tuned engine's send buffer takes.
        p.sendWire(*p.a, 1, p.tuned ? size_t{10} << 20 : 400000);
    }
    if (p.a)
        p.sendWire(*p.a, 2, 3000);
    if (p.a && where == DeleteIn::Disconnect)
        lwtcp::tcp_close(p.a->connection());
    p.runner.runUntil([&] { return deleted; }, 5000);
    p.runner.runUntil([] { return false; }, 100);
    EXPECT_TRUE(deleted);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LwtcpClientLifetime,
    ::testing::Combine(::testing::Values(DeleteIn::Connected, DeleteIn::Accepted, DeleteIn::Packet,
                                         DeleteIn::Disconnect, DeleteIn::LowWater,
                                         DeleteIn::HighWater),
                       ::testing::Bool()));

TEST(LwtcpClientNull, WithoutAnEngineConnectionTheClientIsInert) {
    LoopRunner runner;
    auto* udp = new CUDPClient(runner.loop(), InetAddress("127.0.0.1", 0));
    LWTCPClient client(runner.loop(), nullptr, udp, InetAddress("127.0.0.1", 9));
    EXPECT_EQ(client.Connect(InetAddress("127.0.0.1", 9)), -1);
    client.Listen();
    const char bytes[4] = {1, 2, 3, 4};
    client.SendBasePacket(1, sizeof(bytes), bytes);
    EXPECT_EQ(client.pendingSendBytes(), 12u);
    runner.spin(5);
}

// Over the impairment relay: 1 % loss, reordering and duplication, both directions at once,
// each sender pausing at the high callback and resuming at the low one.
TEST(LwtcpClientRelay, BothDirectionsAtOnePercentLossArriveIntact) {
    Pair p;
    ASSERT_TRUE(p.upThrough(onePercentLoss(42, 0.005)));
    constexpr int kFramesAtoB = 300;  // ~4.5 MiB
    constexpr int kFramesBtoA = 100;
    auto sizeOf = [](int id) { return static_cast<size_t>(8 + (id * 7919) % 30000); };
    int nextA = 1, nextB = 1;
    bool pausedA = false, pausedB = false;
    auto pumpA = [&] {
        while (!pausedA && nextA <= kFramesAtoB) {
            p.sendWire(*p.a, nextA, sizeOf(nextA));
            ++nextA;
        }
    };
    auto pumpB = [&] {
        while (!pausedB && nextB <= kFramesBtoA) {
            p.sendWire(*p.b, 1000 + nextB, sizeOf(nextB));
            ++nextB;
        }
    };
    p.a->highWaterMarkCallback = [&] {
        pausedA = true;
        ++p.highA;
    };
    p.a->lowWaterMarkCallback = [&] { pausedA = false; };
    p.b->highWaterMarkCallback = [&] { pausedB = true; };
    p.b->lowWaterMarkCallback = [&] { pausedB = false; };
    auto done = [&] { return p.gotB.size() == kFramesAtoB && p.gotA.size() == kFramesBtoA; };
    auto canPump = [&] {
        return (nextA <= kFramesAtoB && !pausedA) || (nextB <= kFramesBtoA && !pausedB);
    };
    while (!done()) {
        pumpA();
        pumpB();
        if (!p.runner.runUntil([&] { return done() || canPump(); }, 30000))
            break;
    }
    ASSERT_EQ(p.gotB.size(), size_t{kFramesAtoB});
    ASSERT_EQ(p.gotA.size(), size_t{kFramesBtoA});
    for (int id = 1; id <= kFramesAtoB; ++id) {
        ASSERT_TRUE(frameIntact(p.gotB[id - 1], id, sizeOf(id))) << "frame " << id;
    }
    for (int id = 1; id <= kFramesBtoA; ++id) {
        ASSERT_TRUE(frameIntact(p.gotA[id - 1], 1000 + id, sizeOf(id))) << "frame " << id;
    }
    EXPECT_GT(p.highA, 0);  // the sender did have to wait
    EXPECT_EQ(p.disconnectsA + p.disconnectsB, 0);
}

TEST(LwtcpClientRelay, BacklogAboveTheSendBufferDrainsThroughALossyLink) {
    Pair p;
    ASSERT_TRUE(p.upThrough(onePercentLoss(7, 0)));
    // One frame of 1 MiB: far more than the engine's 192,960-byte send buffer.
    p.sendWire(*p.a, 1, 1 << 20);
    EXPECT_EQ(p.highA, 1);
    EXPECT_GT(p.a->pendingSendBytes(), size_t{lwtcp::kTcpSndBuf});
    ASSERT_TRUE(p.runner.runUntil([&] { return p.gotB.size() == 1; }, 60000));
    EXPECT_TRUE(frameIntact(p.gotB[0], 1, 1 << 20));
    EXPECT_EQ(p.a->pendingSendBytes(), 0u);
    EXPECT_GT(p.lowA, 0);
}

// Tuned, the segments a call makes are queued and sent together when the call returns: they
// are on their way before the loop turns again (nothing waits for the next tick), in order.
// Pacing may hold a write back now and then; one queued until the tick every time is the fault.
TEST(LwtcpClientTuned, SegmentsLeaveBeforeTheCallReturns) {
    Pair p;
    p.tuned = true;
    ASSERT_TRUE(p.make());
    ASSERT_TRUE(p.up());
    p.b->EnableReading();
    auto waiting = [](CUDPClient* udp) {
        uv_os_fd_t fd = -1;
        if (uv_fileno(reinterpret_cast<uv_handle_t*>(udp->handle()), &fd) != 0)
            return -1;
        int bytes = 0;
        return ::ioctl(fd, FIONREAD, &bytes) == 0 ? bytes : -1;
    };
    int immediate = 0;
    for (int id = 1; id <= 20; ++id) {
        ASSERT_TRUE(
            p.runner.runUntil([&] { return waiting(p.udpA) == 0 && waiting(p.udpB) == 0; }, 5000));
        const size_t wire = id % 2 ? 200 : 9000 + static_cast<size_t>(id) * 517;
        p.sendWire(*p.a, id, wire);
        if (waiting(p.udpB) > 0)
            ++immediate;
        ASSERT_TRUE(
            p.runner.runUntil([&] { return p.gotB.size() == static_cast<size_t>(id); }, 5000));
        EXPECT_TRUE(frameIntact(p.gotB.back(), id, wire)) << "frame " << id;
    }
    EXPECT_GE(immediate, 15);
}

// Both ends tuned for wide-area paths: frames in both directions at once, some larger than the
// untuned send buffer, through 1 % loss, reordering and duplication, all intact; a connection
// that has started cannot be tuned any more.
TEST(LwtcpClientTuned, BothDirectionsThroughALossyLinkArriveIntact) {
    Pair p;
    p.tuned = true;
    ASSERT_TRUE(p.upThrough(onePercentLoss(17, 0.005)));
    EXPECT_TRUE(p.a->tuned());
    EXPECT_FALSE(p.a->TuneForWideArea());
    EXPECT_TRUE(lwtcp::tcp_path(p.a->connection()).sack);
    auto sizeOf = [](int id) { return static_cast<size_t>(8 + (id * 7919) % 300000); };
    constexpr int kFrames = 40;  // ~6 MiB each way
    for (int id = 1; id <= kFrames; ++id) {
        p.sendWire(*p.a, id, sizeOf(id));
        p.sendWire(*p.b, 1000 + id, sizeOf(id));
    }
    ASSERT_TRUE(p.runner.runUntil(
        [&] { return p.gotB.size() == kFrames && p.gotA.size() == kFrames; }, 60000));
    for (int id = 1; id <= kFrames; ++id) {
        ASSERT_TRUE(frameIntact(p.gotB[id - 1], id, sizeOf(id))) << "frame " << id;
        ASSERT_TRUE(frameIntact(p.gotA[id - 1], 1000 + id, sizeOf(id))) << "frame " << id;
    }
    EXPECT_EQ(p.a->pendingSendBytes(), 0u);
    EXPECT_EQ(p.disconnectsA + p.disconnectsB, 0);
}

// Over a path with a round trip of 20 ms and 2 MB/s, a tuned sender sending steadily reads its
// socket on its ticks, which then come less often than every millisecond; runs of equal segments
// leave in segmented sends, or one by one once the path refuses those. Either way, frames in
// both directions through some loss, reordering and duplication arrive intact, and once
// everything is acknowledged the loop reads the socket again and the ticker stops.
struct SegmentingCase {
    const char* name;
    bool refuse;
};

class LwtcpClientLongPath : public ::testing::TestWithParam<SegmentingCase> {};

TEST_P(LwtcpClientLongPath, TicksReadAndBurstsArriveIntact) {
    SegmentedSends& sends = segmentedSends();
    sends.reset(GetParam().refuse);
    Pair p;
    p.tuned = true;
    RelayProcess::Options o = onePercentLoss(23, 0.005);
    o.loss = 0.002;
    o.delayMs = 10;
    o.rateBytesPerSecond = 2e6;
    ASSERT_TRUE(p.upThrough(o));
    auto sizeOf = [](int id) { return static_cast<size_t>(8 + (id * 7919) % 200000); };
    constexpr int kFrames = 30;  // ~3 MiB from a, a tenth of it from b
    for (int id = 1; id <= kFrames; ++id) {
        p.sendWire(*p.a, id, sizeOf(id));
        if (id % 10 == 0)
            p.sendWire(*p.b, 1000 + id, sizeOf(id));
    }
    bool readOnTicks = false;
    unsigned longestTick = 0;
    ASSERT_TRUE(p.runner.runUntil(
        [&] {
            readOnTicks |= p.a->readsOnTicks();
            longestTick = std::max(longestTick, p.a->tickIntervalMs());
            return p.gotB.size() == kFrames && p.gotA.size() == kFrames / 10;
        },
        60000));
    for (int id = 1; id <= kFrames; ++id) {
        ASSERT_TRUE(frameIntact(p.gotB[id - 1], id, sizeOf(id))) << "frame " << id;
        if (id % 10 == 0) {
            ASSERT_TRUE(frameIntact(p.gotA[id / 10 - 1], 1000 + id, sizeOf(id))) << "frame " << id;
        }
    }
    EXPECT_TRUE(readOnTicks);
    EXPECT_GT(longestTick, 1u);
    ASSERT_TRUE(p.runner.runUntil([&] { return !p.a->tickerRunning(); }, 20000));
    EXPECT_FALSE(p.a->readsOnTicks());
    EXPECT_EQ(p.a->tickIntervalMs(), 1u);
    if (GetParam().refuse) {
        EXPECT_GT(sends.refused.load(), 0);
        EXPECT_EQ(sends.passed.load(), 0);
    } else {
        EXPECT_GT(sends.passed.load(), 0);
    }
    // Once everything was acknowledged, a new frame still goes through (the loop reads again).
    p.sendWire(*p.b, 5000, 3000);
    ASSERT_TRUE(p.runner.runUntil([&] { return p.gotA.size() == kFrames / 10 + 1; }, 20000));
    EXPECT_TRUE(frameIntact(p.gotA.back(), 5000, 3000));
    EXPECT_EQ(p.disconnectsA + p.disconnectsB, 0);
    sends.reset(false);
}

INSTANTIATE_TEST_SUITE_P(Paths, LwtcpClientLongPath,
                         ::testing::Values(SegmentingCase{"segmenting", false},
                                           SegmentingCase{"segmentingRefused", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lwtcp_test

// Replaces the C library's sendmmsg for this test program: counts the segmented sends
// (UDP_SEGMENT) the kernel is given and, while refusing, fails them with EIO, as a path without
// the offload does. Everything else goes straight to the kernel.
extern "C" int sendmmsg(int fd, struct mmsghdr* messages, unsigned int count, int flags) {
    lwtcp_test::SegmentedSends& sends = lwtcp_test::segmentedSends();
    for (unsigned i = 0; i < count; ++i) {
        const msghdr* h = &messages[i].msg_hdr;
        bool segmented = false;
        for (cmsghdr* c = CMSG_FIRSTHDR(h); c != nullptr;
             c = CMSG_NXTHDR(const_cast<msghdr*>(h), c)) {
            segmented |= c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_SEGMENT;
        }
        if (!segmented)
            continue;
        if (sends.refuse.load()) {
            if (i > 0)
                return static_cast<int>(syscall(SYS_sendmmsg, fd, messages, i, flags));
            sends.refused++;
            errno = EIO;
            return -1;
        }
        sends.passed++;
    }
    return static_cast<int>(syscall(SYS_sendmmsg, fd, messages, count, flags));
}
