// The M2M kit's host manager in this process and the connection manager's other entry points,
// against the same simulated cloud and box as the connection manager's tests.

#include <atomic>

#include "m2m/NXM2MHostManager.h"
#include "tests/m2m/wrapper/WrapperFixture.h"
#include "tests/support/Wait.h"

namespace {

// Runs a host in the same process as the client manager, so a test can register a SID with the
// simulated cloud and then connect to it as a client. Host notifications are recorded by
// observers, and the tests count them by name. Client connects finish by running the fixture's
// clock, while the host's own threads are awaited in real time. The remaining tests use only the
// client manager: synchronous connects, single added ports and chosen local ports, where earlier
// calls on the same SID decide what later ones return.
constexpr const char* kHostSid = "HOSTMGR0123456789ABC";

class M2MHostManager : public WrapperFixture {
  protected:
    void SetUp() override {
        WrapperFixture::SetUp();
        // A return in the base set-up leaves only that function, so a skip or fatal failure has to
        // be checked again here.
        if (IsSkipped() || HasFatalFailure())
            return;
        ConnInvoker::setConfigPath(boxDir + "/host-");
        auto& center = plat::NotificationCenter::defaultCenter();
        for (const char* name : {NXM2MHostWillStartNotification, NXM2MHostDidSuccessNotification,
                                 NXM2MHostDidConnectedNotification, NXM2MNotifyMessageNotification})
            hostTokens.push_back(
                center.addObserver(name, [this, name](const plat::Notification& n) {
                    // Guards both vectors against a notification posted on another thread while
                    // the test's thread is reading them.
                    std::lock_guard lock(hostMu);
                    hostPosted.push_back(name);
                    // The pointer form of any_cast gives null for another type instead of
                    // throwing. Notifications without a string add no message, so the two vectors'
                    // indexes need not match.
                    if (const auto* s = std::any_cast<std::string>(&n.object))
                        messages.push_back(*s);
                }));
    }
    void TearDown() override {
        // The callbacks hold this fixture, so their tokens go before the base is torn down.
        hostTokens.clear();
        WrapperFixture::TearDown();
    }
    int count(const std::string& name) {
        std::lock_guard lock(hostMu);
        return static_cast<int>(std::count(hostPosted.begin(), hostPosted.end(), name));
    }
    std::vector<std::string> messagesCopy() {
        std::lock_guard lock(hostMu);
        return messages;
    }

    // Members are destroyed in reverse order, so without the clear in TearDown these tokens would
    // outlive the mutex and vectors their callbacks use.
    std::vector<plat::ObserverToken> hostTokens;
    std::mutex hostMu;
    std::vector<std::string> hostPosted;
    std::vector<std::string> messages;
};

TEST_F(M2MHostManager, EachClientGetsThe8554MappingAndALostServerStopsTheHost) {
    auto host = std::make_unique<NXM2MHostManager>("127.0.0.1");
    // Capture begins before the first connect because the empty SID's message is checked at the
    // end.
    testing::internal::CaptureStdout();
    host->connectHostWithSID("", 18554);
    EXPECT_EQ(count(NXM2MHostWillStartNotification), 0) << "an empty SID starts nothing";

    host->connectHostWithSID(kHostSid, 18554);
    // The flag reads -1 while the host is up and -2 once it has stopped, which the wait below
    // relies on.
    EXPECT_EQ(host->reconnectFlag(), -1);
    EXPECT_EQ(host->remotePort(), 8554);
    EXPECT_TRUE(cloud->hostRegistered(kHostSid));
    // Both counts are read without waiting: the call returns only after registration and its
    // notifications.
    EXPECT_EQ(count(NXM2MHostWillStartNotification), 1);
    EXPECT_EQ(count(NXM2MHostDidSuccessNotification), 1);
    // A second call for the same SID starts nothing in the core, only another waiting thread.
    host->connectHostWithSID(kHostSid, 18554);
    EXPECT_EQ(count(NXM2MHostWillStartNotification), 2);
    EXPECT_EQ(count(NXM2MHostDidSuccessNotification), 1);

    // A client's tunnel: the host maps 8554 for it.
    NXM2MConnectionManager::ConnectionPtr conn;
    manager().asyncConnectWithSID(
        kHostSid, {},
        [&](NXM2MConnectionManager::ConnectionPtr c, std::optional<plat::Error>) { conn = c; });
    ASSERT_TRUE(clock.runUntil([&] { return conn != nullptr; }, 30));
    EXPECT_TRUE(vbtest::eventually([&] { return count(NXM2MHostDidConnectedNotification) == 1; },
                                   std::chrono::milliseconds(10000)));

    // The server goes: the message is posted, then the host stops off its loop thread and
    // both waiting threads end.
    ASSERT_TRUE(cloud->cutHostLink(kHostSid));
    EXPECT_TRUE(vbtest::eventually([&] { return host->reconnectFlag() == -2; },
                                   std::chrono::milliseconds(10000)));
    host.reset();  // joins the waiting threads
    // Read only after the join, so that the last lines of both waiting threads are in the text.
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("SID invaliated"), std::string::npos);
    EXPECT_NE(out.find(std::string("Host SessionID=") + kHostSid + " Success"), std::string::npos);
    EXPECT_NE(out.find("add host port mapping success: 18554, remote: 8554"), std::string::npos);
    size_t breaks = 0;
    // Each search starts one character past the last hit, so a hit is counted once. Two connect
    // calls left two waiting threads, and each prints the text once.
    for (size_t at = out.find("break host"); at != std::string::npos;
         at = out.find("break host", at + 1))
        ++breaks;
    EXPECT_EQ(breaks, 2u);
    auto texts = messagesCopy();
    // Fatal, because back() on an empty vector is undefined.
    ASSERT_FALSE(texts.empty());
    EXPECT_NE(texts.back().find("host disconnect to tat server"), std::string::npos);
}

TEST_F(M2MHostManager, AFailedStartIsTriedAgainUntilTheStop) {
    cloudsim::M2MCloud::Faults refuse;
    refuse.refuseHost = true;
    // Set before the host starts, so even its first registration is refused.
    cloud->setFaults(kHostSid, refuse);
    auto host = std::make_unique<NXM2MHostManager>("127.0.0.1");
    host->setRetryPauses(20, 80);
    std::atomic<bool> returned{false};
    // The call blocks while it retries, so it needs its own thread. The thread uses locals by
    // reference and must be joined before they go.
    std::thread starter([&] {
        host->connectHostWithSID(kHostSid, 0);
        returned = true;
    });
    EXPECT_TRUE(vbtest::eventually(
        [&] {
            return cloud->records(100).size() >= 3;  // three registrations tried
        },
        std::chrono::milliseconds(20000)));
    // Three refusals have not made the call return; only the stop below does, and without it the
    // join would hang.
    EXPECT_FALSE(returned.load());
    host->stopConnectHost();
    starter.join();
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(count(NXM2MHostDidSuccessNotification), 0);
    EXPECT_FALSE(cloud->hostRegistered(kHostSid));
}

TEST_F(M2MHostManager, WithoutLocalPortAClientGetsNoMapping) {
    NXM2MHostManager host("127.0.0.1");
    host.connectHostWithSID(kHostSid, 0);
    ASSERT_EQ(host.reconnectFlag(), -1);
    NXM2MConnectionManager::ConnectionPtr conn;
    manager().asyncConnectWithSID(
        kHostSid, {},
        [&](NXM2MConnectionManager::ConnectionPtr c, std::optional<plat::Error>) { conn = c; });
    ASSERT_TRUE(clock.runUntil([&] { return conn != nullptr; }, 30));
    // An absence cannot be waited for, so a fixed pause gives a late notification time to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(count(NXM2MHostDidConnectedNotification), 0);
    host.stopConnectHost();
}

class M2MOtherEntryPoints : public WrapperFixture {};

TEST_F(M2MOtherEntryPoints, SyncConnectAddPortAndLookups) {
    auto& m = manager();
    plat::Error error;
    EXPECT_FALSE(m.syncConnectWithSID("", &error));
    EXPECT_EQ(error.code, 3003);
    EXPECT_EQ(error.message, "SID is empty.");

    // addPort on a SID without connection: once, -1 and 3005.
    int calls = 0;
    m.addPort(80, kSid, [&](int64_t local, std::optional<plat::Error> e) {
        ++calls;
        EXPECT_EQ(local, -1);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->code, 3005);
        EXPECT_EQ(e->message, "Tunnel does not exist.");
    });
    // Checked without running the clock, so the callback must have run inside addPort.
    EXPECT_EQ(calls, 1);

    // A new synchronous connection has no mappings; a second call returns it unchanged.
    auto conn = m.syncConnectWithSID(kSid, 9, &error);
    ASSERT_TRUE(conn) << error.describe();
    EXPECT_TRUE(conn->mappedPortDict().empty());
    EXPECT_EQ(conn->m2mConnectionType(), 1);
    // Compares pointers: the very same connection object has to come back.
    EXPECT_EQ(m.syncConnectWithSID(kSid, &error), conn);
    EXPECT_TRUE(postedCopy().empty()) << "nothing is posted";
    EXPECT_EQ(m.connectionWithServerId(conn->serverId()), conn);
    EXPECT_FALSE(m.getAuthorizedConnectionWithSID(kSid));

    // One more port: filed under the server ID, the published ports unchanged.
    int64_t local = 0;
    m.addPort(80, kSid, [&](int64_t l, std::optional<plat::Error>) { local = l; });
    // The connection took no local ports, so this is the first number handed out.
    EXPECT_EQ(local, 10001);
    EXPECT_TRUE(conn->mappedPortDict().empty());
    // A missing key would give an empty vector here, which fails the comparison rather than
    // throwing.
    EXPECT_EQ(m.mappingPortsSnapshot()[conn->serverId()], std::vector<int64_t>{10001});

    EXPECT_TRUE(NXM2MConnectionManager::shouldRetryConnectingForConnectionResult({3002, ""}));
    EXPECT_FALSE(NXM2MConnectionManager::shouldRetryConnectingForConnectionResult({1004, ""}));
    EXPECT_EQ(NXM2MConnectionManager::DuzivaM2MKitVersionNumber(), "3.7.12");

    // The server ID's SID is the text before its last "_ctok_" (a SID may hold "_").
    EXPECT_EQ(NXM2MSessionIdOfServerId("AB_CD_ctok_tok#007"), "AB_CD");
    EXPECT_EQ(NXM2MSessionIdOfServerId(""), "");

    m.endAllConnections();
    ASSERT_TRUE(clock.runUntil(
        [&] { return !postedNamed(NXM2MConnectionDidEndNotification).empty(); }, 15));
    EXPECT_FALSE(m.isAlreadyConnectedWithSID(kSid));
}

}  // namespace

namespace {

TEST_F(M2MOtherEntryPoints, ConnectWithChosenLocalPorts) {
    auto& m = manager();
    auto connectWith = [&](NXM2MConnectionManager::PortList local,
                           NXM2MConnectionManager::PortList remote, Outcome& o) {
        m.asyncConnectWithSIDSpecifyLocalPorts(kSid, local, remote, recordInto(o));
        EXPECT_TRUE(clock.runUntil([&] { return o.count() > 0; }, 30));
    };
    Outcome bad;
    m.asyncConnectWithSIDSpecifyLocalPorts(kSid, {std::string("20000")}, {80}, recordInto(bad));
    // The string entry is rejected inside the call, before any connecting, so no clock run is
    // needed.
    ASSERT_EQ(bad.count(), 1);
    EXPECT_EQ(bad.error->code, 3007);
    EXPECT_EQ(bad.error->message,
              "Specify localPorts is invalidated, all values must be NSNumber.");

    // The asked port when free, the next one when it is taken.
    const int held = holdPort(20000);
    ASSERT_GE(held, 0);
    Outcome o;
    connectWith({20000, 20100}, {80, 20443}, o);
    ::close(held);
    ASSERT_TRUE(o.connection) << (o.error ? o.error->describe() : "");
    EXPECT_EQ(o.connection->mappedPortDict(),
              (NXM2MConnection::PortMap{{80, 20001}, {20443, 20100}}));
    EXPECT_EQ(o.connection->httpMappedPort(), 0);
    EXPECT_FALSE(o.connection->peerAddress().empty());

    // One asked port mapped already: the connection comes back unchanged.
    Outcome again;
    // Port 80 is already mapped, so the whole request is dropped, 8554 included.
    m.asyncConnectWithSIDSpecifyLocalPorts(kSid, {30000, 30001}, {8554, 80}, recordInto(again));
    ASSERT_EQ(again.count(), 1);
    EXPECT_EQ(again.connection, o.connection);
    EXPECT_EQ(o.connection->mappedPortDict().count(8554), 0u);
    // None mapped yet: each from its asked port.
    Outcome more;
    // The dropped request did not use up 30000, so 8554 gets exactly that port.
    m.asyncConnectWithSIDSpecifyLocalPorts(kSid, {30000}, {8554}, recordInto(more));
    ASSERT_EQ(more.count(), 1);
    EXPECT_EQ(o.connection->mappedPortDict().at(8554), 30000);
}

}  // namespace
