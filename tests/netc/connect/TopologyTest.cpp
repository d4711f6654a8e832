// Connects between processes in network namespaces this test makes (root only; skipped
// otherwise). The internet is a router namespace holding the NETC cloud on 198.51.100.1 and .2
// (the cloud's sockets are opened by a thread that entered it), with the client on
// 203.0.113.10/25 and the device on 203.0.113.130/25 behind it; a LAN is 192.168.7.0/24 between
// client and device. Both ends run netc_session_peer; each row connects by UID and moves 8 MiB
// each way over RDX, checked byte by byte and by the SHA-256 of what each end wrote and read.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "netc/Include/NETCAPIs.h"
#include "tests/netc/session/SessionTestUtil.h"
#include "tests/support/Wait.h"
#include "tools/cloudsim/NetcCloud.h"

namespace {

constexpr const char* kUid = "VBOXNETNS00000000001";

bool sh(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Packets counted so far by the OUTPUT rule of the namespace commented with tag.
long outputPackets(const std::string& ns, const std::string& tag) {
    FILE* f =
        popen(("ip netns exec " + ns + " iptables -n -v -x -L OUTPUT 2>/dev/null").c_str(), "r");
    if (f == nullptr) {
        return -1;
    }
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
        text.append(buffer, n);
    }
    pclose(f);
    const size_t at = text.find("/* " + tag + " */");
    if (at == std::string::npos) {
        return -1;
    }
    const size_t line = text.rfind('\n', at);
    return std::strtol(text.c_str() + (line == std::string::npos ? 0 : line + 1), nullptr, 10);
}

class Topology : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root for network namespaces";
        }
        prefix_ = "vbn" + std::to_string(getpid() % 100000);
        inet_ = prefix_ + "i";
        client_ = prefix_ + "c";
        device_ = prefix_ + "d";
        for (const std::string& ns : {inet_, client_, device_}) {
            ASSERT_TRUE(sh("ip netns add " + ns));
            ASSERT_TRUE(sh("ip -n " + ns + " link set lo up"));
        }
        const std::string i = "ip -n " + inet_ + " ";
        ASSERT_TRUE(sh(i + "addr add 198.51.100.1/32 dev lo"));
        ASSERT_TRUE(sh(i + "addr add 198.51.100.2/32 dev lo"));
        link(client_, "c", "203.0.113.1/25", "203.0.113.10/25", "203.0.113.1");
        link(device_, "d", "203.0.113.129/25", "203.0.113.130/25", "203.0.113.129");
        ASSERT_TRUE(sh("ip netns exec " + inet_ + " sysctl -qw net.ipv4.ip_forward=1"));
    }

    void TearDown() override {
        clientPeer_.reset();
        devicePeer_.reset();
        cloud_.reset();
        for (const std::string& ns : {inet_, client_, device_, clientRouter_, deviceRouter_}) {
            if (!ns.empty()) {
                sh("ip netns del " + ns);
            }
        }
    }

    // A veth from the router to ns: the router's end and ns's end addressed, ns routed through it.
    void link(const std::string& ns, const std::string& tag, const std::string& routerAddress,
              const std::string& address, const std::string& gateway) {
        linkVia(inet_, ns, tag, routerAddress, address, gateway);
    }
    void linkVia(const std::string& router, const std::string& ns, const std::string& tag,
                 const std::string& routerAddress, const std::string& address,
                 const std::string& gateway) {
        const std::string r = prefix_ + tag + "0";
        const std::string e = prefix_ + tag + "1";
        ASSERT_TRUE(sh("ip link add " + r + " netns " + router + " type veth peer name " + e +
                       " netns " + ns));
        ASSERT_TRUE(sh("ip -n " + router + " addr add " + routerAddress + " dev " + r));
        ASSERT_TRUE(sh("ip -n " + router + " link set " + r + " up"));
        ASSERT_TRUE(sh("ip -n " + ns + " addr add " + address + " dev " + e));
        ASSERT_TRUE(sh("ip -n " + ns + " link set " + e + " up"));
        ASSERT_TRUE(sh("ip -n " + ns + " route add default via " + gateway));
    }

    // The cloud inside the router namespace.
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

    std::unique_ptr<netctest::ChildProcess> peer(const std::string& ns) {
        auto p = std::make_unique<netctest::ChildProcess>(
            "/usr/sbin/ip", std::vector<std::string>{"netns", "exec", ns, NETC_SESSION_PEER_PATH});
        EXPECT_EQ(netctest::word(p->readLine(), 0), "ready");
        p->command("masters 198.51.100.1 198.51.100.2 10240");
        p->command("probes 198.51.100.1 10240");
        return p;
    }

    // Device logged in, client connected: the client's "connect" answer.
    std::string connect(int lanMs, int p2pMs, int clientScale = 1, bool sequential = false) {
        devicePeer_ = peer(device_);
        EXPECT_EQ(devicePeer_->command(std::string("login ") + kUid), "rc 0");
        clientPeer_ = peer(client_);
        if (sequential) {
            clientPeer_->command("connopt 0 0");
        }
        clientPeer_->command("option " + std::to_string(lanMs) + " " + std::to_string(p2pMs));
        clientPeer_->command("scale " + std::to_string(clientScale));
        const std::string answer = clientPeer_->command(std::string("connect ") + kUid, 120000);
        clientPeer_->command("scale 1");
        return answer;
    }

    // Whether the client's connection-mode callback reported the path (it may come just after
    // the connect returned).
    bool heardMode(int sid, int path) {
        const std::string want = " " + std::to_string(sid) + "," + std::to_string(path);
        for (int i = 0; i < 200; ++i) {
            if (clientPeer_->command("modes").find(want) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // 8 MiB each way over RDX channel 0 of the two sessions.
    void transfer(int clientSid) {
        const int deviceSid = netctest::intWord(devicePeer_->command("listen 10000"), 1);
        ASSERT_GE(deviceSid, 0);
        ASSERT_EQ(netctest::word(clientPeer_->command("rdx_init"), 0), "rc");
        ASSERT_EQ(netctest::word(devicePeer_->command("rdx_init"), 0), "rc");
        std::string deviceCreate;
        std::thread remote([&] {
            deviceCreate =
                devicePeer_->command("rdx_create " + std::to_string(deviceSid) + " 0 30000");
        });
        const std::string clientCreate =
            clientPeer_->command("rdx_create " + std::to_string(clientSid) + " 0 30000");
        remote.join();
        const int a = netctest::intWord(clientCreate, 1);
        const int b = netctest::intWord(deviceCreate, 1);
        ASSERT_GE(a, 0) << clientCreate;
        ASSERT_GE(b, 0) << deviceCreate;
        constexpr uint64_t kBytes = 8u << 20;
        std::string deviceResult;
        std::thread other([&] {
            deviceResult = devicePeer_->command(
                "rdx_digest " + std::to_string(b) + " " + std::to_string(kBytes) + " 2 1 300",
                400000);
        });
        const std::string clientResult = clientPeer_->command(
            "rdx_digest " + std::to_string(a) + " " + std::to_string(kBytes) + " 1 2 300", 400000);
        other.join();
        // "rc <n> <received> <SHA-256 written> <SHA-256 read>"
        const std::string done = "rc 0 " + std::to_string(kBytes);
        EXPECT_EQ(clientResult.substr(0, done.size()), done) << "received by the client";
        EXPECT_EQ(deviceResult.substr(0, done.size()), done) << "received by the device";
        EXPECT_EQ(netctest::word(clientResult, 3), netctest::word(deviceResult, 4))
            << "SHA-256 of the client's bytes as the device read them";
        EXPECT_EQ(netctest::word(deviceResult, 3), netctest::word(clientResult, 4))
            << "SHA-256 of the device's bytes as the client read them";
        EXPECT_EQ(netctest::word(clientResult, 3).size(), 64u);
        std::thread closing([&] { devicePeer_->command("rdx_destroy " + std::to_string(b)); });
        clientPeer_->command("rdx_destroy " + std::to_string(a));
        closing.join();
        clientPeer_->command("rdx_deinit");
        devicePeer_->command("rdx_deinit");
    }

    // Moves client and device each behind a NAT: the former namespaces become their routers
    // (MASQUERADE, port-keeping or --random-fully) and the ends live on 10.1.0.0/24 and
    // 192.168.5.0/24 behind them.
    void behindNats(bool randomFully) { behindNats(randomFully, randomFully); }
    void behindNats(bool clientRandom, bool deviceRandom) {
        clientLan_ = prefix_ + "cl";
        deviceLan_ = prefix_ + "dl";
        for (const std::string& ns : {clientLan_, deviceLan_}) {
            ASSERT_TRUE(sh("ip netns add " + ns));
            ASSERT_TRUE(sh("ip -n " + ns + " link set lo up"));
        }
        linkVia(client_, clientLan_, "x", "10.1.0.1/24", "10.1.0.2/24", "10.1.0.1");
        linkVia(device_, deviceLan_, "y", "192.168.5.1/24", "192.168.5.2/24", "192.168.5.1");
        for (const auto& [router, wan, random] :
             {std::tuple{client_, prefix_ + "c1", clientRandom},
              std::tuple{device_, prefix_ + "d1", deviceRandom}}) {
            const std::string mode = random ? " --random-fully" : "";
            ASSERT_TRUE(sh("ip netns exec " + router + " sysctl -qw net.ipv4.ip_forward=1"));
            ASSERT_TRUE(sh("ip netns exec " + router + " iptables -t nat -A POSTROUTING -o " + wan +
                           " -j MASQUERADE" + mode));
            // As home routers do: unsolicited packets from the internet are dropped (so they
            // leave no connection-tracking entry that would make the NAT change its port).
            ASSERT_TRUE(sh("ip netns exec " + router + " iptables -A INPUT -i " + wan +
                           " -m conntrack --ctstate NEW -j DROP"));
        }
        clientRouter_ = client_;
        deviceRouter_ = device_;
        client_ = clientLan_;
        device_ = deviceLan_;
    }

    std::string prefix_, inet_, client_, device_, clientLan_, deviceLan_, clientRouter_,
        deviceRouter_;
    std::unique_ptr<cloudsim::NetcCloud> cloud_;
    std::unique_ptr<netctest::ChildProcess> devicePeer_;
    std::unique_ptr<netctest::ChildProcess> clientPeer_;
};

TEST_F(Topology, PublicAddressesWithoutPunchingUseTheUdpRelay) {
    startCloud();
    const std::string answer = connect(0, 0);
    const int sid = netctest::intWord(answer, 1);
    ASSERT_GE(sid, 0) << answer;
    EXPECT_EQ(netctest::intWord(answer, 2), NETC_MODE_RELAY) << answer;
    EXPECT_EQ(netctest::intWord(answer, 3), NETC_RELAY_UDP) << answer;
    EXPECT_TRUE(heardMode(sid, NETC_PATH_UDP_RELAY));
    transfer(sid);
}

TEST_F(Topology, ClientsUdpDroppedUsesTheTcpRelay) {
    startCloud();
    ASSERT_TRUE(
        sh("ip netns exec " + client_ + " iptables -A OUTPUT -p udp -d 198.51.100.0/24 -j DROP"));
    // The UDP query's minute passes on a task clock 5 times faster (the TCP relay's own stage
    // then has 12 s, room enough for a loaded machine; at 10 times its 6 s once ran out on a
    // loaded machine, at 20 times it had 3).
    const std::string answer = connect(0, 0, 5);
    const int sid = netctest::intWord(answer, 1);
    ASSERT_GE(sid, 0) << answer;
    EXPECT_EQ(netctest::intWord(answer, 2), NETC_MODE_RELAY) << answer;
    EXPECT_EQ(netctest::intWord(answer, 3), NETC_RELAY_TCP) << answer;
    EXPECT_TRUE(heardMode(sid, NETC_PATH_TCP_RELAY));
    transfer(sid);
}

TEST_F(Topology, OneLanWithTheClientCutFromTheInternetUsesTheLan) {
    startCloud();
    // A LAN between client and device; the client loses its way to the internet.
    const std::string c = prefix_ + "l1";
    const std::string d = prefix_ + "l2";
    ASSERT_TRUE(sh("ip link add " + c + " netns " + client_ + " type veth peer name " + d +
                   " netns " + device_));
    ASSERT_TRUE(sh("ip -n " + client_ + " addr add 192.168.7.1/24 broadcast + dev " + c));
    ASSERT_TRUE(sh("ip -n " + device_ + " addr add 192.168.7.2/24 broadcast + dev " + d));
    ASSERT_TRUE(sh("ip -n " + client_ + " link set " + c + " up"));
    ASSERT_TRUE(sh("ip -n " + device_ + " link set " + d + " up"));
    ASSERT_TRUE(sh("ip -n " + client_ + " route del default"));
    const std::string answer = connect(-1, 0);
    const int sid = netctest::intWord(answer, 1);
    ASSERT_GE(sid, 0) << answer;
    EXPECT_EQ(netctest::intWord(answer, 2), NETC_MODE_LAN) << answer;
    transfer(sid);
}

TEST_F(Topology, TwoPortKeepingNatsSequentialPunchThrough) {
    behindNats(false);
    startCloud();
    const std::string answer = connect(0, -1, 1, true);
    const int sid = netctest::intWord(answer, 1);
    ASSERT_GE(sid, 0) << answer;
    EXPECT_EQ(netctest::intWord(answer, 2), NETC_MODE_P2P)
        << answer << " punch requests " << cloud_->count(0x0203);
    EXPECT_EQ(netctest::intWord(answer, 3), NETC_RELAY_NONE) << answer;
    EXPECT_TRUE(heardMode(sid, NETC_PATH_P2P));
    transfer(sid);
}

TEST_F(Topology, TwoRandomisingNatsUseTheUdpRelay) {
    behindNats(true);
    startCloud();
    // The device learns its NAT type from its servers' answers and registers it every second.
    devicePeer_ = peer(device_);
    ASSERT_EQ(devicePeer_->command(std::string("login ") + kUid), "rc 0");
    vbtest::eventually([&] { return cloud_->deviceNatType(kUid) == 3; }, std::chrono::seconds(10));
    EXPECT_EQ(cloud_->deviceNatType(kUid), 3);
    clientPeer_ = peer(client_);
    clientPeer_->command("option 0 -1");
    const std::string answer = clientPeer_->command(std::string("connect ") + kUid, 120000);
    const int sid = netctest::intWord(answer, 1);
    ASSERT_GE(sid, 0) << answer;
    EXPECT_EQ(netctest::intWord(answer, 2), NETC_MODE_RELAY) << answer;
    EXPECT_EQ(netctest::intWord(answer, 3), NETC_RELAY_UDP) << answer;
    EXPECT_EQ(netctest::intWord(answer, 4), 3) << "own NAT type: " << answer;
    EXPECT_EQ(netctest::intWord(answer, 5), 3) << "the device's NAT type: " << answer;
    transfer(sid);
}

TEST_F(Topology, TwoPortKeepingNatsParallelWithTheRelayLatePunchThrough) {
    behindNats(false);
    startCloud();
    cloudsim::NetcCloud::Switches late;
    late.delayMs[0x0205] = 8000;  // relay connects answered late
    cloud_->setSwitches(late);
    const std::string answer = connect(0, -1);
    const int sid = netctest::intWord(answer, 1);
    ASSERT_GE(sid, 0) << answer;
    EXPECT_EQ(netctest::intWord(answer, 2), NETC_MODE_P2P) << answer;
    EXPECT_TRUE(heardMode(sid, NETC_PATH_P2P));
    transfer(sid);
}

TEST_F(Topology, TwoPortKeepingNatsParallelWithThePunchToLateUseTheUdpRelay) {
    behindNats(false);
    startCloud();
    cloudsim::NetcCloud::Switches late;
    late.delayMs[0x0203] = 8000;  // punch-tos sent late
    cloud_->setSwitches(late);
    const std::string answer = connect(0, -1);
    const int sid = netctest::intWord(answer, 1);
    ASSERT_GE(sid, 0) << answer;
    EXPECT_EQ(netctest::intWord(answer, 2), NETC_MODE_RELAY) << answer;
    EXPECT_EQ(netctest::intWord(answer, 3), NETC_RELAY_UDP) << answer;
    EXPECT_TRUE(heardMode(sid, NETC_PATH_UDP_RELAY));
    transfer(sid);
}

TEST_F(Topology, OneRandomisingAndOnePortKeepingNatPredictPorts) {
    // The client's NAT keeps its ports (type 2), the device's randomises them (type 3): the
    // client walks the ports around the device's mapping, the device sends from its 230
    // try-port sockets with a short time-to-live and registers at a port near its master's.
    behindNats(false, true);
    const std::string count = "ip netns exec " + device_ + " iptables -A OUTPUT -p udp ";
    ASSERT_TRUE(sh(count + "-m ttl --ttl-eq 12 -m comment --comment tryport"));
    ASSERT_TRUE(sh(count + "-d 198.51.100.0/24 --dport 10241:10540 -m comment --comment near"));
    startCloud();
    devicePeer_ = peer(device_);
    ASSERT_EQ(devicePeer_->command(std::string("login ") + kUid), "rc 0");
    vbtest::eventually([&] { return cloud_->deviceNatType(kUid) == 3; }, std::chrono::seconds(10));
    ASSERT_EQ(cloud_->deviceNatType(kUid), 3);
    clientPeer_ = peer(client_);
    clientPeer_->command("option 0 -1");
    const std::string answer = clientPeer_->command(std::string("connect ") + kUid, 120000);
    const int sid = netctest::intWord(answer, 1);
    ASSERT_GE(sid, 0) << answer;
    EXPECT_EQ(netctest::intWord(answer, 4), 2) << "own NAT type: " << answer;
    EXPECT_EQ(netctest::intWord(answer, 5), 3) << "the device's NAT type: " << answer;
    long probes = 0;
    long near = 0;
    for (int i = 0; i < 250 && (probes <= 0 || near <= 0); ++i) {
        probes = outputPackets(device_, "tryport");
        near = outputPackets(device_, "near");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GT(probes, 0) << "try-port probes";
    EXPECT_GT(near, 0) << "registers near the master's port";
    transfer(sid);
}

}  // namespace
