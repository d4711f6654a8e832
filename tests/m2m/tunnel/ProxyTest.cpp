// The port-mapping proxy end to end: two kit endpoints on two loop threads joined by a test
// path; applications on 127.0.0.1:L reach services on 127.0.0.1:R through the tunnel.
#include <gtest/gtest.h>
#include <httplib.h>
#include <json/json.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "Config.h"
#include "ConnTunnelCodec.h"
#include "DrmCrypto.h"
#include "LocalServices.h"
#include "RawPeer.h"
#include "TunnelPair.h"
#include "tests/support/Wait.h"

using vbtest::eventually;

namespace {

// Both proxies hold no connection any more, and every local socket has been closed.
bool settled(TunnelPair& pair) {
    auto empty = [](TunnelSide& side) {
        return side.call([&] {
            CP2PProxy* p = side.proxy();
            return p == nullptr || (p->serviceSideCount() == 0 && p->listeningSideCount() == 0 &&
                                    p->retiringCount() == 0);
        });
    };
    return empty(pair.client) && empty(pair.host);
}

// A listener whose accept queue is full: connects to it hang until accept() starts.
class StalledListener {
  public:
    StalledListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 0);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length);
        port_ = ntohs(addr.sin_port);
        filler_ = connectLoopback(port_);  // takes the one place in the queue
    }
    ~StalledListener() {
        for (int fd : accepted_)
            ::close(fd);
        ::close(filler_);
        ::close(fd_);
    }
    uint16_t port() const { return port_; }
    // Starts taking connections; returns the one after the filler (blocking, bounded).
    int acceptOne() {
        for (int i = 0; i < 2; ++i)
            accepted_.push_back(::accept4(fd_, nullptr, nullptr, 0));
        return accepted_.back();
    }

  private:
    int fd_ = -1;
    int filler_ = -1;
    uint16_t port_ = 0;
    std::vector<int> accepted_;
};

class M2MTunnelProxy : public ::testing::Test {
  protected:
    void SetUp() override {
        Config::ResetForTesting();
        ASSERT_TRUE(pair.establishDirect());
    }
    void TearDown() override { Config::ResetForTesting(); }

    CP2PProxy* clientProxy() { return pair.client.proxy(); }
    CP2PProxy* hostProxy() { return pair.host.proxy(); }

    TunnelPair pair;
};

}  // namespace

TEST_F(M2MTunnelProxy, HttpRequestsArriveIntact) {
    httplib::Server server;
    server.Get("/blob", [](const httplib::Request& req, httplib::Response& res) {
        const size_t n = std::stoul(req.get_param_value("n"));
        std::string body(n, '\0');
        ByteStream(std::stoull(req.get_param_value("seed")))
            .fill(reinterpret_cast<unsigned char*>(body.data()), n);
        res.set_content(body, "application/octet-stream");
    });
    server.Post("/sha", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(sha256Hex(req.body.data(), req.body.size()), "text/plain");
    });
    const int servicePort = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(servicePort, 0);
    std::thread serving([&] { server.listen_after_bind(); });

    const uint16_t local = pair.mapPort(static_cast<uint16_t>(servicePort));
    ASSERT_NE(local, 0);
    {
        httplib::Client http("127.0.0.1", local);
        http.set_keep_alive(true);
        http.set_read_timeout(30, 0);
        const size_t sizes[] = {0, 1, 15, 16, 17, 4095, 65535, 65536, 65537, 1048579};
        uint64_t seed = 1;
        for (size_t n : sizes) {
            SCOPED_TRACE(n);
            std::string expected(n, '\0');
            ByteStream(seed).fill(reinterpret_cast<unsigned char*>(expected.data()), n);
            auto got = http.Get(
                ("/blob?n=" + std::to_string(n) + "&seed=" + std::to_string(seed)).c_str());
            ASSERT_TRUE(got);
            EXPECT_EQ(got->status, 200);
            EXPECT_EQ(sha256Hex(got->body.data(), got->body.size()),
                      sha256Hex(expected.data(), expected.size()));
            auto posted = http.Post("/sha", expected, "application/octet-stream");
            ASSERT_TRUE(posted);
            EXPECT_EQ(posted->body, sha256Hex(expected.data(), expected.size()));
            ++seed;
        }
    }
    {
        // The service ends the connection after a large answer.
        httplib::Client http("127.0.0.1", local);
        http.set_keep_alive(false);
        std::string expected(4 << 20, '\0');
        ByteStream(99).fill(reinterpret_cast<unsigned char*>(expected.data()), expected.size());
        auto got = http.Get("/blob?n=4194304&seed=99");
        ASSERT_TRUE(got);
        EXPECT_EQ(got->body == expected, true);
    }
    server.stop();
    serving.join();
    EXPECT_TRUE(eventually([&] { return settled(pair); }));
}

namespace {

// A long echo through one mapped port, compared by SHA-256 both ways.
void echoIsByteIdentical(TunnelPair& pair, size_t total) {
    LocalService echo(&LocalService::echo);
    const uint16_t local = pair.mapPort(echo.port());
    ASSERT_NE(local, 0);
    const int fd = connectLoopback(local);
    ASSERT_GE(fd, 0);
    const EchoResult r = echoThrough(fd, 11, total, 1 << 20);
    ::close(fd);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.sentSha, r.receivedSha);
    EXPECT_TRUE(eventually([&] { return settled(pair); }));
}

}  // namespace

TEST_F(M2MTunnelProxy, EchoOf64MiBIsByteIdentical) {
    echoIsByteIdentical(pair, size_t(64) << 20);
}

// The full-size echo takes tens of seconds under the sanitizers: outside the default run.
class M2MTunnelProxySlow : public M2MTunnelProxy {};

TEST_F(M2MTunnelProxySlow, EchoOfOneGiBIsByteIdentical) {
    echoIsByteIdentical(pair, size_t(1) << 30);
}

TEST_F(M2MTunnelProxy, FiftyParallelConnectionsArriveIntact) {
    LocalService echo(&LocalService::echo);
    const uint16_t local = pair.mapPort(echo.port());
    ASSERT_NE(local, 0);
    constexpr int kConnections = 50;
    std::vector<EchoResult> results(kConnections);
    std::vector<std::thread> apps;
    for (int i = 0; i < kConnections; ++i) {
        apps.emplace_back([&, i] {
            const int fd = connectLoopback(local);
            if (fd < 0)
                return;
            results[static_cast<size_t>(i)] =
                echoThrough(fd, 1000 + static_cast<uint64_t>(i), 1 << 20, 64 * 1024);
            ::close(fd);
        });
    }
    for (auto& app : apps)
        app.join();
    for (int i = 0; i < kConnections; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(results[static_cast<size_t>(i)].ok);
        EXPECT_EQ(results[static_cast<size_t>(i)].sentSha,
                  results[static_cast<size_t>(i)].receivedSha);
    }
    EXPECT_EQ(echo.accepted(), kConnections);
    EXPECT_TRUE(eventually([&] { return settled(pair); }));
}

TEST_F(M2MTunnelProxy, CloseHandshakeEitherSideFirst) {
    // The application closes first, after its echo came back.
    {
        LocalService echo(&LocalService::echo);
        const uint16_t local = pair.mapPort(echo.port());
        const int fd = connectLoopback(local);
        ASSERT_GE(fd, 0);
        const EchoResult r = echoThrough(fd, 3, 300 * 1024);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.sentSha, r.receivedSha);
        ::close(fd);
        EXPECT_TRUE(eventually([&] { return settled(pair); }));
    }
    // The service closes first, right after writing, and the application reads only after
    // the handshake has ended: what still waited for its socket arrives all the same.
    {
        const size_t total = 600 * 1024;
        std::string expected(total, '\0');
        ByteStream(5).fill(reinterpret_cast<unsigned char*>(expected.data()), total);
        LocalService source([&](int fd) { sendAll(fd, expected.data(), expected.size()); });
        const uint16_t local = pair.mapPort(source.port());
        const int fd = connectLoopback(local);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(eventually([&] {
            return pair.client.call([&] { return clientProxy()->listeningSideCount(); }) == 0 &&
                   pair.host.call([&] { return hostProxy()->serviceSideCount(); }) == 0 &&
                   source.accepted() == 1;
        }));
        std::string got;
        EXPECT_TRUE(recvToEnd(fd, got));
        EXPECT_EQ(got.size(), total);
        EXPECT_TRUE(got == expected);
        ::close(fd);
        EXPECT_TRUE(eventually([&] { return settled(pair); }));
    }
}

// The end of a handshake removes a connection while its local socket may still have data
// waiting: the socket closes only once that data has been written.
TEST_F(M2MTunnelProxy, RemovedConnectionStillDeliversWhatWasQueued) {
    LocalService idle([](int fd) { waitForEnd(fd); });
    const uint16_t local = pair.mapPort(idle.port());
    const int fd = connectLoopback(local);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(eventually([&] {
        return pair.client.call([&] { return clientProxy()->listeningSideCount(); }) == 1;
    }));
    const size_t total = size_t(16) << 20;
    std::string data(total, '\0');
    ByteStream(17).fill(reinterpret_cast<unsigned char*>(data.data()), total);
    const size_t queued = pair.client.call([&] {
        CReqInfo* info = clientProxy()->getListeningSide().front().get();
        info->getClient()->SendUVImpl(data.data(), static_cast<int>(total));
        const size_t waiting = info->getClient()->getWriteQueueSize();
        clientProxy()->RemoveRegInfo(info);
        return waiting;
    });
    EXPECT_GT(queued, 0u);  // more than the socket buffers take: the rest waits in the queue
    std::string got;
    EXPECT_TRUE(recvToEnd(fd, got));
    EXPECT_EQ(got.size(), total);
    EXPECT_TRUE(got == data);
    ::close(fd);
}

TEST_F(M2MTunnelProxy, QuotaStopsOnlyConnectionsAboveTheirShare) {
    LocalService echo(&LocalService::echo);
    const uint16_t local = pair.mapPort(echo.port());
    pair.client.call([&] {
        // Nothing resumes behind the test's back: the marks are driven by hand below.
        BaseReliableClient* stream = clientProxy()->getTunnel()->getStream();
        stream->highWaterMarkCallback = nullptr;
        stream->lowWaterMarkCallback = nullptr;
        clientProxy()->getTunnel()->setSendBufferSize(900);
        clientProxy()->DisableRegReading();  // no connections yet: nothing happens
    });
    const int sizes[] = {100, 400, 301};
    std::vector<int> fds;
    for (int size : sizes) {
        const int fd = connectLoopback(local);
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
        ASSERT_TRUE(eventually([&] {
            return pair.client.call([&] { return clientProxy()->listeningSideCount(); }) ==
                   fds.size();
        }));
        const std::string bytes(static_cast<size_t>(size), 'q');
        ASSERT_TRUE(sendAll(fd, bytes.data(), bytes.size()));
        std::string back(static_cast<size_t>(size), '\0');
        ASSERT_TRUE(recvAll(fd, back.data(), back.size()));
    }
    auto state = [&] {
        return pair.client.call([&] {
            std::vector<std::pair<int, bool>> out;
            for (const auto& info : clientProxy()->getListeningSide()) {
                out.emplace_back(info->getByteCounter(), info->isReading());
            }
            return out;
        });
    };
    using Row = std::vector<std::pair<int, bool>>;
    ASSERT_EQ(state(), (Row{{100, true}, {400, true}, {301, true}}));
    pair.client.call([&] { clientProxy()->DisableRegReading(); });  // quota 900 / 3 = 300
    EXPECT_EQ(state(), (Row{{100, true}, {400, false}, {301, false}}));
    pair.client.call([&] { clientProxy()->DisableRegReading(); });  // a repeat changes nothing
    EXPECT_EQ(state(), (Row{{100, true}, {400, false}, {301, false}}));
    pair.client.call([&] { clientProxy()->EnablleRegReading(); });
    EXPECT_EQ(state(), (Row{{0, true}, {0, true}, {0, true}}));
    for (int fd : fds)
        ::close(fd);
    EXPECT_TRUE(eventually([&] { return settled(pair); }));
}

TEST_F(M2MTunnelProxy, LaggingLocalReaderIsHeldBackThroughTheTunnel) {
    const size_t total = size_t(48) << 20;
    LocalService source([&](int fd) {
        ByteStream bytes(21);
        std::vector<unsigned char> chunk(256 * 1024);
        for (size_t sent = 0; sent < total; sent += chunk.size()) {
            bytes.fill(chunk.data(), chunk.size());
            if (!sendAll(fd, chunk.data(), chunk.size()))
                return;
        }
    });
    const uint16_t local = pair.mapPort(source.port());
    const int fd = connectLoopback(local);
    ASSERT_GE(fd, 0);
    // The application does not read: the tunnel's reading pauses on its side ...
    ASSERT_TRUE(eventually([&] {
        return pair.client.call([&] { return clientProxy()->getTunnel()->isReceivingPaused(); });
    }));
    const int sendBuffer =
        pair.host.call([&] { return hostProxy()->getTunnel()->getSendBufferSize(); });
    size_t localQueueMax = 0;
    size_t tunnelQueueMax = 0;
    for (int i = 0; i < 100; ++i) {
        localQueueMax = std::max(localQueueMax, pair.client.call([&]() -> size_t {
            const auto& list = clientProxy()->getListeningSide();
            return list.empty() ? 0 : list.front()->getClient()->getWriteQueueSize();
        }));
        tunnelQueueMax = std::max(tunnelQueueMax, pair.host.call([&] {
            return static_cast<CTCPClient*>(hostProxy()->getTunnel()->getStream())
                ->getWriteQueueSize();
        }));
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    // ... so the data waits in bounded queues, not in memory without limit.
    EXPECT_LE(localQueueMax, size_t(CReqInfo::kLocalWriteBuffer) + (256 << 10));
    EXPECT_LE(tunnelQueueMax, 2 * static_cast<size_t>(sendBuffer) + (1 << 20));
    // Then the application reads everything, intact.
    Sha256 sha;
    std::vector<char> buffer(1 << 20);
    size_t got = 0;
    while (got < total) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0)
            break;
        sha.update(buffer.data(), static_cast<size_t>(n));
        got += static_cast<size_t>(n);
    }
    EXPECT_EQ(got, total);
    Sha256 expected;
    ByteStream bytes(21);
    std::vector<unsigned char> chunk(256 * 1024);
    for (size_t n = 0; n < total; n += chunk.size()) {
        bytes.fill(chunk.data(), chunk.size());
        expected.update(chunk.data(), chunk.size());
    }
    EXPECT_EQ(sha.hex(), expected.hex());
    ::close(fd);
    EXPECT_TRUE(eventually([&] { return settled(pair); }));
}

TEST_F(M2MTunnelProxy, ClientRoleRefusesConnectionsThePeerAsksFor) {
    LocalService target(&LocalService::echo);  // what the host would like to reach on our side
    const uint16_t hostLocal = pair.host.call([&]() -> uint16_t {
        uint16_t port = 0;
        return hostProxy()->CreatePortMapping(0, target.port(), &port).code == 0 ? port : 0;
    });
    ASSERT_NE(hostLocal, 0);
    const int fd = connectLoopback(hostLocal);
    ASSERT_GE(fd, 0);
    sendAll(fd, "knock", 5);
    EXPECT_TRUE(waitForEnd(fd));  // the host's connection is closed through the handshake
    ::close(fd);
    EXPECT_TRUE(eventually([&] { return settled(pair); }));
    EXPECT_EQ(target.accepted(), 0);
    EXPECT_TRUE(pair.client.call([&] { return clientProxy()->refusesRemoteAccess(); }));
    EXPECT_FALSE(pair.host.call([&] { return hostProxy()->refusesRemoteAccess(); }));
}

TEST_F(M2MTunnelProxy, BrokenPacketsAreDroppedAndTheTunnelStays) {
    LocalService echo(&LocalService::echo);
    const uint16_t local = pair.mapPort(echo.port());
    pair.host.call([&] {
        BaseReliableClient* stream = hostProxy()->getTunnel()->getStream();
        const std::string shortPayload(20, 'x');  // not a whole block after the header
        stream->SendBasePacket(0, shortPayload.size(), shortPayload.data());
        const std::string noise(48, 'n');  // decrypts to noise: bad padding
        stream->SendBasePacket(0, noise.size(), noise.data());
        stream->SendBasePacket(7, 5, "short");  // an on-access of the wrong length
        stream->SendBasePacket(9, 3, "odd");    // an unknown command
        stream->SendBasePacket(3, 16, "late key packet!");
        ReqInfoHeader bogus;
        bogus.reqId = 77;
        bogus.seq = 0;
        bogus.type = 5;  // neither side
        hostProxy()->SendByTunnel(bogus, "zz", 2);
        bogus.type = kReqInfoService;  // for a port the client never mapped
        bogus.peerPort = 1;
        hostProxy()->SendByTunnel(bogus, "zz", 2);
    });
    const int fd = connectLoopback(local);
    ASSERT_GE(fd, 0);
    const EchoResult r = echoThrough(fd, 4, 100000);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.sentSha, r.receivedSha);
    ::close(fd);
    EXPECT_FALSE(pair.client.tunnelEnded());
    EXPECT_TRUE(eventually([&] { return settled(pair); }));
}

TEST_F(M2MTunnelProxy, MalformedFrameDisconnectsThePeer) {
    LocalService echo(&LocalService::echo);
    const uint16_t local = pair.mapPort(echo.port());
    const int fd = connectLoopback(local);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(eventually(
        [&] { return pair.host.call([&] { return hostProxy()->serviceSideCount(); }) == 1; }));
    pair.host.call([&] {
        // A frame header announcing a negative length.
        char header[8] = {0, 0, 0, 0, '\xFB', '\xFF', '\xFF', '\xFF'};
        hostProxy()->getTunnel()->getStream()->SendUVImpl(header, 8);
    });
    EXPECT_TRUE(eventually([&] { return pair.client.tunnelEnded(); }));
    // The session ends the tunnel: every local socket closes.
    pair.client.dropProxy();
    EXPECT_TRUE(waitForEnd(fd));
    ::close(fd);
    EXPECT_TRUE(eventually([&] { return pair.host.tunnelEnded(); }));
}

TEST_F(M2MTunnelProxy, FailedServiceConnectIsReportedAtOnce) {
    uint16_t closedPort = 0;
    {
        LocalService gone(&LocalService::echo);
        closedPort = gone.port();
    }
    const uint16_t local = pair.mapPort(closedPort);
    const int fd = connectLoopback(local);
    ASSERT_GE(fd, 0);
    sendAll(fd, "hello?", 6);
    EXPECT_TRUE(waitForEnd(fd));
    ::close(fd);
    EXPECT_TRUE(eventually([&] { return settled(pair); }));
}

TEST_F(M2MTunnelProxy, DataWhileConnectingIsHeldBoundedAndDelivered) {
    StalledListener service;
    const uint16_t local = pair.mapPort(service.port());
    const int fd = connectLoopback(local);
    ASSERT_GE(fd, 0);
    const size_t total = size_t(8) << 20;
    std::string data(total, '\0');
    ByteStream(8).fill(reinterpret_cast<unsigned char*>(data.data()), total);
    std::thread writer([&] {
        // ... and ends its side at once: the close waits behind the data it follows.
        sendAll(fd, data.data(), data.size());
        ::shutdown(fd, SHUT_WR);
    });
    // The host holds what arrives for the connection still connecting, up to its bound, and
    // then stops reading the tunnel.
    ASSERT_TRUE(eventually([&] {
        return pair.host.call([&] { return hostProxy()->getTunnel()->isReceivingPaused(); });
    }));
    const size_t held = pair.host.call([&] {
        const auto& list = hostProxy()->getServiceSide();
        return list.empty() ? size_t(0) : list.front()->pendingCount();
    });
    EXPECT_GT(held, 0u);
    EXPECT_LT(held, size_t(CReqInfo::kGiveUpSequence));
    const int accepted = service.acceptOne();
    ASSERT_GE(accepted, 0);
    std::string got;
    EXPECT_TRUE(recvToEnd(accepted, got));
    EXPECT_EQ(got.size(), total);
    EXPECT_TRUE(got == data);
    writer.join();
    EXPECT_TRUE(waitForEnd(fd));
    ::close(fd);
    EXPECT_TRUE(eventually([&] { return settled(pair); }));
}

TEST_F(M2MTunnelProxy, ConnectionStillConnectingGivesUpAtSequence101) {
    StalledListener service;
    const uint16_t local = pair.mapPort(service.port());
    const int fd = connectLoopback(local);
    ASSERT_GE(fd, 0);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ASSERT_TRUE(eventually(
        [&] { return pair.host.call([&] { return hostProxy()->serviceSideCount(); }) == 1; }));
    // Small writes, each its own packet: the 102nd (sequence 101) makes the host give up.
    for (int i = 0; i < 2000; ++i) {
        if (!sendAll(fd, "0123456789", 10))
            break;
        const bool gaveUp = pair.host.call([&] {
            const auto& list = hostProxy()->getServiceSide();
            return list.empty() || list.front()->getState() == CReqInfo::kClosing;
        });
        if (gaveUp)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(waitForEnd(fd));
    ::close(fd);
    EXPECT_TRUE(eventually([&] { return settled(pair); }));
}

TEST_F(M2MTunnelProxy, ReaderThatNeverReadsIsResetAndTheTunnelGoesOn) {
    pair.client.call([&] { clientProxy()->setStallLimitMs(300); });
    LocalService source([](int fd) {
        std::vector<char> chunk(256 * 1024, 's');
        while (sendAll(fd, chunk.data(), chunk.size())) {
        }
    });
    LocalService echo(&LocalService::echo);
    const uint16_t stuckPort = pair.mapPort(source.port());
    const uint16_t echoPort = pair.mapPort(echo.port());
    const int stuck = connectLoopback(stuckPort);  // never reads
    ASSERT_GE(stuck, 0);
    ASSERT_TRUE(eventually([&] {
        return pair.client.call([&] { return clientProxy()->getTunnel()->isReceivingPaused(); });
    }));
    // Another connection on the same tunnel still gets through once the stuck one is reset.
    const int fd = connectLoopback(echoPort);
    ASSERT_GE(fd, 0);
    const EchoResult r = echoThrough(fd, 12, 1 << 20);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.sentSha, r.receivedSha);
    ::close(fd);
    EXPECT_TRUE(waitForEnd(stuck));
    ::close(stuck);
    EXPECT_TRUE(eventually([&] { return settled(pair); }));
}

TEST_F(M2MTunnelProxy, ClosesAndLateDataForUnknownConnectionsOpenNothing) {
    LocalService echo(&LocalService::echo);
    const uint16_t local = pair.mapPort(echo.port());
    const int fd = connectLoopback(local);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(echoThrough(fd, 1, 1000).ok);
    ::close(fd);
    ASSERT_TRUE(eventually([&] { return settled(pair); }));
    ASSERT_EQ(echo.accepted(), 1);
    pair.client.call([&] {
        ReqInfoHeader header;
        header.type = kReqInfoListening;
        header.ownPort = local;
        header.peerPort = echo.port();
        // Close codes for a connection the host never had, and late data for the one that
        // ended: none of them may open a connection to the service.
        for (int32_t code : {-4, -2, -3}) {
            header.reqId = 50;
            header.seq = code;
            clientProxy()->SendByTunnel(header, nullptr, 0);
        }
        header.reqId = 0;
        header.seq = 7;
        clientProxy()->SendByTunnel(header, "late", 4);
    });
    // A request the host has not seen yet still opens its connection (and the -4 answered
    // above has been answered and finished meanwhile).
    const int next = connectLoopback(local);
    ASSERT_GE(next, 0);
    EXPECT_TRUE(echoThrough(next, 2, 1000).ok);
    ::close(next);
    EXPECT_TRUE(eventually([&] { return settled(pair); }));
    EXPECT_EQ(echo.accepted(), 2);
}

TEST_F(M2MTunnelProxy, MappingTable) {
    LocalService echo(&LocalService::echo);
    uint16_t local = 0;
    pair.client.call([&] {
        EXPECT_EQ(clientProxy()->CreatePortMapping(0, echo.port(), &local).code, 0);
        EXPECT_EQ(clientProxy()->CreatePortMapping(local, echo.port()).code, 2006);
        EXPECT_EQ(clientProxy()->DeletePortMapping(1).code, 2007);
    });
    ASSERT_NE(local, 0);
    // Listening on 127.0.0.1 only: another loopback address is refused.
    EXPECT_LT(connectTo("127.0.0.2", local, 2000), 0);
    const int first = connectLoopback(local);
    const int second = connectLoopback(local);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    ASSERT_TRUE(eventually(
        [&] { return pair.host.call([&] { return hostProxy()->serviceSideCount(); }) == 2; }));
    const auto ids = pair.client.call([&] {
        std::vector<int32_t> out;
        for (const auto& info : clientProxy()->getListeningSide())
            out.push_back(info->getReqId());
        return out;
    });
    EXPECT_EQ(ids, (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(pair.client.call([&] { return clientProxy()->DeletePortMapping(local).code; }), 0);
    // Deleted: new connections are refused, the earlier one still carries data.
    EXPECT_LT(connectLoopback(local), 0);
    const EchoResult r = echoThrough(first, 9, 200000);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.sentSha, r.receivedSha);
    ::close(first);
    ::close(second);
    EXPECT_TRUE(eventually([&] { return settled(pair); }));
    // A port that cannot be listened on: 2006, and no mapping is left behind.
    LocalService taken(&LocalService::echo);
    pair.client.call([&] {
        EXPECT_EQ(clientProxy()->CreatePortMapping(taken.port(), 80).code, 2006);
        EXPECT_FALSE(clientProxy()->isMapped(taken.port()));
    });
}

TEST_F(M2MTunnelProxy, DestroyingTheProxyClosesEverythingAndSendsNothing) {
    LocalService echo(&LocalService::echo);
    const uint16_t local = pair.mapPort(echo.port());
    const int fd = connectLoopback(local);
    ASSERT_GE(fd, 0);
    const EchoResult r = echoThrough(fd, 2, 10000);
    EXPECT_TRUE(r.ok);
    pair.client.dropProxy();
    EXPECT_TRUE(waitForEnd(fd));
    ::close(fd);
    EXPECT_LT(connectLoopback(local), 0);
    EXPECT_TRUE(eventually([&] { return pair.host.tunnelEnded(); }));
}

namespace {

// A client role written by hand against a real host: it reads the host's key request on a plain
// socket and keys a codec of its own; the caller sends the answer (keyAnswer()) with whatever
// should follow it in the same write.
struct HandWrittenClient {
    TunnelSide host{true};
    int peer = -1;
    std::unique_ptr<ConnTunnelCodec> codec;
    std::string answer;

    HandWrittenClient() {
        Config::ResetForTesting();
        Json::Value client;
        client["ConnClient"] = "TOKEN";
        client["P2PProxy"]["b"] = "31337";
        client["P2PProxy"]["P2PConnectionTypeConfig"] = "15";
        EXPECT_TRUE(Config::Client::parseJSONObject(client));
        host.prepare({{ConnTunnelBase::kTypeDirect,
                       {TestPathPlan::kHandOver, sockets.releaseA(), 0, false}}},
                     1);
        host.start(5000);
        peer = sockets.b;
        int command = 0;
        std::string request;
        if (!readFrame(peer, command, request)) {
            ADD_FAILURE() << "no key request";
            return;
        }
        const long long P = wordAt(request, 0), G = wordAt(request, 1), A = wordAt(request, 2);
        const long long b = 31337;
        unsigned char key[16], iv[16];
        CDrmCrypto::MakeTunnelKey(DrmPowMod(A, b, P), key);
        CDrmCrypto::MakeTunnelIV(key, iv);
        auto cipher = std::make_unique<TAESCipher>(AES_MODE_CBC128);
        cipher->SetCipherKey(key, AES_KEY_128);
        cipher->SetIniVector(iv);
        codec = std::make_unique<ConnTunnelCodec>(std::move(cipher));
        answer = frameBytes(3, words({DrmPowMod(G, b, P), 0}));
    }
    ~HandWrittenClient() {
        ::shutdown(peer, SHUT_RDWR);
        Config::ResetForTesting();
    }

    // The frame of one data packet.
    std::string data(const ReqInfoHeader& header, const std::string& bytes) {
        size_t n = 0;
        const char* frame =
            codec->encodeDataFrame(header, bytes.data(), static_cast<int>(bytes.size()), n);
        return frame ? std::string(frame, n) : std::string();
    }

  private:
    SocketPair sockets;
};

ReqInfoHeader listeningHeader(int32_t reqId, int32_t seq, uint16_t ownPort, uint16_t peerPort) {
    return ReqInfoHeader::make(reqId, seq, kReqInfoListening, ownPort, peerPort);
}

}  // namespace

// A hand-written client role answers the host's key request and, in the same write, announces
// a connection and sends its first data: nothing of it is lost while the host builds its tunnel.
TEST(M2MTunnelHandOver, FramesRightAfterTheExchangeReachTheHostProxy) {
    std::string received;
    std::atomic<bool> done{false};
    LocalService service([&](int fd) {
        char hello[5];
        if (recvAll(fd, hello, 5))
            received.assign(hello, 5);
        sendAll(fd, "world", 5);
        done = true;
        char rest[16];
        ::recv(fd, rest, sizeof rest, 0);
    });

    HandWrittenClient client;
    ASSERT_TRUE(client.codec);
    std::string burst = client.answer;
    std::string onAccess(8, '\0');
    const uint16_t peerPort = 4000, servicePort = service.port();
    std::memcpy(&onAccess[0], &peerPort, 2);
    std::memcpy(&onAccess[2], &servicePort, 2);
    burst += frameBytes(7, onAccess);
    burst += client.data(listeningHeader(0, 0, peerPort, servicePort), "hello");
    ASSERT_TRUE(sendAll(client.peer, burst.data(), burst.size()));
    ASSERT_TRUE(client.host.waitDone());

    // The service got the data; its answer comes back encrypted, from the service side.
    int command = 0;
    std::string payload;
    do {
        ASSERT_TRUE(readFrame(client.peer, command, payload));
    } while (command != 0);
    ReqInfoHeader back;
    std::vector<unsigned char> data;
    ASSERT_TRUE(client.codec->splitDataPacket(payload.data(), static_cast<int>(payload.size()),
                                              back, data));
    EXPECT_EQ(std::string(data.begin(), data.end()), "world");
    EXPECT_EQ(back.type, kReqInfoService);
    EXPECT_EQ(back.ownPort, servicePort);
    EXPECT_EQ(back.peerPort, peerPort);
    EXPECT_EQ(back.seq, 0);
    EXPECT_TRUE(eventually([&] { return done.load(); }));
    EXPECT_EQ(received, "hello");
}

// The data packets of one read reach the proxy joined per connection: consecutive packets of one
// connection in one call (their texts back to back, the last one's sequence field), while a
// packet of another connection, a close code, an empty packet or another command ends the run,
// and everything keeps its arrival order. The last run of the read is handed on without waiting
// for more bytes.
TEST(M2MTunnelHandOver, DataPacketsOfOneReadAreJoinedPerConnection) {
    HandWrittenClient client;
    ASSERT_TRUE(client.codec);
    ASSERT_TRUE(sendAll(client.peer, client.answer.data(), client.answer.size()));
    ASSERT_TRUE(client.host.waitDone());

    // What the host's tunnel hands on, instead of the proxy; its reading paused while the whole
    // burst arrives, so that one read takes all of it.
    std::vector<std::string> events;
    std::mutex lock;
    client.host.call([&] {
        ConnTunnel* tunnel = client.host.proxy()->getTunnel();
        tunnel->dataHandler = [&](const ReqInfoHeader& h, const unsigned char* data, size_t n) {
            std::lock_guard guard(lock);
            events.push_back(std::to_string(h.reqId) + "/" + std::to_string(h.seq) + ":" +
                             std::string(reinterpret_cast<const char*>(data), n));
        };
        tunnel->onAccessHandler = [&](const CBasePacket&) {
            std::lock_guard guard(lock);
            events.push_back("access");
        };
        tunnel->pauseReceiving();
    });
    const std::string longer(300, 'L');
    const struct {
        int32_t reqId, seq;  // reqId -1: an on-access frame
        std::string bytes;
    } burst[] = {
        {0, 0, "aa"}, {0, 1, "bbb"},
        {0, 2, "c"},                            // one run
        {1, 0, "x"},                            // another connection
        {0, 3, "dd"}, {0, kReqInfoClosed, ""},  // a close code ends the run
        {1, 1, "yy"}, {1, 2, ""},
        {1, 3, "z"},  {1, 4, "v"},     // so does an empty packet
        {-1, 0, ""},                   // another command
        {1, 5, "w"},  {1, 6, longer},  // the read's last run
    };
    std::string bytes;
    for (const auto& p : burst) {
        bytes += p.reqId < 0 ? frameBytes(7, std::string(8, '\0'))
                             : client.data(listeningHeader(p.reqId, p.seq, 4000, 80), p.bytes);
    }
    ASSERT_TRUE(sendAll(client.peer, bytes.data(), bytes.size()));
    // Every byte waits at the host's socket before its reading resumes.
    ASSERT_TRUE(eventually([&] {
        return client.host.call([&] {
            uv_os_fd_t fd = -1;
            int queued = 0;
            auto* tcp = dynamic_cast<CTCPClient*>(client.host.proxy()->getTunnel()->getStream());
            return tcp && uv_fileno(reinterpret_cast<uv_handle_t*>(tcp->handle()), &fd) == 0 &&
                   ::ioctl(fd, FIONREAD, &queued) == 0 &&
                   static_cast<size_t>(queued) == bytes.size();
        });
    }));
    client.host.call([&] { client.host.proxy()->getTunnel()->resumeReceiving(); });
    const std::vector<std::string> expected = {
        "0/2:aabbbc", "1/0:x",  "0/3:dd", "0/-4:",          "1/1:yy",
        "1/2:",       "1/4:zv", "access", "1/6:w" + longer,
    };
    EXPECT_TRUE(eventually([&] {
        std::lock_guard guard(lock);
        return events.size() >= expected.size();
    }));
    std::lock_guard guard(lock);
    EXPECT_EQ(events, expected);
}
