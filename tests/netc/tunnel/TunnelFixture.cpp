/*
 * Sets up a tunnel test from end to end: SetUp starts the simulated cloud and this process's
 * agent, startDevice runs boxsim as a separate process and waits for it to register, connect opens
 * a session to it, and map gives that session a local port, which tunnelUrl puts into a box URL.
 * Session ids and mapping indexes collect in sessions and mappings, from which TearDown releases
 * them before it shuts down the agent, the device and the cloud.
 */
#include "tests/netc/tunnel/TunnelFixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "netc/Include/NETCAPIs.h"
#include "netc/Include/NETCSettings.h"
#include "netc/Src/PeerTunnel/PeerTunnelTesting.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FreePort.h"

namespace tnltest {

DeviceProcess::DeviceProcess(const std::vector<std::string>& args,
                             const std::vector<std::string>& prefix) {
    // With a prefix, its first word becomes the program and the rest go ahead of the boxsim path:
    // "ip netns exec NS" runs ip with "netns exec NS", the path, then args. Without one, boxsim is
    // run directly.
    std::vector<std::string> all(prefix.begin() + (prefix.empty() ? 0 : 1), prefix.end());
    if (!prefix.empty()) {
        all.push_back(BOXSIM_PATH);
    }
    all.insert(all.end(), args.begin(), args.end());
    vbtest::ChildProcess::Options options;
    options.stopSignal = SIGTERM;
    options.graceMs = 10000;
    process_ = std::make_unique<vbtest::ChildProcess>(prefix.empty() ? BOXSIM_PATH : prefix[0], all,
                                                      options);
    // Reads at most 20 lines, so a chatty start cannot loop for ever. An empty line ends the
    // search and leaves loginResult_ at -99999.
    for (int i = 0; i < 20; ++i) {
        const std::string line = process_->readLine(30000);
        if (line.empty()) {
            break;
        }
        const std::string marker = " rc ";
        // rfind with position 0 tests only the start of the line. The number is then taken after
        // the last " rc ", so a line ending in " rc -5" gives -5.
        if (line.rfind("boxsim: netc device", 0) == 0) {
            loginResult_ = std::stoi(line.substr(line.rfind(marker) + marker.size()));
            break;
        }
    }
}

DeviceProcess::~DeviceProcess() = default;

void DeviceProcess::kill9() {
    process_->stop(SIGKILL);
}

pid_t DeviceProcess::pid() const {
    return process_->pid();
}

uint16_t freePort() {
    return vbtest::freeLoopbackPort();
}

void TunnelTest::SetUp() {
    NetFixture::SetUp();
    cloud = std::make_unique<cloudsim::NetcCloud>(cloudsim::NetcCloud::Config{});
    std::string error;
    ASSERT_TRUE(cloud->start(&error)) << error;
    NETC_Setup_Session_Alive_Timeout(60);
    ASSERT_EQ(PeerTunnelAgentInitialize(6), 0);
    configureClient();
}

void TunnelTest::configureClient() {
    const uint16_t port = cloud->port();
    NETC_Setting_SetMasterName(0, cloud->hosts()[0].c_str());
    NETC_Setting_SetMasterName(1, cloud->hosts()[1].c_str());
    NETC_Setting_SetMasterPort(port);
    // The simulated cloud has one port, so every entry of the TCP port table is filled with it.
    std::vector<uint16_t> ports(NETC_MASTER_TABLE_SIZE, port);
    NETC_Setting_SetMasterTcpPorts(ports.data(), NETC_MASTER_TABLE_SIZE);
    NETC_Setting_SetFallbackMasters(nullptr, 0);
    const char* probe[1] = {cloud->hosts()[0].c_str()};
    NETC_Setting_SetProbeHosts(probe, 1, port);
    NETC_Setup_LANConnection_Timeout(0);
    NETC_Setup_P2PConnection_Timeout(0);
}

void TunnelTest::TearDown() {
    // Mappings are stopped while their sessions still exist, and sessions are aborted before the
    // agent they belong to is shut down.
    for (int index : mappings) {
        PeerTunnelAgent_StopPortMapping(index);
    }
    for (int sid : sessions) {
        PeerTunnelAgent_Abort(sid);
    }
    PeerTunnelServer_GetStatus(nullptr, nullptr);
    PeerTunnelAgentDeInitialize();
    ptnl_testing_set_timeouts(0, 0, 0);
    NETC_Setup_Session_Alive_Timeout(60);
    // Undoes the zero time-outs of configureClient, which are process-wide and would otherwise
    // reach later tests.
    NETC_Setup_LANConnection_Timeout(-1);
    NETC_Setup_P2PConnection_Timeout(-1);
    NETC_Setting_ResetMasters();
    // The device goes before the cloud, so its servers are still there while it shuts down.
    device.reset();
    cloud.reset();
    NetFixture::TearDown();
}

int TunnelTest::startDevice(const std::vector<std::string>& extra) {
    const auto root = scratch.parent_path() / "devicebox";
    std::filesystem::create_directories(root);
    std::vector<std::string> args = {"--root",
                                     root.string(),
                                     "--user",
                                     kUser,
                                     "--password",
                                     kPassword,
                                     "--netc-uid",
                                     kUid,
                                     "--netc-master",
                                     cloud->hosts()[0],
                                     "--netc-master",
                                     cloud->hosts()[1],
                                     "--netc-master-port",
                                     std::to_string(cloud->port())};
    args.insert(args.end(), extra.begin(), extra.end());
    // Must come before the start: registers left by an earlier device would satisfy the wait below
    // at once.
    cloud->clearJournal();
    device = std::make_unique<DeviceProcess>(args);
    // The device is known everywhere once each server has its register (a client may ask
    // either server first).
    for (int i = 0; i < 200; ++i) {
        // Both flags are worked out afresh from the whole journal on each pass. After 200 passes
        // of 50 ms, about 10 seconds, the wait gives up without failing the test, and the login
        // result is returned either way.
        bool one = false;
        bool two = false;
        for (const auto& m : cloud->journal()) {
            if (m.type == 0x0105) {
                one = one || m.server == cloud->hosts()[0];
                two = two || m.server == cloud->hosts()[1];
            }
        }
        if (one && two) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return device->loginResult();
}

std::vector<char> TunnelTest::authBlock(const std::string& user,
                                        const std::string& password) const {
    // Two 64-byte fields, user then password. Copying at most 63 bytes into the zeroed block keeps
    // each one terminated: a 70-character user is cut to 63 and byte 63 stays 0.
    std::vector<char> block(128, 0);
    std::memcpy(block.data(), user.data(), std::min<size_t>(user.size(), 63));
    std::memcpy(block.data() + 64, password.data(), std::min<size_t>(password.size(), 63));
    return block;
}

std::string TunnelTest::journalText() const {
    std::string text;
    for (const auto& m : cloud->journal()) {
        char line[96];
        // snprintf cuts an entry at 95 characters, so a very long one also loses its newline.
        std::snprintf(line, sizeof line, "%s<-%s:%u %s %04x\n", m.server.c_str(), m.from.c_str(),
                      m.fromPort, m.tcp ? "tcp" : "udp", m.type);
        text += line;
    }
    return text;
}

int TunnelTest::connect() {
    const auto block = authBlock();
    // A starting value that is not 0, so the check below fails if a successful connect leaves
    // result unwritten.
    unsigned result = 12345;
    const int sid = PeerTunnelAgent_Connect(kUid, block.data(), 128, &result);
    // EXPECT rather than ASSERT, since gtest's ASSERT macros need a void function. The test goes
    // on after a failure, and the caller gets the negative id.
    EXPECT_GE(sid, 0) << journalText();
    if (sid >= 0) {
        EXPECT_EQ(result, 0u);
        sessions.push_back(sid);
    }
    return sid;
}

uint16_t TunnelTest::map(int sid, int devicePort, int* index) {
    // The port is free only at the moment of asking and may be taken before the mapping binds it,
    // so each attempt asks for a new one.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const uint16_t local = freePort();
        const int r = PeerTunnelAgent_PortMapping(sid, local, devicePort);
        if (r >= 0) {
            mappings.push_back(r);
            if (index) {
                *index = r;
            }
            return local;
        }
    }
    ADD_FAILURE() << "no mapping";
    return 0;
}

std::string TunnelTest::tunnelUrl(uint16_t localPort, const std::string& module,
                                  const std::string& action,
                                  const std::map<std::string, std::string>& params,
                                  bool https) const {
    std::string u = url(module, action, params, https);
    // The colon and slash make the match exact: ":80/" is not found inside ":8080/". If the port
    // does not appear in this form, the URL is returned unchanged.
    const std::string boxPort =
        ":" + std::to_string(https ? box->httpsPort() : box->httpPort()) + "/";
    const auto at = u.find(boxPort);
    if (at != std::string::npos) {
        u.replace(at, boxPort.size(), ":" + std::to_string(localPort) + "/");
    }
    return u;
}

}  // namespace tnltest
