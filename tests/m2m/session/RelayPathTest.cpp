// The relay path against a scripted relay (a plain socket on 127.0.0.1): the connect request's
// repeats, the answers, the collection of the stream and frames behind the answer.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "LocalServices.h"
#include "LoopThread.h"
#include "RelayFrames.h"
#include "TcpRelayConnection.h"
#include "tests/support/Wait.h"
#include "tools/cloudsim/m2m/M2MCloud.h"

using vbtest::eventually;

namespace {

using cloudsim::M2MCloud;

using relaytest::Frame;
using relaytest::readFrame;

// Checks CTcpRelayConnection against a relay that the test plays by hand, which puts the content
// and timing of each answer under its control. ScriptedRelay listens on a loopback port chosen by
// the kernel and writes raw frames, while readFrame decodes what the path sent. A test must see
// accept() succeed before it uses peer() or send(). The path is driven on the loop thread, and the
// test thread waits on the socket with time limits.
class ScriptedRelay {
  public:
    // The socket listens from construction on, so the path can connect before accept() is called:
    // the kernel completes the connection and queues it.
    ScriptedRelay() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener_, 4);
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~ScriptedRelay() {
        if (peer_ >= 0)
            ::close(peer_);
        ::close(listener_);
    }
    uint16_t port() const { return port_; }
    bool accept(int limitMs) {
        // Polling first makes a path that never connects fail the test instead of blocking it in
        // accept.
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, limitMs) <= 0)
            return false;
        peer_ = ::accept(listener_, nullptr, nullptr);
        return peer_ >= 0;
    }
    int peer() const { return peer_; }
    void send(const std::string& bytes) { sendAll(peer_, bytes.data(), bytes.size()); }

  private:
    int listener_ = -1;
    int peer_ = -1;
    uint16_t port_ = 0;
};

TEST(M2MRelayPath, ConnectRequestRepeatsUntilTheAnswer) {
    ScriptedRelay relay;
    LoopThread loop;
    std::unique_ptr<CTcpRelayConnection> path;
    loop.call([&] {
        path = std::make_unique<CTcpRelayConnection>(loop.loop());
        path->XConnect(InetAddress("127.0.0.1", relay.port()), "A", "B", {});
        return 0;
    });
    ASSERT_TRUE(relay.accept(5000));
    // Appending the character keeps the NUL, giving 4 bytes; inside the literal it would end the
    // string and be lost.
    const std::string expected = std::string("A;B") + '\0';
    // Nothing has been answered yet, so the second and third frames can come only from the path
    // repeating itself.
    for (int i = 0; i < 3; ++i) {
        const Frame f = readFrame(relay.peer(), 2000);
        EXPECT_EQ(f.command, 303);
        EXPECT_EQ(f.payload, expected);
    }
    relay.send(M2MCloud::frame(305, ""));  // refused: it keeps asking
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(readFrame(relay.peer(), 2000).command, 303);
    EXPECT_FALSE(loop.call([&] { return path->isConnected(); }));

    // The answer with the peer's first frame behind it in one write.
    relay.send(M2MCloud::frame(304, "") + M2MCloud::frame(3, std::string(24, '\x11')));
    ASSERT_TRUE(eventually([&] { return loop.call([&] { return path->isConnected(); }); }));
    // Drain what was sent before the answer arrived, then nothing more comes.
    while (readFrame(relay.peer(), 300).command == 303) {
    }
    EXPECT_EQ(readFrame(relay.peer(), 600).command, -1);

    loop.call([&] {
        std::unique_ptr<BaseReliableClient> stream = path->getReliableClient();
        EXPECT_NE(stream, nullptr);
        EXPECT_EQ(path->getReliableClient(), nullptr);  // once only
        // The frame arrived in the same write as the 304, before the stream was collected, so the
        // path has to keep it for the collector or it would be lost.
        const std::vector<CBasePacket> held = path->takeHeldPackets();
        EXPECT_EQ(held.size(), 1u);
        // A guard is needed because EXPECT goes on after a failure, and ASSERT cannot be used in a
        // lambda that returns a value.
        if (!held.empty()) {
            EXPECT_EQ(held[0].GetCommandID(), 3);
            EXPECT_EQ(std::string(held[0].GetData(), 24), std::string(24, '\x11'));
        }
        path->XUnInit();  // no stream left: nothing happens
        stream.reset();
        path.reset();
        return 0;
    });
}

TEST(M2MRelayPath, ListeningSideSendsOneRequestAndClosesWhenDestroyed) {
    ScriptedRelay relay;
    LoopThread loop;
    std::unique_ptr<CTcpRelayConnection> path;
    loop.call([&] {
        path = std::make_unique<CTcpRelayConnection>(loop.loop());
        path->XListen(InetAddress("127.0.0.1", relay.port()), "SERVER#001", {});
        return 0;
    });
    ASSERT_TRUE(relay.accept(5000));
    const Frame f = readFrame(relay.peer(), 2000);
    EXPECT_EQ(f.command, 300);
    EXPECT_EQ(f.payload, std::string("SERVER#001") + '\0');
    // Unlike the repeated 303, a second 300 within this half second would be a failure, even
    // though no answer has been sent.
    EXPECT_EQ(readFrame(relay.peer(), 500).command, -1);  // once
    relay.send(M2MCloud::frame(301, ""));
    ASSERT_TRUE(eventually([&] { return loop.call([&] { return path->isConnected(); }); }));
    loop.call([&] {
        path.reset();  // before collection: the connection closes, nothing is sent
        return 0;
    });
    char c;
    pollfd p{relay.peer(), POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, 5000), 0);
    // A result of 0 is an orderly close with nothing before it; a farewell frame would make this
    // read return 1.
    EXPECT_EQ(::recv(relay.peer(), &c, 1, 0), 0);
}

}  // namespace
