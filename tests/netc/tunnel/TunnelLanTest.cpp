// A LAN session inside a network namespace of its own (a LAN 10.9.0.0/24 on a veth pair, beside
// loopback): with the device's LAN probe answered, mappings are direct-LAN (index 10000 and up) and
// bytes go by plain TCP to the device, the session's RDX channel carrying no data; with the probe
// broken the same session runs in RDX mode. Needs root; skipped otherwise.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "netc/Include/NETCAPIs.h"
#include "netc/Include/NETCSettings.h"
#include "netc/Include/PeerTunnelAPIs.h"
#include "netc/Src/PeerTunnel/TunnelInternal.h"
#include "platform/foundation/VirtualClock.h"
#include "platform/net/HttpSession.h"
#include "tests/netc/foundation/NetcTestUtil.h"
#include "tests/netc/tunnel/TunnelFixture.h"
#include "tools/boxsim/BoxSim.h"
#include "tools/cloudsim/NetcCloud.h"

namespace tnltest {
namespace {

// The device registers under this UID and the agent connects by it, so both sides must use the
// same value.
constexpr const char* kLanUid = "VBOXTUNNELLAN0000001";

// Skips unless root, then runs body in the namespace and turns its outcome into an exit code. A
// failed ASSERT in body only returns from body, so the lambda asks HasFailure() and returns 1,
// which the last check here reports as a failure of the calling test.
void inLan(const std::function<void()>& body) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root for a network namespace";
    }
    // Only v0 gets an address, but v1 must be up too: a veth end has no carrier while its peer is
    // down.
    const int rc = netctest::inNetworkNamespace(
        "ip link set lo up && ip link add v0 type veth peer name v1 && "
        "ip addr add 10.9.0.1/24 dev v0 && ip link set v0 up && ip link set v1 up",
        [&] {
            body();
            return ::testing::Test::HasFailure() ? 1 : 0;
        });
    if (rc == netctest::kNoNamespace) {
        GTEST_SKIP() << "no network namespace";
    }
    EXPECT_EQ(rc, 0) << "the case failed inside its namespace (see its output above)";
}

// One scenario for both tests. breakProbe adds a device option and selects the expected values;
// the setup and the downloads are the same. The path taken is judged by the mapping's index and
// the number of session messages received and, for direct LAN, by the agent's directLan flag.
void lanCase(bool breakProbe) {
    // Declared first and so destroyed last: the box's root, the device's root and the downloaded
    // files all lie under its home().
    plat::testing::VirtualClock clock;
    boxsim::BoxSim::Config c;
    c.root = std::filesystem::path(clock.home()) / "box";
    c.host = "0.0.0.0";  // the box serves its LAN address too (direct-LAN connections)
    boxsim::BoxSim box(c);
    std::string why;
    ASSERT_TRUE(box.start(&why)) << why;
    cloudsim::NetcCloud cloud(cloudsim::NetcCloud::Config{});
    ASSERT_TRUE(cloud.start(&why)) << why;
    std::vector<std::string> args = {"--root",
                                     (std::filesystem::path(clock.home()) / "dev").string(),
                                     "--netc-uid",
                                     kLanUid,
                                     "--netc-no-login-check",
                                     "--netc-master",
                                     cloud.hosts()[0],
                                     "--netc-master",
                                     cloud.hosts()[1],
                                     "--netc-master-port",
                                     std::to_string(cloud.port())};
    if (breakProbe) {
        args.push_back("--netc-break-probe");
    }
    DeviceProcess device(args);
    ASSERT_EQ(device.loginResult(), 0);

    ASSERT_EQ(PeerTunnelAgentInitialize(6), 0);
    const uint16_t port = cloud.port();
    NETC_Setting_SetMasterName(0, cloud.hosts()[0].c_str());
    NETC_Setting_SetMasterName(1, cloud.hosts()[1].c_str());
    NETC_Setting_SetMasterPort(port);
    // Each entry of the table gets the cloud's one port, so the choice of entry makes no
    // difference.
    std::vector<uint16_t> ports(NETC_MASTER_TABLE_SIZE, port);
    NETC_Setting_SetMasterTcpPorts(ports.data(), NETC_MASTER_TABLE_SIZE);
    NETC_Setting_SetFallbackMasters(nullptr, 0);
    const char* probe[1] = {cloud.hosts()[0].c_str()};
    NETC_Setting_SetProbeHosts(probe, 1, port);
    NETC_Setup_LANConnection_Timeout(5000);
    NETC_Setup_P2PConnection_Timeout(0);

    const int sid = PeerTunnelAgent_Connect(kLanUid, nullptr, 0, nullptr);
    ASSERT_GE(sid, 0);
    NETCSessionInfo info{};
    info.size = NETC_SESSION_INFO_SIZE;
    ASSERT_EQ(NETC_Session_Check_Ex(sid, &info), 0);
    // Expected in both variants: a broken probe changes how mappings carry bytes, not the mode
    // NETC reports for the session.
    EXPECT_EQ(info.mode, NETC_MODE_LAN) << info.remoteAddress;
    const uint16_t local = freePort();
    const int index = PeerTunnelAgent_PortMapping(sid, local, box.httpPort());
    if (breakProbe) {
        // Errors are negative, so the lower bound is needed here; in the other branch the base of
        // 10000 already rules them out.
        EXPECT_GE(index, 0);
        EXPECT_LT(index, PTNL_LAN_MAPPING_BASE);
    } else {
        EXPECT_GE(index, PTNL_LAN_MAPPING_BASE);
    }
    // info was filled before the mapping was made, so messages caused by the mapping itself count
    // in the later difference too.
    const uint32_t receivedBefore = info.receivedCount;

    // Two downloads of 1 MiB + 3 through the mapping, byte-identical.
    const std::string name = "/drives/disk_a/lan.bin";
    std::filesystem::create_directories(box.localPath("/drives/disk_a"));
    const auto file = box.localPath(name);
    // The odd 3 bytes keep the size off a message boundary: 1,048,579 is 128 full tunnel messages
    // of 8,192 bytes and 3 bytes more.
    nettest::makeDataFile(file, (1 << 20) + 3, 9);
    const std::string digest = nettest::sha256File(file);
    plat::HttpSession session;
    for (int i = 0; i < 2; ++i) {
        const auto out = std::filesystem::path(clock.home()) / ("got" + std::to_string(i));
        plat::HttpRequest req;
        // The URL names the mapped local port, not the box's own; using box.httpPort() here would
        // go round the tunnel and prove nothing.
        req.url = "http://127.0.0.1:" + std::to_string(local) +
                  "/rest/1.0/file?access_token=" + box.issueToken() +
                  "&action=download&offset=0&path=" + nettest::percentEncode(name);
        req.downloadFile = plat::HttpRequest::DownloadFile{out.string(), 0};
        // Fresh for each download, so the wait below cannot be satisfied by the previous round's
        // result.
        std::optional<plat::HttpResult> result;
        session.start(req, {.onComplete = [&](const plat::HttpResult& r) { result = r; }});
        ASSERT_TRUE(clock.runUntil([&] { return result.has_value(); }, 60));
        EXPECT_TRUE(result->ok()) << result->status;
        EXPECT_EQ(nettest::sha256File(out), digest);
    }
    // 2 MiB in RDX mode are some 1,500 session messages; direct LAN sends none of it.
    ASSERT_EQ(NETC_Session_Check_Ex(sid, &info), 0);
    const uint32_t received = info.receivedCount - receivedBefore;
    if (breakProbe) {
        EXPECT_GT(received, 1000u);
    } else {
        // Not zero, since the session may still exchange messages that carry no file data; the
        // limit is far below what even one of the downloads would need in RDX mode.
        EXPECT_LT(received, 100u);
        EXPECT_EQ(ptnl::M().table[sid].directLan, 1);
    }
    // Taken down in reverse order of setup: the mapping, its session, the agent, and last the box
    // that the mapping leads to.
    PeerTunnelAgent_StopPortMapping(index);
    EXPECT_EQ(PeerTunnelAgent_Abort(sid), 0);
    EXPECT_EQ(PeerTunnelAgentDeInitialize(), 0);
    box.stop();
}

TEST(TunnelLan, DirectLanMappingsBypassTheChannel) {
    inLan([] { lanCase(false); });
}

TEST(TunnelLan, ABrokenProbeLeavesTheSessionInRdxMode) {
    inLan([] { lanCase(true); });
}

}  // namespace
}  // namespace tnltest
