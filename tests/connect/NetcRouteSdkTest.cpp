// The NETC route over the SDK's own tunnel agent, as the program installs it at start-up: inside
// a network namespace of its own (the route's local ports 10080.. and the box's ports 80 and
// 20443 are fixed), the simulated NETC cloud on 127.0.0.1 and 127.0.0.2, a boxsim program as the
// device that checks the route's 128-byte login, and the box's services (an in-process boxsim on
// ports 80 and 20443) behind the mapped ports. Needs root; skipped otherwise.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

#include "connect/VBRadoManager.h"
#include "connect/VBTunnelSdk.h"
#include "netc/Include/NETCAPIs.h"
#include "netc/Include/NETCSettings.h"
#include "netc/Include/PeerTunnelAPIs.h"
#include "platform/foundation/VirtualClock.h"
#include "platform/net/HttpSession.h"
#include "session/VBDeviceRLMManager.h"
#include "session/VBURLEntity.h"
#include "tests/connect/support/HoldPort.h"
#include "tests/netc/foundation/NetcTestUtil.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Wait.h"
#include "tools/boxsim/BoxSim.h"
#include "tools/cloudsim/NetcCloud.h"

namespace {

using routetest::holdPort;

const std::string kUid = "XABCDEFGHIJ0123456789-tail";
const std::string kGuid = "0123456789ABCDEFGHIJ";

// The boxsim program as the device; ended with SIGTERM.
struct Device {
    std::unique_ptr<vbtest::ChildProcess> process;
    int loginResult = -99999;
    // portMap: "FROM=TO" texts for --netc-port-map.
    Device(const std::filesystem::path& root, const cloudsim::NetcCloud& cloud,
           const std::vector<std::string>& portMap = {}) {
        std::vector<std::string> args = {"--root",
                                         root.string(),
                                         "--user",
                                         VBRadoManager::kTunnelUser,
                                         "--password",
                                         VBRadoManager::kTunnelPassword,
                                         "--netc-uid",
                                         kGuid,
                                         "--netc-master",
                                         cloud.hosts()[0],
                                         "--netc-master",
                                         cloud.hosts()[1],
                                         "--netc-master-port",
                                         std::to_string(cloud.port())};
        for (const std::string& m : portMap) {
            args.insert(args.end(), {"--netc-port-map", m});
        }
        // Its output goes to a log beside its root, where its line "... netc device ... rc N"
        // gives the device login's result.
        vbtest::ChildProcess::Options options;
        options.stopSignal = SIGTERM;
        options.logFile = root.string() + ".log";
        process = std::make_unique<vbtest::ChildProcess>(BOXSIM_PATH, args, options);
        vbtest::eventually(
            [&] {
                std::ifstream in(options.logFile);
                for (std::string line; std::getline(in, line);) {
                    const auto at = line.find("netc device");
                    const auto rc = line.find(" rc ", at == std::string::npos ? 0 : at);
                    if (at != std::string::npos && rc != std::string::npos) {
                        loginResult = std::atoi(line.c_str() + rc + 4);
                        return true;
                    }
                }
                return false;
            },
            std::chrono::seconds(30));
    }
};

struct World {
    plat::testing::VirtualClock clock;
    std::unique_ptr<boxsim::BoxSim> box;
    std::unique_ptr<cloudsim::NetcCloud> cloud;
    std::unique_ptr<Device> device;
    std::mutex mu;
    std::vector<std::pair<bool, bool>> completions;

    // viaSetting: the layer finds the cloud through VB_NETC_MASTERS, as the program at start-up
    // (else the test points the layer at it, relays only).
    explicit World(bool viaSetting = false) {
        VBTunnelSdk::install(VBTunnelSdk::tunnelAgent());
        boxsim::BoxSim::Config c;
        c.root = std::filesystem::path(clock.home()) / "box";
        // Through the setting the box serves on other ports, as under the launcher: the device
        // maps the route's 80 and 20443 to them.
        c.httpPort = viaSetting ? 0 : 80;
        c.httpsPort = viaSetting ? 0 : 20443;
        box = std::make_unique<boxsim::BoxSim>(c);
        std::string why;
        EXPECT_TRUE(box->start(&why)) << why;
        cloud = std::make_unique<cloudsim::NetcCloud>(cloudsim::NetcCloud::Config{});
        EXPECT_TRUE(cloud->start(&why)) << why;
        std::vector<std::string> portMap;
        if (viaSetting) {
            portMap = {"80=" + std::to_string(box->httpPort()),
                       "20443=" + std::to_string(box->httpsPort())};
        }
        device = std::make_unique<Device>(std::filesystem::path(clock.home()) / "device", *cloud,
                                          portMap);
        EXPECT_EQ(device->loginResult, 0);
        // The route initialises the agent when it is made; then the layer is pointed at the
        // cloud, relays only.
        (void)VBRadoManager::shareManager();
        const uint16_t port = cloud->port();
        if (viaSetting) {
            const std::string masters = cloud->hosts()[0] + ":" + std::to_string(port) + "," +
                                        cloud->hosts()[1] + ":" + std::to_string(port);
            ::setenv("VB_NETC_MASTERS", masters.c_str(), 1);
            EXPECT_TRUE(VBNetcMasters::applyEnvironment());
            ::unsetenv("VB_NETC_MASTERS");
            addDevice();
            return;
        }
        NETC_Setting_SetMasterName(0, cloud->hosts()[0].c_str());
        NETC_Setting_SetMasterName(1, cloud->hosts()[1].c_str());
        NETC_Setting_SetMasterPort(port);
        std::vector<uint16_t> ports(NETC_MASTER_TABLE_SIZE, port);
        NETC_Setting_SetMasterTcpPorts(ports.data(), NETC_MASTER_TABLE_SIZE);
        NETC_Setting_SetFallbackMasters(nullptr, 0);
        const char* probe[1] = {cloud->hosts()[0].c_str()};
        NETC_Setting_SetProbeHosts(probe, 1, port);
        NETC_Setup_LANConnection_Timeout(0);
        NETC_Setup_P2PConnection_Timeout(0);
        addDevice();
    }
    void addDevice() {
        auto& store = VBDeviceRLMManager::defaultManager();
        store.addDeviceInfo(
            VBDeviceRLMObj(box->config().serial, "127.0.0.1", "VB-RWQ-M5", "", 100, kUid, "t"));
        store.waitForWrites();
        store.setCurrentSn(box->config().serial);
    }
    ~World() {
        device.reset();
        cloud.reset();
        box->stop();
    }
    void start() {
        VBRadoManager::shareManager().StartTunnelWithTime(15, [this](bool ok, bool cancelled) {
            std::lock_guard lock(mu);
            completions.emplace_back(ok, cancelled);
        });
    }
    size_t count() {
        std::lock_guard lock(mu);
        return completions.size();
    }
    std::pair<bool, bool> waitCompletion(size_t n = 1) {
        EXPECT_TRUE(clock.runUntil([&] { return count() >= n; }, 30));
        std::lock_guard lock(mu);
        return completions.size() >= n ? completions[n - 1] : std::pair{false, true};
    }
    plat::HttpResult get(const std::string& port, bool https) {
        plat::HttpSession session;
        plat::HttpRequest req;
        req.url = std::string(https ? "https" : "http") + "://127.0.0.1:" + port +
                  "/rest/1.0/config?access_token=" + box->issueToken() + "&action=get_sys_info";
        req.tls = plat::TlsPolicy::AcceptAny;
        std::optional<plat::HttpResult> result;
        session.start(req, {.onComplete = [&](const plat::HttpResult& r) { result = r; }});
        EXPECT_TRUE(clock.runUntil([&] { return result.has_value(); }, 30));
        return result.value_or(plat::HttpResult{});
    }
};

void inNamespace(const std::function<void(World&)>& body, bool viaSetting = false) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root for a network namespace";
    }
    int rc = netctest::inNetworkNamespace("ip link set lo up", [&] {
        {
            World w(viaSetting);
            if (!::testing::Test::HasFailure()) {
                body(w);
            }
        }
        // The program keeps the agent until it exits; the child stops it, so that its threads
        // (resolvers, status reports) are joined before the sanitizers look for leaks.
        PeerTunnelAgentDeInitialize();
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    if (rc == netctest::kNoNamespace) {
        GTEST_SKIP() << "no network namespace";
    }
    EXPECT_EQ(rc, 0) << "the case failed inside its namespace (see its output above)";
}

TEST(NetcRouteSdkTest, TheRouteConnectsLogsInMapsAndStopsOverTheTunnelAgent) {
    inNamespace([](World& w) {
        const int held = holdPort(10080);
        ASSERT_GE(held, 0);
        w.start();
        ASSERT_EQ(w.waitCompletion(), std::make_pair(true, false));
        auto& url = VBURLEntity::sharedInstance();
        EXPECT_EQ(url.connectType(), VBConnectTypeRado) << "a relay session";
        EXPECT_EQ(url.httpPort(), "10084") << "10080 is busy";
        EXPECT_EQ(url.httpsPort(), "10081");
        // Requests through both mapped ports reach the box.
        const plat::HttpResult viaHttp = w.get(url.httpPort(), false);
        EXPECT_TRUE(viaHttp.ok()) << viaHttp.status;
        const plat::HttpResult viaHttps = w.get(url.httpsPort(), true);
        EXPECT_TRUE(viaHttps.ok()) << viaHttps.status;
        EXPECT_EQ(w.box->requestCount("get_sys_info"), 2u);
        ::close(held);

        // The stop removes the mappings and aborts the session: the ports close.
        auto& rado = VBRadoManager::shareManager();
        rado.StopTunnel(rado.currentConnectTaskId());
        rado.waitForStops();
        const int again = holdPort(10081);
        EXPECT_GE(again, 0) << "the HTTPS mapping still listens";
        ::close(again);
        for (int sid = 0; sid < 6; ++sid) {
            EXPECT_NE(NETC_Check_Session_Status(sid), 0) << sid;
        }
        // And a new start connects again.
        w.start();
        ASSERT_EQ(w.waitCompletion(2), std::make_pair(true, false));
        EXPECT_TRUE(w.get(url.httpsPort(), true).ok());
    });
}

// The program's start-up setting: the route finds the cloud's masters through it alone and
// reaches the box over the tunnel (the device mapping the ports to the box's, as the launcher
// starts it).
TEST(NetcRouteSdkTest, TheMastersSettingLeadsTheRouteToTheCloud) {
    inNamespace(
        [](World& w) {
            w.start();
            ASSERT_EQ(w.waitCompletion(), std::make_pair(true, false));
            auto& url = VBURLEntity::sharedInstance();
            const plat::HttpResult viaHttps = w.get(url.httpsPort(), true);
            EXPECT_TRUE(viaHttps.ok()) << viaHttps.status;
            EXPECT_EQ(w.box->requestCount("get_sys_info"), 1u);
        },
        true);
}

TEST(NetcRouteSdkTest, TheMastersSettingTakesOneOrTwoMastersOfOnePort) {
    struct Case {
        const char* text;
        std::vector<std::string> hosts;  // empty: refused
        uint16_t port;
    };
    const std::string longHost(43, 'a');
    const Case cases[] = {
        {"127.0.0.1:4000", {"127.0.0.1"}, 4000},
        {"127.0.0.1:4000,127.0.0.2:4000", {"127.0.0.1", "127.0.0.2"}, 4000},
        {"masters.example.test:65535", {"masters.example.test"}, 65535},
        {"", {}, 0},
        {"127.0.0.1", {}, 0},
        {"127.0.0.1:", {}, 0},
        {":4000", {}, 0},
        {"127.0.0.1:0", {}, 0},
        {"127.0.0.1:65536", {}, 0},
        {"127.0.0.1:40x", {}, 0},
        {"127.0.0.1:4000,", {}, 0},
        {"127.0.0.1:4000,127.0.0.2:4001", {}, 0},
        {"a:1,b:1,c:1", {}, 0},
    };
    for (const Case& c : cases) {
        const auto m = VBNetcMasters::fromText(c.text);
        if (c.hosts.empty()) {
            EXPECT_FALSE(m.has_value()) << c.text;
        } else {
            ASSERT_TRUE(m.has_value()) << c.text;
            EXPECT_EQ(m->hosts, c.hosts) << c.text;
            EXPECT_EQ(m->port, c.port) << c.text;
        }
    }
    EXPECT_FALSE(VBNetcMasters::fromText(longHost + ":4000").has_value()) << "a name over 42";
    EXPECT_TRUE(VBNetcMasters::fromText(longHost.substr(1) + ":4000").has_value());
    ::unsetenv("VB_NETC_MASTERS");
    EXPECT_FALSE(VBNetcMasters::applyEnvironment()) << "without the setting nothing changes";
    ::setenv("VB_NETC_MASTERS", "127.0.0.1", 1);
    EXPECT_FALSE(VBNetcMasters::applyEnvironment()) << "a wrong setting is left out";
    ::unsetenv("VB_NETC_MASTERS");
}

}  // namespace
