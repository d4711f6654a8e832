// The impairment relay itself: what it drops, duplicates and passes over UDP, and that TCP
// bytes pass intact both ways, an end's close is passed on, and reset and cut act.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Bytes.h"
#include "tests/support/RelayProcess.h"

namespace {

using vbtest::RelayProcess;

// The address keeps port 0, so the kernel picks a free port at bind and getsockname reads back
// which one. Tests running side by side therefore don't collide. On failure the result is -1 and
// port keeps its old value; only stream sockets are put to listen.
int loopbackSocket(int type, uint16_t& port) {
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        (type == SOCK_STREAM && listen(fd, 4) != 0)) {
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// Datagrams that arrive at fd until none came for quietMs (at most 10 s in all).
std::vector<std::string> drain(int fd, int quietMs = 300) {
    std::vector<std::string> got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        // Each datagram restarts the quiet wait, so a steady trickle keeps the loop going until
        // the 10 s limit, which is looked at only between polls. A poll error ends the loop just
        // as silence does.
        if (poll(&p, 1, quietMs) <= 0)
            break;
        char buf[2048];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n > 0)
            got.emplace_back(buf, static_cast<size_t>(n));
    }
    return got;
}

// The two endpoints of a UDP relay. Both are bound on construction because startUdp needs their
// ports; the test then starts the relay itself with the options it wants.
struct UdpPair {
    int a = -1, b = -1;
    uint16_t pa = 0, pb = 0;
    RelayProcess relay;
    UdpPair() {
        a = loopbackSocket(SOCK_DGRAM, pa);
        b = loopbackSocket(SOCK_DGRAM, pb);
    }
    ~UdpPair() {
        close(a);
        close(b);
    }
    // Call it only after startUdp has succeeded, since the relay's port is 0 before. Numbering
    // begins at 0 on each call, so the texts don't tell one call's datagrams from another's.
    void sendFromA(int count) {
        const sockaddr_in to = loopback(relay.portForA());
        for (int i = 0; i < count; ++i) {
            const std::string m = "datagram " + std::to_string(i);
            sendto(a, m.data(), m.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        }
    }
};

TEST(ImpairmentRelay, UdpDropsAndDuplicatesTheirSharesAndCountsThem) {
    struct Case {
        double loss, duplicate;
        size_t minArrived, maxArrived;
    };
    // At a loss of 0.5 about 50 of 100 datagrams arrive, with a standard deviation of 5, so 25 to
    // 75 leaves five deviations on either side. The other shares are 0 or 1 and have exact
    // results.
    for (const Case& c :
         {Case{0, 0, 100, 100}, Case{0.5, 0, 25, 75}, Case{0, 1, 200, 200}, Case{1, 0, 0, 0}}) {
        SCOPED_TRACE(c.loss);
        SCOPED_TRACE(c.duplicate);
        // A fresh pair and relay for each case, so the counters start from zero and late datagrams
        // of one case can't reach the next.
        UdpPair p;
        RelayProcess::Options o;
        o.loss = c.loss;
        o.duplicate = c.duplicate;
        o.seed = 7;
        ASSERT_TRUE(p.relay.startUdp(p.pa, p.pb, o));
        p.sendFromA(100);
        const auto got = drain(p.b);
        EXPECT_GE(got.size(), c.minArrived);
        EXPECT_LE(got.size(), c.maxArrived);
        const std::string stats = p.relay.command("stats");
        // Word 1 counts datagrams sent on, copies included: with every datagram duplicated it has
        // to be 200.
        EXPECT_EQ(vbtest::intWord(stats, 1), static_cast<int>(got.size())) << stats;
        // Arrivals are 100 sent, less the dropped, plus the duplicated, solved here for the
        // dropped. Full duplication gives 100 - 200 + 100 = 0, and full loss gives 100 - 0 + 0 =
        // 100.
        EXPECT_EQ(vbtest::intWord(stats, 2),
                  100 - static_cast<int>(got.size()) + vbtest::intWord(stats, 3))
            << stats;
    }
}

TEST(ImpairmentRelay, UdpCutDropsEverythingUntilUncutAndRepliesGoBack) {
    UdpPair p;
    ASSERT_TRUE(p.relay.startUdp(p.pa, p.pb, {}));
    ASSERT_EQ(p.relay.command("cut"), "ok");
    p.sendFromA(10);
    // The drain also gives the relay 300 ms to take in the ten datagrams while still cut;
    // uncutting at once could let some of them through.
    EXPECT_TRUE(drain(p.b).empty());
    ASSERT_EQ(p.relay.command("uncut"), "ok");
    p.sendFromA(1);
    // Exactly one datagram shows that the ten from before were dropped and not merely held back,
    // as held ones would turn up in this list too.
    ASSERT_EQ(drain(p.b), std::vector<std::string>{"datagram 0"});
    // b answers to the port facing it; a hears it from the port facing a.
    const sockaddr_in to = loopback(p.relay.portForB());
    sendto(p.b, "back", 4, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    EXPECT_EQ(drain(p.a), std::vector<std::string>{"back"});
}

// An echo server: every connection gets back what it sends, and is closed after its end.
struct EchoServer {
    int listenFd = -1;
    uint16_t port = 0;
    std::thread thread;
    EchoServer() {
        listenFd = loopbackSocket(SOCK_STREAM, port);
        // Serves a single connection and then ends, so each test needs its own server and can
        // connect to it once.
        thread = std::thread([this] {
            const int c = accept(listenFd, nullptr, nullptr);
            if (c < 0)
                return;
            char buf[65536];
            for (;;) {
                const ssize_t n = recv(c, buf, sizeof buf, 0);
                // An end of stream, an error or a short send all leave the loop, and the close
                // below then tells the peer that the echo is over.
                if (n <= 0 || send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n)
                    break;
            }
            close(c);
        });
    }
    ~EchoServer() {
        // Shutting down the listening socket wakes a thread still blocked in accept, which would
        // otherwise keep join waiting forever. The descriptor is closed only after the join,
        // because the thread may use it until then.
        shutdown(listenFd, SHUT_RDWR);
        thread.join();
        close(listenFd);
    }
};

int connectTo(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in to = loopback(port);
    // Bounds each receive to 10 s, so a relay that loses bytes makes the test fail instead of
    // hang.
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST(ImpairmentRelay, TcpPassesBytesIntactBothWaysAndPassesTheClose) {
    EchoServer echo;
    RelayProcess relay;
    RelayProcess::Options o;
    o.delayMs = 2;
    // 64 MiB a second, so the 1 MiB sent below needs about 16 ms each way: the pacing code runs
    // without slowing the test much.
    o.rateBytesPerSecond = 64 << 20;
    ASSERT_TRUE(relay.startTcp(echo.port, o));
    const int fd = connectTo(relay.portForA());
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> sent(1 << 20);
    vbtest::XorShiftBytes(11).fill(sent.data(), sent.size());
    // Writing and reading have to overlap. If all of the 1 MiB were written first, the echoed
    // bytes could fill the socket buffers, the echo would stop reading, and both sides would wait
    // for each other.
    std::thread writer([&] {
        size_t off = 0;
        while (off < sent.size()) {
            const ssize_t n = send(fd, sent.data() + off, sent.size() - off, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            off += static_cast<size_t>(n);
        }
        // Closes only the sending half. The echo sees the end, closes its side, and that close
        // travels back to end the read loop below; without it the last recv would time out with
        // -1.
        shutdown(fd, SHUT_WR);
    });
    std::vector<uint8_t> back;
    for (;;) {
        uint8_t buf[65536];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            EXPECT_EQ(n, 0) << "the echo's close comes through as an end of stream";
            break;
        }
        back.insert(back.end(), buf, buf + n);
    }
    // The writer still uses fd and sent, so it must be finished before the descriptor is closed
    // and the data compared.
    writer.join();
    close(fd);
    // Comparing digests keeps a failure message to two short strings instead of a dump of
    // megabytes.
    EXPECT_EQ(vbtest::sha256Hex(back), vbtest::sha256Hex(sent));
}

TEST(ImpairmentRelay, TcpResetBreaksTheConnectionAndCutHoldsBytesUntilUncut) {
    EchoServer echo;
    RelayProcess relay;
    ASSERT_TRUE(relay.startTcp(echo.port, {}));
    const int fd = connectTo(relay.portForA());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(relay.command("cut"), "ok");
    ASSERT_EQ(send(fd, "held", 4, MSG_NOSIGNAL), 4);
    pollfd p{fd, POLLIN, 0};
    // Zero means the 200 ms passed with nothing to read, neither data nor a close: the cut keeps
    // the connection open. Unlike UDP, the bytes are held, and the checks after the uncut expect
    // them.
    EXPECT_EQ(poll(&p, 1, 200), 0) << "nothing passes a cut link";
    ASSERT_EQ(relay.command("uncut"), "ok");
    char buf[16];
    ASSERT_EQ(recv(fd, buf, sizeof buf, MSG_WAITALL), 4);
    EXPECT_EQ(std::string(buf, 4), "held");
    ASSERT_EQ(relay.command("reset"), "ok");
    EXPECT_LE(recv(fd, buf, sizeof buf, 0), 0);
    close(fd);
}

}  // namespace
