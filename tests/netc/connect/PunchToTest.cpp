// Punch-to messages fed to the dispatcher of this process, and what it sends in answer as a
// recording sink sees it: the probes of each form, the LAN searches of a client's first
// punch-to, the NAT port prediction (the try-port task's probes from the main socket or from
// the 230 try-port sockets) and the device's register to a port near its master's.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "netc/Include/NETCAPIs.h"
#include "netc/Include/NETCSettings.h"
#include "netc/Src/NETC/NetcConnect.h"
#include "netc/Src/NETC/NetcInternal.h"
#include "netc/Src/NETC/NetcMessage.h"
#include "netc/Src/NETC/NetcModule.h"
#include "netc/Src/NETC/NetcSession.h"
#include "netc/Src/NETC/NetcTestHooks.h"
#include "tests/netc/session/SessionTestUtil.h"
#include "tests/support/Wait.h"

namespace {

// Lays out punch-to messages by hand, passes them to netc_test::dispatch under a chosen sender
// address and checks what a Recorder captured, together with the session, job and socket state
// left behind. PunchTo holds the fields of one message and send() writes them. The fixture sets
// the process-wide settings the tests depend on and puts them back afterwards. A test first takes
// its role (client() for a client session, setDevice for the device), then creates its Recorder,
// then sends. Probes of the try-port task come after send() has returned, so those tests poll with
// a time limit or hold the session lock to keep the task waiting.
constexpr const char* kDeviceUid = "VBOXPUNCHTO000000001";
constexpr const char* kMaster = "198.51.100.1";
constexpr uint16_t kMasterPort = 10240;
// client() stores this id in the session and send() writes the same two words at 100 and 104, so
// message and session agree unless a test changes one of them.
constexpr NETCRandomID kId = {0x0a0b0c0du, 0x01020304u, NETC_RANDOM_ID_LONG};

using Address = std::pair<const char*, uint16_t>;

// Fills one 16-byte address record at `at`: family in byte 1, port in network order in bytes 2 and
// 3, IPv4 address in bytes 4 to 7. The other bytes are left untouched. The port is passed in host
// order, and the text must be a dotted IPv4 address because ip gets its bytes only from inet_pton.
void putAddress(netc::NetcMessage& m, uint16_t at, const Address& a) {
    m.putU8(at + 1, AF_INET);
    m.putU16(at + 2, htons(a.second));
    uint8_t ip[4];
    inet_pton(AF_INET, a.first, ip);
    m.putBytes(at + 4, ip, 4);
}

// The length is a field of its own and does not follow from the lists. A test can therefore fill
// in further addresses and still send a form that ends before them.
struct PunchTo {
    uint16_t length = 116;
    const char* uid = kDeviceUid;
    Address external = {"203.0.113.10", 40000};
    // The range has room for four records, counting lan and lanRecords together: a fifth would
    // start at 36 + 16 * 4 = 100, where the random id is written.
    std::vector<Address> lan;                      // [36..99]
    std::vector<std::vector<uint8_t>> lanRecords;  // [36..99] as given (after lan)
    // Eight records fit: 116 + 16 * 8 = 244, the first byte after the range.
    std::vector<Address> further;                  // form 3: [116..243]
    NETCRandomID id = kId;
    uint32_t natAt108 = 0;  // the client's NAT type (the device reads it)
    uint32_t natAt112 = 0;  // the device's NAT type (the client reads it)
};

void send(const PunchTo& p, const char* from = kMaster, uint16_t port = kMasterPort) {
    netc::NetcMessage m(NETC_MSG_PUNCH_TO, 0x21);
    m.putBytes(0, p.uid, static_cast<uint16_t>(std::strlen(p.uid)));
    putAddress(m, 20, p.external);
    for (size_t i = 0; i < p.lan.size(); ++i) {
        putAddress(m, static_cast<uint16_t>(36 + 16 * i), p.lan[i]);
    }
    for (size_t i = 0; i < p.lanRecords.size(); ++i) {
        // Raw records continue where lan stopped: with one entry in lan, the first raw record goes
        // to 36 + 16 * 1 = 52. Each must hold at least 16 bytes.
        m.putBytes(static_cast<uint16_t>(36 + 16 * (p.lan.size() + i)), p.lanRecords[i].data(), 16);
    }
    m.putU32(100, p.id.id);
    m.putU32(104, p.id.second);
    m.putU32(108, p.natAt108);
    m.putU32(112, p.natAt112);
    for (size_t i = 0; i < p.further.size(); ++i) {
        putAddress(m, static_cast<uint16_t>(116 + 16 * i), p.further[i]);
    }
    // Set after all the fields, so that p.length alone decides what belongs to the body. With 116,
    // further addresses written from 116 on lie past its end; with 36, the body stops right after
    // the external address record at 20..35.
    m.setBodyLength(p.length);
    netc_test::dispatch(m.data(), from, port);
}

bool isTo(const netctest::Captured& c, const char* address) {
    return c.address == address;
}

class PunchToTest : public netctest::NetcSessionTest {
  protected:
    void SetUp() override {
        NetcSessionTest::SetUp();
        // The tests compare sockets with main_ and ports with the main socket's, so there is no
        // point in going on without an open main UDP socket.
        ASSERT_NE(netc_test::mainUdpPort(), 0);
        // The fixture keeps this reference until TearDown releases it, so the pointer stays valid
        // for telling main-socket probes from try-port probes.
        main_ = netc_test::mainUdp();
        // One known server, the default sender of send(). A test that wants an unknown sender
        // passes another address.
        const char* servers[1] = {kMaster};
        const uint16_t ports[1] = {kMasterPort};
        netc_test::setServerList(servers, ports, 1);
        // The two tests that expect LAN searches set this to -1 themselves, which is also the
        // value TearDown puts back.
        NETC_Setup_LANConnection_Timeout(0);
        setOption1(0);
    }
    void TearDown() override {
        TObject_decRef(main_);
        setOption1(1);
        NETC_Setup_LANConnection_Timeout(-1);
        NetcSessionTest::TearDown();
    }
    // Option byte 1 is counted from zero, so it is the second byte of the array; the first is 1 in
    // each call. Value 0 allows port prediction, openers and the near-port register, value 1 stops
    // them.
    static void setOption1(uint8_t value) {
        const uint8_t option[2] = {1, value};
        NETC_Set_Connection_Option(option);
    }
    // A client session connecting to the device (this process is the client).
    int client(NETCRandomID id = kId) {
        const int sid = netc_test::takeSessionSlot();
        NETC_Session_Lock();
        NETCSession* s = netc_test::session(sid);
        // 21 bytes are the 20 characters of the UID and its terminating zero.
        std::memcpy(s->head.uid, kDeviceUid, 21);
        s->head.role = NETC_ROLE_CLIENT;
        s->head.randomId = id;
        NETC_Session_unLock();
        return sid;
    }
    // Takes a byte copy under the session lock, so a test can check several fields of one moment
    // without holding the lock. Later changes to the session do not show in it.
    NETCSession copy(int sid) {
        NETC_Session_Lock();
        NETCSession s;
        std::memcpy(static_cast<void*>(&s), netc_test::session(sid), sizeof s);
        NETC_Session_unLock();
        return s;
    }
    // Waits (bounded) until the try-port task sent at least n probes to the address.
    std::vector<netctest::Captured> tryPortProbes(netctest::Recorder& r, const char* address,
                                                  size_t n) {
        // take() hands out captures once, so the matching ones are gathered here across rounds, in
        // the order they were sent; probes to other addresses are dropped. 500 rounds of 10 ms
        // give about five seconds. On a timeout the result is shorter than n, so a caller must
        // check the size before indexing.
        std::vector<netctest::Captured> out;
        for (int i = 0; i < 500 && out.size() < n; ++i) {
            for (netctest::Captured& c : r.take(NETC_MSG_PUNCH_PROBE)) {
                if (isTo(c, address)) {
                    out.push_back(std::move(c));
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return out;
    }
    // Open try-port sockets.
    int tryPortSockets() {
        // The try-port task works on the same array, so the slots are read under its lock. An
        // empty slot is null.
        netc::Lock guard(netc::gExtraSocketLock);
        int n = 0;
        for (TConnection* c : netc::gModule.sockets.extraSockets) {
            n += c != nullptr ? 1 : 0;
        }
        return n;
    }

    TConnection* main_ = nullptr;
};

// The same two further addresses are written in each case and only the length differs, which shows
// that the length picks the form: 115 and 116 are the two sides of the border between the short
// and the long probe.
TEST_F(PunchToTest, EachFormPunchesItsAddresses) {
    struct Case {
        const char* name;
        uint16_t length;
        std::set<std::string> probed;
        uint16_t probeBody;
    };
    const Case cases[] = {
        {"115 bytes: short form, the 24-byte probe", 115, {"203.0.113.10"}, 24},
        {"116 bytes: form 2, the external address", 116, {"203.0.113.10"}, 28},
        {"292 bytes: form 3, also the further addresses",
         292,
         {"203.0.113.10", "203.0.113.20", "203.0.113.21"},
         28},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int sid = client();
        netctest::Recorder recorder;
        PunchTo p;
        p.length = c.length;
        p.further = {{"203.0.113.20", 40100}, {"203.0.113.21", 40200}};
        send(p);
        std::set<std::string> probed;
        for (const netctest::Captured& m : recorder.take(NETC_MSG_PUNCH_PROBE)) {
            probed.insert(m.address);
            EXPECT_EQ(m.header().bodyLength, c.probeBody);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.body()), 20), kDeviceUid);
        }
        EXPECT_EQ(probed, c.probed);
        const NETCSession s = copy(sid);
        EXPECT_EQ(s.connect.punchToSeen, 1);
        // client() stored the kind LONG, so SHORT after the 115-byte message means that handling
        // it changed the session's id kind.
        EXPECT_EQ(s.head.randomId.kind,
                  c.length <= 115 ? NETC_RANDOM_ID_SHORT : NETC_RANDOM_ID_LONG);
        // The next case uses the same UID and id, so this session has to go first or it could take
        // the next punch-to. The release is done with the session lock held.
        NETC_Session_Lock();
        netc::releaseAndClearSession(netc_test::session(sid), sid);
        NETC_Session_unLock();
    }
}

TEST_F(PunchToTest, ShortFormWithoutASessionNeedsAWellFormedUid) {
    netc_test::setDevice(kDeviceUid, false);
    // One bad character each: a dash in a UID of full length, and a space in a short one.
    for (const char* uid : {"VBOX-UNCHTO000000001", "VBOX PUNCH"}) {
        SCOPED_TRACE(uid);
        netctest::Recorder recorder;
        PunchTo p;
        p.length = 36;
        p.uid = uid;
        send(p, "192.168.1.20", 32108);
        EXPECT_TRUE(recorder.take().empty()) << "dropped";
    }
    // A well-formed UID (also a shorter one ended by a zero byte) makes this end the device: it
    // probes the address and registers at a port near the sender's.
    for (const char* uid : {"VBOXPUNCH", kDeviceUid}) {
        SCOPED_TRACE(uid);
        netctest::Recorder recorder;
        PunchTo p;
        p.length = 36;
        p.uid = uid;
        send(p, "192.168.1.20", 32108);
        EXPECT_EQ(recorder.take(NETC_MSG_PUNCH_PROBE).size(), 1u);
    }
}

TEST_F(PunchToTest, DeviceRegistersNearItsMasterAndOptionOneStopsPredictionAndOpeners) {
    netc_test::setDevice(kDeviceUid, true);
    // The job column follows from the sum of both NAT types: 2 + 3 = 5 gives a job, 2 + 2 = 4 does
    // not. The last case also sums to 5, so there only the option byte holds the job back.
    netc::gModule.network.natType = 2;
    struct Case {
        const char* name;
        uint8_t option1;
        const char* sender;
        uint16_t base;  // 0: no register
        uint32_t peerNat;
        bool job;
    };
    const Case cases[] = {
        {"sender in the server table: its port + 1", 0, kMaster, kMasterPort + 1, 3, true},
        {"sender unknown: 10,002", 0, "198.51.100.9", 10002, 2, false},
        {"option byte 1: no job, no openers, no register", 1, kMaster, 0, 3, false},
    };
    uint32_t idWord = 0x100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setOption1(c.option1);
        netctest::Recorder recorder;
        NETC_Session_Lock();  // the try-port task waits until the punch-to is handled
        PunchTo p;
        // A new id for each case (0x101, 0x102, 0x103) keeps a punch-to from being taken for a
        // repeat of the one before.
        p.id = {++idWord, 0x55, NETC_RANDOM_ID_LONG};
        p.natAt108 = c.peerNat;
        send(p, c.sender, kMasterPort);
        const std::vector<netctest::Captured> sent = recorder.take();
        // Read before the unlock, as is the recorder above: once the task can run, its own probes
        // would break the count of one probe.
        const size_t jobs = netc::tryPortJobCount();
        NETC_Session_unLock();
        int openers = 0;
        int probes = 0;
        std::vector<uint16_t> registers;
        for (const netctest::Captured& m : sent) {
            switch (m.header().type) {
                case NETC_MSG_OPENER:
                    ++openers;
                    break;
                case NETC_MSG_PUNCH_PROBE:
                    ++probes;
                    EXPECT_EQ(m.address, "203.0.113.10");
                    break;
                case NETC_MSG_REGISTER:
                    EXPECT_EQ(m.address, c.sender);
                    EXPECT_EQ(m.header().bodyLength, 272);
                    registers.push_back(ntohs(m.port));
                    break;
                default:
                    break;
            }
        }
        EXPECT_EQ(probes, 1);
        EXPECT_EQ(openers, c.option1 != 0 ? 0 : 2);
        if (c.base == 0) {
            EXPECT_TRUE(registers.empty());
        } else {
            ASSERT_EQ(registers.size(), 1u);
            // The register goes to a port in a window of 300 from the base: 10241 to 10540 for the
            // known master, 10002 to 10301 for an unknown sender.
            EXPECT_GE(registers[0], c.base);
            EXPECT_LT(registers[0], c.base + 300);
        }
        EXPECT_EQ(jobs > 0, c.job) << "NAT types 2 + " << c.peerNat;
        // Removes the case's job, since the next case counts jobs from zero.
        _RemoveTryPortJob(&p.id);
    }
}

TEST_F(PunchToTest, PredictionModeWalksAroundThePeersPort) {
    // This end keeps its mapping (2), the device's changes (3): the client predicts the device's
    // port from its main socket.
    netc::gModule.network.natType = 2;
    client();
    netctest::Recorder recorder;
    PunchTo p;
    p.natAt112 = 3;
    // Holding the lock over send() and the first take() keeps the task from sending early, so the
    // probe order checked below starts with the task's first one.
    NETC_Session_Lock();
    send(p);
    recorder.take();  // the punch-to's own probes
    NETC_Session_unLock();
    const std::vector<netctest::Captured> probes = tryPortProbes(recorder, "203.0.113.10", 7);
    ASSERT_GE(probes.size(), 7u);
    // -1 stands for a random port. The walk starts with the peer's port twice, then steps outwards
    // by one on both sides, with a random port after each pair: 40000, 40000, random, 40001,
    // 39999, random, 40002.
    const int expected[7] = {40000, 40000, -1, 40001, 39999, -1, 40002};
    for (size_t i = 0; i < 7; ++i) {
        const int port = ntohs(probes[i].port);
        if (expected[i] < 0) {
            EXPECT_GE(port, 1025) << "probe " << i << " goes to a random port";
        } else {
            EXPECT_EQ(port, expected[i]) << "probe " << i;
        }
        EXPECT_EQ(probes[i].connection, main_);
        EXPECT_EQ(probes[i].header().bodyLength, 28);
    }
    // The session joining ends the job; the task then ends and the sockets go.
    _RemoveTryPortJob(&kId);
    EXPECT_EQ(netc::tryPortJobCount(), 0u);
    // The job count drops at once, but the sockets close only when the task ends, so this waits up
    // to five seconds. The check after it reports the number still open.
    vbtest::eventually([&] { return tryPortSockets() == 0; }, std::chrono::seconds(5));
    EXPECT_EQ(tryPortSockets(), 0);
}

// The NAT types again sum to 5, but with the sides swapped: the end whose mapping changes opens
// many sockets and aims at the peer's fixed port.
TEST_F(PunchToTest, ManySocketsModeSendsFromEachTryPortSocketToThePeersPort) {
    // This device's NAT changes its mapping (3), the client's keeps it (2).
    netc_test::setDevice(kDeviceUid, true);
    netc::gModule.network.natType = 3;
    netctest::Recorder recorder;
    PunchTo p;
    p.natAt108 = 2;
    send(p);
    EXPECT_EQ(tryPortSockets(), netc::kExtraSocketCount);
    // A second punch-to of the same session adds only the address its job lacks.
    p.length = 292;
    // The first entry repeats the external address already in the job, the second is new. The job
    // count must stay at 1 and the targets must come to exactly two.
    p.further = {{"203.0.113.10", 40000}, {"203.0.113.30", 41000}};
    send(p);
    EXPECT_EQ(netc::tryPortJobCount(), 1u);
    std::set<const void*> sockets;
    std::set<std::string> targets;
    for (int i = 0; i < 500 && sockets.size() < 40; ++i) {
        for (const netctest::Captured& m : recorder.take(NETC_MSG_PUNCH_PROBE)) {
            // Probes from the main socket are the direct answers to the two punch-tos, not the
            // task's work.
            if (m.connection != main_) {
                sockets.insert(m.connection);
                targets.insert(m.address + ":" + std::to_string(ntohs(m.port)));
                EXPECT_EQ(m.header().bodyLength, 28);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GE(sockets.size(), 40u) << "one try-port socket a run";
    EXPECT_EQ(targets, (std::set<std::string>{"203.0.113.10:40000", "203.0.113.30:41000"}));
}

TEST_F(PunchToTest, NoPredictionUnlessTheNatTypesSumToFive) {
    netc::gModule.network.natType = 3;
    client();
    netctest::Recorder recorder;
    PunchTo p;
    // 3 + 3 = 6, so neither a job nor a try-port socket may appear.
    p.natAt112 = 3;
    send(p);
    EXPECT_EQ(netc::tryPortJobCount(), 0u);
    EXPECT_EQ(tryPortSockets(), 0);
    EXPECT_EQ(recorder.take(NETC_MSG_PUNCH_PROBE).size(), 1u) << "the probe still goes";
}

TEST_F(PunchToTest, FirstPunchToOfAClientSearchesThePeersLan) {
    NETC_Setup_LANConnection_Timeout(-1);
    NETC_Set_LanSearchPort(32108);
    client();
    netctest::Recorder recorder;
    PunchTo p;
    // Port 0 rules out the second address. The others are searched at the LAN search port, so 5000
    // and 6000 must not show up among the targets.
    p.lan = {{"192.168.1.20", 5000}, {"10.0.0.7", 0}, {"10.0.0.8", 6000}};
    send(p);
    std::set<std::string> searched;
    for (const netctest::Captured& m : recorder.take(NETC_MSG_LAN_SEARCH)) {
        searched.insert(m.address + ":" + std::to_string(ntohs(m.port)));
    }
    EXPECT_EQ(searched, (std::set<std::string>{"192.168.1.20:32108", "10.0.0.8:32108"}))
        << "the LAN addresses with a port, at the LAN search port";
    // The pending repeats go out a little later; once they are quiet, a second punch-to
    // searches no more.
    int quiet = 0;
    // Quiet means 20 empty rounds in a row, about 200 ms; one captured search starts the count
    // again. The loop gives up after 200 rounds, about two seconds.
    for (int i = 0; i < 200 && quiet < 20; ++i) {
        quiet = recorder.take(NETC_MSG_LAN_SEARCH).empty() ? quiet + 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    send(p);
    EXPECT_TRUE(recorder.take(NETC_MSG_LAN_SEARCH).empty()) << "only the first punch-to searches";
}

// A master copies a peer's local address entry into its punch-to as it got it: in the form the
// senders use, the receiving client finds a LAN address to search and probe; in the form the
// address snapshot keeps (family byte 0, no port) it would find nothing.
TEST_F(PunchToTest, ALocalEntryAsTheSendersWriteItIsALanAddressThePeerUses) {
    const char* a[1] = {"192.168.7.33"};
    const char* mask[1] = {"255.255.255.0"};
    // A single made-up interface makes the entries predictable. It is withdrawn again once both
    // records are copied, before any message is handled.
    ASSERT_EQ(NETC_Setting_SetInterfaces(a, mask, 1), 0);
    netc_test::refreshLocalNetwork();
    uint8_t entries[4][16];
    netc::localAddressEntries(entries);
    uint8_t snapshot[16];
    ASSERT_TRUE(netc::firstLocalEntry(snapshot));
    NETC_Setting_SetInterfaces(nullptr, nullptr, -1);
    netc_test::refreshLocalNetwork();
    const uint16_t port = netc_test::mainUdpPort();
    EXPECT_EQ(entries[0][1], AF_INET);
    EXPECT_EQ(netc::readU16(entries[0] + 2), htons(port)) << "the main UDP socket's port";
    // One interface fills one entry, so the remaining three, 3 * 16 = 48 bytes, must be zero.
    EXPECT_EQ(std::vector<uint8_t>(entries[1], entries[1] + 48), std::vector<uint8_t>(48, 0));

    NETC_Setup_LANConnection_Timeout(-1);
    NETC_Set_LanSearchPort(32108);
    struct {
        const char* form;
        const uint8_t* record;
        bool used;
    } cases[] = {{"as the snapshot keeps it", snapshot, false}, {"as sent", entries[0], true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.form);
        const int sid = client();
        netctest::Recorder recorder;
        PunchTo p;
        p.lanRecords = {std::vector<uint8_t>(c.record, c.record + 16)};
        send(p);
        int searches = 0;
        int probes = 0;
        for (const netctest::Captured& m : recorder.take()) {
            const uint16_t type = m.header().type;
            // The search goes to the configured LAN search port, while the probe below goes to the
            // port held in the record itself. A record without a port therefore yields neither.
            searches +=
                type == NETC_MSG_LAN_SEARCH && isTo(m, "192.168.7.33") && ntohs(m.port) == 32108
                    ? 1
                    : 0;
            probes +=
                type == NETC_MSG_PUNCH_PROBE && isTo(m, "192.168.7.33") && ntohs(m.port) == port
                    ? 1
                    : 0;
        }
        EXPECT_EQ(searches > 0, c.used) << "a LAN search at the LAN search port";
        EXPECT_EQ(probes > 0, c.used) << "a probe to the peer's socket";
        // The pending repeats of the LAN search go out a little later: recorded too.
        int quiet = 0;
        for (int i = 0; i < 200 && quiet < 20; ++i) {
            quiet = recorder.take(NETC_MSG_LAN_SEARCH).empty() ? quiet + 1 : 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // The second case creates a session with the same UID and id, so this one is cleared to
        // leave a single match.
        NETC_Session_Lock();
        _ResetSession(netc_test::session(sid));
        NETC_Session_unLock();
    }
}

}  // namespace
