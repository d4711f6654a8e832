// The M2M kit's connection manager over the real kit, the simulated M2M cloud and a box (boxsim)
// that is the M2M host of its session ID, all in a network namespace of this process.

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/foundation/Paths.h"
#include "tests/m2m/wrapper/WrapperFixture.h"

bool gWrapperNamespace = false;

namespace {

using PortMap = NXM2MConnection::PortMap;

class M2MConnectionManager : public WrapperFixture {};

TEST_F(M2MConnectionManager, BadInputIsAnsweredAtOnceOnTheCallersThreadAndNothingIsPosted) {
    struct Case {
        const char* name;
        std::string sid;
        NXM2MConnectionManager::PortList ports;
        long code;
        std::string text;
    };
    const std::string portsText = "RemotePorts is invalidated, all values must be NSNumber.";
    const std::vector<Case> cases{
        {"empty SID", "", boxPorts(), 3003, "SID is empty."},
        {"SID outside ASCII", "盒子0123456789", boxPorts(), 3003,
         "SID is invalidated, only ASCII characters are allowed."},
        {"a port as text", kSid, {std::string("80")}, 3007, portsText},
        {"a port above 65535 (would wrap to 80)", kSid, {65536 + 80}, 3007, portsText},
        {"port 0", kSid, {0}, 3007, portsText},
        {"a negative port", kSid, {-1}, 3007, portsText},
        {"a fraction", kSid, {80.5}, 3007, portsText},
    };
    for (const auto& c : cases) {
        Outcome o;
        manager().asyncConnectWithSID(c.sid, c.ports, recordInto(o));
        ASSERT_EQ(o.count(), 1) << c.name << ": answered before the call returned";
        EXPECT_TRUE(o.onCaller) << c.name;
        EXPECT_FALSE(o.connection) << c.name;
        ASSERT_TRUE(o.error) << c.name;
        EXPECT_EQ(o.error->code, c.code) << c.name;
        EXPECT_EQ(o.error->message, c.text) << c.name;
        EXPECT_EQ(o.error->domain, "127.0.0.1") << c.name;
    }
    manager().setRendezvousServerDomainName("rendezvous.例子");
    Outcome host;
    manager().asyncConnectWithSID(kSid, boxPorts(), recordInto(host));
    ASSERT_EQ(host.count(), 1);
    EXPECT_EQ(host.error->code, 3003);
    clock.runUntil([] { return false; }, 0.2);
    EXPECT_TRUE(postedCopy().empty());
    EXPECT_FALSE(manager().hasEntry(kSid));
}

TEST_F(M2MConnectionManager, ConnectMapsTheBoxPortsReusesAndEndsTheConnection) {
    Outcome first;
    connect(first, boxPorts());
    ASSERT_EQ(first.count(), 1);
    ASSERT_TRUE(first.connection) << (first.error ? first.error->describe() : "");
    auto conn = first.connection;
    EXPECT_TRUE(first.onMain);
    EXPECT_EQ(conn->mappedPortDict(), (PortMap{{80, 10001}, {554, 10002}, {20443, 10003}}));
    EXPECT_EQ(conn->rtspMappedPort(), 10002);
    EXPECT_EQ(conn->m2mConnectionType(), 1);
    EXPECT_EQ(conn->connectionSID(), kSid);
    EXPECT_EQ(NXM2MSessionIdOfServerId(conn->serverId()), kSid);
    // WillStart on the caller's thread, then DidConnect on main right before the completion.
    auto all = postedCopy();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].name, NXM2MConnectionWillStartConnectNotification);
    EXPECT_EQ(all[0].sid, kSid);
    EXPECT_EQ(all[1].name, NXM2MConnnectionDidConnectNotification);
    EXPECT_TRUE(all[1].onMain);
    EXPECT_EQ(all[1].connection, conn);
    EXPECT_EQ(all[1].userInfo.string(NXM2MConnectionServerID), conn->serverId());
    EXPECT_FALSE(all[1].userInfo.string(NXM2MConnectionPeerAddress).empty());
    EXPECT_EQ(first.postedBefore, 2u);
    EXPECT_TRUE(manager().isAlreadyConnectedWithSID(kSid));
    EXPECT_EQ(manager().getConnectionWithSID(kSid), conn);
    EXPECT_FALSE(manager().retryTimesFor(kSid));
    // The core's configuration file lies beside the Documentation folder, named after it.
    EXPECT_EQ(NXM2MConnectionManager::docRootPath(),
              plat::paths::appDataDir() + "/Library/Documentation");
    EXPECT_EQ(
        ::access((plat::paths::appDataDir() + "/Library/Documentationclient.json").c_str(), R_OK),
        0);

    // The box answers through both mapped ports.
    EXPECT_GT(statusOf("http://127.0.0.1:10001/"), 0);
    EXPECT_GT(statusOf("https://127.0.0.1:10003/"), 0);

    // Reuse: the same connection before the call returns; only 8554 is new; nothing posted.
    clearPosted();
    Outcome again;
    manager().asyncConnectWithSID(kSid, {80, 8554}, recordInto(again));
    ASSERT_EQ(again.count(), 1);
    EXPECT_TRUE(again.onCaller);
    EXPECT_EQ(again.connection, conn);
    EXPECT_EQ(conn->mappedPortDict(),
              (PortMap{{80, 10001}, {554, 10002}, {8554, 10004}, {20443, 10003}}));
    clock.runUntil([] { return false; }, 0.2);
    EXPECT_TRUE(postedCopy().empty());

    // Ending: DidEnd on main, after the client stopped; the numbers come free.
    const std::string serverId = conn->serverId();
    manager().endConnectionWithConnectionKey(kSid);
    EXPECT_FALSE(manager().isAlreadyConnectedWithSID(kSid));
    ASSERT_TRUE(clock.runUntil(
        [&] { return !postedNamed(NXM2MConnectionDidEndNotification).empty(); }, 15));
    auto ends = postedNamed(NXM2MConnectionDidEndNotification);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_TRUE(ends[0].onMain);
    EXPECT_EQ(ends[0].sid, kSid);
    EXPECT_TRUE(ends[0].userInfo.empty());
    EXPECT_FALSE(ConnInvoker::registry().IsClientExist(serverId));
    EXPECT_TRUE(manager().mappingPortsSnapshot().empty());
    // Ending again posts nothing.
    manager().endConnectionWithConnectionKey(kSid);

    Outcome next;
    connect(next, boxPorts());
    ASSERT_TRUE(next.connection);
    EXPECT_NE(next.connection, conn);
    EXPECT_EQ(next.connection->mappedPortDict().at(80), 10001);
}

// A box whose services listen on other ports than 80 and 20443, with its host side's map of
// those ports to them (as the launcher runs it): requests through the tunnel reach the services;
// a port outside the map (554, where nothing listens) still goes to itself.
class M2MConnectionManagerMappedBox : public WrapperFixture {
  protected:
    M2MConnectionManagerMappedBox() {
        boxHttpPort = 8080;
        boxHttpsPort = 28443;
        boxPortMap = {{80, 8080}, {20443, 28443}};
    }
};

TEST_F(M2MConnectionManagerMappedBox, TheHostMapsTheAskedPortsToTheBoxsOwn) {
    Outcome o;
    connect(o, boxPorts());
    ASSERT_EQ(o.count(), 1);
    ASSERT_TRUE(o.connection) << (o.error ? o.error->describe() : "");
    EXPECT_EQ(o.connection->mappedPortDict(), (PortMap{{80, 10001}, {554, 10002}, {20443, 10003}}));
    EXPECT_GT(statusOf("http://127.0.0.1:10001/"), 0);
    EXPECT_GT(statusOf("https://127.0.0.1:10003/"), 0);
    EXPECT_EQ(statusOf("http://127.0.0.1:10002/"), 0);
}

TEST_F(M2MConnectionManager, APortHeldByAnotherProgramIsSkipped) {
    const int held = holdPort(10002);
    ASSERT_GE(held, 0);
    Outcome o;
    connect(o, boxPorts());
    ::close(held);
    ASSERT_TRUE(o.connection);
    EXPECT_EQ(o.connection->mappedPortDict(), (PortMap{{80, 10001}, {554, 10003}, {20443, 10004}}));
}

TEST_F(M2MConnectionManager, AnEmptyPortListGivesAConnectionWithoutMappings) {
    Outcome o;
    connect(o, {});
    ASSERT_TRUE(o.connection);
    EXPECT_TRUE(o.connection->mappedPortDict().empty());
}

TEST_F(M2MConnectionManager, RendezvousRefusalIsNotRetriedAndARefusedConnectIsRetriedOnce) {
    // 1004: one start, the rendezvous host as domain, the core's text.
    cloudsim::M2MCloud::Faults noTat;
    noTat.rendezvousErrno = "1004";
    cloud->setFaults(kSid, noTat);
    Outcome refused;
    connect(refused, boxPorts());
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->code, 1004);
    EXPECT_EQ(refused.error->domain, "127.0.0.1");
    EXPECT_EQ(refused.error->message, "Rendezvous server can not find TaT Server.");
    EXPECT_TRUE(refused.onMain);
    EXPECT_EQ(postedNamed(NXM2MConnectionWillStartConnectNotification).size(), 1u);
    EXPECT_FALSE(manager().hasEntry(kSid));
    EXPECT_EQ(manager().retryTimesFor(kSid), 0);
    EXPECT_EQ(manager().timeOutMilliseconds(), 3000);
    clock.runUntil([] { return false; }, 0.3);
    EXPECT_EQ(refused.count(), 1);

    // With no retry left, a refused connect (109) is not tried again either.
    cloudsim::M2MCloud::Faults refuse;
    refuse.refuseConnect = true;
    cloud->setFaults(kSid, refuse);
    clearPosted();
    Outcome noRetry;
    connect(noRetry, boxPorts());
    ASSERT_TRUE(noRetry.error);
    EXPECT_EQ(noRetry.error->code, 3002);
    EXPECT_EQ(postedNamed(NXM2MConnectionWillStartConnectNotification).size(), 1u);
}

TEST_F(M2MConnectionManager, OneRefusedConnectIsRetriedWithTenSecondsAndCompletesOnce) {
    cloudsim::M2MCloud::Faults refuse;
    refuse.refuseConnect = true;
    cloud->setFaults(kSid, refuse);
    int starts = 0;
    std::vector<int> timeouts;
    auto token = plat::NotificationCenter::defaultCenter().addObserver(
        NXM2MConnectionWillStartConnectNotification, [&](const plat::Notification&) {
            ++starts;
            if (starts == 2)
                cloud->setFaults(kSid, {});  // the retry finds the box
        });
    Outcome o;
    connect(o, boxPorts());
    clock.runUntil([] { return false; }, 0.3);
    EXPECT_EQ(o.count(), 1);
    ASSERT_TRUE(o.connection) << (o.error ? o.error->describe() : "");
    EXPECT_EQ(starts, 2);
    EXPECT_EQ(manager().timeOutMilliseconds(), 10000);
    EXPECT_FALSE(manager().retryTimesFor(kSid)) << "removed by the success";
    EXPECT_EQ(postedNamed(NXM2MConnnectionDidConnectNotification).size(), 1u);
}

TEST_F(M2MConnectionManager, TwoQuickConnectsBothComplete) {
    Outcome a, b;
    manager().asyncConnectWithSID(kSid, {80}, recordInto(a));
    manager().asyncConnectWithSID(kSid, {80, 20443}, recordInto(b));
    EXPECT_FALSE(manager().isAlreadyConnectedWithSID(kSid)) << "a connecting entry";
    ASSERT_TRUE(clock.runUntil([&] { return a.count() && b.count(); }, 30));
    ASSERT_TRUE(a.connection);
    EXPECT_EQ(b.connection, a.connection);
    EXPECT_EQ(a.connection->mappedPortDict(), (PortMap{{80, 10001}, {20443, 10002}}));
    EXPECT_EQ(postedNamed(NXM2MConnectionWillStartConnectNotification).size(), 1u);
    EXPECT_EQ(postedNamed(NXM2MConnnectionDidConnectNotification).size(), 1u);
    clock.runUntil([] { return false; }, 0.3);
    EXPECT_EQ(a.count(), 1);
    EXPECT_EQ(b.count(), 1);
}

// "WillStartConnect" is posted with the manager's lock released: its observers may call back
// into the manager (the lock is not recursive), and a connect one of them asks for the same
// session ID waits for the one under way and shares its connection.
TEST_F(M2MConnectionManager, AnObserverOfTheStartMayCallBackIntoTheManager) {
    Outcome first, nested;
    bool sawEntry = false;
    bool sawConnected = true;
    auto token = plat::NotificationCenter::defaultCenter().addObserver(
        NXM2MConnectionWillStartConnectNotification, [&](const plat::Notification&) {
            sawEntry = manager().hasEntry(kSid);
            sawConnected = manager().isAlreadyConnectedWithSID(kSid) ||
                           manager().getConnectionWithSID(kSid) != nullptr;
            manager().asyncConnectWithSID(kSid, {20443}, recordInto(nested));
        });
    // The connect is asked from a thread of its own so a lock taken twice shows as a call that
    // does not return, not as a test that hangs.
    std::mutex mu;
    std::condition_variable cv;
    bool returned = false;
    std::thread caller([&] {
        manager().asyncConnectWithSID(kSid, {80}, recordInto(first));
        std::lock_guard lock(mu);
        returned = true;
        cv.notify_all();
    });
    {
        std::unique_lock lock(mu);
        const bool ok = cv.wait_for(lock, std::chrono::seconds(20), [&] { return returned; });
        if (!ok) {
            // The manager's lock is held for good: nothing can be torn down after this.
            std::fprintf(stderr,
                         "the connect did not return: the observer could not call the "
                         "manager\n");
            std::abort();
        }
    }
    caller.join();
    token.reset();
    EXPECT_TRUE(sawEntry) << "the connecting entry is in before the notification";
    EXPECT_FALSE(sawConnected);
    ASSERT_TRUE(clock.runUntil([&] { return first.count() && nested.count(); }, 30));
    ASSERT_TRUE(first.connection) << (first.error ? first.error->describe() : "");
    EXPECT_EQ(nested.connection, first.connection);
    EXPECT_EQ(first.connection->mappedPortDict(), (PortMap{{80, 10001}, {20443, 10002}}));
    EXPECT_EQ(postedNamed(NXM2MConnectionWillStartConnectNotification).size(), 1u);
}

TEST_F(M2MConnectionManager, NoFreeLocalPortFailsOnTheSessionQueueAndTheNextConnectStartsAfresh) {
    std::vector<int> held;
    auto release = [&] {
        for (int fd : held)
            if (fd >= 0)
                ::close(fd);
        held.clear();
    };
    for (int port = 10001; port <= 10050; ++port)
        held.push_back(holdPort(static_cast<uint16_t>(port)));
    if (std::count(held.begin(), held.end(), -1) > 0) {
        release();
        FAIL() << "a port of 10001-10050 is in use";
    }
    Outcome o;
    connect(o, boxPorts());
    release();
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->code, 2006);
    EXPECT_EQ(o.error->message, "host local port is already used.");
    EXPECT_FALSE(o.onMain) << "on the session's connect queue";
    EXPECT_TRUE(postedNamed(NXM2MConnnectionDidConnectNotification).empty());
    // The started client is stopped and nothing of the attempt is kept.
    EXPECT_FALSE(manager().hasEntry(kSid));
    EXPECT_FALSE(manager().retryTimesFor(kSid));
    EXPECT_TRUE(manager().mappingPortsSnapshot().empty());

    Outcome next;
    connect(next, boxPorts());
    ASSERT_TRUE(next.connection) << (next.error ? next.error->describe() : "");
    EXPECT_EQ(next.connection->mappedPortDict().at(80), 10001);
}

TEST_F(M2MConnectionManager, PortNumbersEndAt20001WithoutWrapping) {
    // A connection whose filed numbers reach past 20001: the next search fails with 2006.
    manager().registerMappedPort(20002, std::string(kSid) + "_ctok_x#001");
    EXPECT_EQ(manager().retriveNextFreePort(), -1);
    Outcome o;
    connect(o, {80});
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->code, 2006);
    manager().cleanUpTerminatedConnectionWithServerId(std::string(kSid) + "_ctok_x#001");
    EXPECT_EQ(manager().retriveNextFreePort(), 10001);
    manager().registerMappedPort(20001, "A_ctok_y#002");
    EXPECT_EQ(manager().retriveNextFreePort(), 20002);
}

TEST_F(M2MConnectionManager, AKilledHostEndsTheConnectionOnTheLoopThreadAndAComebackConnects) {
    Outcome o;
    connect(o, boxPorts());
    ASSERT_TRUE(o.connection);
    const std::string serverId = o.connection->serverId();
    clearPosted();
    stopBox(SIGKILL);
    ASSERT_TRUE(clock.runUntil(
        [&] {
            return !postedNamed(NXM2MConnectionDidEndNotification).empty() ||
                   !postedNamed(NXM2MConnectionDidEndTCPRelayNotification).empty();
        },
        30));
    auto all = postedCopy();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].name, NXM2MConnectionDidEndNotification) << "a direct tunnel";
    EXPECT_FALSE(all[0].onMain) << "on the client's loop thread";
    EXPECT_EQ(all[0].sid, kSid);
    EXPECT_EQ(all[0].userInfo.string(NXM2MConnectionServerID), serverId);
    // The manager forgets it in its own observer of the same post, which may run after ours.
    EXPECT_TRUE(clock.runUntil([&] { return !manager().getConnectionWithSID(kSid); }, 5));
    EXPECT_FALSE(manager().isAlreadyConnectedWithSID(kSid));

    startBox();
    Outcome back;
    connect(back, boxPorts());
    ASSERT_TRUE(back.connection) << (back.error ? back.error->describe() : "");
    EXPECT_EQ(back.connection->mappedPortDict().at(80), 10001);
    EXPECT_GT(statusOf("http://127.0.0.1:10001/"), 0);
}

TEST_F(M2MConnectionManager, ReuseConnectsRacingTunnelEndsFinish) {
    Outcome o;
    connect(o, boxPorts());
    ASSERT_TRUE(o.connection);
    EXPECT_TRUE(reuseConnectsRacing([this] { ::kill(box, SIGKILL); }));
    stopBox(SIGKILL);
}

// A box reached over the relay only.
class M2MRelayConnection : public WrapperFixture {
  protected:
    void SetUp() override {
        WrapperFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        relayOnly();
    }
};

TEST_F(M2MRelayConnection, ACutRelayIsReportedAsARelayEndOnTheLoopThreadAndForgotten) {
    Outcome o;
    connect(o, boxPorts());
    ASSERT_TRUE(o.connection) << (o.error ? o.error->describe() : "");
    ASSERT_EQ(o.connection->m2mConnectionType(), 8);
    auto relay = o.connection;
    const std::string serverId = relay->serverId();
    EXPECT_GT(statusOf("http://127.0.0.1:10001/"), 0) << "the relay carries the box's HTTP";
    clearPosted();

    ASSERT_EQ(cloud->cutRelays(kSid), 1);
    ASSERT_TRUE(clock.runUntil(
        [&] { return !postedNamed(NXM2MConnectionDidEndTCPRelayNotification).empty(); }, 30));
    clock.runUntil([] { return false; }, 0.3);
    auto all = postedCopy();
    ASSERT_EQ(all.size(), 1u) << "the relay's end only, no DidEnd";
    EXPECT_EQ(all[0].name, NXM2MConnectionDidEndTCPRelayNotification);
    EXPECT_FALSE(all[0].onMain) << "on the client's loop thread";
    EXPECT_EQ(all[0].sid, kSid);
    EXPECT_EQ(all[0].userInfo.string(NXM2MConnectionServerID), serverId);
    // The manager forgets it in its own observer of the same post, which may run after ours.
    EXPECT_TRUE(clock.runUntil([&] { return !manager().getConnectionWithSID(kSid); }, 5));
    EXPECT_FALSE(manager().isAlreadyConnectedWithSID(kSid));
    EXPECT_TRUE(manager().mappingPortsSnapshot().empty());

    // The next connect gets a relay of its own, from the first number again.
    Outcome next;
    connect(next, boxPorts());
    ASSERT_TRUE(next.connection) << (next.error ? next.error->describe() : "");
    EXPECT_NE(next.connection, relay);
    EXPECT_EQ(next.connection->m2mConnectionType(), 8);
    EXPECT_EQ(next.connection->mappedPortDict().at(80), 10001);
    EXPECT_EQ(cloud->splicedPairs(), 2);
}

TEST_F(M2MRelayConnection, ReuseConnectsRacingACutRelayFinish) {
    Outcome o;
    connect(o, boxPorts());
    ASSERT_TRUE(o.connection) << (o.error ? o.error->describe() : "");
    ASSERT_EQ(o.connection->m2mConnectionType(), 8);
    EXPECT_TRUE(reuseConnectsRacing([this] { EXPECT_EQ(cloud->cutRelays(kSid), 1); }));
    EXPECT_TRUE(clock.runUntil(
        [&] { return !postedNamed(NXM2MConnectionDidEndTCPRelayNotification).empty(); }, 30));
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // One namespace for the whole process, made before any thread starts.
    if (::unshare(CLONE_NEWNET) == 0 &&
        std::system("ip link set lo up && ip addr add 10.88.0.1/24 dev lo && "
                    "ip addr add 10.88.0.2/24 dev lo >/dev/null 2>&1") == 0)
        gWrapperNamespace = true;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return RUN_ALL_TESTS();
}
