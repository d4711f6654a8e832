// The M2M route over the fake M2M connection manager (the kit's surface, threads and codes).

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "connect/VBNxManager.h"
#include "platform/foundation/VirtualClock.h"
#include "session/VBDeviceRLMManager.h"
#include "session/VBURLEntity.h"
#include "tests/connect/fakes/FakeNXM2MConnectionManager.h"

namespace {

using Plan = vbfake::NXM2MConnectionManager::ConnectPlan;

// 26 characters: the session ID is characters 11-20 then 1-10.
const std::string kUid = "XABCDEFGHIJ0123456789-tail";
// Counting from 0, the leading X and everything from the hyphen on drop out: characters 11-20 are
// 0123456789 and 1-10 are ABCDEFGHIJ.
const std::string kSid = "0123456789ABCDEFGHIJ";

// Collects each (ok, cancelled) answer of a start. The mutex is needed because an answer may come
// on the route queue while the test thread reads the count.
struct Completion {
    std::mutex mu;
    std::vector<std::pair<bool, bool>> calls;
    bool onMain = false;
    size_t count() {
        std::lock_guard lock(mu);
        return calls.size();
    }
};

// Puts a fresh fake kit under the process-wide route manager for each test, with one stored box as
// the current device.
class M2MRouteTest : public ::testing::Test {
  protected:
    void SetUp() override {
        kit = std::make_shared<vbfake::NXM2MConnectionManager>();
        VBM2MKit::install(kit);
        setUid(kUid);
    }
    void TearDown() override { VBM2MKit::install(nullptr); }
    void setUid(const std::string& uid) {
        // The serial number is the same on each call, so a later uid has to take the place of the
        // earlier one. The write is waited for before the box is made current.
        auto& store = VBDeviceRLMManager::defaultManager();
        store.addDeviceInfo(
            VBDeviceRLMObj("VB5MM2M0001", "127.0.0.1", "VB-RWQ-M5", "", 100, uid, "o"));
        store.waitForWrites();
        store.setCurrentSn("VB5MM2M0001");
    }
    // Starts the route and waits for its completion.
    std::pair<bool, bool> start(Completion& c) {
        // The block keeps a reference to c, so the caller's Completion must outlive the call.
        VBNxManager::defaultManager().startNxWithCompleteBlock([&c](bool ok, bool cancelled) {
            std::lock_guard lock(c.mu);
            c.calls.emplace_back(ok, cancelled);
            c.onMain = plat::isMainThread();
        });
        EXPECT_TRUE(clock.runUntil([&] { return c.count() > 0; }, 10));
        // The condition is never true, so this runs on for 0.05 s and gives a wrong second
        // completion time to show up in the count.
        clock.runUntil([] { return false; }, 0.05);
        EXPECT_EQ(c.count(), 1u);
        std::lock_guard lock(c.mu);
        // With no answer the pair is (false, true), which no test here expects, so a timeout can't
        // pass as a plain failure.
        return c.calls.empty() ? std::pair{false, true} : c.calls.front();
    }
    int64_t connectType() { return VBURLEntity::sharedInstance().connectType(); }

    plat::testing::VirtualClock clock;
    std::shared_ptr<vbfake::NXM2MConnectionManager> kit;
};

TEST_F(M2MRouteTest, EveryWinningPathGivesItsConnectTypeAndThePortsOf80And20443) {
    // Kit type on the left, the program's connect type on the right. The numberings differ: the
    // kit's 8 is a relay and becomes 5, while its 4 becomes 8.
    const std::pair<int64_t, int64_t> table[] = {{1, 6}, {2, 7}, {4, 8}, {8, 5}};
    auto& nx = VBNxManager::defaultManager();
    for (auto [kitType, expected] : table) {
        Plan p;
        p.type = kitType;
        kit->pushPlan(p);
        Completion c;
        EXPECT_EQ(start(c), std::make_pair(true, false)) << kitType;
        EXPECT_TRUE(c.onMain);
        EXPECT_EQ(connectType(), expected) << kitType;
        auto conn = kit->getConnectionWithSID(kSid);
        ASSERT_TRUE(conn);
        EXPECT_EQ(VBURLEntity::sharedInstance().httpPort(),
                  std::to_string(conn->mappedPortDict.at(80)));
        EXPECT_EQ(VBURLEntity::sharedInstance().httpsPort(),
                  std::to_string(conn->mappedPortDict.at(20443)));
        EXPECT_GE(conn->mappedPortDict.at(80), 10001);
        auto m = nx.model();
        ASSERT_TRUE(m);
        EXPECT_TRUE(m->isConnect);
        EXPECT_EQ(m->P2PServerId, "tat-server-01");
        // Each round ends its session, as the next one connects under the same session ID.
        nx.stopDuziva();
        EXPECT_EQ(connectType(), VBConnectTypeNone) << "stop gives 1";
        EXPECT_FALSE(nx.model());
        EXPECT_FALSE(kit->isAlreadyConnectedWithSID(kSid));
    }
    // Four rounds give four connects, each matched by one end and one clean-up.
    auto st = kit->stats();
    EXPECT_EQ(st.connects, 4);
    EXPECT_EQ(st.ends, 4);
    EXPECT_EQ(st.cleanUps, 4);
    EXPECT_EQ(st.sids.front(), kSid);
    EXPECT_EQ(st.lastPorts, (std::vector<int64_t>{80, 554, 20443}));
}

TEST_F(M2MRouteTest, ARelayRefreshedToStunOverUdpBecomesType8) {
    Plan p;
    p.type = 8;
    kit->pushPlan(p);
    Completion c;
    ASSERT_EQ(start(c), std::make_pair(true, false));
    EXPECT_EQ(connectType(), VBConnectTypeM2MRelay);
    kit->refresh(kSid, 4);
    // The refresh is waited for, not read at once; kit type 4 moves the connect type from 5 to 8.
    ASSERT_TRUE(clock.runUntil([&] { return connectType() == VBConnectTypeM2MStunUDP; }, 10));
    // An end reported by the kit's loop changes nothing here.
    kit->endFromLoop(kSid);
    clock.runUntil([] { return false; }, 0.05);
    EXPECT_EQ(connectType(), VBConnectTypeM2MStunUDP);
    EXPECT_TRUE(VBNxManager::defaultManager().model());
}

TEST_F(M2MRouteTest, FailuresAndUidLengths) {
    auto& nx = VBNxManager::defaultManager();
    // Stop without a start does nothing.
    VBURLEntity::sharedInstance().setConnectType(VBConnectTypeLAN);
    nx.stopDuziva();
    // LAN was set beforehand because a stop that did act would leave VBConnectTypeNone.
    EXPECT_EQ(connectType(), VBConnectTypeLAN);

    // An empty plan means that the kit must not be asked at all; modelAfter is what the manager
    // holds after the start and before any stop.
    struct Case {
        const char* name;
        std::string uid;
        std::optional<Plan> plan;
        bool ok;
        bool modelAfter;
    };
    Plan noPort80;
    noPort80.omitted = {80};
    Plan noPort20443;
    noPort20443.omitted = {20443};
    Plan unmappable;
    unmappable.unmapped = {554};
    Plan refused;
    refused.success = false;
    // The uid needs at least 21 characters, as the session ID reaches character 20. Only the
    // shorter one leaves no model; the kit's failures keep one that is not connected.
    const std::vector<Case> cases{
        {"uid of 20 characters", kUid.substr(0, 20), std::nullopt, false, false},
        {"uid of 21 characters", kUid.substr(0, 21), Plan{}, true, true},
        {"kit refuses", kUid, refused, false, true},
        {"no local port for 80", kUid, noPort80, false, true},
        {"no local port for 20443", kUid, noPort20443, false, true},
        {"a port that cannot be mapped", kUid, unmappable, false, true},
    };
    for (const auto& c : cases) {
        // The 21-character case succeeds and is still connected here, under the same session ID as
        // the full uid, so it is stopped and cleaned up before the next start.
        nx.stopDuziva();
        kit->cleanUpTerminatedConnectionWithSID(kSid);
        setUid(c.uid);
        if (c.plan)
            kit->pushPlan(*c.plan);
        // The kit's counts run on over the whole table, so only the difference tells about this
        // case.
        const int connectsBefore = kit->stats().connects;
        Completion done;
        EXPECT_EQ(start(done), std::make_pair(c.ok, false)) << c.name;
        EXPECT_EQ(nx.model() != nullptr, c.modelAfter) << c.name;
        if (!c.plan) {
            EXPECT_EQ(kit->stats().connects, connectsBefore) << c.name << ": the kit is not asked";
            EXPECT_FALSE(done.onMain) << c.name << ": answered on the route queue";
        }
        if (!c.ok && nx.model()) {
            EXPECT_FALSE(nx.model()->isConnect) << c.name;
            // A failed start still stops to type 1 and clears the model.
            nx.stopDuziva();
            EXPECT_EQ(connectType(), VBConnectTypeNone) << c.name;
            EXPECT_FALSE(nx.model()) << c.name;
        }
    }
    EXPECT_EQ(VBNxManager::sessionIdFromUid(kUid.substr(0, 21)), "0123456789ABCDEFGHIJ");
    EXPECT_EQ(VBNxManager::sessionIdFromUid(kUid.substr(0, 20)), "");
}

}  // namespace
