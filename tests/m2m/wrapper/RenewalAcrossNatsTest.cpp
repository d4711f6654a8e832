// The application's M2M route over the real connection manager with the two peers behind two
// NATs (tests/support/TwoNatNetwork.h; root only, skipped otherwise): the M2M cloud with its
// probe and shunt servers on the WAN, boxsim as the M2M host on LAN B serving 80 and 20443, the
// route on LAN A. The direct path cannot cross the NATs, so the route connects over the relay;
// the renewal then moves it onto STUN over TCP, or onto STUN over UDP where TCP between the
// NATs is dropped, and the box answers through the new connection's ports.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <any>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Config.h"
#include "ConnInvoker.h"
#include "P2PInstanceUtil.h"
#include "cURL.h"
#include "connect/VBM2MKitAdapter.h"
#include "connect/VBNxManager.h"
#include "m2m/NXM2MConnectionManager.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/VirtualClock.h"
#include "session/VBDeviceRLMManager.h"
#include "session/VBURLEntity.h"
#include "tests/m2m/support/NamespaceCheck.h"
#include "tests/m2m/support/TwoNatM2M.h"
#include "tests/m2m/wrapper/HttpStatus.h"
#include "tests/m2m/wrapper/RouteBox.h"
#include "tests/support/TwoNatNetwork.h"

#ifndef VB_BOXSIM_PATH
#error "VB_BOXSIM_PATH must name the boxsim program"
#endif

namespace {

using vbtest::TwoNatM2MServers;
using vbtest::TwoNatNetwork;

constexpr const char* kSid = "0123456789ABCDEFGHIJ";

struct Row {
    const char* name;
    bool dropTcpBetweenNats;
    int kitType;      // the renewed connection's path
    int connectType;  // what the route then reads
};

bool fileHas(const std::string& file, const std::string& text) {
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str().find(text) != std::string::npos;
}

// The route on LAN A, from its start to its stop. The number of failed checks.
int runRoute(const Row& row, const std::string& boxLog) {
    int failures = 0;
    bool registered = false;
    for (int i = 0; i < 300 && !(registered = fileHas(boxLog, "registered")); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    NS_CHECK(failures, registered);
    if (!registered)
        return failures;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    plat::testing::VirtualClock clock;
    Config::ResetForTesting();
    cURL::SetRendezvousPort(TwoNatM2MServers::kRendezvousPort);
    ConnInvoker::setServerPorts(TwoNatM2MServers::kTatPort, TwoNatM2MServers::kRelayPort);
    NXM2MSetBuiltInRendezvousHost(TwoNatNetwork::kServer1);

    std::mutex mu;
    std::vector<std::pair<std::string, NXM2MConnectionManager::ConnectionPtr>> posted;
    std::vector<plat::ObserverToken> tokens;
    for (const char* name :
         {NXM2MConnnectionDidConnectNotification, NXM2MConnectionDidRefreshNotification}) {
        tokens.push_back(plat::NotificationCenter::defaultCenter().addObserver(
            name, [&](const plat::Notification& n) {
                NXM2MConnectionManager::ConnectionPtr conn;
                if (const auto* c = std::any_cast<NXM2MConnectionManager::ConnectionPtr>(&n.object))
                    conn = *c;
                std::lock_guard lock(mu);
                posted.emplace_back(n.name, conn);
            }));
    }
    auto named = [&](const std::string& name) {
        std::lock_guard lock(mu);
        std::vector<NXM2MConnectionManager::ConnectionPtr> out;
        for (const auto& [n, c] : posted)
            if (n == name)
                out.push_back(c);
        return out;
    };
    auto connectType = [] { return VBURLEntity::sharedInstance().connectType(); };

    installKitAndRouteBox();
    auto& nx = VBNxManager::defaultManager();
    auto& manager = NXM2MConnectionManager::defaultManager();

    // The route connects over the relay.
    int calls = 0;
    bool ok = false;
    int64_t typeAtCompletion = 0;
    nx.startNxWithCompleteBlock([&](bool success, bool) {
        std::lock_guard lock(mu);
        ++calls;
        ok = success;
        typeAtCompletion = connectType();
    });
    NS_CHECK(failures, clock.runUntil(
                           [&] {
                               std::lock_guard lock(mu);
                               return calls > 0;
                           },
                           40));
    NS_CHECK(failures, ok);
    NS_CHECK(failures, typeAtCompletion == VBConnectTypeM2MRelay);
    const auto connected = named(NXM2MConnnectionDidConnectNotification);
    NS_CHECK(failures, connected.size() == 1u);
    const auto relay = connected.empty() ? nullptr : connected[0];
    NS_CHECK(failures, relay && relay->m2mConnectionType() == 8);

    // The renewal moves it onto the row's STUN path; the relay keeps its ports.
    const bool refreshed =
        clock.runUntil([&] { return !named(NXM2MConnectionDidRefreshNotification).empty(); }, 90);
    NS_CHECK(failures, refreshed);
    const auto refresh = named(NXM2MConnectionDidRefreshNotification);
    const auto renewed = refresh.empty() ? nullptr : refresh[0];
    std::fprintf(stderr, "%s: relay then type %d, connect type %lld\n", row.name,
                 renewed ? renewed->m2mConnectionType() : 0, static_cast<long long>(connectType()));
    NS_CHECK(failures, refresh.size() == 1u);
    NS_CHECK(failures, renewed && renewed->m2mConnectionType() == row.kitType);
    NS_CHECK(failures, connectType() == row.connectType);
    NS_CHECK(failures, renewed && manager.getConnectionWithSID(kSid) == renewed);
    NS_CHECK(failures,
             relay && relay->mappedPortDict() ==
                          NXM2MConnection::PortMap({{80, 10001}, {554, 10002}, {20443, 10003}}));
    NS_CHECK(failures,
             renewed && renewed->mappedPortDict() ==
                            NXM2MConnection::PortMap({{80, 10004}, {554, 10005}, {20443, 10006}}));
    // The box answers through the renewed connection, and still through the relay.
    NS_CHECK(failures, statusOf("http://127.0.0.1:10004/") > 0);
    NS_CHECK(failures, statusOf("https://127.0.0.1:10006/") > 0);
    NS_CHECK(failures, statusOf("http://127.0.0.1:10001/") > 0);

    nx.stopDuziva();
    NS_CHECK(failures, connectType() == VBConnectTypeNone);
    NS_CHECK(failures, !manager.isAlreadyConnectedWithSID(kSid));
    tokens.clear();
    manager.shutdown();
    ConnInvoker::registry().StopAll();
    VBM2MKit::install(nullptr);
    return failures;
}

// One row in a WAN namespace of its own: 0 passed, 77 no namespaces, else failed checks.
int runRow(const Row& row) {
    TwoNatNetwork net;
    if (!net.build())
        return 77;
    if (row.dropTcpBetweenNats && !net.dropTcpBetweenNats())
        return 77;
    const char* home = std::getenv("HOME");
    const std::string dir = std::string(home ? home : "/tmp") + "/natroute-" + net.tag();
    const std::string boxLog = dir + "/boxsim.log";
    std::system(("rm -rf '" + dir + "' && mkdir -p '" + dir + "/root'").c_str());

    // The children first, while this process has no thread.
    auto boxArgs =
        vbtest::boxsimM2MHostArgs(VB_BOXSIM_PATH, dir + "/root", kSid, 15, dir + "/host-", 80);
    boxArgs.insert(boxArgs.end(), {"--https", "20443"});
    return vbtest::runSideAgainstBox(
        net, net.lanA(0), boxArgs, boxLog,
        [&] {
            const int rc = std::min(runRoute(row, boxLog), 100);
            // A normal exit, so that the process's own exit handlers and destructors run
            // under the sanitizers too.
            std::fflush(nullptr);
            std::exit(rc);
            return rc;
        },
        dir, row.name);
}

void runRows(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
        if (!vbtest::checkInNetworkNamespace(
                "", [&] { return runRow(row); }, row.name))
            return;
    }
}

TEST(M2MRouteAcrossNats, ARelayRouteIsRenewedOntoAStunPathAndTheRouteFollows) {
    runRows({
        {"STUN over TCP: connect type 7", false, 2, VBConnectTypeM2MStunTCP},
        {"TCP between the NATs dropped, STUN over UDP: connect type 8", true, 4,
         VBConnectTypeM2MStunUDP},
    });
}

}  // namespace
