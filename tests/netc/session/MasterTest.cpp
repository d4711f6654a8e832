// Master servers: resolution by region with fall-backs, custom masters, consistent copies of the
// table, and the device's TCP connections to the masters. Names resolve through a test lookup
// that answers from this host only.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>

#include "netc/Include/NETCAPIs.h"
#include "netc/Include/NETCSettings.h"
#include "netc/Src/NETC/NetcMasters.h"
#include "netc/Src/NETC/NetcModule.h"
#include "netc/Src/NETC/NetcSession.h"
#include "netc/Src/NETC/NetcTestHooks.h"
#include "tests/netc/foundation/NetcTestUtil.h"
#include "tests/netc/session/SessionTestUtil.h"

namespace {

std::atomic<bool> gFailWaitsForTable{false};
std::atomic<bool> gLookupsMeet{false};
std::atomic<int> gLookupsStarted{0};

// "<a>.<b>.<c>.<d>.test" resolves to that loopback address; anything else fails. A failing
// lookup can be made to wait until the table holds an entry, so the region that fails is the
// one that finishes last.
int32_t testLookup(const char* name, NETCHostList** l4, NETCHostList** l6) {
    const std::string n = name;
    const bool resolves = n.size() > 5 && n.compare(n.size() - 5, 5, ".test") == 0;
    if (gLookupsMeet) {
        // Both regions are inside their lookups before either finishes: the first to finish
        // would otherwise stop the other (the state is already resolved).
        ++gLookupsStarted;
        if (resolves) {
            vbtest::eventually([] { return gLookupsStarted.load() >= 2; });
        }
    }
    if (resolves) {
        return netc_lookup_host(n.substr(0, n.size() - 5).c_str(), l4, l6);
    }
    if (gFailWaitsForTable) {
        vbtest::eventually([] {
            netc::MasterTable t;
            netc::copyMasterTable(&t);
            return t.count > 0;
        });
    }
    return -2;
}

class MasterTest : public netctest::NetcSessionTest {
  protected:
    void SetUp() override {
        netc::setHostLookup(testLookup);
        gFailWaitsForTable = false;
        gLookupsMeet = false;
        gLookupsStarted = 0;
        NetcSessionTest::SetUp();
    }
    void TearDown() override {
        NetcSessionTest::TearDown();
        netc::setHostLookup(nullptr);
    }
    // Starts a resolution and waits until the table holds `count` entries and the state is set.
    netc::MasterTable resolve(int32_t count) {
        NETC_Resolve_MasterServer_Name();
        netc::MasterTable t{};
        vbtest::eventually([&] {
            netc::copyMasterTable(&t);
            return t.count == count &&
                   netc::masterResolveState() != netc::MasterResolveState::Pending;
        });
        // Both region threads have finished once neither runs; until then one could still
        // change the table.
        vbtest::eventually([] { return !netc::resolutionRunning(); });
        netc::copyMasterTable(&t);
        return t;
    }
};

std::set<std::string> addresses(const netc::MasterTable& t) {
    std::set<std::string> out;
    for (int i = 0; i < t.count; ++i) {
        out.insert(t.entries[i].address);
    }
    return out;
}

TEST_F(MasterTest, BothRegionsResolveIntoTheTable) {
    NETC_Setting_SetMasterName(0, "127.0.0.11.test");
    NETC_Setting_SetMasterName(1, "127.0.0.12.test");
    NETC_Setting_SetMasterPort(20240);
    gLookupsMeet = true;
    const netc::MasterTable t = resolve(2);
    ASSERT_EQ(t.count, 2);
    EXPECT_EQ(netc::masterResolveState(), netc::MasterResolveState::Resolved);
    // The lookup reports addresses as IPv4-mapped IPv6 (family 1).
    EXPECT_EQ(addresses(t), (std::set<std::string>{"0000:0000:0000:0000:0000:ffff:7f00:000b",
                                                   "0000:0000:0000:0000:0000:ffff:7f00:000c"}));
    std::set<int> tags;
    for (int i = 0; i < 2; ++i) {
        tags.insert(t.entries[i].regionTag);
        EXPECT_EQ(t.entries[i].family, 1);
        EXPECT_EQ(t.entries[i].port, htons(20240));
    }
    EXPECT_EQ(tags, (std::set<int>{0, 1}));
    EXPECT_STREQ(t.entries[2].address, "");
}

TEST_F(MasterTest, ARegionThatDoesNotResolveLeavesExactlyTheFallbacks) {
    const char* fallback[3] = {"127.0.1.1", "127.0.1.2", "127.0.1.3"};
    ASSERT_EQ(NETC_Setting_SetFallbackMasters(fallback, 3), 0);
    NETC_Setting_SetMasterName(0, "127.0.0.11.test");
    NETC_Setting_SetMasterName(1, "unknown.example");
    gLookupsMeet = true;
    gFailWaitsForTable = true;  // the other region has added its entry before this one fails
    const netc::MasterTable t = resolve(3);
    EXPECT_EQ(t.count, 3);
    EXPECT_EQ(addresses(t), (std::set<std::string>{"127.0.1.1", "127.0.1.2", "127.0.1.3"}));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(t.entries[i].regionTag, 1);
        EXPECT_EQ(t.entries[i].family, 0);
    }
    EXPECT_STREQ(t.entries[3].address, "");
    EXPECT_EQ(netc::masterResolveState(), netc::MasterResolveState::Resolved);

    // No name at all and no fall-back: the resolution fails (state 2).
    NETC_Setting_SetFallbackMasters(nullptr, 0);
    NETC_Setting_SetMasterName(0, "");
    NETC_Setting_SetMasterName(1, "");
    NETC_Resolve_MasterServer_Name();
    EXPECT_TRUE(vbtest::eventually(
        [] { return netc::masterResolveState() == netc::MasterResolveState::Failed; }));
}

TEST_F(MasterTest, SettingsRefuseBadValues) {
    const char* bad[1] = {"not-an-address"};
    EXPECT_EQ(NETC_Setting_SetFallbackMasters(bad, 1), NETC_ER_INVALID_ARGUMENT);
    EXPECT_EQ(NETC_Setting_SetFallbackMasters(bad, 8), NETC_ER_INVALID_ARGUMENT);
    EXPECT_EQ(NETC_Setting_SetMasterName(2, "x"), NETC_ER_INVALID_ARGUMENT);
    EXPECT_EQ(NETC_Setting_SetMasterName(0, std::string(43, 'a').c_str()),
              NETC_ER_INVALID_ARGUMENT);
    EXPECT_EQ(NETC_Setting_SetMasterPort(0), NETC_ER_INVALID_ARGUMENT);
    const uint16_t ports[13] = {};
    EXPECT_EQ(NETC_Setting_SetMasterTcpPorts(ports, 13), NETC_ER_INVALID_ARGUMENT);
    EXPECT_EQ(netc::masterTcpPort(0), 21047);
    EXPECT_EQ(netc::masterTcpPort(6), 443);
    EXPECT_EQ(netc::masterTcpPort(7), 0);
}

TEST_F(MasterTest, CustomMastersAreAppendedAfterTheLastEntry) {
    EXPECT_EQ(NETC_Add_MasterServer("", "x.test", nullptr, nullptr), NETC_ER_NO_FIRST_MASTER);
    EXPECT_EQ(NETC_Add_MasterServer(nullptr, nullptr, nullptr, nullptr), NETC_ER_NO_FIRST_MASTER);
    ASSERT_EQ(NETC_Add_MasterServer("127.0.2.1.test", "127.0.2.2.test", nullptr, nullptr), 0);
    // A null later name keeps the earlier one.
    ASSERT_EQ(NETC_Add_MasterServer("127.0.2.3.test", nullptr, nullptr, nullptr), 0);
    NETC_Setting_SetMasterName(0, "127.0.0.11.test");
    NETC_Setting_SetMasterName(1, "");
    netc::MasterTable t = resolve(1);
    ASSERT_EQ(t.count, 1);
    netc::_ResolveCustomMasters();
    netc::copyMasterTable(&t);
    EXPECT_EQ(t.count, 1);  // the count stays: the next resolution clears these again
    EXPECT_STREQ(t.entries[1].address, "0000:0000:0000:0000:0000:ffff:7f00:0203");
    EXPECT_STREQ(t.entries[2].address, "0000:0000:0000:0000:0000:ffff:7f00:0202");
    EXPECT_EQ(t.entries[1].regionTag, 1);
    EXPECT_EQ(t.entries[1].family, 0);
    EXPECT_STREQ(t.entries[3].address, "");
}

TEST_F(MasterTest, CopiesOfTheTableAreWholeWhileResolutionsRun) {
    NETC_Setting_SetMasterName(0, "127.0.0.11.test");
    NETC_Setting_SetMasterName(1, "unknown.example");
    const char* fallback[7] = {"127.0.3.1", "127.0.3.2", "127.0.3.3", "127.0.3.4",
                               "127.0.3.5", "127.0.3.6", "127.0.3.7"};
    ASSERT_EQ(NETC_Setting_SetFallbackMasters(fallback, 7), 0);
    std::atomic<bool> stop{false};
    std::thread resolver([&] {
        for (int i = 0; i < 50 && !stop; ++i) {
            NETC_Resolve_MasterServer_Name();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    int torn = 0;
    for (int i = 0; i < 3000; ++i) {
        netc::MasterTable t;
        netc::copyMasterTable(&t);
        ASSERT_GE(t.count, 0);
        ASSERT_LE(t.count, 12);
        for (int e = 0; e < t.count; ++e) {
            const std::string a(t.entries[e].address);
            const bool whole =
                a.rfind("127.0.3.", 0) == 0 || a.find(":7f00:000b") != std::string::npos;
            torn += whole ? 0 : 1;
        }
    }
    stop = true;
    resolver.join();
    EXPECT_EQ(torn, 0);
}

TEST(NetcMasterTcp, DeviceReachesAMasterOverTcp) {
    uint16_t open = 0;
    const int listener = netctest::loopbackSocket(SOCK_STREAM, &open);
    ASSERT_GE(listener, 0);
    uint16_t closedPort = 0;
    const int closedFd = netctest::loopbackSocket(SOCK_STREAM, &closedPort);
    close(closedFd);  // nothing listens there any more
    const uint16_t ports[2] = {closedPort, open};
    ASSERT_EQ(NETC_Setting_SetMasterTcpPorts(ports, 2), 0);
    ASSERT_EQ(NETC_Initialize_Internal(0, "127.0.0.1", "127.0.0.1", nullptr, nullptr, nullptr,
                                       NETC_PRIVATE_MAGIC),
              0);
    const int sid = netc_test::takeSessionSlot();
    ASSERT_GE(sid, 0);
    EXPECT_EQ(NETC_TcpConnectToMaster(netc_test::session(sid)), 1);
    EXPECT_EQ(NETC_Get_Nat_Type(NETC_PRIVATE_MAGIC), 10);
    NETC_Session_Lock();
    EXPECT_EQ(netc_test::session(sid)->masters.masterTcpState[1], netc::MasterTcpState::Connected);
    NETC_Session_unLock();

    // The non-blocking form reports through its task: 2 answered.
    const int other = netc_test::takeSessionSlot();
    ASSERT_EQ(NETC_TcpConnectToMasterNB(netc_test::session(other)), 0);
    EXPECT_TRUE(vbtest::eventually([&] {
        NETC_Session_Lock();
        const netc::MasterTcpNbState state = netc_test::session(other)->masters.tcpNbState;
        NETC_Session_unLock();
        return state == netc::MasterTcpNbState::Connected;
    }));
    ASSERT_EQ(NETC_DeInitialize(), 0);

    // Every master refuses: -1.
    const uint16_t refused[2] = {closedPort, closedPort};
    ASSERT_EQ(NETC_Setting_SetMasterTcpPorts(refused, 2), 0);
    ASSERT_EQ(NETC_Initialize_Internal(0, "127.0.0.1", "127.0.0.1", nullptr, nullptr, nullptr,
                                       NETC_PRIVATE_MAGIC),
              0);
    const int third = netc_test::takeSessionSlot();
    EXPECT_EQ(NETC_TcpConnectToMaster(netc_test::session(third)), -1);
    ASSERT_EQ(NETC_DeInitialize(), 0);
    NETC_Setting_ResetMasters();
    close(listener);
}

}  // namespace
