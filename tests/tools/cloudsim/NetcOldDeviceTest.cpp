// cloudsim's older NETC device: its LAN search port hears the searches broadcast on the test's
// network and nothing sent to another address of the machine.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "netc/Include/netc_message.h"
#include "tests/support/FreePort.h"
#include "tests/tools/cloudsim/NetcTestMessage.h"
#include "tools/cloudsim/NetcOldDevice.h"

namespace {

constexpr uint16_t kLanSearch = 0x0601;

TEST(NetcOldDevice, TheLanSearchPortHearsTheTestsNetworkOnly) {
    const uint16_t lanPort = vbtest::freeLoopbackPort(SOCK_DGRAM);
    cloudsim::NetcOldDevice::Config config;
    config.uid = "VBOXOLDER00000000007";
    config.lanPort = lanPort;
    cloudsim::NetcOldDevice device(config);
    std::string error;
    ASSERT_TRUE(device.start(&error)) << error;

    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    const int one = 1;
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one), 0);
    const sockaddr_in self = vbtest::ipv4Address("127.0.0.1", 0);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&self), sizeof self), 0);
    const std::vector<uint8_t> search = cloudsimtest::scrambledMessage(kLanSearch, 10, 48);
    // First to another address of the machine, then the broadcast: the device answers the
    // broadcast, and whatever it heard before is in its journal by then.
    for (const char* to : {"127.0.0.2", "127.255.255.255"}) {
        const sockaddr_in a = vbtest::ipv4Address(to, lanPort);
        ASSERT_EQ(::sendto(fd, search.data(), search.size(), 0,
                           reinterpret_cast<const sockaddr*>(&a), sizeof a),
                  ssize_t(search.size()))
            << to << ": " << std::strerror(errno);
    }
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1) << "no answer to the broadcast search";
    uint8_t answer[2048];
    EXPECT_GT(::recv(fd, answer, sizeof answer, 0), ssize_t(NETC_HEADER_SIZE));
    ::close(fd);

    const auto heard = device.received(kLanSearch);
    ASSERT_EQ(heard.size(), 1u) << "the LAN search port heard a search sent to 127.0.0.2";
    EXPECT_TRUE(heard[0].onLanPort);
    device.stop();
}

}  // namespace
