// Connects by UID through the simulated NETC cloud on loopback: a device process logs in, this
// process connects to it over the UDP relay (P2P off, no LAN, as without root there is no
// network to punch through), and the session carries data and an RDX stream. Then every way a
// connect fails, on a fast task clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "netc/Include/NETCAPIs.h"
#include "netc/Include/NETCSettings.h"
#include "netc/Include/RDXAPIs.h"
#include "netc/Include/rado_taskmng.h"
#include "tests/netc/connect/ConnectFixture.h"
#include "tests/netc/session/RdxStream.h"
#include "tests/support/Wait.h"

namespace {

std::mutex gModeLock;
std::vector<std::pair<int, int>> gModes;

void onMode(int32_t sid, int32_t path) {
    std::lock_guard<std::mutex> g(gModeLock);
    gModes.emplace_back(sid, path);
}

TEST_F(ConnectTest, ConnectsOverTheUdpRelayAndCarriesMessagesAndAnRdxStream) {
    ASSERT_EQ(startDevice(), 0);
    {
        std::lock_guard<std::mutex> g(gModeLock);
        gModes.clear();
    }
    NETC_ConnModeChange_CallBack(onMode);
    const int sid = NETC_Connect_ByUID(kUid);
    ASSERT_GE(sid, 0) << "connect result";
    NETCSessionInfo info;
    std::memset(&info, 0, sizeof info);
    info.size = NETC_SESSION_INFO_SIZE;
    ASSERT_EQ(NETC_Session_Check_Ex(sid, &info), 0);
    EXPECT_EQ(info.mode, NETC_MODE_RELAY);
    EXPECT_EQ(info.role, NETC_ROLE_CLIENT);
    EXPECT_STREQ(info.uid, kUid);
    EXPECT_EQ(info.relayType, NETC_RELAY_UDP);
    // The connection-mode callback comes from the dispatcher's thread once it let go of its
    // locks, possibly just after the connect returned.
    bool heard = false;
    for (int i = 0; i < 200 && !heard; ++i) {
        {
            std::lock_guard<std::mutex> g(gModeLock);
            heard = !gModes.empty();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(heard ? 0 : 10));
    }
    {
        std::lock_guard<std::mutex> g(gModeLock);
        ASSERT_FALSE(gModes.empty());
        EXPECT_EQ(gModes.back(), std::make_pair(sid, NETC_PATH_UDP_RELAY));
    }
    NETC_ConnModeChange_CallBack(nullptr);
    // Each relay server the client asked for the session made one of its own (a request to a
    // second server may still be on its way: looked at again, bounded, until the two agree).
    auto serversAsked = [&] {
        std::set<std::string> asked;
        for (const auto& r : cloud_->journal()) {
            if (r.type == 0x0209) {
                asked.insert(r.server);
            }
        }
        return static_cast<int>(asked.size());
    };
    int asked = serversAsked();
    for (int i = 0; i < 100 && cloud_->relaySessions() != asked; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        asked = serversAsked();
    }
    EXPECT_GE(asked, 1);
    EXPECT_EQ(cloud_->relaySessions(), asked);
    // The client reports its success only to servers of version 11 or older: none here.
    EXPECT_EQ(cloud_->count(0x0801), 0);

    const int deviceSid = netctest::intWord(device("listen 5000"), 1);
    ASSERT_GE(deviceSid, 0);
    ASSERT_EQ(NETC_Session_Channel_ON(sid, 1), 0);
    ASSERT_EQ(netctest::word(device("on " + std::to_string(deviceSid) + " 1"), 0), "rc");
    device("echo " + std::to_string(deviceSid) + " 1");
    const std::string hello = "hello through the relay";
    ASSERT_EQ(NETC_Session_Write(sid, hello.data(), static_cast<int>(hello.size()), 1),
              static_cast<int>(hello.size()));
    char buffer[64] = {};
    const int n = NETC_Session_Read(sid, buffer, sizeof buffer, 5000, 1);
    ASSERT_EQ(n, static_cast<int>(hello.size()));
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), hello);

    // RDX on channel 0, both ways at once.
    RDX_DeInitialize();
    ASSERT_GT(RDX_Initialize(), 0);
    ASSERT_EQ(netctest::word(device("rdx_init"), 0), "rc");
    std::string deviceCreate;
    std::thread remote(
        [&] { deviceCreate = device("rdx_create " + std::to_string(deviceSid) + " 0 30000"); });
    const int own = RDX_Create(sid, 30000, 0);
    remote.join();
    ASSERT_GE(own, 0);
    const int far = netctest::intWord(deviceCreate, 1);
    ASSERT_GE(far, 0) << deviceCreate;
    constexpr uint64_t kBytes = 2u << 20;
    std::string farResult;
    std::thread other([&] {
        farResult = device(
            "rdx_transfer " + std::to_string(far) + " " + std::to_string(kBytes) + " 2 1 120",
            180000);
    });
    const std::string ownResult = netctest::transferRdxStream(own, kBytes, 1, 2, 120);
    other.join();
    EXPECT_EQ(ownResult, "rc 0 " + std::to_string(kBytes)) << "received here";
    EXPECT_EQ(farResult, "rc 0 " + std::to_string(kBytes)) << "received by the device";
    EXPECT_EQ(RDX_Destroy(own), 0);
    device("rdx_destroy " + std::to_string(far));
    RDX_DeInitialize();
    NETC_Session_Close(sid);
}

TEST_F(ConnectTest, PunchesThroughWhenTheRelaysAreBusy) {
    ASSERT_EQ(startDevice(), 0);
    configureClient(0, 5000);
    cloudsim::NetcCloud::Switches s;
    s.relayStatus = -7;  // every relay busy: only the punched path can win
    cloud_->setSwitches(s);
    const int sid = NETC_Connect_ByUID(kUid);
    ASSERT_GE(sid, 0) << "connect result";
    NETCSessionInfo info;
    std::memset(&info, 0, sizeof info);
    info.size = NETC_SESSION_INFO_SIZE;
    ASSERT_EQ(NETC_Session_Check_Ex(sid, &info), 0);
    EXPECT_EQ(info.mode, NETC_MODE_P2P);
    EXPECT_EQ(info.relayType, NETC_RELAY_NONE);
    EXPECT_GT(cloud_->count(0x0203), 0);
    const int deviceSid = netctest::intWord(device("listen 5000"), 1);
    ASSERT_GE(deviceSid, 0);
    device("echo " + std::to_string(deviceSid) + " 0");
    const std::string hello = "hello, punched";
    ASSERT_EQ(NETC_Session_Write(sid, hello.data(), static_cast<int>(hello.size()), 0),
              static_cast<int>(hello.size()));
    char buffer[64] = {};
    const int n = NETC_Session_Read(sid, buffer, sizeof buffer, 5000, 0);
    ASSERT_EQ(n, static_cast<int>(hello.size()));
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), hello);
}

TEST_F(ConnectTest, TcpRelayOnlyConnectsOverTheTcpRelay) {
    ASSERT_EQ(startDevice(), 0);
    NETC_TCPRelayOnly_TurnOn();
    const int sid = NETC_Connect_ByUID(kUid);
    ASSERT_GE(sid, 0) << "connect result";
    NETCSessionInfo info;
    std::memset(&info, 0, sizeof info);
    info.size = NETC_SESSION_INFO_SIZE;
    ASSERT_EQ(NETC_Session_Check_Ex(sid, &info), 0);
    EXPECT_EQ(info.mode, NETC_MODE_RELAY);
    EXPECT_EQ(info.relayType, NETC_RELAY_TCP);
    int udpQueries = 0;
    for (const auto& r : cloud_->journal()) {
        // (the device's own queries carry 1 in byte 37)
        udpQueries += r.type == 0x1007 && !r.tcp && r.body.size() > 37 && r.body[37] == 0 ? 1 : 0;
    }
    EXPECT_EQ(udpQueries, 0) << "TCP relay only sends no UDP query";
    const int deviceSid = netctest::intWord(device("listen 5000"), 1);
    ASSERT_GE(deviceSid, 0);
    device("echo " + std::to_string(deviceSid) + " 0");
    const std::string hello = "hello over TCP";
    ASSERT_EQ(NETC_Session_Write(sid, hello.data(), static_cast<int>(hello.size()), 0),
              static_cast<int>(hello.size()));
    char buffer[64] = {};
    const int n = NETC_Session_Read(sid, buffer, sizeof buffer, 5000, 0);
    ASSERT_EQ(n, static_cast<int>(hello.size()));
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), hello);
}

TEST_F(ConnectTest, LowerCaseUidIsStoredUpperCasedAndLongUidsUseTwentyCharacters) {
    ASSERT_EQ(startDevice(), 0);
    std::string lower(kUid);
    for (char& c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    const int sid = NETC_Connect_ByUID((lower + "XYZZY").c_str());
    ASSERT_GE(sid, 0);
    NETCSessionInfoShort info;
    ASSERT_EQ(NETC_Session_Check(sid, &info), 0);
    EXPECT_STREQ(info.uid, kUid);
}

// One failing connect: how the cloud (and the device) is set up, the UID, the expected code.
struct FailureCase {
    const char* name;
    std::function<void(ConnectTest&, cloudsim::NetcCloud::Switches&)> setUp;
    const char* uid;
    int32_t expected;
    bool device;
};

// The network-detection diagnostic waits until a connect stop is asked for, then gives its
// session back.
TEST_F(ConnectTest, DetectNetworkDiagnosticEndsOnAStop) {
    const auto connecting = [] {
        int32_t status[4] = {};
        NETC_Get_Device_Status(status);
        return status[0] == 4;
    };
    int32_t rc = 0;
    std::thread diagnostic([&] { rc = qarvTestDetectNetwork(); });
    EXPECT_TRUE(vbtest::eventually(connecting, std::chrono::seconds(10)))
        << "its session connecting";
    NETC_Connect_Stop();
    diagnostic.join();
    EXPECT_EQ(rc, NETC_ER_CONNECT_STOPPED);
    EXPECT_FALSE(connecting()) << "the session is free again";
}

class ConnectFailures : public ConnectTest {
  public:
    void run(const FailureCase& c) {
        SCOPED_TRACE(c.name);
        if (c.device) {
            ASSERT_EQ(startDevice(), 0);
        }
        cloudsim::NetcCloud::Switches s;
        c.setUp(*this, s);
        cloud_->setSwitches(s);
        cloud_->clearJournal();
        rado_TaskMng_SetTimeScale(100);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(NETC_Connect_ByUID(c.uid), c.expected);
        rado_TaskMng_SetTimeScale(1);
        const auto seconds = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count() /
                             1000.0;
        EXPECT_LT(seconds, 15.0) << "the connect took too long";
        // No session is left connecting.
        int32_t status[4] = {};
        NETC_Get_Device_Status(status);
        EXPECT_NE(status[0], 4);
    }
};

void noChange(ConnectTest&, cloudsim::NetcCloud::Switches&) {}

TEST_F(ConnectFailures, UnknownUidAndMalformedUids) {
    const FailureCase cases[] = {
        {"unknown UID (0x0008)", noChange, "VBOXNOSUCHDEVICE0001", NETC_ER_INVALID_UID, false},
        {"19 characters", noChange, "VBOX123456789012345", NETC_ER_INVALID_UID, false},
        {"a '-' among the first 20", noChange, "VBOX-234567890123456", NETC_ER_INVALID_UID, false},
    };
    for (const FailureCase& c : cases) {
        run(c);
    }
    // Neither malformed UID sent a datagram; the unknown one asked the masters. The cloud
    // journals a datagram when it reads it, so on a loaded machine the unknown UID's queries may
    // land after the journal was cleared for the last case: only queries naming another UID
    // count.
    int queries = 0;
    for (const auto& r : cloud_->journal()) {
        const std::string named(r.body.begin(),
                                r.body.begin() + std::min<size_t>(20, r.body.size()));
        queries += r.type == 0x1007 && named != cases[0].uid ? 1 : 0;
    }
    EXPECT_EQ(queries, 0) << "the journal was cleared before the last (malformed) case";
}

TEST_F(ConnectFailures, ServersVerdicts) {
    run({"servers report -64 (0x0229)",
         [](ConnectTest&, cloudsim::NetcCloud::Switches& s) {
             s.verdict = 192;
             s.verdictValue = 5;
         },
         kUid, NETC_ER_SERVERS_REPORT_64, true});
}

TEST_F(ConnectFailures, NoServerReachable) {
    run({"every server says -19 (0x0227)",
         [](ConnectTest&, cloudsim::NetcCloud::Switches& s) { s.verdict = 237; }, kUid,
         NETC_ER_SERVERS_UNREACHABLE, true});
}

TEST_F(ConnectFailures, PreCheckUnanswered) {
    run({"pre-check unanswered over UDP and TCP",
         [](ConnectTest&, cloudsim::NetcCloud::Switches& s) { s.answerPreCheck = false; }, kUid,
         NETC_ER_DEVICE_UNREACHABLE, true});
}

TEST_F(ConnectFailures, RelayStatuses) {
    const FailureCase cases[] = {
        {"relay -6", [](ConnectTest&, cloudsim::NetcCloud::Switches& s) { s.relayStatus = -6; },
         kUid, NETC_ER_RELAY_STATUS_6, true},
        {"relay -1", [](ConnectTest&, cloudsim::NetcCloud::Switches& s) { s.relayStatus = -1; },
         kUid, NETC_ER_PEER_REFUSED, false},
        {"one relay busy (-7), the other -5",
         [](ConnectTest& t, cloudsim::NetcCloud::Switches& s) {
             s.relayStatusByHost[t.cloudHost(0)] = -7;
             s.relayStatusByHost[t.cloudHost(1)] = -5;
         },
         kUid, NETC_ER_RELAY_STATUS_5, false},
        {"no relay answers",
         [](ConnectTest&, cloudsim::NetcCloud::Switches& s) { s.silent.insert(0x0205); }, kUid,
         NETC_ER_ALL_PATHS_FAILED, false},
    };
    for (const FailureCase& c : cases) {
        run(c);
    }
}

TEST_F(ConnectFailures, DeviceOutOfSessions) {
    ASSERT_EQ(startDevice(), 0);
    // The device keeps one session: the first connect takes it, the second is refused.
    ASSERT_EQ(device("reinit 1"), "rc 0");
    ASSERT_EQ(netctest::intWord(device("login " + std::string(kUid)), 1), 0);
    const int first = NETC_Connect_ByUID(kUid);
    ASSERT_GE(first, 0);
    run({"device out of sessions", noChange, kUid, NETC_ER_PEER_REFUSED, false});
}

TEST_F(ConnectFailures, MastersSilent) {
    const FailureCase cases[] = {
        {"masters silent, network reachable",
         [](ConnectTest&, cloudsim::NetcCloud::Switches& s) { s.silent.insert(0x1007); }, kUid,
         NETC_ER_MASTERS_SILENT, false},
        {"masters silent, no probe host answers",
         [](ConnectTest& t, cloudsim::NetcCloud::Switches& s) {
             s.silent.insert(0x1007);
             t.closedProbeHost();
         },
         kUid, NETC_ER_NO_NETWORK, false},
    };
    for (const FailureCase& c : cases) {
        run(c);
    }
}

TEST_F(ConnectFailures, TcpRelayOnlyWithoutTcpMasters) {
    run({"TCP relay only, masters refuse TCP",
         [](ConnectTest& t, cloudsim::NetcCloud::Switches&) {
             NETC_TCPRelayOnly_TurnOn();
             t.closedMasterTcpPorts();
         },
         kUid, NETC_ER_TCP_MASTERS_FAILED, false});
}

TEST_F(ConnectFailures, DeviceServersUnreachableOverTcp) {
    // The masters answer over TCP but name servers where nothing listens.
    const FailureCase cases[] = {
        {"UDP query unanswered, the servers refuse TCP",
         [](ConnectTest&, cloudsim::NetcCloud::Switches& s) {
             s.silentUdp.insert(0x1007);
             s.advertisedServers = {"127.0.0.250"};
         },
         kUid, NETC_ER_TCP_PATH_FAILED, true},
        {"TCP relay only, the servers refuse TCP",
         [](ConnectTest&, cloudsim::NetcCloud::Switches& s) {
             NETC_TCPRelayOnly_TurnOn();
             s.advertisedServers = {"127.0.0.250"};
         },
         kUid, NETC_ER_TCP_PATH_FAILED, false},
    };
    for (const FailureCase& c : cases) {
        run(c);
    }
}

TEST_F(ConnectTest, NoFreeSession) {
    NETC_DeInitialize();
    NETC_Set_Max_Session_Number(1);
    ASSERT_EQ(NETC_Initialize2(0), 0);
    NETC_Set_Max_Session_Number(NETC_DEFAULT_MAX_SESSIONS);
    ASSERT_EQ(NETC_Get_SessionID(), 0);
    EXPECT_EQ(NETC_Get_SessionID(), NETC_ER_NO_FREE_SESSION);
    EXPECT_EQ(NETC_Connect_ByUID(kUid), NETC_ER_NO_FREE_SESSION);
}

TEST_F(ConnectTest, StopsEndConnectsWithMinus27AndAStopBySidOnlyItsOwn) {
    cloudsim::NetcCloud::Switches s;
    s.silent.insert(0x1007);  // connects never get past the query
    cloud_->setSwitches(s);
    int32_t plain = 0;
    const int queriesBefore = cloud_->count(0x1007);
    std::thread connect([&] { plain = NETC_Connect_ByUID(kUid); });
    // A plain stop reaches only a connect under way (a connect's start clears it): wait (bounded)
    // for its first query to reach the servers.
    vbtest::eventually([&] { return cloud_->count(0x1007) != queriesBefore; },
                       std::chrono::seconds(10));
    NETC_Connect_Stop();
    connect.join();
    EXPECT_EQ(plain, NETC_ER_CONNECT_STOPPED);

    const int a = NETC_Get_SessionID();
    const int b = NETC_Get_SessionID();
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    std::atomic<int32_t> ra{1};
    std::atomic<int32_t> rb{1};
    std::thread ta([&] { ra = NETC_Connect_ByUID_Parallel(kUid, a); });
    std::thread tb([&] { rb = NETC_Connect_ByUID_Parallel(kUid, b); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(NETC_Connect_Stop_BySID(a), 0);
    ta.join();
    EXPECT_EQ(ra.load(), NETC_ER_CONNECT_STOPPED);
    EXPECT_EQ(rb.load(), 1) << "the other parallel connect goes on";
    // A plain stop does not reach a preset-id connect either.
    NETC_Connect_Stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(rb.load(), 1);
    EXPECT_EQ(NETC_Connect_Stop_BySID(b), 0);
    tb.join();
    EXPECT_EQ(rb.load(), NETC_ER_CONNECT_STOPPED);

    EXPECT_EQ(NETC_Connect_Stop_BySID(NETC_DEFAULT_MAX_SESSIONS), NETC_ER_INVALID_SESSION);
    EXPECT_EQ(NETC_Connect_ByUID_Parallel(kUid, 5), NETC_ER_INVALID_SESSION)
        << "a slot not reserved";
    EXPECT_EQ(NETC_Connect_ByUID2(kUid), NETC_ER_NOT_SUPPORTED);
}

TEST_F(ConnectTest, ReportsGoOnlyToServersOfTheRightVersion) {
    ASSERT_EQ(startDevice(), 0);
    // Servers of version 12 or more hear the result (0x0804, with the code); older ones hear a
    // success only (0x0801).
    struct Case {
        uint8_t version;
        int32_t relayStatus;  // 0: the connect succeeds
        int success0801;
        bool result0804;
    };
    // (The older servers first: a server keeps the version it was first seen with until its
    // own answers update it.)
    const Case cases[] = {
        {11, 0, 1, false},
        {11, -6, 0, false},
        {18, 0, 0, true},
        {18, -6, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.version) + " " + std::to_string(c.relayStatus));
        cloudsim::NetcCloud::Switches s;
        s.protocolVersion = c.version;
        s.relayStatus = c.relayStatus;
        cloud_->setSwitches(s);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // late reports land first
        cloud_->clearJournal();
        const int sid = NETC_Connect_ByUID(kUid);
        EXPECT_EQ(sid >= 0, c.relayStatus == 0) << sid;
        // Reports travel as datagrams: wait (bounded) for the expected ones, then a moment more.
        for (int i = 0; i < 200; ++i) {
            if ((cloud_->count(0x0801) > 0) == (c.success0801 > 0) &&
                (cloud_->count(0x0804) > 0) == c.result0804) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(cloud_->count(0x0801) > 0, c.success0801 > 0);
        EXPECT_EQ(cloud_->count(0x0804) > 0, c.result0804);
        for (const auto& r : cloud_->journal()) {
            if (r.type == 0x0804) {
                ASSERT_EQ(r.body.size(), 528u);
                int32_t code = 0;
                std::memcpy(&code, r.body.data() + 40, 4);
                EXPECT_EQ(code, c.relayStatus == 0 ? 0 : NETC_ER_RELAY_STATUS_6);
            }
        }
        if (sid >= 0) {
            NETC_Session_Close(sid);
        }
    }
}

vbtest::Signal gOnline;
std::vector<int32_t> gOnlineResults;  // through gOnline

void onOnline(int32_t result, void*) {
    gOnline.update([&] { gOnlineResults.push_back(result); });
}

// The results once `count` have come (or all that came within 10 s).
std::vector<int32_t> waitOnline(size_t count) {
    gOnline.wait([&] { return gOnlineResults.size() >= count; }, std::chrono::seconds(10));
    return gOnline.read([] { return gOnlineResults; });
}

TEST_F(ConnectTest, OnlineCheckAnswersZeroOrTimesOut) {
    ASSERT_EQ(startDevice(), 0);
    gOnline.update([] { gOnlineResults.clear(); });
    ASSERT_EQ(NETC_Check_Device_On_Line(kUid, 5000, onOnline, nullptr), 0);
    EXPECT_EQ(waitOnline(1), std::vector<int32_t>{0});
    // The servers stay silent on the pre-check: the check's own 300 ms run out.
    cloudsim::NetcCloud::Switches s;
    s.answerPreCheck = false;
    cloud_->setSwitches(s);
    ASSERT_EQ(NETC_Check_Device_On_Line(kUid, 300, onOnline, nullptr), 0);
    EXPECT_EQ(waitOnline(2), (std::vector<int32_t>{0, NETC_ER_TIMEOUT}));
    EXPECT_EQ(NETC_Check_Device_On_Line("BAD", 300, onOnline, nullptr), NETC_ER_INVALID_UID);
    int32_t status[4] = {};
    NETC_Get_Device_Status(status);
    EXPECT_NE(status[0], 4) << "no session is left connecting";
}

vbtest::Signal gNb;
std::vector<std::pair<int, int>> gNbStates;  // through gNb

void onNb(int32_t state, int32_t result, void*) {
    gNb.update([&] { gNbStates.emplace_back(state, result); });
}

// The states once `count` have come (or all that came within 10 s).
std::vector<std::pair<int, int>> waitNb(size_t count) {
    gNb.wait([&] { return gNbStates.size() >= count; }, std::chrono::seconds(10));
    return gNb.read([] { return gNbStates; });
}

TEST_F(ConnectTest, NonBlockingConnectReportsEachStep) {
    ASSERT_EQ(startDevice(), 0);
    gNb.update([] { gNbStates.clear(); });
    const int sid = NETC_Connect_ByUIDNB(kUid, onNb, nullptr);
    ASSERT_GE(sid, 0);
    const std::vector<std::pair<int, int>> ok = waitNb(3);
    ASSERT_EQ(ok.size(), 3u);
    EXPECT_EQ(ok[0], std::make_pair(0, 0));
    EXPECT_EQ(ok[1], std::make_pair(1, 0));
    EXPECT_EQ(ok[2], std::make_pair(2, 0));
    EXPECT_EQ(NETC_Check_Session_Status(sid), 0);
    NETC_Session_Close(sid);

    gNb.update([] { gNbStates.clear(); });
    cloudsim::NetcCloud::Switches s;
    s.relayStatus = -6;
    cloud_->setSwitches(s);
    ASSERT_GE(NETC_Connect_ByUIDNB(kUid, onNb, nullptr), 0);
    const std::vector<std::pair<int, int>> failed = waitNb(3);
    ASSERT_EQ(failed.size(), 3u);
    EXPECT_EQ(failed[2], std::make_pair(-1, NETC_ER_RELAY_STATUS_6));
    EXPECT_EQ(NETC_Connect_ByUIDNB("short", onNb, nullptr), NETC_ER_INVALID_UID);
}

}  // namespace
