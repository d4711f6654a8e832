// Messages of the forms older or rarer servers, relays and devices use, against the simulated
// NETC cloud (and an older device on the LAN), with their bytes checked field by field: the
// local address entries of the punch request, the register and the connect report; the report's
// punch targets from a punch-to of form 3; a relay of before protocol version 10; the success
// report over the TCP relay; a device answering LAN searches in the older forms and punch probes
// in the short form.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "netc/Include/NETCAPIs.h"
#include "netc/Include/NETCSettings.h"
#include "netc/Src/NETC/NetcSession.h"
#include "netc/Src/NETC/NetcTestHooks.h"
#include "tests/netc/connect/ConnectFixture.h"
#include "tests/support/FreePort.h"
#include "tools/cloudsim/NetcOldDevice.h"

namespace {

using Received = cloudsim::NetcCloud::Received;

// The 16-byte sockaddr form of a body: family 2, port and IPv4 address, zeros around them.
std::vector<uint8_t> sockaddrForm(const char* address, uint16_t port) {
    std::vector<uint8_t> a(16, 0);
    a[1] = AF_INET;
    const uint16_t p = htons(port);
    std::memcpy(a.data() + 2, &p, 2);
    inet_pton(AF_INET, address, a.data() + 4);
    return a;
}

std::vector<uint8_t> field(const std::vector<uint8_t>& body, size_t at, size_t n) {
    if (body.size() < at + n) {
        return {};
    }
    return std::vector<uint8_t>(body.begin() + static_cast<long>(at),
                                body.begin() + static_cast<long>(at + n));
}

std::string text(const std::vector<uint8_t>& body, size_t at, size_t n) {
    const std::vector<uint8_t> f = field(body, at, n);
    return std::string(f.begin(), f.end());
}

uint32_t u32(const std::vector<uint8_t>& body, size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, body.data() + at, 4);
    return v;
}

class OlderForms : public ConnectTest {
  protected:
    void TearDown() override {
        NETC_Setting_SetInterfaces(nullptr, nullptr, -1);
        netc_test::refreshLocalNetwork();
        NETC_Set_LanSearchPort(NETC_DEFAULT_LAN_SEARCH_PORT);
        ConnectTest::TearDown();
    }
    // This process's one interface (a loopback address, so nothing leaves the host).
    static void interfaceAt(const char* address) {
        const char* a[1] = {address};
        const char* m[1] = {"255.255.255.255"};
        ASSERT_EQ(NETC_Setting_SetInterfaces(a, m, 1), 0);
        netc_test::refreshLocalNetwork();
    }
    void relayBeforeVersionTen(bool tcp);
    // The messages of a type the servers received, waiting (bounded) until there is one.
    std::vector<Received> waitFor(uint16_t type, int limitMs = 10000) {
        std::vector<Received> out;
        for (int waited = 0; waited <= limitMs; waited += 10) {
            out.clear();
            for (Received& r : cloud_->journal()) {
                if (r.type == type) {
                    out.push_back(std::move(r));
                }
            }
            if (!out.empty()) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return out;
    }
};

// The local address entries go out in the sockaddr form (family 2, the main UDP socket's port)
// in the punch request 0x0203, and the register 0x0105 names the device's own address in the
// same form; the connect report 0x0804 carries them
// and the punch targets of the last punch-to (a form 3 with the device's LAN entry in it).
TEST_F(OlderForms, LocalAddressEntriesAndThePunchTargetsOfTheConnectReport) {
    interfaceAt("127.0.0.5");
    // The LAN search on (so the punch request carries the local entries), at a port where no
    // device answers, and P2P on (so there is a punch request).
    NETC_Set_LanSearchPort(vbtest::freeLoopbackPort(SOCK_DGRAM));
    configureClient(20000, 20000);
    cloudsim::NetcCloud::Switches s;
    s.punchToDeviceLan = true;
    s.punchToFurther = {"127.0.0.7", "127.0.0.8"};
    // The report carries the punch targets the client had when its connect ended: the device's
    // punch-to goes late, so that its punches cannot end the connect before the client's
    // punch-to is in (on a loaded machine they once did).
    s.devicePunchToLateMs = 300;
    cloud_->setSwitches(s);
    ASSERT_EQ(startDevice(kUid, "login", {"interfaces 127.0.0.6 255.255.255.255"}), 0);
    const uint16_t clientPort = netc_test::mainUdpPort();
    const int sid = NETC_Connect_ByUID(kUid);
    ASSERT_GE(sid, 0);

    const std::vector<Received> registers = waitFor(0x0105);
    ASSERT_FALSE(registers.empty());
    const uint16_t devicePort = registers[0].fromPort;
    // The register names the address the device reached its servers from (loopback's), not
    // its first interface entry (127.0.0.6).
    const std::vector<uint8_t> deviceEntry = sockaddrForm("127.0.0.1", devicePort);
    EXPECT_EQ(field(registers[0].body, 20, 16), deviceEntry) << "the register's address record";

    const std::vector<uint8_t> clientEntry = sockaddrForm("127.0.0.5", clientPort);
    const std::vector<Received> requests = waitFor(0x0203);
    ASSERT_FALSE(requests.empty());
    for (const Received& r : requests) {
        ASSERT_EQ(r.body.size(), 272u);
        EXPECT_EQ(text(r.body, 0, 20), kUid);
        EXPECT_EQ(field(r.body, 20, 16), clientEntry) << "local entry 0";
        EXPECT_EQ(field(r.body, 36, 48), std::vector<uint8_t>(48, 0)) << "entries 1-3 empty";
    }

    const std::vector<Received> reports = waitFor(0x0804);
    ASSERT_FALSE(reports.empty());
    const std::vector<uint8_t>& b = reports[0].body;
    ASSERT_EQ(b.size(), 528u);
    EXPECT_EQ(text(b, 0, 20), kUid);
    EXPECT_EQ(u32(b, 40), 0u) << "result";
    EXPECT_EQ(u32(b, 48), NETC_SDK_VERSION);
    EXPECT_EQ(field(b, 60, 16), clientEntry) << "local entry 0";
    EXPECT_EQ(field(b, 76, 48), std::vector<uint8_t>(48, 0));
    // [252..315]: the peer's LAN addresses from the punch-to (its register's record first).
    EXPECT_EQ(field(b, 252, 16), deviceEntry);
    EXPECT_EQ(field(b, 268, 48), std::vector<uint8_t>(48, 0));
    // [316..443]: the addresses collected from the punch-to: the external one, then form 3's.
    const uint16_t cloudPort = cloud_->port();
    EXPECT_EQ(field(b, 316, 16), sockaddrForm("127.0.0.1", devicePort)) << "external";
    EXPECT_EQ(field(b, 332, 16), sockaddrForm("127.0.0.7", cloudPort));
    EXPECT_EQ(field(b, 348, 16), sockaddrForm("127.0.0.8", cloudPort));
    EXPECT_EQ(field(b, 364, 80), std::vector<uint8_t>(80, 0));
    // [476..507]: form 3's two further records.
    EXPECT_EQ(field(b, 476, 16), sockaddrForm("127.0.0.7", static_cast<uint16_t>(cloudPort + 1)));
    EXPECT_EQ(field(b, 492, 16), sockaddrForm("127.0.0.8", static_cast<uint16_t>(cloudPort + 1)));
    NETC_Session_Close(sid);
}

// A relay of before protocol version 10 (relayBeforeVersionTen): the relay connect 0x0205
// carries the UID alone (20 bytes); the relay answers 0x0206 without a random id and makes the
// relay session on the device's acceptance (0x0303 in its older form). Over UDP the client sends
// such a relay no session-information request (only relays of version 10 or more get one); over
// TCP it does, in the 20-byte form.
// The second server answers busy: an older relay session is known by its relay and short id
// alone, so two older relays that both made one on the device's acceptance could leave the
// device on one and the client on the other, and the data of each would be dropped by the other.
void OlderForms::relayBeforeVersionTen(bool tcp) {
    ASSERT_EQ(startDevice(), 0);
    cloudsim::NetcCloud::Switches s;
    s.protocolVersion = 9;
    s.olderRelay = true;
    s.relayStatusByHost[cloudHost(1)] = -7;
    cloud_->setSwitches(s);
    if (tcp) {
        NETC_TCPRelayOnly_TurnOn();
    }
    const int sid = NETC_Connect_ByUID(kUid);
    ASSERT_GE(sid, 0);
    NETCSessionInfo info{};
    info.size = NETC_SESSION_INFO_SIZE;
    ASSERT_EQ(NETC_Session_Check_Ex(sid, &info), 0);
    EXPECT_EQ(info.mode, NETC_MODE_RELAY);
    EXPECT_EQ(info.relayType, tcp ? NETC_RELAY_TCP : NETC_RELAY_UDP);
    const std::vector<Received> connects = waitFor(0x0205);
    ASSERT_FALSE(connects.empty());
    for (const Received& r : connects) {
        EXPECT_EQ(r.tcp, tcp);
        EXPECT_EQ(r.body.size(), 20u);
        EXPECT_EQ(text(r.body, 0, 20), kUid);
    }
    const std::vector<Received> infos = waitFor(0x0209, tcp ? 10000 : 0);
    if (tcp) {
        ASSERT_FALSE(infos.empty());
        for (const Received& r : infos) {
            EXPECT_EQ(r.body.size(), 20u);
            EXPECT_EQ(text(r.body, 0, 20), kUid);
        }
    } else {
        EXPECT_TRUE(infos.empty());
    }
    // The session carries data both ways over the relay.
    const int deviceSid = netctest::intWord(device("listen 5000"), 1);
    ASSERT_GE(deviceSid, 0);
    device("echo " + std::to_string(deviceSid) + " 0");
    ASSERT_EQ(NETC_Session_Write(sid, "older", 5, 0), 5);
    char buffer[16] = {};
    EXPECT_EQ(NETC_Session_Read(sid, buffer, sizeof buffer, 10000, 0), 5);
    EXPECT_EQ(std::string(buffer, 5), "older");
    NETC_Session_Close(sid);
}

TEST_F(OlderForms, AnUdpRelayBeforeVersionTenGetsTheShortConnectAndItsOlderAnswersConnect) {
    relayBeforeVersionTen(false);
}

TEST_F(OlderForms, ATcpRelayBeforeVersionTenGetsTheShortRequestsAndItsOlderAnswersConnect) {
    relayBeforeVersionTen(true);
}

// A TCP relay of version 11 or lower hears the success report 0x0801 over the TCP connection.
TEST_F(OlderForms, TheSuccessReportGoesOverTheTcpRelayToAnOlderRelay) {
    cloudsim::NetcCloud::Switches s;
    s.protocolVersion = 11;
    cloud_->setSwitches(s);
    ASSERT_EQ(startDevice(), 0);
    NETC_TCPRelayOnly_TurnOn();
    const int sid = NETC_Connect_ByUID(kUid);
    ASSERT_GE(sid, 0);
    NETCSessionInfoShort info{};
    ASSERT_EQ(NETC_Session_Check(sid, &info), 0);
    const std::vector<Received> reports = waitFor(0x0801);
    ASSERT_EQ(reports.size(), 1u);
    const Received& r = reports[0];
    EXPECT_TRUE(r.tcp);
    ASSERT_EQ(r.body.size(), 40u);
    EXPECT_EQ(text(r.body, 0, 20), kUid);
    EXPECT_EQ(r.body[20], 0);
    EXPECT_EQ(r.body[21], AF_INET);
    uint16_t port = 0;
    std::memcpy(&port, r.body.data() + 22, 2);
    EXPECT_EQ(port, info.remotePort) << "the path's peer: the relay";
    char address[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, r.body.data() + 24, address, sizeof address);
    EXPECT_STREQ(address, info.remoteAddress);
    EXPECT_EQ(field(r.body, 28, 8), std::vector<uint8_t>(8, 0));
    EXPECT_EQ(r.body[36], info.remoteNatType);
    EXPECT_EQ(r.body[38], NETC_MODE_RELAY);
    EXPECT_EQ(r.body[39], 0);
    NETC_Session_Close(sid);
}

// A device of an older protocol on the LAN.
class OlderLanDevice : public OlderForms {
  protected:
    void startOld(cloudsim::NetcOldDevice::Answer answer) {
        lanPort_ = vbtest::freeLoopbackPort(SOCK_DGRAM);
        ASSERT_EQ(NETC_Set_LanSearchPort(lanPort_), 0);
        const char* a[1] = {"127.0.0.1"};
        const char* m[1] = {"255.0.0.0"};
        ASSERT_EQ(NETC_Setting_SetInterfaces(a, m, 1), 0);
        netc_test::refreshLocalNetwork();
        cloudsim::NetcOldDevice::Config c;
        c.uid = kOldUid;
        c.lanPort = lanPort_;
        c.answer = answer;
        c.servers = cloud_->hosts();
        c.serverPort = cloud_->port();
        old_ = std::make_unique<cloudsim::NetcOldDevice>(c);
        std::string error;
        ASSERT_TRUE(old_->start(&error)) << error;
        for (int i = 0; i < 500 && cloud_->registeredDevices().empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_FALSE(cloud_->registeredDevices().empty());
    }
    void TearDown() override {
        old_.reset();
        OlderForms::TearDown();
    }
    // Waits (bounded) until the client's session connecting to uid has its pre-check answered.
    static bool waitPreCheckAnswered(const char* uid) {
        for (int i = 0; i < 2000; ++i) {
            bool answered = false;
            NETC_Session_Lock();
            for (int sid = 0; sid < NETC_DEFAULT_MAX_SESSIONS; ++sid) {
                const NETCSession* s = netc_test::session(sid);
                answered = answered ||
                           (s != nullptr && s->head.state == NETC_SESSION_CONNECTING &&
                            std::strncmp(s->head.uid, uid, NETC_UID_LENGTH) == 0 &&
                            s->connect.preConnectState == netc::PreConnectState::PreCheckAnswered);
            }
            NETC_Session_unLock();
            if (answered) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    static constexpr const char* kOldUid = "VBOXOLDER00000000007";
    uint16_t lanPort_ = 0;
    std::unique_ptr<cloudsim::NetcOldDevice> old_;
};

// The older LAN search answers are search results: the 168-byte one with its name, the 36-byte
// one with the name " ".
TEST_F(OlderLanDevice, OlderSearchAnswersAreResults) {
    struct {
        cloudsim::NetcOldDevice::Answer answer;
        const char* name;
    } cases[] = {{cloudsim::NetcOldDevice::Answer::Named, "older box"},
                 {cloudsim::NetcOldDevice::Answer::Bare, " "}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startOld(c.answer);
        NETCLanSearchInfo2 found[4];
        const int n = NETC_Lan_Search2(found, 4, 300);
        ASSERT_EQ(n, 1);
        EXPECT_EQ(std::string(found[0].uid, 20), kOldUid);
        EXPECT_STREQ(found[0].address, "127.0.0.1");
        EXPECT_EQ(found[0].port, old_->port());
        EXPECT_STREQ(found[0].name, c.name);
        old_.reset();
    }
}

// A connect to an older device: its 168- or 36-byte answer makes the client send the 36-byte
// punch-to (the address the device saw the client at) and the short probe; the device's
// 24-byte probe answer joins the session and the client confirms in 24 bytes.
TEST_F(OlderLanDevice, AConnectOverTheLanToAnOlderDeviceUsesTheShortForms) {
    for (const auto answer :
         {cloudsim::NetcOldDevice::Answer::Named, cloudsim::NetcOldDevice::Answer::Bare}) {
        SCOPED_TRACE(answer == cloudsim::NetcOldDevice::Answer::Named ? "named" : "bare");
        startOld(answer);
        // The device answers once the client's servers answered its pre-check. Its loopback
        // address is no private one, so its join counts as P2P: with an older device the
        // connect then completes when the LAN search has given way (after the LAN time-out),
        // the TCP path being closed.
        configureClient(5000, 0);
        closedMasterTcpPorts();
        old_->setAnswering(false);
        auto connect = std::async(std::launch::async, [] { return NETC_Connect_ByUID(kOldUid); });
        ASSERT_TRUE(waitPreCheckAnswered(kOldUid));
        old_->setAnswering(true);
        const int sid = connect.get();
        ASSERT_GE(sid, 0);
        NETCSessionInfoShort info{};
        ASSERT_EQ(NETC_Session_Check(sid, &info), 0);
        EXPECT_STREQ(info.remoteAddress, "127.0.0.1");
        EXPECT_EQ(ntohs(info.remotePort), old_->port());
        const uint16_t clientPort = netc_test::mainUdpPort();

        const auto punchTos = old_->received(0x0301);
        ASSERT_FALSE(punchTos.empty());
        const auto& punchTo = punchTos[0].body;
        ASSERT_EQ(punchTo.size(), 36u);
        EXPECT_EQ(text(punchTo, 0, 20), kOldUid);
        EXPECT_EQ(field(punchTo, 20, 16), sockaddrForm("127.0.0.1", clientPort))
            << "the address the device answered";

        const auto probes = old_->received(0x0401);
        ASSERT_FALSE(probes.empty());
        ASSERT_EQ(probes[0].body.size(), 24u);
        EXPECT_EQ(text(probes[0].body, 0, 20), kOldUid);
        const uint32_t shortId = u32(probes[0].body, 20);
        EXPECT_NE(shortId, 0u);
        EXPECT_LE(shortId, 0xffffu) << "the short random id";

        std::vector<cloudsim::NetcOldDevice::Received> confirms;
        for (int i = 0; i < 500 && confirms.empty(); ++i) {
            confirms = old_->received(0x0404);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_FALSE(confirms.empty());
        ASSERT_EQ(confirms[0].body.size(), 24u);
        EXPECT_EQ(text(confirms[0].body, 0, 20), kOldUid);
        EXPECT_EQ(u32(confirms[0].body, 20), shortId);
        EXPECT_EQ(confirms[0].sequence, cloudsim::NetcOldDevice::kAnswerSessionId)
            << "the device's session id from its answer";
        NETC_Session_Close(sid);
        old_.reset();
    }
}

// An older device without a free session answers with result 3: the connect fails with -48.
TEST_F(OlderLanDevice, ADeviceWithoutAFreeSessionEndsTheConnect) {
    startOld(cloudsim::NetcOldDevice::Answer::NoSession);
    configureClient(10000, 0);
    EXPECT_EQ(NETC_Connect_ByUID(kOldUid), NETC_ER_PEER_REFUSED);
    EXPECT_TRUE(old_->received(0x0301).empty()) << "no punch-to to a full device";
}

}  // namespace
