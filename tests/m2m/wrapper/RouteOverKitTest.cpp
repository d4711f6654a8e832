// The application's M2M route (VBNxManager) over the real connection manager, and the relay
// connection with its renewal: onto STUN-TCP where the probe and shunt servers are up; where
// no STUN path can succeed each renewal start waits its ten seconds (the slow suites).

#include "ConnControlRecords.h"
#include "connect/VBM2MKitAdapter.h"
#include "connect/VBNxManager.h"
#include "session/VBDeviceRLMManager.h"
#include "session/VBURLEntity.h"
#include "tests/m2m/wrapper/RouteBox.h"
#include "tests/m2m/wrapper/WrapperFixture.h"
#include "tools/cloudsim/m2m/StunTcpCloud.h"
#include "tools/cloudsim/m2m/StunUdpCloud.h"

namespace {

class M2MRouteOverKit : public WrapperFixture {
  protected:
    void SetUp() override {
        WrapperFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_EQ(VBNxManager::sessionIdFromUid(kRouteBoxUid), kSid);
        installKitAndRouteBox();
    }
    void TearDown() override {
        if (gWrapperNamespace)
            VBNxManager::defaultManager().stopDuziva();
        WrapperFixture::TearDown();
        VBM2MKit::install(nullptr);
    }
    // Starts the route and waits for its completion: (success, on main).
    std::pair<bool, bool> start() {
        std::mutex mu;
        int calls = 0;
        bool ok = false, onMain = false;
        VBNxManager::defaultManager().startNxWithCompleteBlock([&](bool success, bool) {
            std::lock_guard lock(mu);
            ++calls;
            ok = success;
            typeAtCompletion = connectType();
            onMain = plat::isMainThread();
        });
        EXPECT_TRUE(clock.runUntil(
            [&] {
                std::lock_guard lock(mu);
                return calls > 0;
            },
            30));
        clock.runUntil([] { return false; }, 0.1);
        std::lock_guard lock(mu);
        EXPECT_EQ(calls, 1);
        return {ok, onMain};
    }
    static int64_t connectType() { return VBURLEntity::sharedInstance().connectType(); }
    int64_t typeAtCompletion = 0;
};

// The route hears every outcome of the kit on the main queue and never inside the call that
// asked, also where the kit itself answers at once on the caller's thread (bad input) or on the
// session's queue (no local port left).
TEST_F(M2MRouteOverKit, TheKitAnswersTheRouteLaterOnTheMainQueue) {
    struct Case {
        const char* name;
        std::string sid;
        std::vector<int64_t> ports;
        long code;
        bool portsUsedUp;
    };
    const std::vector<Case> cases{
        {"empty session ID", "", {80}, 3003, false},
        {"port 0", kSid, {0}, 3007, false},
        {"a port above 65535", kSid, {65536 + 80}, 3007, false},
        {"no local port left", kSid, {80}, 2006, true},
    };
    const std::string filler = std::string(kSid) + "_ctok_x#001";
    for (const auto& c : cases) {
        if (c.portsUsedUp)
            manager().registerMappedPort(20002, filler);  // the next port search fails
        bool inCall = true;
        bool calledInCall = false;
        int calls = 0;
        bool onMain = false;
        std::optional<VBM2MConnection> conn;
        std::optional<plat::Error> error;
        std::mutex mu;
        VBM2MKit::current()->asyncConnectWithSID(
            c.sid, c.ports, [&](std::optional<VBM2MConnection> cn, std::optional<plat::Error> e) {
                std::lock_guard lock(mu);
                calledInCall = inCall;
                ++calls;
                onMain = plat::isMainThread();
                conn = std::move(cn);
                error = std::move(e);
            });
        {
            std::lock_guard lock(mu);
            inCall = false;
        }
        ASSERT_TRUE(clock.runUntil(
            [&] {
                std::lock_guard lock(mu);
                return calls > 0;
            },
            30))
            << c.name;
        clock.runUntil([] { return false; }, 0.1);
        std::lock_guard lock(mu);
        EXPECT_EQ(calls, 1) << c.name;
        EXPECT_FALSE(calledInCall) << c.name;
        EXPECT_TRUE(onMain) << c.name;
        EXPECT_FALSE(conn) << c.name;
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error->code, c.code) << c.name;
        if (c.portsUsedUp)
            manager().cleanUpTerminatedConnectionWithServerId(filler);
    }
}

TEST_F(M2MRouteOverKit, ADirectPathGivesType6ThePortsOf80And20443AndStopGives1) {
    auto& nx = VBNxManager::defaultManager();
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(start(), std::make_pair(true, true)) << round;
        EXPECT_EQ(connectType(), VBConnectTypeM2MDirect);
        EXPECT_EQ(VBURLEntity::sharedInstance().httpPort(), "10001") << round;
        EXPECT_EQ(VBURLEntity::sharedInstance().httpsPort(), "10003") << round;
        auto conn = manager().getConnectionWithSID(kSid);
        ASSERT_TRUE(conn);
        ASSERT_TRUE(nx.model());
        EXPECT_TRUE(nx.model()->isConnect);
        EXPECT_EQ(nx.model()->P2PServerId, conn->serverId());

        clearPosted();
        nx.stopDuziva();
        EXPECT_EQ(connectType(), VBConnectTypeNone);
        EXPECT_FALSE(nx.model());
        EXPECT_FALSE(manager().isAlreadyConnectedWithSID(kSid));
        ASSERT_TRUE(clock.runUntil(
            [&] { return !postedNamed(NXM2MConnectionDidEndNotification).empty(); }, 15));
        EXPECT_FALSE(ConnInvoker::registry().IsClientExist(conn->serverId()));
    }
}

// The route over the relay only.
class M2MRouteOverRelay : public M2MRouteOverKit {
  protected:
    void SetUp() override {
        M2MRouteOverKit::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        relayOnly();
    }
};

TEST_F(M2MRouteOverRelay, ARelayEndLeavesTheRouteAsItWasUntilTheStop) {
    EXPECT_EQ(start(), std::make_pair(true, true));
    EXPECT_EQ(connectType(), VBConnectTypeM2MRelay);
    ASSERT_EQ(cloud->cutRelays(kSid), 1);
    ASSERT_TRUE(clock.runUntil(
        [&] { return !postedNamed(NXM2MConnectionDidEndTCPRelayNotification).empty(); }, 30));
    EXPECT_TRUE(clock.runUntil([&] { return !manager().getConnectionWithSID(kSid); }, 5));
    clock.runUntil([] { return false; }, 0.3);
    // The route keeps its type, ports and model; the next request over the port fails and the
    // heartbeat finds the loss.
    EXPECT_EQ(connectType(), VBConnectTypeM2MRelay);
    EXPECT_EQ(VBURLEntity::sharedInstance().httpPort(), "10001");
    ASSERT_TRUE(VBNxManager::defaultManager().model());
    EXPECT_TRUE(VBNxManager::defaultManager().model()->isConnect);
    VBNxManager::defaultManager().stopDuziva();
    EXPECT_EQ(connectType(), VBConnectTypeNone);
}

class M2MRouteOverKitSlow : public M2MRouteOverKit {
  protected:
    M2MRouteOverKitSlow() { boxMask = 8; }
};

// Client registrations (103) the cloud has seen.
size_t registrations(cloudsim::M2MCloud& cloud) {
    return cloud.records(CMD_CONN_REG_CLIENT).size();
}

TEST_F(M2MRouteOverKitSlow, ARelayPathGivesType5AndKeepsItWhileTheRenewalTries) {
    EXPECT_EQ(start(), std::make_pair(true, true));
    EXPECT_EQ(connectType(), VBConnectTypeM2MRelay);
    EXPECT_EQ(VBURLEntity::sharedInstance().httpPort(), "10001");
    // The renewal's first start follows on the session's queue.
    EXPECT_TRUE(cloud->waitForRecords(
        [](const std::vector<cloudsim::M2MCloud::Record>& r) {
            size_t n = 0;
            for (const auto& x : r)
                n += x.command == CMD_CONN_REG_CLIENT ? 1 : 0;
            return n >= 2;
        },
        10000));
    clock.runUntil([] { return false; }, 0.5);
    EXPECT_EQ(connectType(), VBConnectTypeM2MRelay) << "no STUN path: the relay stays";
    auto conn = manager().getConnectionWithSID(kSid);
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->m2mConnectionType(), 8);
    EXPECT_EQ(conn->mappedPortDict().at(80), 10001);
    VBNxManager::defaultManager().stopDuziva();
    EXPECT_EQ(connectType(), VBConnectTypeNone);
}

class M2MConnectionManagerSlow : public WrapperFixture {
  protected:
    M2MConnectionManagerSlow() { boxMask = 8; }
};

TEST_F(M2MConnectionManagerSlow, ARelayConnectionIsRenewedWithTheStunMaskUntilItEnds) {
    Outcome o;
    connect(o, boxPorts());
    ASSERT_TRUE(o.connection) << (o.error ? o.error->describe() : "");
    EXPECT_EQ(o.connection->m2mConnectionType(), 8);
    EXPECT_EQ(o.connection->mappedPortDict(),
              (NXM2MConnection::PortMap{{80, 10001}, {554, 10002}, {20443, 10003}}));
    // The renewal's starts ask for the two STUN paths only (mask 6), the first one for 9.
    auto clientMasks = [this] {
        std::vector<int> masks;
        for (const auto& r : cloud->records(CMD_CONN_REG_NIC_CLIENT)) {
            CONN_NIC_STRUCT nic;
            if (ConnControlRecords::ReadNic(r.payload.data(), static_cast<int>(r.payload.size()),
                                            nic) &&
                nic.timeoutMs != 0)
                masks.push_back(nic.typeMask);
        }
        return masks;
    };
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (clientMasks().size() < 2 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto masks = clientMasks();
    ASSERT_GE(masks.size(), 2u) << cloud->records(CMD_CONN_REG_NIC_CLIENT).size();
    EXPECT_EQ(masks[0], 9);
    EXPECT_EQ(masks[1], 6);
    // Meanwhile the relay connection serves the box.
    EXPECT_EQ(manager().getConnectionWithSID(kSid), o.connection);

    // Ending the SID stops the renewal after the attempt under way.
    manager().endConnectionWithConnectionKey(kSid);
    ASSERT_TRUE(clock.runUntil(
        [&] { return !postedNamed(NXM2MConnectionDidEndNotification).empty(); }, 15));
    std::this_thread::sleep_for(std::chrono::seconds(11));
    const size_t after = registrations(*cloud);
    std::this_thread::sleep_for(std::chrono::seconds(11));
    EXPECT_EQ(registrations(*cloud), after) << "no more renewal starts";
    EXPECT_TRUE(postedNamed(NXM2MConnectionDidRefreshNotification).empty());
}

// The relay first (the direct path refused), then the renewal onto a STUN path: the probe and
// shunt servers of both STUN paths on the namespace's two private addresses, RSTs dropped so
// simultaneous opens can meet. Where TCP is dropped (every TCP segment to a private address:
// probes, shunt and the peers' own), only STUN over UDP can succeed.
class M2MRenewal : public M2MRouteOverKit {
  protected:
    void SetUp() override {
        cloudOptions.slots[0] = "10.88.0.1";
        cloudOptions.slots[1] = "10.88.0.2";
        cloudOptions.slots[2] = "10.88.0.1";
        cloudOptions.slots[3] = "10.88.0.1";
        cloudOptions.slots[4] = "10.88.0.2";
        if (gWrapperNamespace) {
            if (std::system(rules("-A").c_str()) != 0)
                GTEST_SKIP() << "needs iptables in the test's namespace";
            ruleAdded = true;
            std::string error;
            cloudsim::StunTcpCloud::Options t;
            t.ip1 = "10.88.0.1";
            t.ip2 = "10.88.0.2";
            t.shuntIp = "10.88.0.1";
            stun = cloudsim::StunTcpCloud::start(t, &error);
            ASSERT_TRUE(stun) << error;
            cloudsim::StunUdpCloud::Options u;
            u.ip1 = "10.88.0.1";
            u.ip2 = "10.88.0.2";
            u.shuntIp = "10.88.0.1";
            stunUdp = cloudsim::StunUdpCloud::start(u, &error);
            ASSERT_TRUE(stunUdp) << error;
        }
        M2MRouteOverKit::SetUp();
    }
    void TearDown() override {
        M2MRouteOverKit::TearDown();
        if (ruleAdded)
            std::system(rules("-D").c_str());
        stun.reset();
        stunUdp.reset();
    }
    std::string rules(const std::string& op) const {
        std::string r = "iptables " + op + " OUTPUT -p tcp --tcp-flags RST RST -j DROP";
        if (dropTcp)
            r += " && iptables " + op + " OUTPUT -p tcp -d 10.0.0.0/8 -j DROP";
        return r;
    }
    // Connects the route over the relay and waits (bounded) for the refresh: the new connection.
    NXM2MConnectionManager::ConnectionPtr relayThenRefresh() {
        cloud->refuseDirectRequests(1000000);
        EXPECT_EQ(start(), std::make_pair(true, true));
        EXPECT_EQ(typeAtCompletion, VBConnectTypeM2MRelay) << "the route's type in its completion";
        auto connected = postedNamed(NXM2MConnnectionDidConnectNotification);
        EXPECT_EQ(connected.size(), 1u);
        if (connected.empty())
            return nullptr;
        auto relay = connected[0].connection;
        EXPECT_TRUE(relay && relay->m2mConnectionType() == 8);
        EXPECT_TRUE(clock.runUntil(
            [&] { return !postedNamed(NXM2MConnectionDidRefreshNotification).empty(); }, 80));
        auto refresh = postedNamed(NXM2MConnectionDidRefreshNotification);
        EXPECT_EQ(refresh.size(), 1u);
        if (refresh.empty())
            return nullptr;
        EXPECT_TRUE(refresh[0].onMain);
        EXPECT_EQ(manager().getConnectionWithSID(kSid), refresh[0].connection);
        // The relay keeps its ports; the STUN connection has the next numbers.
        if (relay) {
            EXPECT_EQ(relay->mappedPortDict(),
                      (NXM2MConnection::PortMap{{80, 10001}, {554, 10002}, {20443, 10003}}));
        }
        if (refresh[0].connection) {
            EXPECT_EQ(refresh[0].connection->mappedPortDict(),
                      (NXM2MConnection::PortMap{{80, 10004}, {554, 10005}, {20443, 10006}}));
        }
        return refresh[0].connection;
    }
    std::unique_ptr<cloudsim::StunTcpCloud> stun;
    std::unique_ptr<cloudsim::StunUdpCloud> stunUdp;
    bool ruleAdded = false;
    bool dropTcp = false;
};

TEST_F(M2MRenewal, ARelayRouteIsRenewedOntoStunOverTcpWhichOutlivesTheRelay) {
    auto renewed = relayThenRefresh();
    ASSERT_TRUE(renewed);
    EXPECT_EQ(renewed->m2mConnectionType(), 2);
    EXPECT_EQ(connectType(), VBConnectTypeM2MStunTCP);
    EXPECT_GT(stun->shuntPairs(), 0);

    // The relay goes: the SID stays connected through the STUN connection.
    clearPosted();
    ASSERT_EQ(cloud->cutRelays(kSid), 1);
    ASSERT_TRUE(clock.runUntil(
        [&] { return !postedNamed(NXM2MConnectionDidEndTCPRelayNotification).empty(); }, 30));
    EXPECT_TRUE(clock.runUntil([&] { return manager().mappingPortsSnapshot().size() == 1; }, 5))
        << "the relay's numbers are dropped";
    EXPECT_TRUE(postedNamed(NXM2MConnectionDidEndNotification).empty());
    EXPECT_TRUE(manager().isAlreadyConnectedWithSID(kSid));
    EXPECT_EQ(manager().getConnectionWithSID(kSid), renewed);
    EXPECT_EQ(connectType(), VBConnectTypeM2MStunTCP);
    EXPECT_GT(statusOf("http://127.0.0.1:10004/"), 0);
}

// The same within one namespace (the two-NAT run is m2m_wrapper_nat_test).
class M2MRenewalWithoutTcpSlow : public M2MRenewal {
  protected:
    M2MRenewalWithoutTcpSlow() { dropTcp = true; }
};

TEST_F(M2MRenewalWithoutTcpSlow, ARelayRouteIsRenewedOntoStunOverUdpAndTheRouteReadsType8) {
    auto renewed = relayThenRefresh();
    ASSERT_TRUE(renewed);
    EXPECT_EQ(renewed->m2mConnectionType(), 4);
    EXPECT_EQ(connectType(), VBConnectTypeM2MStunUDP);
    EXPECT_EQ(stun->shuntPairs(), 0);
    // The box answers through the STUN connection's HTTP port.
    EXPECT_GT(statusOf("http://127.0.0.1:10004/"), 0);
}

}  // namespace
