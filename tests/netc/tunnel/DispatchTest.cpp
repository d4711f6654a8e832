// The tunnel message codec, and the dispatcher, reader and sender of one session over a scripted
// channel (the module initialised for real, its RDX calls replaced): what a peer's OPEN may open,
// oversized messages, probes, flow control and stopping.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <numeric>
#include <thread>

#include "netc/Include/PeerTunnelAPIs.h"
#include "netc/Src/PeerTunnel/TunnelInternal.h"
#include "netc/Src/PeerTunnel/TunnelMessage.h"
#include "tests/netc/tunnel/ScriptedChannel.h"
#include "tests/support/Wait.h"

namespace {

using namespace ptnl;

TEST(TunnelMessage, LayoutsAsOnTheWire) {
    const auto open = openMessage(7, htonl(INADDR_LOOPBACK), htons(8080));
    ASSERT_EQ(open.size(), 20u);
    EXPECT_EQ(open[0], kOpen);
    EXPECT_EQ(open[1], 7);
    EXPECT_EQ(getU16(&open[2]), 16);
    EXPECT_EQ(open[5], AF_INET);
    EXPECT_EQ(open[6], 0x1f);  // 8080 in network order
    EXPECT_EQ(open[7], 0x90);
    EXPECT_EQ(open[8], 127);
    std::vector<uint8_t> odd(open.begin() + 4, open.end());
    odd[1] = 99;  // a family other than AF_INET is overridden
    const sockaddr_in target = openTarget(odd.data());
    EXPECT_EQ(target.sin_family, AF_INET);
    EXPECT_EQ(ntohs(target.sin_port), 8080);

    const uint8_t block[3] = {1, 2, 3};
    const auto login = ptnl::login(PTNL_VERSION_WORD, block, 3);
    ASSERT_EQ(login.size(), 15u);
    EXPECT_EQ(login[0], kLogin);
    EXPECT_EQ(getU16(&login[2]), 11);
    EXPECT_EQ(getU32(&login[4]), 0x0301042Eu);
    EXPECT_EQ(getU32(&login[8]), 3u);
    EXPECT_EQ(login[14], 3);

    EXPECT_EQ(loginReply(false, 0).size(), 4u);
    const auto refused = loginReply(true, -5);
    EXPECT_EQ(refused[0], kLoginRefused);
    EXPECT_EQ(static_cast<int32_t>(getU32(&refused[4])), -5);
    EXPECT_EQ(loginReply(true, 0)[0], kLoginOk);

    const auto reply = probeReply(1234, 40000);
    ASSERT_EQ(reply.size(), 12u);
    EXPECT_EQ(getU16(&reply[2]), 8);
    EXPECT_EQ(getU32(&reply[4]), 1234u);
    EXPECT_EQ(getU16(&reply[10]), 40000);

    struct {
        uint32_t in, out;
    } chainCases[] = {{0, 91}, {100, 91}, {101, 91}, {102, 92}, {0xffffffffu, 0xfffffff5u}};
    for (const auto& c : chainCases) {
        EXPECT_EQ(chain(c.in), c.out) << c.in;
    }
}

// A listener on addr:0 (or a given port); its port in host order.
int listenOn(const char* addr, uint16_t& port, int rcvbuf = 0) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (rcvbuf > 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr(addr);
    a.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0) {
        close(fd);
        return -1;
    }
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

bool readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
}

class TunnelDispatch : public ::testing::Test {
  protected:
    static constexpr int kSid = 0;

    void SetUp() override {
        channel_ = std::make_unique<tnltest::ScriptedChannel>();
        ASSERT_EQ(PeerTunnelServerInitialize(2), 0);
    }

    void start(bool device) {
        Module& m = M();
        Session& s = m.table[kSid];
        s.rdx = 5;
        s.device = device;
        s.mode = 1;
        s.inUse = 1;
        m.threads[kSid].sid = kSid;
        m.threads[kSid].running = 1;
        ASSERT_TRUE(startSessionThreads(kSid, true));
    }

    void TearDown() override {
        Module& m = M();
        if (m.table) {
            m.table[kSid].inUse = 0;
            stopSessionThreads(kSid);
            m.table[kSid].rdx = -1;
        }
        EXPECT_EQ(PeerTunnelServerDeInitialize(), 0);
        channel_.reset();
    }

    Connection& slot(int i) { return M().table[kSid].conns[i]; }

    // A device session whose slot 4 carries a connection to a local service: *own is the
    // service's listening socket, the result the service's end of the connection (or -1).
    int openDeviceSlot4(int* own) {
        uint16_t port = 0;
        *own = listenOn("127.0.0.1", port, 4096);
        if (*own < 0) {
            return -1;
        }
        start(true);
        channel_->feed(openMessage(4, htonl(INADDR_LOOPBACK), htons(port)));
        if (!readable(*own, 5000)) {
            return -1;
        }
        const int conn = accept(*own, nullptr, nullptr);
        vbtest::eventually([&] { return slot(4).state == SlotState::Open; },
                           std::chrono::seconds(2));
        return conn;
    }

    // A local service that keeps sending on conn as long as the kernel takes it, until stop:
    // the slot always has more to read than the test lets out.
    static std::thread keepSending(int conn, std::atomic<bool>& stop, uint8_t fill) {
        return std::thread([conn, &stop, fill] {
            const std::vector<uint8_t> block(1 << 16, fill);
            for (int i = 0; i < 100000 && !stop; ++i) {
                pollfd p{conn, POLLOUT, 0};
                if (poll(&p, 1, 20) == 1) {
                    send(conn, block.data(), block.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                }
            }
        });
    }

    // The slot's DATA count once it stayed the same for 30 looks 10 ms apart (at most 500).
    int settledData(int slotIndex) {
        int last = channel_->count(kData, slotIndex);
        for (int quietPasses = 0, i = 0; i < 500 && quietPasses < 30; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            const int now = channel_->count(kData, slotIndex);
            quietPasses = now == last ? quietPasses + 1 : 0;
            last = now;
        }
        return last;
    }

    std::unique_ptr<tnltest::ScriptedChannel> channel_;
};

TEST_F(TunnelDispatch, AgentAnswersAPeersOpenWithCloseAndConnectsNowhere) {
    uint16_t port = 0;
    const int listener = listenOn("127.0.0.1", port);
    ASSERT_GE(listener, 0);
    start(false);
    channel_->feed(openMessage(3, htonl(INADDR_LOOPBACK), htons(port)));
    ASSERT_TRUE(channel_->waitFor(kClose, 3, 1));
    EXPECT_FALSE(readable(listener, 300)) << "the agent connected where its peer asked";
    EXPECT_EQ(slot(3).state, SlotState::Free);
    close(listener);
}

TEST_F(TunnelDispatch, DeviceConnectsOnlyToItsOwnLoopbackAddress) {
    uint16_t port = 0;
    const int own = listenOn("127.0.0.1", port);
    const int other = listenOn("127.0.0.2", port);
    ASSERT_GE(own, 0);
    ASSERT_GE(other, 0);
    start(true);
    channel_->feed(openMessage(1, inet_addr("127.0.0.2"), htons(port)));
    ASSERT_TRUE(channel_->waitFor(kClose, 1, 1));
    EXPECT_FALSE(readable(other, 300)) << "the device connected to 127.0.0.2";
    EXPECT_NE(slot(1).state, SlotState::Open);

    channel_->feed(openMessage(2, htonl(INADDR_LOOPBACK), htons(port)));
    ASSERT_TRUE(readable(own, 5000));
    const int conn = accept(own, nullptr, nullptr);
    ASSERT_GE(conn, 0);
    // Bytes both ways: DATA to the connection, its answer back as DATA for slot 2.
    const std::vector<uint8_t> hello = {'h', 'i'};
    channel_->feed(dataMessage(2, hello.data(), hello.size()));
    char buf[8] = {};
    ASSERT_TRUE(readable(conn, 5000));
    ASSERT_EQ(recv(conn, buf, sizeof buf, 0), 2);
    ASSERT_EQ(send(conn, "back", 4, 0), 4);
    vbtest::eventually([&] { return channel_->dataOf(2).size() >= 4; }, std::chrono::seconds(5));
    const auto back = channel_->dataOf(2);
    EXPECT_EQ(std::string(back.begin(), back.end()), "back");
    EXPECT_EQ(channel_->count(kClose, 2), 0);
    // The application ends its side: EOF goes out, and the peer's CLOSE closes the slot.
    close(conn);
    ASSERT_TRUE(channel_->waitFor(kEof, 2, 1));
    channel_->feed(bare(kClose, 2));
    vbtest::eventually([&] { return slot(2).state != SlotState::Open; }, std::chrono::seconds(2));
    EXPECT_NE(slot(2).state, SlotState::Open);
    close(own);
    close(other);
}

TEST_F(TunnelDispatch, OversizedMessagesAreReadAndDroppedAndProbesAnsweredOnlyWhenWellFormed) {
    start(true);
    std::vector<uint8_t> big(4 + 9000, 0xAB);
    putHeader(big.data(), Header{kData, 9, 9000});
    channel_->feed(big);
    auto badProbe = probe(5000);
    badProbe[9] = 1;  // the words at payload offsets 4 and 6 differ
    channel_->feed(badProbe);
    channel_->feed(bare(200, 0));  // unknown type: ignored
    channel_->feed(probe(5000));
    ASSERT_TRUE(channel_->waitFor(kProbeReply, 0, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(channel_->count(kProbeReply), 1);
    const auto replies = channel_->written();
    for (const auto& r : replies) {
        if (r[0] == kProbeReply) {
            EXPECT_EQ(getU32(&r[4]), chain(5000));
            EXPECT_EQ(getU16(&r[10]), M().probePort);
        }
    }
    // The expected token f(f(T)) is recorded for the session.
    std::lock_guard lock(M().probeLock);
    int found = 0;
    for (const ProbeToken& p : M().probeTokens) {
        found += p.inUse && p.expected == chain(chain(5000)) && p.sid == kSid;
    }
    EXPECT_EQ(found, 1);
}

TEST_F(TunnelDispatch, ClearingTheRunningFlagEndsTheDispatcher) {
    start(false);
    auto done = std::async(std::launch::async, [] { stopSessionThreads(kSid); });
    EXPECT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

TEST_F(TunnelDispatch, AStoppedReaderGetsOnePauseThenOneResumeAndCreditsInBetween) {
    int own = -1;
    const int conn = openDeviceSlot4(&own);
    ASSERT_GE(conn, 0);
    // The peer sends while it is not paused, as an agent does, until the slot stays paused:
    // the kernel's buffers are full and at least the low-water mark waits in the slot (a RESUME
    // goes out only below it; a loaded machine once left exactly the mark there).
    auto paused = [&] { return channel_->count(kPause, 4) > channel_->count(kResume, 4); };
    std::vector<uint8_t> chunk(8192);
    size_t fed = 0;
    uint8_t next = 0;
    int quiet = 0;
    for (int i = 0; i < 20000 && quiet < 30 && fed < (64u << 20); ++i) {
        if (paused()) {
            ++quiet;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        quiet = 0;
        for (auto& b : chunk) {
            b = next++;
        }
        channel_->feed(dataMessage(4, chunk.data(), chunk.size()));
        fed += chunk.size();
    }
    ASSERT_TRUE(paused());
    EXPECT_GE(SocketBuffer_Size(&slot(4).toLocal), 409600u);
    // PAUSE and RESUME alternate, starting with a PAUSE: never a second one of either.
    auto alternate = [&] {
        int state = 0;
        for (const auto& m : channel_->written()) {
            if (m[1] != 4 || (m[0] != kPause && m[0] != kResume)) {
                continue;
            }
            if ((m[0] == kPause) != (state == 0)) {
                return false;
            }
            state ^= 1;
        }
        return true;
    };
    EXPECT_TRUE(alternate());
    const int pausesBefore = channel_->count(kPause, 4);
    // What the peer sent before the PAUSE reached it waits in the channel, readable and unread,
    // while the application starts reading: it counts toward the marks (no RESUME goes out for
    // the slot while it waits, no second PAUSE once it is read).
    const size_t beforeInFlight = fed;
    channel_->holdReads(true);
    for (int i = 0; i < 64; ++i) {
        for (auto& b : chunk) {
            b = next++;
        }
        channel_->feed(dataMessage(4, chunk.data(), chunk.size()));
        fed += chunk.size();
    }
    bool held = true;
    const size_t total = fed;
    // The application reads everything, slowly; the bytes arrive in order and once, and
    // CREDITs let the paused sender go on a chunk at a time meanwhile.
    std::vector<uint8_t> got;
    got.reserve(total);
    std::vector<uint8_t> buf(1 << 16);
    for (int i = 0; i < 20000 && got.size() < total; ++i) {
        if (held && got.size() >= beforeInFlight) {
            EXPECT_EQ(channel_->count(kResume, 4), channel_->count(kPause, 4) - 1)
                << "a RESUME went out while the peer's bytes waited unread";
            channel_->holdReads(false);
            held = false;
        }
        if (!readable(conn, 100)) {
            continue;
        }
        const ssize_t n = recv(conn, buf.data(), buf.size(), 0);
        ASSERT_GT(n, 0);
        got.insert(got.end(), buf.begin(), buf.begin() + n);
        // A slow application: the slot drains in small steps between the marks.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(got.size(), total);
    uint8_t expect = 0;
    size_t mismatches = 0;
    for (uint8_t b : got) {
        mismatches += b != expect++;
    }
    EXPECT_EQ(mismatches, 0u);
    // Drained: one RESUME follows the last PAUSE, and nothing else.
    ASSERT_TRUE(channel_->waitFor(kResume, 4, pausesBefore));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(channel_->count(kPause, 4), pausesBefore);
    EXPECT_EQ(channel_->count(kResume, 4), pausesBefore);
    EXPECT_TRUE(alternate());
    const int credits = channel_->count(kCredit, 4);
    EXPECT_GE(credits, 1);
    EXPECT_LE(credits, static_cast<int>(total / 8197) + 1);
    close(conn);
    close(own);
}

// Bytes the channel holds behind a packet still missing wait for its repair, not for the
// application: on a long path a round trip of them passes the high-water mark at every loss.
// They send no PAUSE; the same bytes once readable and unread do.
TEST_F(TunnelDispatch, BytesHeldBehindAMissingPacketDoNotPauseThePeer) {
    int own = -1;
    const int conn = openDeviceSlot4(&own);
    ASSERT_GE(conn, 0);
    const std::vector<uint8_t> chunk(1000, 7);
    channel_->setUnread(900000);
    channel_->setHeld(900000);
    for (int i = 0; i < 3; ++i) {
        channel_->feed(dataMessage(4, chunk.data(), chunk.size()));
    }
    // Each message is handled before the next is read: once the third has reached the socket,
    // the first two were weighed against the marks.
    std::vector<uint8_t> buf(4096);
    size_t got = 0;
    for (int i = 0; i < 200 && got < 2 * chunk.size() + 1; ++i) {
        if (readable(conn, 50)) {
            const ssize_t n = recv(conn, buf.data(), buf.size(), 0);
            ASSERT_GT(n, 0);
            got += static_cast<size_t>(n);
        }
    }
    EXPECT_GT(got, 2 * chunk.size());
    EXPECT_EQ(channel_->count(kPause, 4), 0);
    channel_->setHeld(0);  // the missing packet came: the same bytes are readable now
    channel_->feed(dataMessage(4, chunk.data(), chunk.size()));
    EXPECT_TRUE(channel_->waitFor(kPause, 4, 1));
    close(conn);
    close(own);
}

// A service on the device that takes no connection (its listen queue full: the kernel drops the
// handshake and retries for about two minutes) holds up no other connection of the session, and
// a refused connection is answered with CLOSE.
TEST_F(TunnelDispatch, ADeviceConnectThatDoesNotComeUpHoldsUpNoOtherConnection) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    const int stuck = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(bind(stuck, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(stuck, 0), 0);
    ASSERT_EQ(getsockname(stuck, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const uint16_t stuckPort = a.sin_port;
    std::vector<int> fillers;  // never accepted: the queue stays full
    for (int i = 0; i < 2; ++i) {
        fillers.push_back(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
        connect(fillers.back(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Bound but not listening: connections to it are refused.
    const int refusing = socket(AF_INET, SOCK_STREAM, 0);
    a.sin_port = 0;
    ASSERT_EQ(bind(refusing, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    len = sizeof a;
    ASSERT_EQ(getsockname(refusing, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const uint16_t refusedPort = a.sin_port;
    uint16_t port = 0;
    const int own = listenOn("127.0.0.1", port);
    ASSERT_GE(own, 0);
    start(true);

    channel_->feed(openMessage(1, htonl(INADDR_LOOPBACK), stuckPort));
    channel_->feed(openMessage(2, htonl(INADDR_LOOPBACK), htons(port)));
    const std::vector<uint8_t> hello = {'h', 'i'};
    channel_->feed(dataMessage(2, hello.data(), hello.size()));
    channel_->feed(openMessage(3, htonl(INADDR_LOOPBACK), refusedPort));
    ASSERT_TRUE(readable(own, 20000)) << "the stuck connect held up the next OPEN";
    const int conn = accept(own, nullptr, nullptr);
    ASSERT_GE(conn, 0);
    char buf[8] = {};
    ASSERT_TRUE(readable(conn, 20000)) << "the stuck connect held up the next DATA";
    EXPECT_EQ(recv(conn, buf, sizeof buf, 0), 2);
    ASSERT_TRUE(channel_->waitFor(kClose, 3, 1, 20000));
    vbtest::eventually([&] { return slot(3).state != SlotState::Open; }, std::chrono::seconds(2));
    EXPECT_NE(slot(3).state, SlotState::Open);
    EXPECT_EQ(slot(1).state, SlotState::Open) << "the slot waiting for its connection was given up";
    EXPECT_EQ(channel_->count(kClose, 1), 0);
    EXPECT_EQ(channel_->count(kClose, 2), 0);
    close(conn);
    close(own);
    close(refusing);
    for (int fd : fillers) {
        close(fd);
    }
    close(stuck);
}

// The gate messages from the peer on a slot whose local connection has more to read than one
// chunk: a PAUSE holds the reading, each CREDIT (the header alone: type 7, the slot, length 0)
// lets exactly one more chunk go out, a RESUME opens the gate again.
TEST_F(TunnelDispatch, ACreditLetsExactlyOneMoreChunkOfAPausedSlotGoOut) {
    uint16_t port = 0;
    const int own = listenOn("127.0.0.1", port);
    ASSERT_GE(own, 0);
    start(true);
    channel_->feed(openMessage(6, htonl(INADDR_LOOPBACK), htons(port)));
    ASSERT_TRUE(readable(own, 5000));
    const int conn = accept(own, nullptr, nullptr);
    ASSERT_GE(conn, 0);
    std::atomic<bool> stop{false};
    std::thread service = keepSending(conn, stop, 0x5c);
    ASSERT_TRUE(channel_->waitFor(kData, 6, 1));
    channel_->feed(bare(kPause, 6));
    // Held: once a read that had passed the gate is out, no more chunks come.
    auto settled = [&] { return settledData(6); };
    const int held = settled();
    const std::vector<uint8_t> credit = bare(kCredit, 6);
    EXPECT_EQ(credit, (std::vector<uint8_t>{7, 6, 0, 0}));
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        channel_->feed(credit);
        EXPECT_TRUE(channel_->waitFor(kData, 6, held + round));
        EXPECT_EQ(settled(), held + round) << "one chunk per CREDIT";
    }
    channel_->feed(bare(kResume, 6));
    EXPECT_TRUE(channel_->waitFor(kData, 6, held + 3 + 8)) << "reading again after RESUME";
    stop = true;
    service.join();
    close(conn);
    close(own);
}


// A relayed session's throttle (bound: ten packets beyond the send limit of 100 packets, 140,800
// bytes; a throttled reader goes on an eighth of it below, under 123,200): held at the bound, the
// reader stays held while the queue sits between the two, however many of its timed steps pass,
// and reads again below the mark.
TEST_F(TunnelDispatch, AThrottledReaderWaitsForTheResumeMarkNotJustBelowTheBound) {
    int own = -1;
    const int conn = openDeviceSlot4(&own);
    ASSERT_GE(conn, 0);
    std::atomic<bool> stop{false};
    std::thread service = keepSending(conn, stop, 0x3a);
    ASSERT_TRUE(channel_->waitFor(kData, 4, 1));
    channel_->setUnacked(140800);
    const int held = settledData(4);
    struct Case {
        uint32_t unacked;
        bool reads;
    } cases[] = {{140799, false}, {123200, false}, {123199, true}};
    int seen = held;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.unacked);
        channel_->setUnacked(c.unacked);
        if (c.reads) {
            EXPECT_TRUE(channel_->waitFor(kData, 4, seen + 1));
            break;
        }
        // Twenty of the reader's 10 ms steps.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(channel_->count(kData, 4), seen) << "read while the queue was above the mark";
        seen = channel_->count(kData, 4);
    }
    stop = true;
    service.join();
    close(conn);
    close(own);
}

}  // namespace

namespace {

// Two local connections that each send a long stream and end it: the peer gets every byte of
// each in order, in DATA messages of 1 to 8,192 bytes, and each slot's EOF after its last DATA.
TEST_F(TunnelDispatch, TwoStreamsArriveWholeInBoundedMessagesAndEachEofFollowsItsData) {
    uint16_t port = 0;
    const int own = listenOn("127.0.0.1", port);
    ASSERT_GE(own, 0);
    start(true);
    const int kStreamSlots[] = {4, 9};
    int conns[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
        channel_->feed(openMessage(static_cast<uint8_t>(kStreamSlots[i]), htonl(INADDR_LOOPBACK),
                                   htons(port)));
        ASSERT_TRUE(readable(own, 5000));
        conns[i] = accept(own, nullptr, nullptr);
        ASSERT_GE(conns[i], 0);
    }
    // Distinct contents per slot, so bytes of one slot in the other's DATA are seen.
    std::vector<uint8_t> streams[2];
    for (int i = 0; i < 2; ++i) {
        streams[i].resize((3u << 20) + 777u * static_cast<unsigned>(i));
        for (size_t b = 0; b < streams[i].size(); ++b) {
            streams[i][b] = static_cast<uint8_t>((b * (i == 0 ? 7 : 13) + b / 251) & 0xff);
        }
    }
    std::thread senders[2];
    for (int i = 0; i < 2; ++i) {
        senders[i] = std::thread([&, i] {
            size_t done = 0;
            for (int tries = 0; done < streams[i].size() && tries < 1000000; ++tries) {
                const ssize_t n = send(conns[i], streams[i].data() + done, streams[i].size() - done,
                                       MSG_NOSIGNAL);
                if (n <= 0) {
                    break;
                }
                done += static_cast<size_t>(n);
            }
            shutdown(conns[i], SHUT_WR);
        });
    }
    for (auto& t : senders) {
        t.join();
    }
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(channel_->waitFor(kEof, kStreamSlots[i], 1, 20000)) << kStreamSlots[i];
    }
    const auto written = channel_->written();
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(kStreamSlots[i]);
        EXPECT_TRUE(channel_->dataOf(kStreamSlots[i]) == streams[i]) << "bytes lost or reordered";
        bool eofSeen = false;
        for (const auto& msg : written) {
            ASSERT_GE(msg.size(), kHeaderSize);
            const Header h = getHeader(msg.data());
            if (h.slot != kStreamSlots[i]) {
                continue;
            }
            if (h.type == kData) {
                EXPECT_FALSE(eofSeen) << "DATA after the slot's EOF";
                EXPECT_GE(h.length, 1);
                EXPECT_LE(h.length, kMaxData);
                EXPECT_EQ(msg.size(), kHeaderSize + h.length);
            } else if (h.type == kEof) {
                eofSeen = true;
            }
        }
        EXPECT_TRUE(eofSeen);
    }
    for (int c : conns) {
        close(c);
    }
    close(own);
}

}  // namespace
