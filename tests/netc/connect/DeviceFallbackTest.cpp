// The device login's fall-backs between processes in network namespaces this test makes (root
// only; skipped otherwise). A router namespace holds the NETC cloud on 198.51.100.1 and .2 (its
// sockets opened by a thread that entered it); the device (netc_session_peer) lives on
// 203.0.113.130/25 behind it, and has a LAN interface (192.168.7.2/24) made before that link, so
// that its first interface is not the one that leads to the servers. Firewall rules are set only
// inside these namespaces.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "netc/Include/NETCAPIs.h"
#include "tests/netc/session/SessionTestUtil.h"
#include "tests/support/Wait.h"
#include "tools/cloudsim/NetcCloud.h"

namespace {

constexpr const char* kUid = "VBOXNETNS00000000002";

bool sh(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

class DeviceFallback : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root for network namespaces";
        }
        prefix_ = "vbf" + std::to_string(getpid() % 100000);
        inet_ = prefix_ + "i";
        device_ = prefix_ + "d";
        lan_ = prefix_ + "l";
        for (const std::string& ns : {inet_, device_, lan_}) {
            ASSERT_TRUE(sh("ip netns add " + ns));
            ASSERT_TRUE(sh("ip -n " + ns + " link set lo up"));
        }
        // The LAN first: the device's first interface.
        ASSERT_TRUE(sh("ip link add " + prefix_ + "l0 netns " + lan_ + " type veth peer name " +
                       prefix_ + "l1 netns " + device_));
        ASSERT_TRUE(sh("ip -n " + lan_ + " addr add 192.168.7.1/24 dev " + prefix_ + "l0"));
        ASSERT_TRUE(sh("ip -n " + lan_ + " link set " + prefix_ + "l0 up"));
        ASSERT_TRUE(sh("ip -n " + device_ + " addr add 192.168.7.2/24 dev " + prefix_ + "l1"));
        ASSERT_TRUE(sh("ip -n " + device_ + " link set " + prefix_ + "l1 up"));
        // Then the way to the internet.
        const std::string r = prefix_ + "d0";
        const std::string e = prefix_ + "d1";
        ASSERT_TRUE(sh("ip link add " + r + " netns " + inet_ + " type veth peer name " + e +
                       " netns " + device_));
        ASSERT_TRUE(sh("ip -n " + inet_ + " addr add 198.51.100.1/32 dev lo"));
        ASSERT_TRUE(sh("ip -n " + inet_ + " addr add 198.51.100.2/32 dev lo"));
        ASSERT_TRUE(sh("ip -n " + inet_ + " addr add 203.0.113.129/25 dev " + r));
        ASSERT_TRUE(sh("ip -n " + inet_ + " link set " + r + " up"));
        ASSERT_TRUE(sh("ip -n " + device_ + " addr add 203.0.113.130/25 dev " + e));
        ASSERT_TRUE(sh("ip -n " + device_ + " link set " + e + " up"));
        ASSERT_TRUE(sh("ip -n " + device_ + " route add default via 203.0.113.129"));
        startCloud();
    }

    void TearDown() override {
        devicePeer_.reset();
        cloud_.reset();
        for (const std::string& ns : {inet_, device_, lan_}) {
            if (!ns.empty()) {
                sh("ip netns del " + ns);
            }
        }
    }

    void startCloud() {
        cloudsim::NetcCloud::Config c;
        c.hosts = {"198.51.100.1", "198.51.100.2"};
        c.port = 10240;
        cloud_ = std::make_unique<cloudsim::NetcCloud>(c);
        bool started = false;
        std::string error;
        std::thread inside([&] {
            const int fd = ::open(("/var/run/netns/" + inet_).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0 && setns(fd, CLONE_NEWNET) == 0) {
                started = cloud_->start(&error);
            }
            if (fd >= 0) {
                ::close(fd);
            }
        });
        inside.join();
        ASSERT_TRUE(started) << error;
    }

    // The device program in its namespace, pointed at the cloud, its task clock `scale` times
    // faster.
    void startDevice(int scale) {
        devicePeer_ = std::make_unique<netctest::ChildProcess>(
            "/usr/sbin/ip",
            std::vector<std::string>{"netns", "exec", device_, NETC_SESSION_PEER_PATH});
        ASSERT_EQ(netctest::word(devicePeer_->readLine(), 0), "ready");
        device("masters 198.51.100.1 198.51.100.2 10240");
        device("probes 198.51.100.1 10240");
        device("scale " + std::to_string(scale));
    }

    std::string device(const std::string& line, int timeoutMs = 60000) {
        return devicePeer_->command(line, timeoutMs);
    }

    bool loggedIn() { return (netctest::intWord(device("logininfo"), 2) & 4) != 0; }

    std::vector<cloudsim::NetcCloud::Received> registers() {
        std::vector<cloudsim::NetcCloud::Received> out;
        for (const auto& r : cloud_->journal()) {
            if (r.type == 0x0105) {
                out.push_back(r);
            }
        }
        return out;
    }

    // Registers that reached the servers over TCP (the device in TCP mode), within a bound.
    int tcpRegisters() {
        int n = 0;
        vbtest::eventually(
            [&] {
                n = 0;
                for (const auto& r : registers()) {
                    n += r.tcp ? 1 : 0;
                }
                return n > 0;
            },
            std::chrono::seconds(15));
        return n;
    }

    std::string prefix_, inet_, device_, lan_;
    std::unique_ptr<cloudsim::NetcCloud> cloud_;
    std::unique_ptr<netctest::ChildProcess> devicePeer_;
};

std::vector<uint8_t> bytes(const std::vector<uint8_t>& b, size_t at, size_t n) {
    return std::vector<uint8_t>(b.begin() + static_cast<long>(at),
                                b.begin() + static_cast<long>(at + n));
}

// The register names the address of the interface the servers were reached from, with the main
// UDP socket's port; its interface record [230..233] stays the first interface's (the LAN).
TEST_F(DeviceFallback, RegisterNamesTheInterfaceThatReachesTheServers) {
    startDevice(1);
    ASSERT_EQ(device(std::string("login ") + kUid), "rc 0");
    std::vector<cloudsim::NetcCloud::Received> rs;
    vbtest::eventually([&] { return !(rs = registers()).empty(); }, std::chrono::seconds(10));
    ASSERT_FALSE(rs.empty());
    const auto& r = rs.front();
    EXPECT_EQ(r.from, "203.0.113.130");
    ASSERT_EQ(r.body.size(), 272u);
    const std::vector<uint8_t> own = {0,
                                      2,
                                      static_cast<uint8_t>(r.fromPort >> 8),
                                      static_cast<uint8_t>(r.fromPort & 0xff),
                                      203,
                                      0,
                                      113,
                                      130};
    EXPECT_EQ(bytes(r.body, 20, 8), own) << "family, port and address of the way out";
    EXPECT_EQ(bytes(r.body, 230, 4), (std::vector<uint8_t>{192, 168, 7, 2}))
        << "the first interface";
}

// Masters and servers drop UDP: both logins come up over TCP and a connection to a server of
// the group, and register over it.
TEST_F(DeviceFallback, MastersDroppingUdpBringTheDeviceUpOverTcp) {
    ASSERT_TRUE(
        sh("ip netns exec " + inet_ + " iptables -A INPUT -p udp -d 198.51.100.0/24 -j DROP"));
    for (const std::string login : {"login", "loginnb"}) {
        SCOPED_TRACE(login);
        cloud_->clearJournal();
        startDevice(20);  // the UDP query's five seconds pass 20 times faster
        const std::string rc = device(login + " " + kUid);
        ASSERT_EQ(rc, "rc 0");
        if (login == "loginnb") {
            std::string states;
            vbtest::eventually(
                [&] { return (states = device("loginstates")).find(" 4,0") != std::string::npos; },
                std::chrono::seconds(20));
            EXPECT_EQ(states.rfind("states 1,0 2,0 4,0", 0), 0u) << states;
        }
        device("scale 1");
        EXPECT_GT(tcpRegisters(), 0) << "registers over its connection to the group's server";
        for (const auto& r : registers()) {
            EXPECT_TRUE(r.tcp);
            EXPECT_EQ(r.body[36], 10) << "NAT type 10";
        }
        vbtest::eventually([&] { return loggedIn(); }, std::chrono::seconds(15));
        EXPECT_TRUE(loggedIn());
        devicePeer_.reset();
    }
}

// The configured masters are silent (their UDP dropped): the device asks its custom master,
// which answers, and logs in over UDP.
TEST_F(DeviceFallback, CustomMasterAnswersAfterTheMastersStaySilent) {
    ASSERT_TRUE(sh("ip netns exec " + inet_ + " iptables -A INPUT -p udp -d 198.51.100.1 -j DROP"));
    startDevice(20);
    device("masters 198.51.100.1 198.51.100.1 10240");
    EXPECT_EQ(device("custom 198.51.100.2"), "rc 0");
    EXPECT_EQ(device(std::string("login ") + kUid), "rc 0");
    device("scale 1");
    bool askedCustom = false;
    for (const auto& r : cloud_->journal()) {
        askedCustom = askedCustom || (r.type == 0x1007 && r.server == "198.51.100.2" && !r.tcp);
    }
    EXPECT_TRUE(askedCustom);
    vbtest::eventually([&] { return loggedIn(); }, std::chrono::seconds(15));
    EXPECT_TRUE(loggedIn());
    for (const auto& r : registers()) {
        EXPECT_FALSE(r.tcp) << "over UDP";
    }
}

// The servers' answers stop reaching the device: after 150 unanswered rounds it opens its UDP
// socket again on a new port, registers from there and, once answers pass again, is logged in.
TEST_F(DeviceFallback, UnansweredRoundsReopenTheSocketOnANewPort) {
    startDevice(1);
    ASSERT_EQ(device(std::string("login ") + kUid), "rc 0");
    vbtest::eventually([&] { return loggedIn(); }, std::chrono::seconds(15));
    ASSERT_TRUE(loggedIn());
    const std::vector<cloudsim::NetcCloud::Received> before = registers();
    ASSERT_FALSE(before.empty());
    const uint16_t oldPort = before.back().fromPort;
    const std::string drop =
        "iptables -A INPUT -p udp -s 198.51.100.0/24 -m comment --comment answers -j DROP";
    ASSERT_TRUE(sh("ip netns exec " + device_ + " " + drop));
    device("scale 100");  // 150 rounds of a second in about two
    uint16_t newPort = 0;
    vbtest::eventually(
        [&] {
            for (const auto& r : registers()) {
                if (r.fromPort != oldPort) {
                    newPort = r.fromPort;
                    return true;
                }
            }
            return false;
        },
        std::chrono::seconds(20));
    ASSERT_NE(newPort, 0) << "registers from a new port";
    ASSERT_TRUE(
        sh("ip netns exec " + device_ + " " + std::string(drop).replace(drop.find("-A"), 2, "-D")));
    vbtest::eventually([&] { return loggedIn(); }, std::chrono::seconds(15));
    device("scale 1");
    EXPECT_TRUE(loggedIn());
    cloud_->clearJournal();
    std::vector<cloudsim::NetcCloud::Received> after;
    vbtest::eventually([&] { return !(after = registers()).empty(); }, std::chrono::seconds(15));
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.back().fromPort, newPort);
    EXPECT_EQ(after.back().body[22] * 256 + after.back().body[23], newPort) << "its own port";
}

}  // namespace
