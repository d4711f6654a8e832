// The client side's server messages and connect senders, checked in one process: P2P requests as
// a recording sink sees them, and device query and pre-check answers fed to the dispatcher with
// counts, lengths and sizes that do not fit their bodies.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "netc/Include/NETCAPIs.h"
#include "netc/Src/NETC/NetcConnect.h"
#include "netc/Src/NETC/NetcMessage.h"
#include "netc/Src/NETC/NetcSession.h"
#include "netc/Src/NETC/NetcTestHooks.h"
#include "tests/netc/session/SessionTestUtil.h"

namespace {

// Drives one client session through server answers and checks the state it ends up in. The fixture
// takes a session slot and gives it a UID, an id and the Querying state. A test then sets the
// state it needs under the session lock, dispatches a message built by hand and compares a copy()
// of the session. The P2P test works the other way round: it calls the sender directly and
// inspects what the recorder caught. The address text test at the end needs no session.
constexpr const char* kUid = "VBOXDISPATCH00000001";

class ServerDispatch : public netctest::NetcSessionTest {
  protected:
    void SetUp() override {
        NetcSessionTest::SetUp();
        ASSERT_NE(netc_test::mainUdpPort(), 0);
        sid_ = netc_test::takeSessionSlot();
        ASSERT_GE(sid_, 0);
        NETC_Session_Lock();
        NETCSession* s = netc_test::session(sid_);
        std::memcpy(s->head.uid, kUid, 21);
        // The same two words return in the tests: a relay's acceptance carries them at 24 and 28,
        // and the longer P2P requests carry the first one at 84.
        s->head.randomId = {0x01020304u, 0x05060708u, NETC_RANDOM_ID_LONG};
        s->connect.preConnectState = netc::PreConnectState::Querying;
        NETC_Session_unLock();
    }
    void TearDown() override {
        // The P2P test ends with option byte 1 set to 1, which would otherwise carry over into
        // later tests of the process.
        const uint8_t option[2] = {1, 0};
        NETC_Set_Connection_Option(option);
        NetcSessionTest::TearDown();
    }
    NETCSession copy() {
        // The copy is taken under the lock, so the checks that follow see one consistent moment of
        // the session.
        NETC_Session_Lock();
        NETCSession s;
        std::memcpy(static_cast<void*>(&s), netc_test::session(sid_), sizeof s);
        NETC_Session_unLock();
        return s;
    }
    // A 0x1008 answer for the UID: key item, then an address item of n servers (203.0.113.x)
    // whose length field says itemLength (the real length when negative), with `items` as the
    // item count.
    void queryAnswer(int n, int itemLength = -1, uint16_t items = 2) {
        // `at` follows the bytes really written, while the item count and the length of the
        // address item are whatever the caller claims. The first item has a 4-byte head and 6
        // bytes of values, 10 in all, so the servers start at 56 + 10 + 4 = 70. With two servers
        // the body ends at 102.
        netc::NetcMessage m(NETC_MSG_QUERY_DEVICE_TLV_R, 0);
        m.putBytes(0, kUid, 20);
        m.putU8(37, AF_INET);
        m.putU16(54, items);
        uint16_t at = 56;
        m.putU8(at, 1);
        m.putU16(at + 2, 6);
        m.putU8(at + 4, 3);
        m.putU8(at + 6, 4);
        m.putU8(at + 8, 5);
        at += 10;
        m.putU8(at, 2);
        // Only this field takes the false length; the servers below are still written in full.
        m.putU16(at + 2, static_cast<uint16_t>(itemLength < 0 ? n * 16 : itemLength));
        at += 4;
        // The second condition keeps the records inside the largest body, whatever n is.
        for (int i = 0; i < n && at + 16 <= NETC_MAX_BODY; ++i, at += 16) {
            m.putU8(at + 1, AF_INET);
            m.putU16(at + 2, htons(static_cast<uint16_t>(40000 + i)));
            const uint8_t ip[4] = {203, 0, 113, static_cast<uint8_t>(1 + i)};
            m.putBytes(at + 4, ip, 4);
        }
        // The true end of the data. A reader that trusted a claimed length of 4000, or 40 items,
        // would run past it.
        m.setBodyLength(at);
        netc_test::dispatch(m.data(), "198.51.100.1", 10240);
    }

    int sid_ = -1;
};

TEST_F(ServerDispatch, QueryAnswersFillAtMostThirtyTwoCandidatesAndReadWithinTheBody) {
    struct Case {
        const char* name;
        int servers;
        int itemLength;
        uint16_t items;
        bool advances;
        int candidates;
    };
    // The false length and the false count come with complete servers, so those servers must still
    // be stored: reading stops at the end of the body and the answer is not thrown away.
    const Case cases[] = {
        // The group's server entry keeps what earlier answers named (same key).
        {"no servers: nothing stored, no advance", 0, -1, 2, false, 0},
        {"two servers", 2, -1, 2, true, 2},
        {"item length past the body", 3, 4000, 2, true, 3},
        {"item count past the body", 4, -1, 40, true, 4},
        {"40 servers: 32 candidates", 40, -1, 2, true, 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NETC_Session_Lock();
        NETCSession* s = netc_test::session(sid_);
        // The answer before may have moved the session to DeviceKnown and filled candidates. Both
        // are reset, or the next case would count old entries.
        s->connect.preConnectState = netc::PreConnectState::Querying;
        for (NETCDeviceCandidate& cand : s->connect.candidates) {
            cand = NETCDeviceCandidate{};
        }
        NETC_Session_unLock();
        queryAnswer(c.servers, c.itemLength, c.items);
        const NETCSession s2 = copy();
        EXPECT_EQ(s2.connect.preConnectState == netc::PreConnectState::DeviceKnown, c.advances);
        int filled = 0;
        for (const NETCDeviceCandidate& cand : s2.connect.candidates) {
            // queryAnswer numbers the ports from 40000 up, so a port other than 0 marks a filled
            // candidate.
            filled += cand.udpAddress.port != 0 ? 1 : 0;
        }
        EXPECT_EQ(filled, c.candidates);
    }
}

TEST_F(ServerDispatch, ShortPreCheckAnswersAreDropped) {
    NETC_Session_Lock();
    netc_test::session(sid_)->connect.preConnectState = netc::PreConnectState::PreCheck;
    NETC_Session_unLock();
    netc::NetcMessage m(NETC_MSG_PRECHECK_R, 0);
    m.putBytes(0, kUid, 20);
    m.setBodyLength(20);
    netc_test::dispatch(m.data(), "203.0.113.1", 40000);
    EXPECT_EQ(copy().connect.preConnectState, netc::PreConnectState::PreCheck);
    // The same message with a longer body now moves the state, which shows that the first one was
    // dropped for its length and not for its UID or sender.
    m.setBodyLength(44);
    netc_test::dispatch(m.data(), "203.0.113.1", 40000);
    EXPECT_EQ(copy().connect.preConnectState, netc::PreConnectState::PreCheckAnswered);
}

// Two TCP relays accept the same connect. The second acceptance only marks its relay as
// accepted once the session is connected over the first: taken back to "answered", the session
// waited for a ready the first relay never sends again and the connect failed at its time limit.
TEST_F(ServerDispatch, ALateTcpRelayAcceptanceLeavesAConnectedSessionConnected) {
    using netc::TcpState;
    struct Case {
        const char* name;
        TcpState before;
        TcpState after;
    };
    const Case cases[] = {
        {"waiting for a relay", TcpState::RelayRequested, TcpState::RelayAnswered},
        {"asking the first relay for its session", TcpState::InfoRequested,
         TcpState::RelayAnswered},
        {"connected over the first relay", TcpState::Connected, TcpState::Connected},
    };
    NETCNetAddr relays[2];
    // parseAddress is given the port in network order, whereas dispatch below is given 40000 as it
    // is. Both mean the same relay.
    ASSERT_TRUE(netc::parseAddress("203.0.113.1", htons(40000), &relays[0]));
    ASSERT_TRUE(netc::parseAddress("203.0.113.2", htons(40000), &relays[1]));
    // What the handler sends (a connected session's relay hears from it at once) stays here.
    netctest::Recorder recorder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NETC_Session_Lock();
        NETCSession* s = netc_test::session(sid_);
        // Kept in step with tcpState, so that the connected case is connected in both fields.
        s->head.state =
            c.before == TcpState::Connected ? NETC_SESSION_CONNECTED : NETC_SESSION_CONNECTING;
        s->connect.relayChoice = netc::RelayChoice::Newer;
        s->connect.tcpState = c.before;
        for (int i = 0; i < 2; ++i) {
            NETCDeviceCandidate& cand = s->connect.candidates[i];
            cand = NETCDeviceCandidate{};
            cand.tcpAddress = relays[i];
            // Relay 0 has accepted already and relay 1 is still being asked. The message below
            // comes from relay 1's address, which makes it the second acceptance.
            cand.tcpRelayState = i == 0 ? TcpState::RelayAnswered : TcpState::RelayRequested;
        }
        NETC_Session_unLock();
        netc::NetcMessage m(NETC_MSG_RELAY_CONNECT_R, 0);
        m.putBytes(0, kUid, 20);
        m.putU32(20, 0);
        // The id words of the fixture's session, so that the acceptance belongs to it.
        m.putU32(24, 0x01020304u);
        m.putU32(28, 0x05060708u);
        m.setBodyLength(32);
        netc_test::dispatch(m.data(), "203.0.113.2", 40000, true);
        const NETCSession after = copy();
        // The relay's own state advances in each case; only the session's state depends on where
        // it stood before.
        EXPECT_EQ(after.connect.candidates[1].tcpRelayState, TcpState::RelayAnswered);
        EXPECT_EQ(after.connect.tcpState, c.after);
    }
}

TEST_F(ServerDispatch, P2PRequestsBySizeAndPredictedPort) {
    const char* addresses[2] = {"203.0.113.10", "203.0.113.11"};
    const uint16_t ports[2] = {40000, 40005};
    struct Case {
        const char* name;
        uint8_t relayKind;
        uint8_t version;
        uint8_t option1;
        int servers;  // server-list entries
        size_t body;
        size_t messages;
        uint32_t base;
    };
    // With both servers in the table the base is the second one's port plus one, 40005 + 1 =
    // 40006. With the target alone it falls back to 10002. The first case shows that the older
    // relay kind gets the 36-byte body even at version 18.
    const Case cases[] = {
        {"older relay kind: 36 bytes", 0, 18, 0, 2, 36, 2, 40006},
        {"newer, version 10: 96 bytes", 10, 10, 0, 2, 96, 2, 40006},
        {"newer, version 11: 272 bytes", 10, 11, 0, 2, 272, 2, 40006},
        {"only the target known: base 10,002", 10, 18, 0, 1, 272, 2, 10002},
        {"option byte 1: no predicted port", 10, 18, 1, 2, 272, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint8_t option[2] = {1, c.option1};
        NETC_Set_Connection_Option(option);
        // With c.servers at 1 only the first entry, the target itself, is in the table.
        netc_test::setServerList(addresses, ports, c.servers);
        netctest::Recorder recorder;
        NETC_Session_Lock();
        _SendP2PPunch(c.version, "203.0.113.10", htons(40000), netc_test::session(sid_), nullptr,
                      c.relayKind);
        NETC_Session_unLock();
        const std::vector<netctest::Captured> sent = recorder.take(NETC_MSG_P2P_PUNCH_REQUEST);
        ASSERT_EQ(sent.size(), c.messages);
        for (const netctest::Captured& m : sent) {
            EXPECT_EQ(m.header().bodyLength, c.body);
            EXPECT_EQ(m.address, "203.0.113.10");
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.body()), 20), kUid);
        }
        // The request to the real port comes first and the one to the predicted port second,
        // somewhere in the 300 ports from the base, such as 40006 to 40305.
        EXPECT_EQ(ntohs(sent[0].port), 40000);
        if (c.messages == 2) {
            const uint32_t predicted = ntohs(sent[1].port);
            EXPECT_GE(predicted, c.base);
            EXPECT_LT(predicted, c.base + 300);
        }
        // The 36-byte form ends before offset 84, so the id can be read only from the longer
        // bodies. memcpy avoids an unaligned read.
        if (c.body >= 96) {
            uint32_t id = 0;
            std::memcpy(&id, sent[0].body() + 84, 4);
            EXPECT_EQ(id, 0x01020304u);
        }
    }
}

TEST(NetcAddressText, EachThreadKeepsItsOwnBuffer) {
    // The lowest byte of the number is the first part of the address: 0x7f, 0, 0, 1 gives
    // 127.0.0.1.
    const char* first = ipAddrInt2Str(0x0100007fu);
    EXPECT_STREQ(first, "127.0.0.1");
    // The same pointer comes back and the text behind it is replaced, so `first` now reads as the
    // second address. A caller who needs a text beyond the next call on its thread must copy it.
    EXPECT_EQ(ipAddrInt2Str(0x0200a8c0u), first) << "one buffer per thread";
    EXPECT_STREQ(first, "192.168.0.2");
    bool mixed = false;
    bool mixedThere = false;  // the other thread's own flag, read after the join
    std::thread other([&] {
        for (uint32_t i = 0; i < 20000; ++i) {
            const std::string want = "0.0.0." + std::to_string(i & 0xffu);
            const char* t = ipAddrInt2Str((i & 0xffu) << 24);
            mixedThere = mixedThere || want != t;
        }
    });
    for (uint32_t i = 0; i < 20000; ++i) {
        const char* t = ipAddrInt2Str(i & 0xffu);
        mixed = mixed || std::string(t) != std::to_string(i & 0xffu) + ".0.0.0";
    }
    other.join();
    EXPECT_FALSE(mixed);
    EXPECT_FALSE(mixedThere);
}

}  // namespace
