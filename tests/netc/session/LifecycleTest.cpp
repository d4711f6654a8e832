// The NETC layer's lifecycle and options: initialisation cycles that leave nothing behind, the
// state rules, the option set, the MAC snapshot, the small accessors and the capability query.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "netc/Include/NETCAPIs.h"
#include "netc/Include/NETCSettings.h"
#include "netc/Src/NETC/NetcInternal.h"
#include "netc/Src/NETC/NetcMasters.h"
#include "netc/Src/NETC/NetcModule.h"
#include "netc/Src/NETC/NetcSession.h"
#include "netc/Src/NETC/NetcTestHooks.h"
#include "netc/Src/NETC/NetcWire.h"
#include "tests/netc/foundation/NetcTestUtil.h"
#include "tests/netc/session/SessionTestUtil.h"
#include "tests/support/Wait.h"

namespace {

using netctest::NetcSessionTest;

// The resolver of these tests: names ending in ".test" resolve to 127.0.0.1 without any
// resolver traffic.
int32_t loopbackLookup(const char* name, NETCHostList** l4, NETCHostList** l6) {
    const std::string n = name;
    if (n.size() > 5 && n.compare(n.size() - 5, 5, ".test") == 0) {
        return netc_lookup_host("127.0.0.1", l4, l6);
    }
    return -2;
}

// One full use of the layer: every thread and descriptor it can create.
void exerciseOnce(int cycle) {
    ASSERT_EQ(NETC_Initialize2(0), 0) << "cycle " << cycle;
    ASSERT_NE(netc_test::mainUdpPort(), 0);
    netc_test::PinnedPeer peer;
    peer.port = 9;  // discard: nothing listens, nothing is sent but keep-alives
    const int sid = netc_test::pinSession(peer);
    ASSERT_GE(sid, 0);
    ASSERT_EQ(NETC_Session_Channel_ON(sid, 3), 0);
    ASSERT_EQ(NETC_Session_Write_Reliable_NB(sid, "x", 1, 3), 0);
    NETC_Resolve_MasterServer_Name();
    const int other = netc_test::pinSession(peer);
    NETC_Session_Close(other);
    ASSERT_EQ(NETC_DeInitialize(), 0) << "cycle " << cycle;
}

// The names of this process's threads, sorted.
std::string threadNames() {
    std::vector<std::string> names;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* e = readdir(dir)) {
            if (e->d_name[0] == '.') {
                continue;
            }
            std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string name;
            std::getline(comm, name);
            names.push_back(name);
        }
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    std::string out;
    for (const std::string& n : names) {
        out += n + " ";
    }
    return out;
}

// Threads of the layer: the connection handler, the task manager and the resolvers.
int netcThreadsNow();

// The same, allowing the kernel up to a second to drop a thread that was already joined (a
// joined thread may stay listed under /proc for a moment after pthread_join returns).
int netcThreads() {
    int n = netcThreadsNow();
    for (int i = 0; i < 100 && n != 0; ++i) {
        usleep(10000);
        n = netcThreadsNow();
    }
    return n;
}

int netcThreadsNow() {
    int n = 0;
    std::istringstream names(threadNames());
    std::string name;
    while (names >> name) {
        n += name == "netc_conn_hdlr" || name == "netc_sktaskmgr" || name.rfind("netc_rslv", 0) == 0
                 ? 1
                 : 0;
    }
    return n;
}

TEST(NetcLifecycle, HundredCyclesLeaveNoThreadOrDescriptorBehind) {
    NETC_Setting_SetMasterName(0, "m1.test");
    NETC_Setting_SetMasterName(1, "m2.test");
    netc::setHostLookup(loopbackLookup);
    exerciseOnce(-1);  // the task manager's process-wide wake-up descriptor exists from here on
    ASSERT_EQ(netcThreads(), 0) << threadNames();
    const int threads = netctest::threadCount();
    const int fds = netctest::fdCount();
    const std::string before = threadNames();
    for (int cycle = 0; cycle < 100; ++cycle) {
        exerciseOnce(cycle);
        if (HasFatalFailure()) {
            break;
        }
    }
    netc::setHostLookup(nullptr);
    NETC_Setting_ResetMasters();
    // Every thread of the layer is joined by de-initialisation: none is left, and no other
    // thread appeared (one that an earlier test left to finish may have gone meanwhile).
    EXPECT_EQ(netcThreads(), 0) << threadNames();
    EXPECT_LE(netctest::threadCount(), threads)
        << "before: " << before << " after: " << threadNames();
    EXPECT_EQ(netctest::fdCount(), fds);
}

TEST(NetcLifecycle, StatesAndPrivateInitialisation) {
    EXPECT_EQ(NETC_DeInitialize(), NETC_ER_NOT_INITIALISED);
    EXPECT_EQ(NETC_Check_Session_Status(0), NETC_ER_NOT_INITIALISED);
    EXPECT_EQ(NETC_Session_Write(0, "a", 1, 0), NETC_ER_NOT_INITIALISED);
    EXPECT_EQ(NETC_Add_MasterServer("m.test", nullptr, nullptr, nullptr), NETC_ER_NOT_INITIALISED);
    EXPECT_EQ(NETC_Initialize_Internal(0, "a", "b", nullptr, nullptr, nullptr, 1), 99999);
    EXPECT_EQ(
        NETC_Initialize_Internal(0, nullptr, "", nullptr, nullptr, nullptr, NETC_PRIVATE_MAGIC),
        NETC_ER_NO_MASTER_HOST);
    ASSERT_EQ(NETC_Initialize_Internal(0, "127.0.0.1", "127.0.0.2", nullptr, "127.0.0.4", nullptr,
                                       NETC_PRIVATE_MAGIC),
              0);
    EXPECT_EQ(NETC_Initialize2(0), NETC_ER_ALREADY_INITIALISED);
    EXPECT_EQ(NETC_Initialize_Internal(0, "x", "y", nullptr, nullptr, nullptr, NETC_PRIVATE_MAGIC),
              NETC_ER_ALREADY_INITIALISED);
    netc::MasterTable table;
    netc::copyMasterTable(&table);
    EXPECT_STREQ(table.entries[0].address, "127.0.0.1");
    EXPECT_STREQ(table.entries[1].address, "127.0.0.2");
    EXPECT_STREQ(table.entries[2].address, "");
    EXPECT_STREQ(table.entries[3].address, "127.0.0.4");
    EXPECT_EQ(table.entries[0].port, htons(10240));
    EXPECT_EQ(netc::masterResolveState(), netc::MasterResolveState::Resolved);
    NETC_Resolve_MasterServer_Name();  // masters given by the caller are never resolved
    EXPECT_EQ(netc::masterResolveState(), netc::MasterResolveState::Resolved);
    EXPECT_EQ(NETC_DeInitialize(), 0);
    EXPECT_EQ(NETC_DeInitialize(), NETC_ER_NOT_INITIALISED);
    ASSERT_EQ(NETC_Initialize2(0), 0);  // again after de-initialisation
    EXPECT_EQ(NETC_DeInitialize(), 0);
}

TEST(NetcLifecycle, OptionSetEdgeCases) {
    EXPECT_EQ(NETC_Setup_Session_Alive_Timeout(0), 1);
    EXPECT_EQ(NETC_Setup_Session_Alive_Timeout(60), 60);
    EXPECT_EQ(NETC_Set_LanSearchPort(65535), 0);
    EXPECT_EQ(NETC_Set_LanSearchPort(65536), NETC_ER_INVALID_ARGUMENT);
    EXPECT_EQ(NETC_Set_LanSearchPort(NETC_DEFAULT_LAN_SEARCH_PORT), 0);

    // Byte 0 is stored before byte 1 is checked.
    const uint8_t bad[2] = {0, 2};
    EXPECT_EQ(NETC_Set_Connection_Option(bad), NETC_ER_INVALID_ARGUMENT);
    EXPECT_FALSE(netc::gModule.options.parallelUdpAllowed.load());
    const uint8_t badFirst[2] = {2, 0};
    EXPECT_EQ(NETC_Set_Connection_Option(badFirst), NETC_ER_INVALID_ARGUMENT);
    EXPECT_FALSE(netc::gModule.options.parallelUdpAllowed.load());
    const uint8_t good[2] = {1, 0};
    EXPECT_EQ(NETC_Set_Connection_Option(good), 0);

    NETC_Set_Max_Session_Number(6);
    NETC_Set_Max_Session_Number(0);
    NETC_Set_Max_Session_Number(-3);
    ASSERT_EQ(NETC_Initialize2(0), 0);
    EXPECT_EQ(netc::gModule.sessionCount, 6);
    EXPECT_EQ(NETC_Check_Session_Status(6), NETC_ER_INVALID_SESSION);
    EXPECT_EQ(NETC_DeInitialize(), 0);
    NETC_Set_Max_Session_Number(NETC_DEFAULT_MAX_SESSIONS);

    // Reset by de-initialisation: the LAN, P2P and detection time-outs, TCP relay only.
    NETC_Setup_LANConnection_Timeout(5);
    NETC_Setup_P2PConnection_Timeout(6);
    NETC_Setup_DetectNetwork_Timeout(7);
    NETC_TCPRelayOnly_TurnOn();
    ASSERT_EQ(NETC_Initialize2(0), 0);
    EXPECT_EQ(NETC_DeInitialize(), 0);
    EXPECT_EQ(netc::gModule.options.lanTimeoutMs.load(), -1);
    EXPECT_EQ(netc::gModule.options.p2pTimeoutMs.load(), -1);
    EXPECT_EQ(netc::gModule.options.detectTimeoutMs.load(), NETC_DEFAULT_DETECT_TIMEOUT_MS);
    EXPECT_FALSE(netc::gModule.options.tcpRelayOnly.load());

    const std::string longName(200, 'n');
    NETC_Set_Device_Name(longName.c_str());
    char name[NETC_MAX_DEVICE_NAME + 1];
    netc::deviceName(name);
    EXPECT_EQ(std::string(name), longName.substr(0, 128));
    NETC_Set_Device_Name("");

    EXPECT_EQ(NETC_SetMACAddr("02:11:22:33:44:55", 7), 9999);
    EXPECT_EQ(NETC_SetMACAddr("02:11:22:33:44:55:", NETC_PRIVATE_MAGIC), NETC_ER_INVALID_ARGUMENT);

    uint32_t version = 0;
    NETC_Get_Version(&version);
    EXPECT_EQ(version, 0x0301042Eu);
    NETC_Get_Version(nullptr);
    EXPECT_EQ(XD(), -1);
    EXPECT_EQ(NETC_Listen2(0), NETC_ER_NOT_SUPPORTED);
    EXPECT_EQ(isNETC_Feature_Enable("any", 3), 1);
    EXPECT_EQ(RT(0, 1), 99999);
    EXPECT_EQ(AT(0, 1), 255);
    EXPECT_EQ(NETC_Get_Nat_Type(1), 99999);
    NETCCapability cap;
    EXPECT_EQ(NETC_Get_Capability("x", &cap, 1), -9999);

    uint8_t form[51];
    std::memset(form, 0xaa, sizeof form);
    setCapability(form, 0x107);
    for (int i = 0; i < 51; ++i) {
        EXPECT_EQ(form[i], i < 44 ? 0 : 7) << i;
    }
    std::memset(&cap, 0xaa, sizeof cap);
    setCapability2(&cap, 3);
    const auto* raw = reinterpret_cast<const uint8_t*>(&cap);
    for (int i = 0; i < 48; ++i) {
        EXPECT_EQ(raw[i], i >= 32 && i <= 38 ? 3 : 0) << i;
    }
}

TEST(NetcLifecycle, SnapshotNeverUsesAnAllZeroMac) {
    // A given MAC text seeds the ids; an all-zero one never does. A configured port makes
    // every initialisation refresh the snapshot (the socket itself is never opened here).
    ASSERT_EQ(NETC_SetMACAddr("02:11:22:33:44:55", NETC_PRIVATE_MAGIC), 0);
    ASSERT_EQ(NETC_Initialize2(1), 0);
    EXPECT_EQ(netc::gModule.network.localInfo.macHigh, 0x0211u);
    EXPECT_EQ(netc::gModule.network.localInfo.macLow, 0x22334455u);
    ASSERT_EQ(NETC_DeInitialize(), 0);
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(NETC_SetMACAddr("00:00:00:00:00:00", NETC_PRIVATE_MAGIC), 0);
        ASSERT_EQ(NETC_Initialize2(1), 0);
        EXPECT_NE(netc::gModule.network.localInfo.macHigh, 0u);
        EXPECT_NE(netc::gModule.network.localInfo.macLow & 0xffffu, 0u);
        EXPECT_NE(netc::gModule.network.localInfo.macLow >> 16, 0u);
        ASSERT_EQ(NETC_DeInitialize(), 0);
    }
    // Interface addresses never include the loopback.
    ASSERT_EQ(NETC_Initialize2(1), 0);
    for (uint32_t i = 0; i < netc::gModule.network.localInfo.count; ++i) {
        EXPECT_NE(netc::gModule.network.localInfo.addresses[i][4], 127);
        EXPECT_EQ(netc::gModule.network.localInfo.addresses[i][3], 1);  // the port, network order
    }
    ASSERT_EQ(NETC_DeInitialize(), 0);
}

// The snapshot in a network namespace of its own, made in a child process: the loopback (up, with
// its all-zero hardware address) also carries 10.77.0.1, which only the interface flag tells
// apart from a real interface; one veth end carries 10.9.8.7 and the MAC that must seed the ids.
TEST(NetcLifecycle, SnapshotSkipsTheLoopbackByItsFlag) {
    const int rc = netctest::inNetworkNamespace(
        "ip link set lo up && ip addr add 10.77.0.1/32 dev lo &&"
        " ip link add v0 type veth peer name v1 &&"
        " ip link set v0 address 02:11:22:33:44:55 &&"
        " ip link set v1 address 02:11:22:33:44:55 &&"
        " ip link set v1 up && ip link set v0 up &&"
        " ip addr add 10.9.8.7/24 dev v0",
        [] {
            netc::ensureLocks();
            netc::gModule.options.macSet = false;  // no private MAC text: the interfaces decide
            netc::gModule.network.localInfo.valid = 0;
            UpdateLocalNetworkInfo();
            const netc::LocalNetworkInfo& info = netc::gModule.network.localInfo;
            in_addr expected{};
            inet_pton(AF_INET, "10.9.8.7", &expected);
            int bad = 0;
            bad |= (info.valid != 1 || info.count != 1) ? 1 : 0;
            bad |= std::memcmp(&info.addresses[0][4], &expected, 4) != 0 ? 2 : 0;
            bad |= (info.macHigh != 0x0211u || info.macLow != 0x22334455u) ? 4 : 0;
            return bad;
        });
    ASSERT_GE(rc, 0);
    if (rc == netctest::kNoNamespace) {
        GTEST_SKIP() << "needs a network namespace with veth links (root, iproute2)";
    }
    EXPECT_EQ(rc, 0) << "bits: 1 count, 2 address, 4 MAC";
}

class NetcModuleTest : public NetcSessionTest {};

TEST_F(NetcModuleTest, RtAndAtReportTheAnswerTimerAndTheSilence) {
    netc_test::PinnedPeer peer;
    peer.port = 9;
    const int sid = netc_test::pinSession(peer);
    ASSERT_GE(sid, 0);
    using netc::AnswerTimerState;
    struct Case {
        AnswerTimerState state;
        int32_t delay;
        int32_t expected;
    };
    for (const Case& c :
         {Case{AnswerTimerState::Running, 5, 0}, Case{AnswerTimerState::Answered, 2, 10},
          Case{AnswerTimerState::Answered, 1000, 1010},
          Case{AnswerTimerState::Answered, 1001, 500}}) {
        NETC_Session_Lock();
        netc_test::session(sid)->peer.answerTimerState = c.state;
        netc_test::session(sid)->peer.measuredDelay = c.delay;
        NETC_Session_unLock();
        EXPECT_EQ(RT(sid, NETC_PRIVATE_MAGIC), c.expected) << c.delay;
    }
    NETC_Session_Lock();
    netc_test::session(sid)->link.silentSeconds = 300;
    NETC_Session_unLock();
    EXPECT_EQ(AT(sid, NETC_PRIVATE_MAGIC), 300);
    EXPECT_EQ(RT(netc::gModule.sessionCount, NETC_PRIVATE_MAGIC), NETC_ER_INVALID_SESSION);
}

TEST_F(NetcModuleTest, CapabilityQueryIsAnsweredByThisHostsDevice) {
    const char* uid = "CAPDEVICE00000000001";
    netc_test::setDevice(uid, false);
    const uint16_t port = netc_test::mainUdpPort();
    ASSERT_NE(port, 0);
    ASSERT_EQ(NETC_Set_LanSearchPort(port), 0);
    NETCCapability out;
    std::memset(&out, 0xaa, sizeof out);
    EXPECT_EQ(NETC_Get_Capability(uid, &out, NETC_PRIVATE_MAGIC), 0);
    NETC_Set_LanSearchPort(NETC_DEFAULT_LAN_SEARCH_PORT);
    EXPECT_EQ(std::string(out.id, 20), uid);
    EXPECT_EQ(out.result, 1);
    for (uint8_t b : out.capability) {
        EXPECT_EQ(b, 1);
    }
    for (uint8_t b : out.reserved) {
        EXPECT_EQ(b, 0);
    }
}

TEST_F(NetcModuleTest, CapabilityQueryForAnotherUidLeavesOnlyTheError) {
    netc_test::setDevice("CAPDEVICE00000000001", false);
    ASSERT_EQ(NETC_Set_LanSearchPort(netc_test::mainUdpPort()), 0);
    NETCCapability out;
    std::memset(&out, 0xaa, sizeof out);
    EXPECT_EQ(NETC_Get_Capability("OTHERDEVICE000000001", &out, NETC_PRIVATE_MAGIC), 0);
    NETC_Set_LanSearchPort(NETC_DEFAULT_LAN_SEARCH_PORT);
    // The device answered -1, which the querier does not take as an answer: nothing written.
    EXPECT_EQ(out.result, static_cast<int32_t>(0xaaaaaaaau));
}

TEST_F(NetcModuleTest, FeatureBitmapsKeepCopiesPerUid) {
    const uint8_t a[3] = {1, 2, 3};
    const uint8_t b[5] = {9, 8, 7, 6, 5};
    setNETC_Feature_Bitmap("UIDA", a, 3, NETC_PRIVATE_MAGIC);
    setNETC_Feature_Bitmap("UIDB", a, 2, NETC_PRIVATE_MAGIC);
    setNETC_Feature_Bitmap("UIDA", b, 5, NETC_PRIVATE_MAGIC);  // replaced, longer
    setNETC_Feature_Bitmap("UIDC", a, 3, 1);                   // wrong magic: nothing
    ASSERT_EQ(netc::gModule.capabilities.featureBitmaps.size(), 2u);
    EXPECT_EQ(netc::gModule.capabilities.featureBitmaps[0].length, 5);
    EXPECT_EQ(std::memcmp(netc::gModule.capabilities.featureBitmaps[0].bitmap, b, 5), 0);
    NETC_Feature_Bitmap_Release();
    EXPECT_TRUE(netc::gModule.capabilities.featureBitmaps.empty());
}

// The module's groups with a lock of their own (the local network, the device identity, the
// capability records) never wait for the session lock: each call below completes while another
// thread holds it. One that took the session lock again would block until the holder lets go,
// which this holder only does once the calls are done or their bound has passed.
TEST_F(NetcModuleTest, TheGroupsWithTheirOwnLocksAnswerWhileTheSessionLockIsHeld) {
    const uint8_t mapped[16] = {0, AF_INET, 0x13, 0x88, 198, 51, 100, 7};
    struct Case {
        const char* name;
        std::function<void()> call;
    };
    const std::vector<Case> cases = {
        {"the local network snapshot", [] { UpdateLocalNetworkInfo(); }},
        {"the local port", [] { UpdateLocalPort(); }},
        {"the local address entries",
         [] {
             uint8_t entries[4][16];
             netc::localAddressEntries(entries);
         }},
        {"the own local address",
         [] {
             TConnection* main = netc::acquireMainUdp();
             _RecordLocalAddress(main, 0);
             TObject_decRef(main);
             uint8_t own[16];
             netc::ownLocalAddressRecord(own);
         }},
        {"a mapped address", [&] { netc::recordMappedAddress(mapped); }},
        {"the hello stamp", [] { netc::nextHelloStamp(1); }},
        {"the port prediction", [] { netc::nextPortPrediction(); }},
        {"the device UID",
         [] {
             netc_test::setDevice("GROUPLOCK00000000001", false);
             char uid[NETC_UID_LENGTH + 1];
             netc::deviceUid(uid);
         }},
        {"the identity record",
         [] {
             uint8_t identity[28];
             netc::deviceIdentityRecord(identity);
         }},
        {"the capability records",
         [] {
             uint8_t status[7];
             netc::localCapabilityStatus(status);
             const uint8_t identity[28] = {};
             netc::recordCapabilityAnswer(false, 1, identity, status);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        netc::Lock held(netc::gSessionLock);
        std::future<void> done = std::async(std::launch::async, c.call);
        const bool completed = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        held.unlock();
        done.wait();
        EXPECT_TRUE(completed) << "waited for the session lock";
    }
    netc_test::setDevice(nullptr, false);
}

// What a server reports as this end's own address decides the NAT type and the mapped-address
// list (newest first; an address seen again with another port under a symmetric NAT is replaced
// and flagged).
TEST_F(NetcModuleTest, MappedAddressesDecideTheNatTypeAndTheList) {
    auto record = [](uint8_t a, uint16_t port) {
        std::array<uint8_t, 16> r{};
        r[1] = AF_INET;
        const uint16_t p = htons(port);
        std::memcpy(r.data() + 2, &p, 2);
        r[4] = 203;
        r[5] = 0;
        r[6] = 113;
        r[7] = a;
        return r;
    };
    struct Step {
        std::array<uint8_t, 16> reported;
        uint8_t natType;
        std::vector<std::array<uint8_t, 16>> list;
        int64_t firstFlag;  // -1: not looked at
    };
    const std::vector<Step> steps = {
        // The first report leaves the type as it was (nothing to compare with).
        {record(1, 4000), 0, {record(1, 4000)}, 0},
        // The same address and port again: a cone NAT; the list does not grow.
        {record(1, 4000), 2, {record(1, 4000)}, 0},
        // The same address with another port: symmetric; the entry is replaced and flagged.
        {record(1, 4100), 3, {record(1, 4100)}, 1},
        // Another address: it goes first.
        {record(2, 4100), 3, {record(2, 4100), record(1, 4100)}, -1},
    };
    netc::clearMappedAddresses();
    netc::forgetOwnAddresses();
    netc::gModule.network.natType = 0;
    netc::gModule.network.tcpMode = false;
    int n = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(++n);
        netc::recordMappedAddress(step.reported.data());
        EXPECT_EQ(netc::gModule.network.natType.load(), step.natType);
        const netc::MappedAddresses m = netc::mappedAddresses();
        for (size_t i = 0; i < netc::kLearnedAddressCount; ++i) {
            std::array<uint8_t, 16> expected{};
            if (i < step.list.size()) {
                expected = step.list[i];
            }
            EXPECT_EQ(std::memcmp(m.addresses[i], expected.data(), 16), 0) << "entry " << i;
        }
        if (step.firstFlag >= 0) {
            EXPECT_EQ(m.values[0], static_cast<uint32_t>(step.firstFlag));
        }
    }
    netc::clearMappedAddresses();
    netc::gModule.network.natType = 0;
}

TEST_F(NetcModuleTest, DeinitialisationEndsWaitsAndCallsCloseCallbacks) {
    netc_test::PinnedPeer peer;
    peer.port = 9;
    const int sid = netc_test::pinSession(peer);
    ASSERT_GE(sid, 0);
    static std::atomic<int> reason{0};
    reason = 0;
    NETC_Session_Set_CloseCb(
        sid, 0, [](int32_t, uint8_t, int32_t r) { reason = r; }, NETC_PRIVATE_MAGIC);
    std::atomic<int> readResult{0};
    std::atomic<int> listenResult{0};
    std::thread reader([&] {
        char buffer[16];
        readResult = NETC_Session_Read(sid, buffer, sizeof buffer, 60000, 0);
    });
    std::thread listener([&] { listenResult = NETC_Listen(0); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(NETC_DeInitialize(), 0);
    reader.join();
    listener.join();
    EXPECT_EQ(readResult.load(), NETC_ER_TIMEOUT);
    EXPECT_EQ(listenResult.load(), NETC_ER_TIMEOUT);
    EXPECT_EQ(reason.load(), NETC_CLOSE_BY_DEINITIALIZE);
    // The session lock outlives the layer (RDX may still take it).
    NETC_Session_Lock();
    NETC_Session_unLock();
    ASSERT_EQ(NETC_Initialize2(0), 0);  // for the fixture's tear-down
}

// A listen sleeps until a state change: de-initialisation is one, with no session to close.
TEST_F(NetcModuleTest, DeinitialisationEndsAListenWithNoSessions) {
    std::atomic<int> listenResult{0};
    std::thread listener([&] { listenResult = NETC_Listen(0); });
    ASSERT_TRUE(vbtest::eventually([] { return netc::gModule.listenRunning.load(); }));
    ASSERT_EQ(NETC_DeInitialize(), 0);
    listener.join();
    EXPECT_EQ(listenResult.load(), NETC_ER_TIMEOUT);
    ASSERT_EQ(NETC_Initialize2(0), 0);  // for the fixture's tear-down
}

// De-initialisation frees nothing while a call is inside the layer: it waits for the call to
// leave (woken when it does); a call that never leaves makes it give up after its limit, and the
// layer stays up for the caller to try again.
TEST_F(NetcModuleTest, DeinitialisationWaitsForTheCallsInsideTheLayerWithinItsLimit) {
    using vbtest::eventually;
    for (const bool leaves : {true, false}) {
        SCOPED_TRACE(leaves ? "the call leaves" : "the call stays");
        netc_test::setDrainLimitMs(leaves ? 0 : 300);
        std::atomic<bool> inside{false};
        std::atomic<bool> release{false};
        std::atomic<bool> tablesWhileWaiting{false};
        std::thread call([&] {
            netc_test::InsideLayer gate;
            ASSERT_TRUE(gate.ready());
            inside = true;
            // Held until de-initialisation runs (or gave up).
            eventually([&] { return release.load(); });
            tablesWhileWaiting = netc::gModule.sessions != nullptr;
        });
        ASSERT_TRUE(eventually([&] { return inside.load(); }));
        std::atomic<int> result{1};
        std::thread down([&] { result = NETC_DeInitialize(); });
        if (leaves) {
            ASSERT_TRUE(
                eventually([] { return netc::gModule.state.load() == NETC_STATE_DEINITIALISING; }));
            EXPECT_EQ(result.load(), 1) << "returned with a call inside";
            release = true;
            down.join();
            call.join();
            EXPECT_TRUE(tablesWhileWaiting.load()) << "freed under the call";
            EXPECT_EQ(result.load(), 0);
            ASSERT_EQ(NETC_Initialize2(0), 0);
        } else {
            down.join();
            EXPECT_EQ(result.load(), NETC_ER_RESOURCE);
            EXPECT_NE(netc::gModule.state.load(), NETC_STATE_DEINITIALISING);
            EXPECT_EQ(NETC_Initialize2(0), NETC_ER_ALREADY_INITIALISED) << "not left initialised";
            release = true;
            call.join();
            EXPECT_TRUE(tablesWhileWaiting.load());
        }
    }
    netc_test::setDrainLimitMs(0);
}

TEST_F(NetcModuleTest, DeinitialisationUnderTrafficIsClean) {
    // Writers, an injector of received messages and a reader keep calling into the layer while
    // it goes down; every call after that point gets -12 (or a quiet return) and nothing
    // touches freed state.
    netc_test::PinnedPeer peer;
    peer.port = 9;
    const int sid = netc_test::pinSession(peer);
    ASSERT_GE(sid, 0);
    ASSERT_EQ(NETC_Session_Channel_ON(sid, 1), 0);
    std::atomic<bool> stop{false};
    constexpr int kTrafficBound = 10000000;  // far more than 200 ms allow; the stop flag ends them
    netc::NetcMessage data(0, 0);
    netc::SessionWire far;
    far.role = NETC_ROLE_DEVICE;
    far.path = NETC_PATH_P2P;
    far.randomId = peer.randomId;
    ASSERT_TRUE(netc::buildSessionData(data, far, 1, 0, "payload", 7));
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 0; i < kTrafficBound && !stop; ++i) {
            NETC_Session_Write(sid, "0123456789", 10, 1);
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < kTrafficBound && !stop; ++i) {
            netc_test::dispatch(data.data(), "127.0.0.1", 9);
        }
    });
    threads.emplace_back([&] {
        char buffer[32];
        for (int i = 0; i < kTrafficBound && !stop; ++i) {
            NETC_Session_Read(sid, buffer, sizeof buffer, 10, 1);
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(NETC_DeInitialize(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(NETC_Session_Write(sid, "x", 1, 1), NETC_ER_NOT_INITIALISED);
    stop = true;
    for (std::thread& t : threads) {
        t.join();
    }
    ASSERT_EQ(NETC_Initialize2(0), 0);
}

}  // namespace
