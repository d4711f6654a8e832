// Tunnel establishment and the key exchange on the wire: two establishment objects on two loop
// threads racing over test paths (real loopback TCP connections), and hand-written peers.
#include <gtest/gtest.h>
#include <json/json.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "Config.h"
#include "ConnTunnelClient.h"
#include "ConnTunnelCodec.h"
#include "ConnTunnelServer.h"
#include "DrmCrypto.h"
#include "RawPeer.h"
#include "TunnelPair.h"
#include "tests/support/Bytes.h"
#include "tests/support/Wait.h"

using vbtest::eventually;

namespace {

// The types also serve as bits in the path masks given to prepare() and to the configuration: 9
// stands for direct and relay, 6 for the two STUN paths, 5 for direct and STUN over UDP, 15 for
// all four.
constexpr int kDirect = ConnTunnelBase::kTypeDirect;
constexpr int kStunTcp = ConnTunnelBase::kTypeStunTcp;
constexpr int kStunUdp = ConnTunnelBase::kTypeStunUdp;
constexpr int kRelay = ConnTunnelBase::kTypeRelay;

// G, P and the secret a go into the host's configuration, the secret b into the client's, all as
// decimal strings. A secret of "0" means a random one for each exchange. The function returns void
// because the ASSERT macros require it.
void setFixedKeys(const char* g, const char* p, const char* a, const char* b) {
    Json::Value host;
    host["P2PProxy"]["G"] = g;
    host["P2PProxy"]["P"] = p;
    host["P2PProxy"]["a"] = a;
    host["P2PProxy"]["P2PConnectionTypeConfig"] = "15";
    ASSERT_TRUE(Config::Host::parseJSONObject(host));
    Json::Value client;
    client["ConnClient"] = "TOKEN";
    client["P2PProxy"]["b"] = b;
    client["P2PProxy"]["P2PConnectionTypeConfig"] = "15";
    ASSERT_TRUE(Config::Client::parseJSONObject(client));
}

std::string hex(const unsigned char* bytes, size_t n) {
    return vbtest::toHex(bytes, n);
}

// The configuration is shared by the whole process. Resetting it before and after each test keeps
// fixed keys or a path mask from reaching the next one.
class M2MTunnelEstablishment : public ::testing::Test {
  protected:
    void SetUp() override { Config::ResetForTesting(); }
    void TearDown() override { Config::ResetForTesting(); }
};

}  // namespace

TEST_F(M2MTunnelEstablishment, DirectStreamWinsAndBothSidesAgree) {
    Config::SetP2PConnectionTypeConfig(9);
    SocketPair direct;
    SocketPair relay;
    TunnelPair pair;
    // The two ends of one connection go to opposite sides, so the client's direct path talks to
    // the host's direct path, and likewise for the relay.
    TestPathPlan clientDirect{TestPathPlan::kHandOver, direct.releaseA(), 20, false};
    TestPathPlan hostDirect{TestPathPlan::kHandOver, direct.releaseB(), 20, false};
    TestPathPlan clientRelay{TestPathPlan::kRelay, relay.releaseA(), 0, false};
    TestPathPlan hostRelay{TestPathPlan::kRelay, relay.releaseB(), 0, false};
    // An idle path has no socket and never delivers a stream.
    TestPathPlan idle{TestPathPlan::kIdle, -1, 0, false};
    // The 15 passed here allows all the paths, so the configured 9 decides: 15 & 9 leaves direct
    // and relay, and STUN over TCP is built but not started.
    pair.client.prepare({{kDirect, clientDirect}, {kRelay, clientRelay}, {kStunTcp, idle}}, 15);
    pair.host.prepare({{kDirect, hostDirect}, {kRelay, hostRelay}, {kStunTcp, idle}}, 15);
    pair.client.start(5000);
    pair.host.start(5000);
    ASSERT_TRUE(pair.client.waitDone());
    ASSERT_TRUE(pair.host.waitDone());

    EXPECT_EQ(pair.client.info().type, kDirect);
    EXPECT_EQ(pair.host.info().type, kDirect);
    EXPECT_EQ(pair.client.keyHex(), pair.host.keyHex());
    // 32 zero digits would be a 16-byte key that nobody filled in, which would also pass the
    // equality check above.
    EXPECT_NE(pair.client.keyHex(), std::string(32, '0'));
    EXPECT_EQ(pair.client.info().serverId, "SID_ctok_TOKEN#001");
    EXPECT_EQ(pair.client.info().clientId, "");
    // The host's result names its client by the server id with _p2pclient appended, while the
    // client's own result leaves that field empty.
    EXPECT_EQ(pair.host.info().clientId, "SID_ctok_TOKEN#001_p2pclient");
    EXPECT_EQ(pair.host.info().serverId, "SID_ctok_TOKEN#001");
    EXPECT_EQ(pair.host.resultServerId(), "SID_ctok_TOKEN#001");
    // rfind with position 0 only matches at the start, so this is a prefix test; the port behind
    // the address differs from run to run.
    EXPECT_EQ(pair.client.info().peerAddress.rfind("127.0.0.1:", 0), 0u);
    // Mask 9: direct and relay start at once, the STUN-over-TCP path never runs; everything is
    // destroyed with the establishment (the relay's stream with it).
    EXPECT_EQ(pair.client.pathLog()->startedCopy(), (std::vector<int>{kDirect, kRelay}));
    EXPECT_EQ(pair.host.pathLog()->startedCopy(), (std::vector<int>{kDirect, kRelay}));
    EXPECT_EQ(pair.client.pathLog()->destroyedCopy(),
              (std::vector<int>{kDirect, kRelay, kStunTcp}));
}

// The direct paths stay idle, so the relay streams are the only ones there are. They are held back
// until the 300 ms deadline, when both sides must settle on them and still derive a common key.
TEST_F(M2MTunnelEstablishment, RelayIsAdoptedAtTheDeadline) {
    Config::SetP2PConnectionTypeConfig(9);
    SocketPair relay;
    TunnelPair pair;
    TestPathPlan idle{TestPathPlan::kIdle, -1, 0, false};
    pair.client.prepare(
        {{kDirect, idle}, {kRelay, {TestPathPlan::kRelay, relay.releaseA(), 0, false}}}, 15);
    pair.host.prepare(
        {{kDirect, idle}, {kRelay, {TestPathPlan::kRelay, relay.releaseB(), 0, false}}}, 15);
    testing::internal::CaptureStdout();
    pair.client.start(300);
    pair.host.start(300);
    // The results are stored and checked only after the capture has ended. A failing ASSERT leaves
    // the test at once and would otherwise leave stdout captured for the tests that follow.
    const bool clientOk = pair.client.waitDone();
    const bool hostOk = pair.host.waitDone();
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(clientOk);
    ASSERT_TRUE(hostOk);
    EXPECT_NE(out.find("Use relay instead"), std::string::npos);
    EXPECT_EQ(pair.client.info().type, kRelay);
    EXPECT_EQ(pair.host.info().type, kRelay);
    EXPECT_EQ(pair.client.keyHex(), pair.host.keyHex());
}

TEST_F(M2MTunnelEstablishment, NoCommonPathFailsAtTheDeadline) {
    SocketPair direct;
    TunnelPair pair;
    // Mask 0 has no bit in common with any path type, so the direct path never starts although its
    // socket is ready, and only the deadline ends the attempt.
    pair.client.prepare({{kDirect, {TestPathPlan::kHandOver, direct.releaseA(), 0, false}}}, 0);
    pair.host.prepare({{kDirect, {TestPathPlan::kHandOver, direct.releaseB(), 0, false}}}, 0);
    pair.client.start(100);
    pair.host.start(100);
    EXPECT_FALSE(pair.client.waitDone());
    EXPECT_FALSE(pair.host.waitDone());
    EXPECT_TRUE(pair.client.failed());
    EXPECT_TRUE(pair.host.failed());
    // The host reports the server id even though no tunnel came about.
    EXPECT_EQ(pair.host.resultServerId(), "SID_ctok_TOKEN#001");
    EXPECT_TRUE(pair.client.pathLog()->startedCopy().empty());
    EXPECT_TRUE(pair.host.pathLog()->startedCopy().empty());
}

TEST_F(M2MTunnelEstablishment, FixedConfigurationGivesBothSidesTheSameKeyEveryTime) {
    setFixedKeys("2147483647", "5", "123456", "654321");  // G > P: swapped
    // The configuration names the larger number G, but the exchange takes the larger one as the
    // modulus, so the expected key is worked out with P = 2147483647 and G = 5.
    const long long P = 2147483647, G = 5;
    // The inner power is the value A that the host sends; raising it to the client's secret gives
    // the shared number. The host reaches the same number from the client's answer and its own
    // secret.
    const long long shared = DrmPowMod(DrmPowMod(G, 123456, P), 654321, P);
    unsigned char key[16];
    CDrmCrypto::MakeTunnelKey(shared, key);
    // With both secrets fixed nothing in the key depends on the run, so a second, freshly built
    // pair has to arrive at the same 16 bytes.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        TunnelPair pair;
        ASSERT_TRUE(pair.establishDirect());
        EXPECT_EQ(pair.client.keyHex(), hex(key, 16));
        EXPECT_EQ(pair.host.keyHex(), hex(key, 16));
    }
}

// The hand-written host checks what the kit's client role answers, and the request a kit host
// sends: the larger configured number travels as P.
TEST_F(M2MTunnelEstablishment, KeyPacketsOnTheWire) {
    setFixedKeys("2147483647", "5", "123456", "654321");
    {
        SocketPair sockets;
        // This side is the host, which speaks first: it sends the request as soon as it has a
        // stream. The test holds the other end and reads what arrives.
        TunnelSide host(true);
        host.prepare({{kDirect, {TestPathPlan::kHandOver, sockets.releaseA(), 0, false}}}, 1);
        host.start(5000);
        int command = 0;
        std::string request;
        ASSERT_TRUE(readFrame(sockets.b, command, request));
        EXPECT_EQ(command, 3);
        // Three 8-byte numbers: P, G and A = G^a mod P.
        ASSERT_EQ(request.size(), 24u);
        EXPECT_EQ(wordAt(request, 0), 2147483647);
        EXPECT_EQ(wordAt(request, 1), 5);
        EXPECT_EQ(wordAt(request, 2), DrmPowMod(5, 123456, 2147483647));
    }
    {
        SocketPair sockets;
        TunnelSide client(false);
        client.prepare({{kDirect, {TestPathPlan::kHandOver, sockets.releaseA(), 0, false}}}, 1);
        client.start(5000);
        // The test plays the host and sends 777 as A. The client's answer depends only on P, G and
        // its own secret, while its key is 777 raised to that secret.
        ASSERT_TRUE(writeFrame(sockets.b, 3, words({2147483647, 5, 777})));
        int command = 0;
        std::string answer;
        ASSERT_TRUE(readFrame(sockets.b, command, answer));
        EXPECT_EQ(command, 3);
        // Two 8-byte numbers, the client's public value B and a zero.
        ASSERT_EQ(answer.size(), 16u);
        EXPECT_EQ(wordAt(answer, 0), DrmPowMod(5, 654321, 2147483647));
        EXPECT_EQ(wordAt(answer, 1), 0);
        ASSERT_TRUE(client.waitDone());
        unsigned char key[16];
        CDrmCrypto::MakeTunnelKey(DrmPowMod(777, 654321, 2147483647), key);
        EXPECT_EQ(client.keyHex(), hex(key, 16));
        // The tunnel then keeps the stream alive with empty command-1 frames.
        client.call([&] { client.proxy()->getTunnel()->setKeepAliveTimings(5, 5); });
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(readFrame(sockets.b, command, answer));
            EXPECT_EQ(command, 1);
            EXPECT_TRUE(answer.empty());
        }
    }
}

TEST_F(M2MTunnelEstablishment, TwoExchangesInTheSameMillisecondGetDifferentSecrets) {
    // Fixed G and P, random secrets: only the secrets can make the values differ.
    setFixedKeys("5", "2147483647", "0", "0");
    LoopThread loop;
    SocketPair hostSockets[2];
    SocketPair clientSockets[2];
    // Hosts stand at even places and clients at odd ones; the casts below rely on that order.
    std::vector<std::unique_ptr<ConnTunnelBase>> objects;
    loop.call([&] {
        for (int i = 0; i < 2; ++i) {
            CP2PProxyInstanceParam params;
            params.peerTypeMask = kDirect;
            auto hostLog = std::make_shared<TestPathLog>();
            auto host = std::make_unique<ConnTunnelClient>(
                loop.loop(), params,
                makeTestPathFactory(
                    {{kDirect, {TestPathPlan::kHandOver, hostSockets[i].releaseA(), 0, false}}},
                    hostLog));
            auto client = std::make_unique<ConnTunnelServer>(
                loop.loop(), params, nullptr,
                makeTestPathFactory(
                    {{kDirect, {TestPathPlan::kHandOver, clientSockets[i].releaseA(), 0, false}}},
                    hostLog));
            objects.push_back(std::move(host));
            objects.push_back(std::move(client));
        }
        // All four start in one loop callback.
        for (size_t i = 0; i < objects.size(); i += 2) {
            static_cast<ConnTunnelClient*>(objects[i].get())->tryConnect(5000, {}, {});
            static_cast<ConnTunnelServer*>(objects[i + 1].get())->tryListen(5000, {}, {});
        }
    });
    // A is the host's public value, G^a mod P, and B the client's, G^b mod P. With G and P the
    // same everywhere, equal secrets would give equal values.
    long long A[2], B[2];
    for (int i = 0; i < 2; ++i) {
        int command = 0;
        std::string request;
        ASSERT_TRUE(readFrame(hostSockets[i].b, command, request));
        A[i] = wordAt(request, 2);
        // The same request to both client roles.
        ASSERT_TRUE(writeFrame(clientSockets[i].b, 3, words({2147483647, 5, 12345})));
    }
    for (int i = 0; i < 2; ++i) {
        int command = 0;
        std::string answer;
        ASSERT_TRUE(readFrame(clientSockets[i].b, command, answer));
        B[i] = wordAt(answer, 0);
    }
    EXPECT_NE(A[0], A[1]);
    EXPECT_NE(B[0], B[1]);
    // The objects were created on the loop thread and are destroyed there too, before the loop
    // itself goes away.
    loop.call([&] { objects.clear(); });
}

TEST_F(M2MTunnelEstablishment, StunTcpWindowEndsItsPathButNotItsStream) {
    setFixedKeys("5", "2147483647", "0", "99");
    SocketPair sockets;
    TunnelSide client(false);
    // The last flag makes the path leave callbacks of its own on the stream. The path is destroyed
    // while the stream lives on, so those callbacks must no longer run by then.
    TestPathPlan stun{TestPathPlan::kHandOver, sockets.releaseA(), 0, true};
    TestPathPlan idle{TestPathPlan::kIdle, -1, 0, false};
    ConnTunnelBase::Timings timings;
    // A window of 50 ms runs out long before the 5000 ms deadline, so the path ends while the
    // establishment is still waiting for a key request.
    timings.stunTcpWindowMs = 50;
    client.prepare({{kStunTcp, stun}, {kStunUdp, idle}}, 6, timings);
    client.start(5000);
    auto log = client.pathLog();
    // The path handed its stream over (with callbacks of its own on it), then its window ended.
    ASSERT_TRUE(eventually([&] {
        auto destroyed = log->destroyedCopy();
        return std::find(destroyed.begin(), destroyed.end(), kStunTcp) != destroyed.end();
    }));
    // The window's end destroys the path and then starts the others in one loop callback: read
    // the starts on the loop so that callback has finished.
    EXPECT_EQ(client.call([&] { return log->startedCopy(); }),
              (std::vector<int>{kStunTcp, kStunUdp}));
    EXPECT_TRUE(client.call([&] {
        return static_cast<ConnTunnelServer*>(client.establishment())->isReadySignalled();
    }));
    // The stream still carries the exchange, and nothing reaches the destroyed path.
    ASSERT_TRUE(writeFrame(sockets.b, 3, words({2147483647, 5, 4242})));
    int command = 0;
    std::string answer;
    ASSERT_TRUE(readFrame(sockets.b, command, answer));
    ASSERT_TRUE(client.waitDone());
    EXPECT_EQ(client.info().type, kStunTcp);
    ::shutdown(sockets.b, SHUT_RDWR);
    // Shutting down the test's end closes the connection under the finished tunnel, which has to
    // notice it by itself. Only after this last event on the stream is the count of calls into the
    // destroyed path read.
    ASSERT_TRUE(eventually([&] { return client.tunnelEnded(); }));
    EXPECT_EQ(log->hostileCalls.load(), 0);
}

TEST_F(M2MTunnelEstablishment, BrokenKeyRequestDropsOnlyItsStream) {
    SocketPair first;
    SocketPair second;
    TunnelSide client(false);
    client.prepare({{kDirect, {TestPathPlan::kHandOver, first.releaseA(), 0, false}},
                    {kStunUdp, {TestPathPlan::kHandOver, second.releaseA(), 0, false}}},
                   5);
    client.start(5000);
    ASSERT_TRUE(eventually([&] { return client.pathLog()->startedCopy().size() == 2; }));
    // A request too short to hold P, G and A, and one whose values cannot be used.
    ASSERT_TRUE(writeFrame(first.b, 3, words({2147483647})));
    EXPECT_TRUE(waitForEnd(first.b));
    // The ignored frame must leave the stream open and in step, so that the key request behind it
    // is still read and is what ends the stream.
    ASSERT_TRUE(writeFrame(second.b, 99, "not a key"));  // another command: ignored
    ASSERT_TRUE(writeFrame(second.b, 3, words({2147483647, 5, 2147483647})));  // A >= P
    EXPECT_TRUE(waitForEnd(second.b));
    // Both streams are dropped without ending the establishment: nothing is pending any more, and
    // it has not succeeded. The count is read on the loop thread, which is the one that changes
    // it.
    EXPECT_TRUE(client.call([&] { return client.establishment()->pendingCount() == 0; }));
    EXPECT_FALSE(client.succeeded());
}

TEST_F(M2MTunnelEstablishment, DestroyedWhileStreamsArePendingLeavesNothingBehind) {
    SocketPair first;
    SocketPair second;
    TunnelSide client(false);
    // The relay type uses a kHandOver plan here, so its stream joins the pending ones instead of
    // being held back for the deadline.
    client.prepare({{kDirect, {TestPathPlan::kHandOver, first.releaseA(), 0, true}},
                    {kRelay, {TestPathPlan::kHandOver, second.releaseA(), 0, true}}},
                   9);
    client.start(5000);
    // Both streams have to be pending before the object is dropped, or the test would miss the
    // case it is for. No peer sends a key request, so they stay pending until then.
    ASSERT_TRUE(eventually(
        [&] { return client.call([&] { return client.establishment()->pendingCount() == 2; }); }));
    client.dropEstablishment();  // gone in the middle of the race, streams and paths with it
    EXPECT_TRUE(waitForEnd(first.b));
    EXPECT_TRUE(waitForEnd(second.b));
    EXPECT_EQ(client.pathLog()->hostileCalls.load(), 0);
}

TEST_F(M2MTunnelEstablishment, ReadySignalRunsOnce) {
    // Declared first and so destroyed last: the server needs its loop to the end, and its callback
    // refers to the counter.
    LoopThread loop;
    std::atomic<int> ready{0};
    std::unique_ptr<ConnTunnelServer> server;
    loop.call([&] {
        server = std::make_unique<ConnTunnelServer>(loop.loop(), CP2PProxyInstanceParam{},
                                                    [&] { ++ready; });
        ConnTunnelBase::Timings timings;
        timings.readyMs = 20;
        server->setTimings(timings);
        // Two explicit signals in one callback and then the 20 ms timer give three occasions to
        // report ready, and the callback may run for only one of them.
        server->emitInitFinsihSignal();
        server->emitInitFinsihSignal();
    });
    // A fixed sleep, since the point is that no second call comes, and there is no event to wait
    // for.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));  // past the ready timer
    EXPECT_EQ(ready.load(), 1);
    loop.call([&] { server.reset(); });

    // The second half sends no explicit signal, so the 10 ms timer alone has to report ready.
    std::atomic<int> timed{0};
    loop.call([&] {
        server = std::make_unique<ConnTunnelServer>(loop.loop(), CP2PProxyInstanceParam{},
                                                    [&] { ++timed; });
        ConnTunnelBase::Timings timings;
        timings.readyMs = 10;
        server->setTimings(timings);
    });
    EXPECT_TRUE(eventually([&] { return timed.load() == 1; }));
    loop.call([&] { server.reset(); });
}
