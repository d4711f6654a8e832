// The agent in a process of its own (netc_tunnel_tool). On loopback: this process plays the
// device and the agent is killed mid-session. In network namespaces this test makes (root only;
// skipped otherwise): the agent on one LAN and the device (boxsim) on another, each behind a NAT
// router, the NETC cloud on the "internet" between them; the tunnel carries an echo both ways.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "netc/Include/NETCAPIs.h"
#include "netc/Include/NETCSettings.h"
#include "netc/Include/PeerTunnelAPIs.h"
#include "netc/Src/PeerTunnel/TunnelInternal.h"
#include "tests/netc/tunnel/TunnelFixture.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FreePort.h"
#include "tests/support/Wait.h"
#include "tools/boxsim/BoxNetcDevice.h"
#include "tools/cloudsim/NetcCloud.h"

#ifndef NETC_TUNNEL_TOOL_PATH
#error "NETC_TUNNEL_TOOL_PATH must name the netc_tunnel_tool program"
#endif

namespace {

using vbtest::ChildProcess;
using vbtest::intWord;
using vbtest::word;

constexpr const char* kUid = "VBOXTUNNELPROC000001";
constexpr const char* kUser = "tunnel";
constexpr const char* kPassword = "s3cret";

// A listener on 127.0.0.1 the device connects tunnel connections to.
class Listener {
  public:
    Listener() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd_, 16);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Listener() { close(fd_); }
    uint16_t port() const { return port_; }
    int accept(int ms) {
        pollfd p{fd_, POLLIN, 0};
        return poll(&p, 1, ms) == 1 ? ::accept(fd_, nullptr, nullptr) : -1;
    }

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

int dialLoopback(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Whether fd's peer ends (EOF or reset) within ms; data that comes first is read and dropped.
bool endsWithin(int fd, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) == 1) {
            char b[4096];
            if (recv(fd, b, sizeof b, 0) <= 0) {
                return true;
            }
        }
    }
    return false;
}

int sessionsInUse(int count) {
    int n = 0;
    for (int i = 0; i < count; ++i) {
        n += ptnl::M().table[i].inUse != 0;
    }
    return n;
}

// This process is the device (no agent here); each agent is a netc_tunnel_tool child.
class TunnelAgentProcess : public ::testing::Test {
  protected:
    static constexpr int kDeviceSessions = 4;

    void SetUp() override {
        cloud = std::make_unique<cloudsim::NetcCloud>(cloudsim::NetcCloud::Config{});
        std::string error;
        ASSERT_TRUE(cloud->start(&error)) << error;
        // The device notices a silent agent after 3 s.
        NETC_Setup_Session_Alive_Timeout(3);
        boxsim::NetcDeviceConfig c;
        c.uid = kUid;
        c.masters = cloud->hosts();
        c.masterPort = cloud->port();
        c.user = kUser;
        c.password = kPassword;
        c.sessions = kDeviceSessions;
        ASSERT_EQ(boxsim::startNetcDevice(c), 0);
        started = true;
        vbtest::eventually([&] { return !(cloud->registeredDevices().empty()); },
                           std::chrono::seconds(10));
        // Both servers know the device before an agent asks either.
        for (int i = 0; i < 200; ++i) {
            bool one = false;
            bool two = false;
            for (const auto& m : cloud->journal()) {
                one = one || (m.type == 0x0105 && m.server == cloud->hosts()[0]);
                two = two || (m.type == 0x0105 && m.server == cloud->hosts()[1]);
            }
            if (one && two) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    void TearDown() override {
        agent.reset();
        if (started) {
            boxsim::stopNetcDevice();
        }
        NETC_Setup_Session_Alive_Timeout(60);
        NETC_Setting_ResetMasters();
        cloud.reset();
    }

    // A new agent process, connected over the UDP relay: its session id (negative: failed).
    int startAgent() {
        agent = std::make_unique<ChildProcess>(NETC_TUNNEL_TOOL_PATH, std::vector<std::string>{});
        const std::string hello = agent->readLine();
        EXPECT_EQ(word(hello, 0), "ready") << hello;
        agentPid = intWord(hello, 1);
        agent->command("masters " + cloud->hosts()[0] + " " + cloud->hosts()[1] + " " +
                       std::to_string(cloud->port()));
        agent->command("option 0 0");
        const std::string answer =
            agent->command(std::string("connect ") + kUid + " " + kUser + " " + kPassword, 90000);
        EXPECT_EQ(word(answer, 0), "rc") << answer;
        return intWord(answer, 1);
    }

    std::unique_ptr<cloudsim::NetcCloud> cloud;
    std::unique_ptr<ChildProcess> agent;
    int agentPid = -1;
    bool started = false;
};

TEST_F(TunnelAgentProcess, AKilledAgentsSessionIsFreedByTheDevice) {
    Listener service;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const int sid = startAgent();
        ASSERT_GE(sid, 0);
        const uint16_t local = vbtest::freeLoopbackPort();
        const std::string mapped =
            agent->command("map " + std::to_string(sid) + " " + std::to_string(local) + " " +
                           std::to_string(service.port()));
        ASSERT_GE(intWord(mapped, 1), 0) << mapped;
        const int client = dialLoopback(local);
        ASSERT_GE(client, 0);
        const int far = service.accept(20000);
        ASSERT_GE(far, 0) << "the device connected nothing";
        ASSERT_EQ(send(client, "x", 1, MSG_NOSIGNAL), 1);
        char b = 0;
        pollfd p{far, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 20000), 1);
        ASSERT_EQ(recv(far, &b, 1, 0), 1);
        EXPECT_EQ(sessionsInUse(kDeviceSessions), 1);

        // kill -9: the agent says nothing more. Within its alive time (and a margin for a
        // loaded machine) the device ends the tunnel connection it made and frees the session.
        ASSERT_GT(agentPid, 0);
        ::kill(agentPid, SIGKILL);
        agent.reset();
        close(client);
        EXPECT_TRUE(endsWithin(far, 30000)) << "the device kept its local connection";
        close(far);
        vbtest::eventually([&] { return sessionsInUse(kDeviceSessions) == 0; },
                           std::chrono::seconds(15));
        EXPECT_EQ(sessionsInUse(kDeviceSessions), 0);
        for (int i = 0; i < kDeviceSessions; ++i) {
            EXPECT_NE(NETC_Check_Session_Status(i), 0) << "NETC session " << i << " left open";
        }
        // The next round shows the device serves a new agent.
    }
}

bool sh(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

std::string shOut(const std::string& command) {
    std::string out;
    if (FILE* p = popen((command + " 2>/dev/null").c_str(), "r")) {
        char b[512];
        size_t n = 0;
        while ((n = fread(b, 1, sizeof b, p)) > 0 && out.size() < 65536) {
            out.append(b, n);
        }
        pclose(p);
    }
    return out;
}

// The "internet" (a router namespace holding the NETC cloud on 198.51.100.1 and .2) between two
// home routers (203.0.113.10 and 203.0.113.130) that NAT their LANs: the agent on 10.1.0.2, the
// device on 192.168.5.2. The routers drop unsolicited packets from the internet, as home routers
// do.
class TunnelNats : public ::testing::Test {
  protected:
    static constexpr uint16_t kCloudPort = 10240;
    static constexpr uint16_t kEchoPort = 7007;
    static constexpr uint16_t kBoxHttpPort = 8080;

    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root for network namespaces";
        }
        prefix = "vbt" + std::to_string(getpid() % 100000);
        inet = prefix + "i";
        for (const char* tag : {"i", "ar", "dr", "a", "d"}) {
            namespaces.push_back(prefix + tag);
            ASSERT_TRUE(sh("ip netns add " + namespaces.back()));
            ASSERT_TRUE(sh("ip -n " + namespaces.back() + " link set lo up"));
        }
        ASSERT_TRUE(sh("ip -n " + inet + " addr add 198.51.100.1/32 dev lo"));
        ASSERT_TRUE(sh("ip -n " + inet + " addr add 198.51.100.2/32 dev lo"));
        ASSERT_TRUE(sh("ip netns exec " + inet + " sysctl -qw net.ipv4.ip_forward=1"));
        link(inet, prefix + "ar", "c", "203.0.113.1/25", "203.0.113.10/25", "203.0.113.1");
        link(inet, prefix + "dr", "e", "203.0.113.129/25", "203.0.113.130/25", "203.0.113.129");
        link(prefix + "ar", prefix + "a", "x", "10.1.0.1/24", "10.1.0.2/24", "10.1.0.1");
        link(prefix + "dr", prefix + "d", "y", "192.168.5.1/24", "192.168.5.2/24", "192.168.5.1");
    }

    void TearDown() override {
        agent.reset();
        service.reset();
        device.reset();
        cloud.reset();
        for (const std::string& ns : namespaces) {
            sh("ip netns del " + ns);
        }
        if (!prefix.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all("/tmp/" + prefix + "box", ignored);
        }
    }

    // A veth from router to ns, both ends addressed, ns routed through the router.
    void link(const std::string& router, const std::string& ns, const std::string& tag,
              const std::string& routerAddress, const std::string& address,
              const std::string& gateway) {
        const std::string r = prefix + tag + "0";
        const std::string e = prefix + tag + "1";
        ASSERT_TRUE(sh("ip link add " + r + " netns " + router + " type veth peer name " + e +
                       " netns " + ns));
        ASSERT_TRUE(sh("ip -n " + router + " addr add " + routerAddress + " dev " + r));
        ASSERT_TRUE(sh("ip -n " + router + " link set " + r + " up"));
        ASSERT_TRUE(sh("ip -n " + ns + " addr add " + address + " dev " + e));
        ASSERT_TRUE(sh("ip -n " + ns + " link set " + e + " up"));
        ASSERT_TRUE(sh("ip -n " + ns + " route add default via " + gateway));
    }

    // Both home routers masquerade (keeping ports, or --random-fully).
    void nats(bool randomFully) {
        for (const auto& [router, wan] :
             {std::pair{prefix + "ar", prefix + "c1"}, std::pair{prefix + "dr", prefix + "e1"}}) {
            ASSERT_TRUE(sh("ip netns exec " + router + " sysctl -qw net.ipv4.ip_forward=1"));
            ASSERT_TRUE(sh("ip netns exec " + router + " iptables -t nat -A POSTROUTING -o " + wan +
                           " -j MASQUERADE" + (randomFully ? " --random-fully" : "")));
            ASSERT_TRUE(sh("ip netns exec " + router + " iptables -A INPUT -i " + wan +
                           " -m conntrack --ctstate NEW -j DROP"));
        }
    }

    void startCloud() {
        cloudsim::NetcCloud::Config c;
        c.hosts = {"198.51.100.1", "198.51.100.2"};
        c.port = kCloudPort;
        cloud = std::make_unique<cloudsim::NetcCloud>(c);
        bool started = false;
        std::string error;
        // The cloud's sockets are opened by a thread that entered the internet namespace.
        std::thread inside([&] {
            const int fd = ::open(("/var/run/netns/" + inet).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0 && setns(fd, CLONE_NEWNET) == 0) {
                started = cloud->start(&error);
            }
            if (fd >= 0) {
                ::close(fd);
            }
        });
        inside.join();
        ASSERT_TRUE(started) << error;
    }

    // The device (boxsim serving HTTP on its 127.0.0.1:8080) and an echo service beside it.
    void startDevice(int wantNatType) {
        const std::string root = "/tmp/" + prefix + "box";
        std::filesystem::create_directories(root);
        device = std::make_unique<tnltest::DeviceProcess>(
            std::vector<std::string>{
                "--root", root, "--http", std::to_string(kBoxHttpPort), "--user", kUser,
                "--password", kPassword, "--netc-uid", kUid, "--netc-master", "198.51.100.1",
                "--netc-master", "198.51.100.2", "--netc-master-port", std::to_string(kCloudPort)},
            std::vector<std::string>{"/usr/sbin/ip", "netns", "exec", prefix + "d"});
        ASSERT_EQ(device->loginResult(), 0);
        service = std::make_unique<ChildProcess>(
            "/usr/sbin/ip",
            std::vector<std::string>{"netns", "exec", prefix + "d", NETC_TUNNEL_TOOL_PATH});
        ASSERT_EQ(word(service->readLine(), 0), "ready");
        ASSERT_EQ(service->command("serve_echo " + std::to_string(kEchoPort)), "rc 0");
        // The device learns its NAT type from its servers' answers and registers it again
        // (0: any registration will do).
        // Bounded by a minute: on a loaded machine the device's answers may come late.
        for (int i = 0; i < 3000; ++i) {
            const int type = cloud->deviceNatType(kUid);
            if (wantNatType == 0 ? type >= 0 : type == wantNatType) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (wantNatType != 0) {
            EXPECT_EQ(cloud->deviceNatType(kUid), wantNatType);
        }
    }

    // The agent on its LAN, connected: "rc SID MODE RELAYTYPE".
    std::string connectAgent(bool sequential) {
        agent = std::make_unique<ChildProcess>(
            "/usr/sbin/ip",
            std::vector<std::string>{"netns", "exec", prefix + "a", NETC_TUNNEL_TOOL_PATH});
        EXPECT_EQ(word(agent->readLine(), 0), "ready");
        agent->command("masters 198.51.100.1 198.51.100.2 " + std::to_string(kCloudPort));
        // No LAN search. The sequential punch gets 30 s instead of the kit's 6 s: a loaded
        // machine may answer the punches late, and then the relay would be taken instead.
        agent->command(sequential ? "option 0 30000" : "option 0 -1");
        if (sequential) {
            agent->command("sequential");
        }
        return agent->command(std::string("connect ") + kUid + " " + kUser + " " + kPassword,
                              120000);
    }

    // Through mapped ports: 8 MiB echoed both ways at once, and the box's HTTP status call.
    void carry(int sid) {
        ASSERT_GE(intWord(agent->command("map " + std::to_string(sid) + " 18000 " +
                                         std::to_string(kEchoPort)),
                          1),
                  0);
        const std::string echoed = agent->command("echo 18000 8388608", 300000);
        EXPECT_EQ(echoed, "rc 0 8388608");
        ASSERT_GE(intWord(agent->command("map " + std::to_string(sid) + " 18001 " +
                                         std::to_string(kBoxHttpPort)),
                          1),
                  0);
        const std::string status =
            shOut("ip netns exec " + prefix +
                  "a curl -s -m 30 -w ' %{http_code}' "
                  "'http://127.0.0.1:18001/rest/1.0/login?access_token=&action=get_device_status'");
        EXPECT_EQ(status.substr(0, 1), "{") << status;
        EXPECT_EQ(status.substr(status.size() - 4), " 200") << status;
    }

    std::string prefix, inet;
    std::vector<std::string> namespaces;
    std::unique_ptr<cloudsim::NetcCloud> cloud;
    std::unique_ptr<tnltest::DeviceProcess> device;
    std::unique_ptr<ChildProcess> service;
    std::unique_ptr<ChildProcess> agent;
};

TEST_F(TunnelNats, TwoPortKeepingNatsCarryTheTunnelPeerToPeer) {
    nats(false);
    startCloud();
    startDevice(0);
    const std::string answer = connectAgent(true);
    const int sid = intWord(answer, 1);
    ASSERT_GE(sid, 0) << answer;
    EXPECT_EQ(intWord(answer, 2), NETC_MODE_P2P)
        << answer << " punch requests " << cloud->count(0x0203);
    carry(sid);
}

TEST_F(TunnelNats, TwoRandomisingNatsCarryTheTunnelOverTheUdpRelay) {
    nats(true);
    // The agent tries the UDP and the TCP relay at once and keeps the first that answers; with
    // the masters' TCP refused at the agent's router, the UDP relay is the one left, whatever
    // the machine's load makes of the race.
    ASSERT_TRUE(sh("ip netns exec " + prefix + "ar iptables -A FORWARD -p tcp -d 198.51.100.0/24 " +
                   "-j REJECT --reject-with tcp-reset"));
    startCloud();
    startDevice(3);
    const std::string answer = connectAgent(false);
    const int sid = intWord(answer, 1);
    ASSERT_GE(sid, 0) << answer;
    EXPECT_EQ(intWord(answer, 2), NETC_MODE_RELAY) << answer;
    EXPECT_EQ(intWord(answer, 3), NETC_RELAY_UDP) << answer;
    carry(sid);
}

}  // namespace
