// cloudsim's NETC servers over TCP: an answer that leaves after its connection ended is dropped,
// even when a later connection got the same descriptor.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "netc/Include/netc_message.h"
#include "tests/support/FreePort.h"
#include "tests/support/Wait.h"
#include "tests/tools/cloudsim/NetcTestMessage.h"
#include "tools/cloudsim/NetcCloud.h"

namespace {

constexpr uint16_t kHello = 0x0a01;
constexpr uint16_t kHelloAnswer = 0x0a02;

// The type of the first message in bytes (scrambled on the wire).
uint16_t typeOf(const uint8_t* bytes) {
    uint8_t header[NETC_HEADER_SIZE];
    _NETC_Unscramble(bytes, header, NETC_HEADER_SIZE, NETC_HEADER_SIZE);
    return uint16_t(header[8] | (header[9] << 8));
}

bool connectTo(int fd, uint16_t port) {
    const sockaddr_in a = vbtest::ipv4Address("127.0.0.1", port);
    return ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
}

TEST(NetcCloudTcp, AnAnswerForAConnectionThatEndedReachesNoLaterConnection) {
    cloudsim::NetcCloud::Config config;
    config.hosts = {"127.0.0.1"};
    cloudsim::NetcCloud cloud(config);
    std::string error;
    ASSERT_TRUE(cloud.start(&error)) << error;
    cloudsim::NetcCloud::Switches s;
    s.delayMs[kHello] = 1500;  // long enough for the first connection to end and another to come
    cloud.setSwitches(s);
    const std::vector<uint8_t> message = cloudsimtest::scrambledMessage(kHello, 18, 20);

    // The first connection says hello and ends before its answer is due; the server closes its
    // end, and the next connection it accepts gets the lowest free descriptor: the one that end
    // had. The test's own sockets are made first, and it opens no descriptor until that
    // connection is accepted, so that none of its own takes it.
    int sockets[3];
    for (int& fd : sockets) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
    }
    const int first = sockets[0];
    const int second = sockets[1];
    const int third = sockets[2];
    ASSERT_TRUE(connectTo(first, cloud.port()));
    ASSERT_EQ(::send(first, message.data(), message.size(), 0), ssize_t(message.size()));
    ASSERT_TRUE(vbtest::eventually([&] { return cloud.count(kHello) == 1; }));
    ASSERT_EQ(::shutdown(first, SHUT_WR), 0);
    uint8_t answer[256];
    pollfd p{first, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1) << "the server kept the ended connection";
    ASSERT_EQ(::recv(first, answer, sizeof answer, 0), 0);  // the server closed its end
    ASSERT_TRUE(connectTo(second, cloud.port()));

    // A third connection, accepted after the second, says hello; it is answered after the first
    // one's would have been: once its answer is here, whatever the first one's could have
    // reached has arrived.
    ASSERT_TRUE(connectTo(third, cloud.port()));
    ASSERT_EQ(::send(third, message.data(), message.size(), 0), ssize_t(message.size()));
    p = pollfd{third, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1) << "no answer to the third connection's hello";
    ASSERT_GE(::recv(third, answer, sizeof answer, 0), ssize_t(NETC_HEADER_SIZE));
    EXPECT_EQ(typeOf(answer), kHelloAnswer);

    const ssize_t stray = ::recv(second, answer, sizeof answer, MSG_DONTWAIT);
    const int err = errno;
    EXPECT_EQ(stray, -1) << "the second connection received the first one's answer";
    EXPECT_TRUE(err == EAGAIN || err == EWOULDBLOCK) << std::strerror(err);
    for (int fd : sockets) {
        ::close(fd);
    }
    cloud.stop();
}

}  // namespace
