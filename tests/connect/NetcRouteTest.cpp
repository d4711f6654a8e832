// The NETC route over the fake tunnel agent, each case in a child process inside a network
// namespace of its own (the route's local ports 10080-10177 are fixed), with boxsim behind the
// mapped ports. Needs root; skipped otherwise.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>

#include "connect/VBRadoManager.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/VirtualClock.h"
#include "platform/net/HttpSession.h"
#include "session/VBDeviceRLMManager.h"
#include "session/VBURLEntity.h"
#include "tests/connect/fakes/FakePeerTunnel.h"
#include "tests/connect/support/HoldPort.h"
#include "tests/netc/foundation/NetcTestUtil.h"
#include "tools/boxsim/BoxSim.h"

namespace {

using routetest::holdPort;

using Plan = vbfake::FakePeerTunnel::ConnectPlan;

const std::string kUid = "XABCDEFGHIJ0123456789-tail";
// Derived from kUid by dropping its first character, taking the next twenty and swapping their
// halves: ABCDEFGHIJ + 0123456789 becomes 0123456789ABCDEFGHIJ. The "-tail" plays no part.
const std::string kGuid = "0123456789ABCDEFGHIJ";

// What one case sees inside its namespace: a context, a boxsim and the fake agent.
struct World {
    // Declared first and so destroyed last: the box's files lie under the clock's home directory.
    plat::testing::VirtualClock clock;
    std::unique_ptr<boxsim::BoxSim> box;
    // The fake is one object for the whole process, so both the constructor and the destructor
    // reset it.
    vbfake::FakePeerTunnel& fake = vbfake::FakePeerTunnel::instance();
    // Guards completions, which the start callback appends to while count() and waitCompletion()
    // read it.
    std::mutex mu;
    // One (ok, cancelled) pair per finished start, in order of arrival and kept across all the
    // starts of a case.
    std::vector<std::pair<bool, bool>> completions;

    // The order matters: the fake is cleared before its table is installed, and the box has to be
    // running before its ports can be given to the fake as forward targets.
    World() {
        fake.reset();
        VBTunnelSdk::install(vbfake::FakePeerTunnel::sdk());
        boxsim::BoxSim::Config c;
        c.root = std::filesystem::path(clock.home()) / "box";
        box = std::make_unique<boxsim::BoxSim>(c);
        std::string why;
        EXPECT_TRUE(box->start(&why)) << why;
        // The agent side knows the box by the remote ports 80 and 20443; the simulator listens on
        // ports of its own, so the fake translates one into the other.
        fake.setForwardTarget(80, static_cast<uint16_t>(box->httpPort()));
        fake.setForwardTarget(20443, static_cast<uint16_t>(box->httpsPort()));
        setUid(kUid);
    }
    ~World() {
        fake.reset();
        box->stop();
    }
    // Stores a record with this uid under the box's serial and selects it. Waiting for the writes
    // first means the next start finds the record in place. A later call with another uid changes
    // what that start reads.
    void setUid(const std::string& uid) {
        auto& store = VBDeviceRLMManager::defaultManager();
        store.addDeviceInfo(
            VBDeviceRLMObj(box->config().serial, "127.0.0.1", "VB-RWQ-M5", "", 100, uid, "t"));
        store.waitForWrites();
        store.setCurrentSn(box->config().serial);
    }
    void start() {
        // 15 is the guard's limit in seconds. The callback captures this World, so a case has to
        // wait for its completion before it returns.
        VBRadoManager::shareManager().StartTunnelWithTime(15, [this](bool ok, bool cancelled) {
            EXPECT_TRUE(plat::isMainThread());
            std::lock_guard lock(mu);
            completions.emplace_back(ok, cancelled);
        });
    }
    size_t count() {
        std::lock_guard lock(mu);
        return completions.size();
    }
    // n counts completions since the World was made, so a second start waits for 2. On a timeout
    // the result is (false, true), a pair that no case here expects, so the caller's comparison
    // fails too.
    std::pair<bool, bool> waitCompletion(size_t n = 1) {
        EXPECT_TRUE(clock.runUntil([&] { return count() >= n; }, 20));
        std::lock_guard lock(mu);
        return completions.size() >= n ? completions[n - 1] : std::pair{false, true};
    }
};

// Runs `body` in a child inside its own network namespace (loopback up); skips without root.
void inNamespace(const std::function<void(World&)>& body) {
    if (::geteuid() != 0) {
        // GTEST_SKIP returns from this helper only. That is enough because each case consists of
        // this single call.
        GTEST_SKIP() << "needs root for a network namespace";
    }
    int rc = netctest::inNetworkNamespace("ip link set lo up", [&] {
        {
            // The inner scope destroys the World before HasFailure() is read, so a failure
            // recorded during teardown still counts.
            World w;
            body(w);
        }
        // Expectations that fail in the child are recorded in the child's memory only; the exit
        // code is what carries them to the parent.
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    if (rc == netctest::kNoNamespace) {
        GTEST_SKIP() << "no network namespace";
    }
    EXPECT_EQ(rc, 0) << "the case failed inside its namespace (see its output above)";
}

TEST(NetcRouteTest, ConnectsMapsFourPortsAndRequestsReachTheBox) {
    inNamespace([](World& w) {
        w.start();
        ASSERT_EQ(w.waitCompletion(), std::make_pair(true, false));
        auto& url = VBURLEntity::sharedInstance();
        EXPECT_EQ(url.connectType(), VBConnectTypeRado) << "P2P mode";
        EXPECT_EQ(url.httpPort(), "10080");
        EXPECT_EQ(url.httpsPort(), "10081");
        auto maps = w.fake.activeMappings();
        std::vector<uint16_t> ports;
        for (auto& [i, p] : maps)
            ports.push_back(p);
        // Four consecutive local ports, one per mapping, starting at 10080 when nothing else holds
        // them.
        EXPECT_EQ(ports, (std::vector<uint16_t>{10080, 10081, 10082, 10083}));
        auto st = w.fake.stats();
        EXPECT_EQ(st.uids, std::vector<std::string>{kGuid});
        EXPECT_EQ(st.lastLogin,
                  std::string(VBRadoManager::kTunnelUser) + ":" + VBRadoManager::kTunnelPassword);

        // "get_sys_info" through the mapped HTTPS port reaches the box.
        plat::HttpSession session;
        plat::HttpRequest req;
        req.url = "https://127.0.0.1:" + url.httpsPort() +
                  "/rest/1.0/config?access_token=" + w.box->issueToken() + "&action=get_sys_info";
        req.tls = plat::TlsPolicy::AcceptAny;
        std::optional<plat::HttpResult> result;
        session.start(req, {.onComplete = [&](const plat::HttpResult& r) { result = r; }});
        // The request finishes asynchronously, so the clock is pumped until the callback has
        // filled the result.
        ASSERT_TRUE(w.clock.runUntil([&] { return result.has_value(); }, 20));
        EXPECT_TRUE(result->ok()) << result->status;
        EXPECT_NE(result->body.find("\"code\""), std::string::npos);
        // The box's own count proves that the request went through the mapping and was not
        // answered on the way.
        EXPECT_EQ(w.box->requestCount("get_sys_info"), 1u);

        // A new start first removes the old task's mappings and aborts its session; a LAN
        // session gives connect type 4.
        Plan lan;
        lan.mode = 2;
        // The plan has to be queued before the start whose connect will use it. The first start
        // had none and got the fake's default, a P2P session.
        w.fake.pushConnect(lan);
        w.start();
        ASSERT_EQ(w.waitCompletion(2), std::make_pair(true, false));
        // The old task's teardown can outlast the new completion; the mapping and abort checks
        // below need it finished.
        VBRadoManager::shareManager().waitForStops();
        EXPECT_EQ(url.connectType(), VBConnectTypeRadoLAN);
        EXPECT_EQ(w.fake.activeMappings().size(), 4u);
        // Session 0 belongs to the first start. Its being the only entry shows that the new
        // session was left alone.
        EXPECT_EQ(w.fake.stats().aborted, std::vector<int32_t>{0});
        EXPECT_EQ(VBRadoManager::shareManager().liveTaskCount(), 1u);
    });
}

TEST(NetcRouteTest, BusyLocalPortsMoveUpAndAnUnmappableHttpsPortFailsTheStart) {
    inNamespace([](World& w) {
        int held = holdPort(10080);
        ASSERT_GE(held, 0);
        w.start();
        ASSERT_EQ(w.waitCompletion(), std::make_pair(true, false));
        // A busy port moves up by four, 10080 to 10084, since 10081 to 10083 are the first choices
        // of the other mappings. Each mapping moves on its own, so HTTPS stays at 10081.
        EXPECT_EQ(VBURLEntity::sharedInstance().httpPort(), "10084");
        EXPECT_EQ(VBURLEntity::sharedInstance().httpsPort(), "10081");
        ::close(held);
        auto& rado = VBRadoManager::shareManager();
        // Ends the first task, so that the live count and the mappings checked below concern only
        // the start that fails.
        rado.StopTunnel(rado.currentConnectTaskId());
        rado.waitForStops();

        // Every candidate of the HTTPS port busy: the start fails and leaves nothing behind.
        std::vector<int> holds;
        for (int k = 0; k < VBRadoManager::kMapTries; ++k) {
            // Takes each port HTTPS could move to, in the same steps of four: 10081, 10085, 10089
            // and so on. The descriptors stay open until the checks are done.
            holds.push_back(holdPort(static_cast<uint16_t>(10081 + 4 * k)));
        }
        w.start();
        ASSERT_EQ(w.waitCompletion(2), std::make_pair(false, false));
        VBRadoManager::shareManager().waitForStops();
        // Mappings made before the HTTPS port gave up have to be taken back as well.
        EXPECT_TRUE(w.fake.activeMappings().empty());
        EXPECT_EQ(w.fake.stats().aborted.size(), 2u) << "old task and the failed one";
        EXPECT_EQ(VBRadoManager::shareManager().liveTaskCount(), 0u);
        for (int h : holds)
            ::close(h);
    });
}

TEST(NetcRouteTest, TheGuardEndsAHungConnectAfterFifteenSeconds) {
    inNamespace([](World& w) {
        Plan hang;
        hang.hang = true;
        w.fake.pushConnect(hang);
        w.start();
        // The connect must be inside the agent before virtual time moves, or the guard would not
        // be tested against a blocked call.
        ASSERT_TRUE(w.fake.waitUntilBlocked(1, 10));
        w.clock.advance(14.5);
        // The condition is never true, so this pumps for its whole limit and gives a completion
        // that came too early the chance to show.
        w.clock.runUntil([] { return false; }, 0.2);
        EXPECT_EQ(w.count(), 0u);
        EXPECT_EQ(w.fake.blockedConnects(), 1);
        // 14.5 + 0.5 reaches exactly the 15 seconds given to the start.
        w.clock.advance(0.5);
        EXPECT_EQ(w.waitCompletion(), std::make_pair(false, false));
        EXPECT_EQ(w.fake.blockedConnects(), 0);
        // The guard frees the blocked connect by a single stop call to the agent.
        EXPECT_EQ(w.fake.stats().connectStopCalls, 1);
        EXPECT_EQ(VBRadoManager::shareManager().liveTaskCount(), 0u);
    });
}

TEST(NetcRouteTest, AStopRacingTheConnectsReturnIsUndone) {
    inNamespace([](World& w) {
        Plan p;
        p.hang = true;
        p.ignoreStop = true;  // the connect still succeeds after the stop
        w.fake.pushConnect(p);
        // Set beforehand to a value the route would overwrite on success, so the check at the end
        // can tell that it was left alone.
        VBURLEntity::sharedInstance().setConnectType(VBConnectTypeLAN);
        w.start();
        ASSERT_TRUE(w.fake.waitUntilBlocked(1, 10));
        auto& rado = VBRadoManager::shareManager();
        rado.StopTunnel(rado.currentConnectTaskId());  // the login window's cancel
        rado.waitForStops();
        // Only now may the held connect return. Releasing it after the stop has fully run makes
        // the race come out the same way each time.
        ASSERT_TRUE(w.fake.release(kGuid, 0));
        // A start ended by StopTunnel() reports plain failure; its cancelled flag stays false.
        EXPECT_EQ(w.waitCompletion(), std::make_pair(false, false));
        // Closing the late session is stop work too, so it is waited for before the abort list is
        // read.
        rado.waitForStops();
        EXPECT_EQ(w.fake.stats().aborted, std::vector<int32_t>{0}) << "the late session is closed";
        EXPECT_TRUE(w.fake.activeMappings().empty());
        EXPECT_EQ(VBURLEntity::sharedInstance().connectType(), VBConnectTypeLAN);
        // Stopping a task that has ended does nothing.
        rado.StopTunnel(rado.currentConnectTaskId());
        rado.waitForStops();
        // Still the one call from the first stop.
        EXPECT_EQ(w.fake.stats().connectStopCalls, 1);
    });
}

TEST(NetcRouteTest, StatusLossPostsOnTheMainQueueAndShortUidsFailAtOnce) {
    inNamespace([](World& w) {
        int posted = 0;
        bool onMain = false;
        auto token = plat::NotificationCenter::defaultCenter().addObserver(
            kReconnectNotification, [&](const plat::Notification&) {
                ++posted;
                onMain = plat::isMainThread();
            });
        w.start();
        ASSERT_EQ(w.waitCompletion(), std::make_pair(true, false));
        w.fake.emitStatus(0, 0);
        // Status 0 must post nothing and -30006 exactly one notification, so the two together give
        // a count of 1.
        w.fake.emitStatus(-30006, 0);
        ASSERT_TRUE(w.clock.runUntil([&] { return posted == 1; }, 10));
        EXPECT_TRUE(onMain);
        // Leaves time for a second post, which the wait above would not have noticed.
        w.clock.runUntil([] { return false; }, 0.05);
        EXPECT_EQ(posted, 1);

        // Twenty characters are one too few: the first is skipped and twenty more are needed. The
        // last check of this case shows that 21 are enough.
        w.setUid(kUid.substr(0, 20));
        const int connects = w.fake.stats().connectCalls;
        w.start();
        EXPECT_EQ(w.waitCompletion(2), std::make_pair(false, false));
        // An unchanged count shows that the start failed before the agent was asked to connect.
        EXPECT_EQ(w.fake.stats().connectCalls, connects);
        EXPECT_EQ(VBRadoManager::guidFromUid(kUid.substr(0, 21)), kGuid);
    });
}

}  // namespace
