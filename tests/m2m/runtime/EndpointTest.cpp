// The libuv endpoints on loopback: TCP streams with their write-queue marks, the listener, UDP,
// timers and the loop runner.
#include <gtest/gtest.h>

#include <signal.h>
#include <uv.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "LoopRunner.h"
#include "TCPClient.h"
#include "TCPListener.h"
#include "Timer.h"
#include "UDPClient.h"
#include "UVUtils.h"
#include "WriteLog.h"

namespace {

const InetAddress kAnyLoopback("127.0.0.1", 0);

// A listener with the accepted connections it got, and a client connected to it.
struct TcpPair {
    explicit TcpPair(LoopRunner& runner) : runner(runner) {
        listener.acceptCallback = [this](std::unique_ptr<CTCPClient> c, unsigned short port) {
            acceptedPort = port;
            accepted.push_back(std::move(c));
        };
        EXPECT_TRUE(listener.InitListenerUV(runner.loop(), kAnyLoopback));
        client.reset(createNewTCPClient(runner.loop(), false));
        client->connectedCallback = [this](BaseReliableClient*) { ++connects; };
        EXPECT_EQ(client->ConnectUV(InetAddress("127.0.0.1", listener.getListenPort())), 0);
        EXPECT_TRUE(runner.runUntil([this] { return connects == 1 && accepted.size() == 1; }));
    }
    CTCPClient& server() { return *accepted.at(0); }

    LoopRunner& runner;
    CTCPListener listener;
    std::unique_ptr<CTCPClient> client;
    std::vector<std::unique_ptr<CTCPClient>> accepted;
    unsigned short acceptedPort = 0;
    int connects = 0;
};

class LogCapture {
  public:
    explicit LogCapture(int level) : saved_(s_nP2PLogLevel.load()) {
        s_nP2PLogLevel = level;
        testing::internal::CaptureStdout();
    }
    std::string finish() {
        std::fflush(stdout);
        s_nP2PLogLevel = saved_;
        return testing::internal::GetCapturedStdout();
    }

  private:
    int saved_;
};

}  // namespace

// Write copies: large ones are reused from the thread's cache. A reused buffer must be at least
// as long as the new copy, whatever sizes came before, with many held at once (beyond what the
// cache keeps) and with copies freed on another thread than the one that made them.
TEST(M2MWriteBuffer, CopiesKeepTheirBytesAcrossReuse) {
    const std::vector<size_t> lengths = {0,         1,         1400,          32 * 1024 - 1,
                                         32 * 1024, 64 * 1024, 64 * 1024 + 1, 4 * 65600 + 32,
                                         1 << 20,   9 << 20,   300 * 1024,    100 * 1024};
    auto fill = [](size_t length, int salt) {
        std::string bytes(length, '\0');
        for (size_t i = 0; i < length; ++i)
            bytes[i] = static_cast<char>(i * 131 + static_cast<size_t>(salt) * 7 + i / 4096);
        return bytes;
    };
    auto check = [&](const WriteBuffer* b, size_t length, int salt) {
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->length, length);
        EXPECT_GE(b->capacity, length);
        EXPECT_EQ(std::string(b->payloadCopy, length), fill(length, salt)) << length;
    };
    for (int round = 0; round < 3; ++round) {
        // Every size held at once, then freed; the next round asks in another order.
        std::vector<size_t> order = lengths;
        if (round == 1)
            std::reverse(order.begin(), order.end());
        if (round == 2)
            std::rotate(order.begin(), order.begin() + 5, order.end());
        std::vector<WriteBuffer*> held;
        for (size_t i = 0; i < order.size(); ++i) {
            const std::string bytes = fill(order[i], round * 100 + static_cast<int>(i));
            held.push_back(uv_alloc_write_buf(bytes.data(), bytes.size()));
        }
        for (size_t i = 0; i < order.size(); ++i)
            check(held[i], order[i], round * 100 + static_cast<int>(i));
        for (WriteBuffer* b : held)
            uv_free_write_buf(b);
    }
    // More large copies in flight than the cache keeps, freed, then asked for again: every one
    // is whole.
    std::vector<WriteBuffer*> many;
    for (int i = 0; i < 48; ++i) {
        const std::string bytes = fill(200 * 1024 + static_cast<size_t>(i) * 1000, i);
        many.push_back(uv_alloc_write_buf(bytes.data(), bytes.size()));
    }
    for (WriteBuffer* b : many)
        uv_free_write_buf(b);
    many.clear();
    for (int i = 0; i < 48; ++i) {
        const size_t length = 260 * 1024 - static_cast<size_t>(i) * 1000;
        const std::string bytes = fill(length, 1000 + i);
        many.push_back(uv_alloc_write_buf(bytes.data(), bytes.size()));
        check(many.back(), length, 1000 + i);
    }
    // Freed on another thread (a loop thread ending while its writes are still queued).
    std::thread([&] {
        for (WriteBuffer* b : many)
            uv_free_write_buf(b);
    }).join();
    uv_free_write_buf(nullptr);
}

TEST(M2MTcp, ConnectAcceptAndFramesBothWays) {
    LoopRunner runner;
    TcpPair pair(runner);
    EXPECT_TRUE(pair.client->isConnected());
    EXPECT_TRUE(pair.client->isReadingEnabled());
    EXPECT_FALSE(pair.server().isConnected());  // accepted, not connected by us
    EXPECT_EQ(pair.acceptedPort, pair.listener.getListenPort());
    EXPECT_NE(pair.listener.getListenPort(), 0);
    EXPECT_EQ(pair.listener.GetIPPortString(),
              "127.0.0.1:" + std::to_string(pair.listener.getListenPort()));
    EXPECT_EQ(pair.server().getPeerAddress().hostPort, pair.client->getLocalAddress().hostPort);
    EXPECT_GT(pair.client->getSendBufferSize(), 0);

    // Echo: the server sends every frame back with the command id + 1.
    CTCPClient& server = pair.server();
    server.packetCallback = [&server](const BaseReliableClient*, const CBasePacket& p) {
        server.SendBasePacket(p.GetCommandID() + 1, static_cast<unsigned long>(p.GetLength()),
                              p.GetData());
    };
    EXPECT_EQ(server.EnableReading(), 0);
    std::vector<std::pair<int, std::string>> echoed;
    pair.client->packetCallback = [&](const BaseReliableClient*, const CBasePacket& p) {
        echoed.emplace_back(p.GetCommandID(), std::string(p.GetData() ? p.GetData() : "",
                                                          static_cast<size_t>(p.GetLength())));
    };
    std::vector<std::string> payloads;
    for (int i = 0; i < 20; ++i)
        payloads.push_back(std::string(static_cast<size_t>(i * 997), 'a' + i));
    for (int i = 0; i < 20; ++i) {
        pair.client->SendBasePacket(100 + 2 * i, payloads[i].size(), payloads[i].data());
    }
    ASSERT_TRUE(runner.runUntil([&] { return echoed.size() == 20; }));
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(echoed[i].first, 101 + 2 * i);
        EXPECT_EQ(echoed[i].second, payloads[i]);
    }
    EXPECT_EQ(pair.client->getReceivedBytes(), pair.client->getSentBytes());
}

TEST(M2MTcp, MarksFireOnTheNextLoopTurnNeverInsideTheSend) {
    LoopRunner runner;
    TcpPair pair(runner);
    pair.client->EnableFlowControl(10);
    EXPECT_EQ(pair.client->watermark().highMark(), 7u);
    EXPECT_EQ(pair.client->watermark().lowMark(), 2u);
    std::vector<std::string> events;
    pair.client->highWaterMarkCallback = [&] { events.push_back("high"); };
    pair.client->lowWaterMarkCallback = [&] { events.push_back("low"); };
    char ten[10] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
    for (int length : {10, 3}) {  // reaching the high mark, and below it
        pair.client->SendUVImpl(ten, length);
        EXPECT_TRUE(events.empty()) << length;                   // nothing before the call returned
        EXPECT_FALSE(pair.client->atHighWaterMark()) << length;  // the idle socket took all
        runner.spin(1);
        // The queue drained at once: a high noted has drained away, its low comes.
        EXPECT_EQ(events, (std::vector<std::string>{"low"})) << length;
        events.clear();
    }
}

TEST(M2MTcp, EchoAgainstAStalledReaderGivesHighThenLow) {
    LoopRunner runner;
    TcpPair pair(runner);
    CTCPClient& client = *pair.client;
    CTCPClient& server = pair.server();  // not reading: the peer is stalled

    constexpr int kMark = 1 << 20;
    client.EnableFlowControl(kMark);
    std::vector<std::string> events;
    client.highWaterMarkCallback = [&] { events.push_back("high"); };
    client.lowWaterMarkCallback = [&] { events.push_back("low"); };

    // Feed 64 KiB frames until the queue reaches the high mark (bounded by 256 MiB), as a
    // writer that checks the mark itself does; the callback comes on the next loop turn.
    const std::string chunk(64 * 1024, 'x');
    int sent = 0;
    while (!client.atHighWaterMark() && sent < 4096) {
        client.SendBasePacket(7, chunk.size(), chunk.data());
        ++sent;
    }
    ASSERT_LT(sent, 4096) << "the high mark was never reached";
    EXPECT_GE(client.getWriteQueueSize(), static_cast<size_t>(kMark) * 3 / 4);
    EXPECT_EQ(std::count(events.begin(), events.end(), "high"), 0);
    runner.spin(1);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), "high");  // the send that reached the mark had no low after it
    events.clear();

    // The reader resumes and echoes every frame back.
    int echoedBack = 0;
    server.packetCallback = [&](const BaseReliableClient*, const CBasePacket& p) {
        server.SendBasePacket(p.GetCommandID(), static_cast<unsigned long>(p.GetLength()),
                              p.GetData());
    };
    client.packetCallback = [&](const BaseReliableClient*, const CBasePacket& p) {
        if (p.GetLength() == static_cast<int>(chunk.size()) &&
            std::string(p.GetData(), chunk.size()) == chunk) {
            ++echoedBack;
        }
    };
    server.EnableReading();
    ASSERT_TRUE(runner.runUntil([&] { return echoedBack == sent; }, 60000));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), "low");  // the queue drained to the low mark
    EXPECT_EQ(client.getWriteQueueSize(), 0u);
    EXPECT_EQ(server.getReceivedBytes(), static_cast<uint64_t>(sent) * (chunk.size() + 8));
}

TEST(M2MTcp, EveryHighIsFollowedByALowOverRepeatedStalls) {
    // The flow control of the tunnel pauses its feeders at a high mark and resumes them at the
    // next low mark: a low that goes missing after any high would stall a tunnel for good.
    LoopRunner runner;
    TcpPair pair(runner);
    CTCPClient& client = *pair.client;
    CTCPClient& server = pair.server();
    client.EnableFlowControl(256 * 1024);
    std::vector<std::string> events;
    client.highWaterMarkCallback = [&] { events.push_back("high"); };
    client.lowWaterMarkCallback = [&] { events.push_back("low"); };
    uint64_t drained = 0;
    server.packetCallback = [&](const BaseReliableClient*, const CBasePacket& p) {
        drained += static_cast<uint64_t>(p.GetLength()) + 8;
    };

    const std::string chunk(48 * 1024 + 3, 'y');  // not a divisor of the socket buffers
    for (int round = 0; round < 3; ++round) {
        events.clear();
        // Feed the stalled reader until the high mark holds over a loop turn (at most 192 MiB):
        // the socket buffers, grown by the previous round's fast transfer, may take a whole
        // queue at once, and its low then rightly follows; feeding goes on until they are full.
        int sends = 0;
        for (int turn = 0; turn < 64 && (events.empty() || events.back() != "high"); ++turn) {
            while (!client.atHighWaterMark() && sends < 4096) {
                client.SendBasePacket(round, chunk.size(), chunk.data());
                ++sends;
            }
            ASSERT_LT(sends, 4096) << "round " << round << ": the high mark was never reached";
            runner.spin(1);
        }
        ASSERT_FALSE(events.empty()) << "round " << round;
        EXPECT_EQ(events.back(), "high") << "round " << round;

        server.EnableReading();
        ASSERT_TRUE(runner.runUntil([&] { return drained == client.getSentBytes(); }, 60000))
            << "round " << round;
        EXPECT_EQ(client.getWriteQueueSize(), 0u);
        EXPECT_EQ(events.back(), "low") << "round " << round;
        server.DisableReading();
    }
}

TEST(M2MTcp, FailedConnectIsOnlyLogged) {
    LoopRunner runner;
    uint16_t closedPort = 0;
    {
        CTCPListener probe;  // find a free port, then close it
        ASSERT_TRUE(probe.InitListenerUV(runner.loop(), kAnyLoopback));
        closedPort = probe.getListenPort();
    }
    runner.spin();
    LogCapture log(2);
    std::unique_ptr<CTCPClient> client(createNewTCPClientRaw(runner.loop()));
    int callbacks = 0;
    client->connectedCallback = [&](BaseReliableClient*) { ++callbacks; };
    client->disconnectCallback = [&](const BaseReliableClient*) { ++callbacks; };
    ASSERT_EQ(client->ConnectUV(InetAddress("127.0.0.1", closedPort)), 0);
    runner.runUntil([&] { return runner.loop()->active_reqs.count == 0; });
    const std::string out = log.finish();
    EXPECT_NE(out.find("[info1]Connect  error = "), std::string::npos) << out;
    EXPECT_EQ(callbacks, 0);
    EXPECT_FALSE(client->isConnected());
}

TEST(M2MTcp, ClientDestroyedWhileConnectingGetsNoCallback) {
    LoopRunner runner;
    CTCPListener listener;
    ASSERT_TRUE(listener.InitListenerUV(runner.loop(), kAnyLoopback));
    int callbacks = 0;
    {
        std::unique_ptr<CTCPClient> client(createNewTCPClient(runner.loop(), true));
        client->connectedCallback = [&](BaseReliableClient*) { ++callbacks; };
        client->ConnectUV(InetAddress("127.0.0.1", listener.getListenPort()));
    }
    runner.runUntil([&] { return runner.loop()->active_reqs.count == 0; });
    EXPECT_EQ(callbacks, 0);
}

TEST(M2MTcp, ListenerWithoutCallbackClosesConnections) {
    LoopRunner runner;
    CTCPListener listener;
    ASSERT_TRUE(listener.InitListenerUV(runner.loop(), kAnyLoopback));
    std::unique_ptr<CTCPClient> client(createNewTCPClient(runner.loop(), false));
    bool disconnected = false;
    client->disconnectCallback = [&](const BaseReliableClient*) { disconnected = true; };
    client->ConnectUV(InetAddress("127.0.0.1", listener.getListenPort()));
    EXPECT_TRUE(runner.runUntil([&] { return disconnected; }));
    EXPECT_FALSE(client->isReadingEnabled());

    CTCPListener busy;  // the same port cannot be listened on twice
    EXPECT_FALSE(
        busy.InitListenerUV(runner.loop(), InetAddress("127.0.0.1", listener.getListenPort())));
}

TEST(M2MTcp, PeerCloseReportsDisconnectOnce) {
    LoopRunner runner;
    TcpPair pair(runner);
    int disconnects = 0;
    pair.client->disconnectCallback = [&](const BaseReliableClient* s) {
        EXPECT_EQ(s, pair.client.get());
        ++disconnects;
        pair.client.reset();  // the owner drops the stream from its callback
    };
    pair.accepted.clear();
    ASSERT_TRUE(runner.runUntil([&] { return disconnects == 1; }));
    runner.spin();
    EXPECT_EQ(disconnects, 1);
}

TEST(M2MTcp, WritingToAClosedPeerDoesNotRaiseSigpipe) {
    LoopRunner runner;
    TcpPair pair(runner);
    struct sigaction current {};
    sigaction(SIGPIPE, nullptr, &current);
    EXPECT_EQ(current.sa_handler, SIG_IGN);  // set by the first TCP endpoint
    bool disconnected = false;
    pair.client->disconnectCallback = [&](const BaseReliableClient*) { disconnected = true; };
    pair.accepted.clear();  // the peer goes away
    ASSERT_TRUE(runner.runUntil([&] { return disconnected; }));
    char data[4096] = {};
    for (int i = 0; i < 50; ++i) {  // the peer's reset turns later writes into EPIPE
        pair.client->SendUVImpl(data, sizeof data);
        runner.spin(2);
    }
    SUCCEED();  // a default SIGPIPE action would have ended the process
}

TEST(M2MUdp, DatagramsArriveInOrderWithTheirSender) {
    LoopRunner runner;
    CUDPClient a(runner.loop(), kAnyLoopback);
    auto b = std::make_unique<CUDPClient>(runner.loop(), kAnyLoopback);
    ASSERT_EQ(a.bindResult(), 0);
    ASSERT_EQ(b->bindResult(), 0);
    const InetAddress to("127.0.0.1", b->getLocalAddress().hostPort);
    const uint16_t fromPort = a.getLocalAddress().hostPort;

    std::vector<std::string> order;  // "pre" and the payloads, as the callbacks ran
    b->preReceiveCallback = [&](const CUDPClient* self, InetAddress local, InetAddress from) {
        EXPECT_EQ(self, b.get());
        EXPECT_STREQ(local.printIPAddress(), "127.0.0.1:0");  // the address it was asked for
        EXPECT_EQ(from.hostPort, fromPort);
        order.push_back("pre");
    };
    b->receiveCallback = [&](const char* data, unsigned long n, const sockaddr* from) {
        EXPECT_EQ(InetAddress(*reinterpret_cast<const sockaddr_in*>(from)).hostPort, fromPort);
        order.emplace_back(data, n);
    };
    for (int i = 0; i < 50; ++i) {
        std::string msg = "datagram " + std::to_string(i);
        ASSERT_EQ(a.SendUV(to, msg.data(), msg.size()), 0);
    }
    char nothing = 0;
    a.SendUV(to, &nothing, 0);  // reaches neither callback
    std::string end = "end";
    a.SendUV(to, end.data(), end.size());
    ASSERT_TRUE(runner.runUntil([&] { return !order.empty() && order.back() == "end"; }));
    ASSERT_EQ(order.size(), 102u);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(order[2 * i], "pre");
        EXPECT_EQ(order[2 * i + 1], "datagram " + std::to_string(i));
    }

    // Paused reading holds datagrams back; a callback may destroy its socket.
    order.clear();
    b->DisableReading();
    a.SendUV(to, end.data(), end.size());  // loopback delivers it before SendUV returns
    runner.spin(5);
    EXPECT_TRUE(order.empty());
    b->preReceiveCallback = nullptr;
    b->receiveCallback = [&](const char*, unsigned long, const sockaddr*) {
        order.push_back("got");
        b.reset();
    };
    b->EnableReading();
    a.SendUV(to, end.data(), end.size());
    ASSERT_TRUE(runner.runUntil([&] { return b == nullptr; }));
    EXPECT_EQ(order, (std::vector<std::string>{"got"}));
}

// Datagrams that wait in the socket are read several at a time and handed over one by one, in
// order, each with its own bytes (a datagram of the largest size fills its whole slot of the
// shared buffer); batchEndCallback follows the last of each read, and inBatch() says so inside
// receiveCallback. A socket destroyed inside a callback hears nothing of the rest of its read.
struct UdpBatchCase {
    const char* name;
    std::vector<size_t> sizes;  // of the datagrams, in the order sent
};

class M2MUdpBatch : public ::testing::TestWithParam<UdpBatchCase> {};

std::string datagramBytes(size_t index, size_t size) {
    std::string d(size, '\0');
    for (size_t i = 0; i < size; ++i)
        d[i] = static_cast<char>((index * 37 + i * 11 + (i >> 8)) & 0xFF);
    return d;
}

TEST_P(M2MUdpBatch, ReadsKeepOrderBytesAndEndMarks) {
    const std::vector<size_t>& sizes = GetParam().sizes;
    LoopRunner runner;
    CUDPClient a(runner.loop(), kAnyLoopback);
    auto b = std::make_unique<CUDPClient>(runner.loop(), kAnyLoopback);
    int room = 8 << 20;  // every datagram waits in the socket until the loop runs
    uv_recv_buffer_size(reinterpret_cast<uv_handle_t*>(b->handle()), &room);
    uv_send_buffer_size(reinterpret_cast<uv_handle_t*>(a.handle()), &room);
    const bool batched = uv_udp_using_recvmmsg(b->handle()) != 0;
    const InetAddress to("127.0.0.1", b->getLocalAddress().hostPort);

    std::vector<std::string> got;
    std::vector<size_t> reads;  // datagrams per read, at each batch end
    size_t sinceEnd = 0;
    int wrongMark = 0;
    b->receiveCallback = [&](const char* data, unsigned long n, const sockaddr*) {
        got.emplace_back(data, n);
        ++sinceEnd;
        if (b->inBatch() != batched)
            ++wrongMark;
    };
    b->batchEndCallback = [&] {
        reads.push_back(sinceEnd);
        sinceEnd = 0;
    };
    for (size_t i = 0; i < sizes.size(); ++i) {
        std::string d = datagramBytes(i, sizes[i]);
        ASSERT_EQ(a.SendUV(to, d.data(), d.size()), 0);
    }
    ASSERT_TRUE(runner.runUntil([&] { return got.size() == sizes.size(); }));
    for (size_t i = 0; i < sizes.size(); ++i)
        ASSERT_EQ(got[i], datagramBytes(i, sizes[i])) << "datagram " << i;
    EXPECT_EQ(wrongMark, 0);
    if (!batched)
        return;  // no recvmmsg here: one datagram per read, and no batch ends
    EXPECT_EQ(sinceEnd, 0u) << "the last read ended without its mark";
    size_t total = 0;
    for (const size_t n : reads) {
        EXPECT_GE(n, 1u);
        EXPECT_LE(n, CUDPClient::kReceiveBatch);
        total += n;
    }
    EXPECT_EQ(total, sizes.size());
    EXPECT_LT(reads.size(), sizes.size()) << "every read took a single datagram";

    // Destroyed by the callback of the third datagram of a read: the rest go nowhere.
    for (size_t i = 0; i < 6; ++i) {
        std::string d = datagramBytes(i, 100);
        ASSERT_EQ(a.SendUV(to, d.data(), d.size()), 0);
    }
    int calls = 0, ends = 0;
    b->batchEndCallback = [&] { ++ends; };
    b->receiveCallback = [&](const char*, unsigned long, const sockaddr*) {
        if (++calls == 3)
            b.reset();
    };
    ASSERT_TRUE(runner.runUntil([&] { return b == nullptr; }));
    runner.spin(5);
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(ends, 0);
}

std::vector<size_t> repeated(size_t count, size_t size) {
    return std::vector<size_t>(count, size);
}

INSTANTIATE_TEST_SUITE_P(
    Reads, M2MUdpBatch,
    ::testing::Values(UdpBatchCase{"oneByteEach", repeated(100, 1)},
                      // Segments of the user-space TCP (header, options, 1,420 bytes of data).
                      UdpBatchCase{"segmentSized", repeated(70, 1476)},
                      // The largest UDP payload fills a datagram's whole slot.
                      UdpBatchCase{"largestBetweenSmall",
                                   {1, 65507, 2, 65507, 65507, 3, 1476, 65507, 4, 5, 6, 7}},
                      UdpBatchCase{"mixed", {1476, 1,    9000, 1476, 1476, 40,   65507, 1476,
                                             300,  1476, 1476, 1476, 1476, 1476, 1476,  1476,
                                             1476, 1476, 1476, 1476, 1476, 1476, 52}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(M2MTimer, FiresOnceOrRepeatedly) {
    LoopRunner runner;
    Timer once(runner.loop()), repeat(runner.loop());
    int onceCount = 0, repeatCount = 0;
    once.onExpire = [&] { ++onceCount; };
    repeat.onExpire = [&] {
        if (++repeatCount == 3)
            repeat.stop();
    };
    EXPECT_EQ(once.start(1, 0), 0);
    EXPECT_EQ(repeat.start(1, 1), 0);
    EXPECT_TRUE(once.isStarted());
    EXPECT_EQ(onceCount, 0);  // never inside start()
    ASSERT_TRUE(runner.runUntil([&] { return onceCount == 1 && repeatCount == 3; }));
    EXPECT_FALSE(once.isStarted());
    EXPECT_FALSE(repeat.isStarted());
    Timer sentinel(runner.loop());
    bool done = false;
    sentinel.onExpire = [&] { done = true; };
    sentinel.start(3, 0);
    ASSERT_TRUE(runner.runUntil([&] { return done; }));
    EXPECT_EQ(onceCount, 1);
    EXPECT_EQ(repeatCount, 3);
}

TEST(M2MTimer, DestroyedTimerNeverFires) {
    LoopRunner runner;
    int fired = 0;
    auto early = std::make_unique<Timer>(runner.loop());
    auto victim = std::make_unique<Timer>(runner.loop());
    auto dropped = std::make_unique<Timer>(runner.loop());
    // early is due first and destroys victim, which is due in the same loop pass.
    early->onExpire = [&] { victim.reset(); };
    victim->onExpire = [&] { ++fired; };
    dropped->onExpire = [&] { ++fired; };
    early->start(0, 0);
    victim->start(0, 0);
    dropped->start(0, 0);
    dropped.reset();  // destroyed with its expiry pending

    Timer sentinel(runner.loop());
    bool done = false;
    sentinel.onExpire = [&] { done = true; };
    sentinel.start(5, 0);
    ASSERT_TRUE(runner.runUntil([&] { return done; }));
    EXPECT_EQ(victim, nullptr);
    EXPECT_EQ(fired, 0);

    // A timer may destroy itself from its own callback.
    auto self = std::make_unique<Timer>(runner.loop());
    self->onExpire = [&] { self.reset(); };
    self->start(0, 1);
    ASSERT_TRUE(runner.runUntil([&] { return self == nullptr; }));
}

TEST(M2MLoop, RunEnhanceDestroysOwnersAndClosesTheLoop) {
    uv_loop_t loop;
    uv_loop_init(&loop);
    bool stopped = false;
    int result = -1;
    std::thread thread([&] {
        auto timer = std::make_unique<Timer>(&loop);
        auto keepAlive = std::make_unique<Timer>(&loop);
        keepAlive->start(100000, 0);  // would keep the loop running
        timer->onExpire = [&] { uv_stop(&loop); };
        timer->start(1, 1);
        // A handle nobody owns any more, left open and unreferenced.
        auto* orphan = uv_alloc_handle<uv_idle_t>();
        uv_idle_init(&loop, orphan);
        uv_unref(reinterpret_cast<uv_handle_t*>(orphan));
        result = uv_run_enhance(&loop, [&] {
            stopped = true;
            timer.reset();
            keepAlive.reset();
        });
    });
    thread.join();
    EXPECT_TRUE(stopped);
    EXPECT_EQ(result, 0);

    uv_loop_t empty;
    uv_loop_init(&empty);
    EXPECT_EQ(uv_run_enhance(&empty, nullptr), 0);  // an empty onStop is skipped
}
