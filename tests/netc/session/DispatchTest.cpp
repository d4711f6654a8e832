// The receive dispatcher's peer and LAN messages: finding the session of a message in each of
// its forms, the punching handshake, LAN search answers at a device and at a searcher, and the
// private-address rule. Replies are recorded, never sent.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "netc/Include/NETCAPIs.h"
#include "netc/Src/NETC/NetcInternal.h"
#include "netc/Src/NETC/NetcModule.h"
#include "netc/Src/NETC/NetcSession.h"
#include "netc/Src/NETC/NetcTestHooks.h"
#include "netc/Src/NETC/NetcWire.h"
#include "tests/netc/foundation/NetcTestUtil.h"
#include "tests/netc/session/SessionTestUtil.h"

namespace {

// The layer's look-ups, which require the session lock.
int lookUpSession(const NETCRandomID* id, int which) {
    NETC_Session_Lock();
    const int sid = netc::findSessionByRandomIDLocked(id, which);
    NETC_Session_unLock();
    return sid;
}

int lookUpPreSession(const NETCRandomID* id, int which) {
    NETC_Session_Lock();
    const int index = netc::findPreSessionByRandomIDLocked(id, which);
    NETC_Session_unLock();
    return index;
}

using netctest::Captured;
using netctest::Recorder;

constexpr const char* kDeviceUid = "DEVICEUID00000000042";
constexpr NETCRandomID kLong = {0x10203040u, 0x50607080u, NETC_RANDOM_ID_LONG};

class DispatchTest : public netctest::NetcSessionTest {
  protected:
    void SetUp() override {
        NetcSessionTest::SetUp();
        ASSERT_NE(netc_test::mainUdpPort(), 0);  // replies go out on it (to the recorder)
        recorder_ = std::make_unique<Recorder>();
    }
    void TearDown() override {
        // Down before the recorder goes: sessions joined to the addresses these tests make up
        // would otherwise send their keep-alives for real.
        NETC_DeInitialize();
        recorder_.reset();
        NetcSessionTest::TearDown();
    }
    Recorder& recorder() { return *recorder_; }

    // A client session connecting to kDeviceUid, as a connect leaves it while it punches.
    int connectingClient(NETCRandomID id = kLong) {
        const int sid = netc_test::takeSessionSlot();
        NETC_Session_Lock();
        NETCSession* s = netc_test::session(sid);
        std::strcpy(s->head.uid, kDeviceUid);
        s->head.randomId = id;
        s->head.role = NETC_ROLE_CLIENT;
        s->head.relayKind = 10;
        s->connect.p2pState = netc::P2PState::Punching;
        s->peer.connectMarker = 1;
        NETC_Session_unLock();
        return sid;
    }
    static NETCSession field(int sid) {
        NETC_Session_Lock();
        NETCSession copy = *netc_test::session(sid);
        NETC_Session_unLock();
        return copy;
    }
    static void probe(uint16_t type, const NETCRandomID& id, uint8_t version, const char* from,
                      uint16_t port, uint16_t sequence = 0, bool busy = false) {
        netc::NetcMessage m(0, 0);
        netc::buildProbe(m, type, kDeviceUid, id, version, busy, 0, sequence);
        netc_test::dispatch(m.data(), from, port);
    }

    // A device-side session's made-up client at port 41000 (short id 0x1234).
    static netc_test::PinnedPeer deviceSessionPeer() {
        netc_test::PinnedPeer peer;
        peer.role = NETC_ROLE_DEVICE;
        peer.randomId = {0x1234u, 0, NETC_RANDOM_ID_SHORT};
        peer.port = 41000;
        return peer;
    }

  private:
    std::unique_ptr<Recorder> recorder_;
};

TEST_F(DispatchTest, DataFindsItsSessionInEveryForm) {
    // A device-side session whose client sends 0x0407.
    const netc_test::PinnedPeer peer = deviceSessionPeer();
    const int sid = netc_test::pinSession(peer);
    ASSERT_GE(sid, 0);
    ASSERT_EQ(NETC_Session_Channel_ON(sid, 7), 0);
    char buffer[64];

    // Flags 0x02 and header session id 0: the session whose path address is the sender.
    netc::NetcMessage plain(NETC_MSG_DATA_CLIENT, 0x21);
    plain.header().flags = NETC_FLAG_SCRAMBLED;
    plain.header().channel = 7;
    plain.putBytes(0, "by address", 10);
    plain.setBodyLength(10);
    netc_test::dispatch(plain.data(), "127.0.0.1", 41000);
    netc_test::dispatch(plain.data(), "127.0.0.1", 41001);  // another sender: dropped
    EXPECT_EQ(NETC_Session_Read(sid, buffer, sizeof buffer, 0, 7), 10);
    EXPECT_EQ(NETC_Session_Read(sid, buffer, sizeof buffer, 0, 7), 0);

    // The header's short id.
    plain.header().sessionId = 0x1234;
    netc_test::dispatch(plain.data(), "127.0.0.9", 9);
    EXPECT_EQ(NETC_Session_Read(sid, buffer, sizeof buffer, 0, 7), 10);

    // A reliable item with the 12-byte block: short id 0x1234 in body [4..5].
    netc::SessionWire client;
    client.role = NETC_ROLE_CLIENT;
    client.path = NETC_PATH_P2P;
    client.randomId = peer.randomId;
    client.remoteProtocol = 10;
    netc::NetcMessage reliable(0, 0);
    ASSERT_TRUE(netc::buildReliable(reliable, client, 7, 0, 0, false, "reliable", 8));
    ASSERT_EQ(reliable.header().flags & NETC_FLAG_RANDOM_ID, 0);
    netc_test::dispatch(reliable.data(), "127.0.0.1", 41000);
    EXPECT_EQ(NETC_Session_Read(sid, buffer, sizeof buffer, 0, 7), 8);
    EXPECT_EQ(std::string(buffer, 8), "reliable");

    // An id block whose length word is 12: the payload from body [12] on. A block that claims
    // more than the body is dropped.
    const int longSid = [&] {
        netc_test::PinnedPeer p = peer;
        p.randomId = kLong;
        p.port = 41002;
        return netc_test::pinSession(p);
    }();
    ASSERT_EQ(NETC_Session_Channel_ON(longSid, 7), 0);
    netc::NetcMessage block(NETC_MSG_DATA_CLIENT, 0x21);
    block.header().flags = NETC_FLAG_SCRAMBLED | NETC_FLAG_RANDOM_ID;
    block.header().channel = 7;
    block.putU32(0, 12);
    block.putU32(4, kLong.id);
    block.putU32(8, kLong.second);
    block.putBytes(12, "payload", 7);
    block.setBodyLength(19);
    netc_test::dispatch(block.data(), "127.0.0.5", 5);
    EXPECT_EQ(NETC_Session_Read(longSid, buffer, sizeof buffer, 0, 7), 7);
    EXPECT_EQ(std::string(buffer, 7), "payload");
    block.putU32(0, 200);
    netc_test::dispatch(block.data(), "127.0.0.5", 5);
    EXPECT_EQ(NETC_Session_Read(longSid, buffer, sizeof buffer, 0, 7), 0);
    // A channel number beyond 31 is dropped.
    block.putU32(0, 12);
    block.header().channel = 40;
    netc_test::dispatch(block.data(), "127.0.0.5", 5);
}

// Data handed to a channel's receive callback wakes none of the threads waiting for a change of
// session state (a busy channel would wake them at every packet); data queued for a reader does,
// since the reader waits for it that way.
TEST_F(DispatchTest, DataForAReceiveCallbackWakesNoStateWaiter) {
    const netc_test::PinnedPeer peer = deviceSessionPeer();
    const int sid = netc_test::pinSession(peer);
    ASSERT_GE(sid, 0);
    static std::atomic<int> received{0};
    received = 0;
    ASSERT_EQ(NETC_Session_Channel_ON(sid, 5), 0);
    NETC_Session_Set_Channel_RcvCb(
        sid, 5,
        [](int32_t, uint8_t, const char*, int32_t, int32_t) -> int32_t {
            ++received;
            return 0;
        },
        NETC_PRIVATE_MAGIC);
    ASSERT_EQ(NETC_Session_Channel_ON(sid, 6), 0);
    struct Row {
        const char* what;
        uint8_t channel;
        bool wakes;
    };
    const Row rows[] = {{"a receive callback's channel", 5, false},
                        {"a reader's channel", 6, true}};
    constexpr uint64_t kMessages = 200;
    for (const Row& r : rows) {
        netc::NetcMessage data(NETC_MSG_DATA_CLIENT, 0x21);
        data.header().flags = NETC_FLAG_SCRAMBLED;
        data.header().channel = r.channel;
        data.putBytes(0, "payload", 7);
        data.setBodyLength(7);
        const uint64_t before = netc::stateGeneration();
        for (uint64_t i = 0; i < kMessages; ++i) {
            netc_test::dispatch(data.data(), "127.0.0.1", 41000);
        }
        const uint64_t wakes = netc::stateGeneration() - before;
        // The layer's own timers may signal now and then meanwhile: a few, not one per message.
        if (r.wakes) {
            EXPECT_GE(wakes, kMessages) << r.what;
        } else {
            EXPECT_LT(wakes, kMessages / 4) << r.what;
        }
    }
    EXPECT_EQ(received.load(), static_cast<int>(kMessages));
}

TEST_F(DispatchTest, CloseOfAConnectingSessionChangesNothing) {
    const int sid = connectingClient();
    netc::NetcMessage close(NETC_MSG_CLOSE_DEVICE, 0x12);
    close.header().flags = NETC_FLAG_RANDOM_ID;
    close.putU32(0, kLong.id);
    close.putU32(4, kLong.second);
    close.setBodyLength(8);
    netc_test::dispatch(close.data(), "203.0.113.7", 40000);
    EXPECT_EQ(field(sid).head.state, NETC_SESSION_CONNECTING);
}

TEST_F(DispatchTest, ProbeAnswerJoinsOnTheSendersPath) {
    struct Case {
        const char* sender;
        int32_t path;
        uint8_t mode;
    };
    for (const Case& c : {Case{"203.0.113.7", NETC_PATH_P2P, NETC_MODE_P2P},
                          Case{"192.168.1.20", NETC_PATH_LAN, NETC_MODE_LAN}}) {
        SCOPED_TRACE(c.sender);
        const int sid = connectingClient();
        recorder().take();
        probe(NETC_MSG_PUNCH_PROBE_R, kLong, 10, c.sender, 40000, 0x0777);
        const NETCSession s = field(sid);
        EXPECT_EQ(s.head.state, NETC_SESSION_CONNECTED);
        EXPECT_EQ(s.link.path, c.path);
        EXPECT_EQ(s.link.connectionKind, c.mode);
        EXPECT_EQ(s.connect.p2pState, netc::P2PState::Connected);
        EXPECT_EQ(s.link.peerSessionId, 0x0777);
        EXPECT_EQ(s.peer.remoteProtocol, 18);
        EXPECT_EQ(s.peer.connectMarker, 2);
        // The confirmation goes back with the peer's session id in the sequence field.
        const std::vector<Captured> sent = recorder().take(NETC_MSG_PUNCH_CONFIRM);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].address, c.sender);
        EXPECT_EQ(sent[0].header().sequence, 0x0777);
        EXPECT_EQ(sent[0].header().bodyLength, 28);
        EXPECT_EQ(netc::readU32(sent[0].body() + 20), kLong.id);
        NETC_Session_Close(sid);
    }
    // A client whose P2P state is already 3 only confirms.
    const int sid = connectingClient();
    NETC_Session_Lock();
    netc_test::session(sid)->connect.p2pState = netc::P2PState::Connected;
    NETC_Session_unLock();
    recorder().take();
    probe(NETC_MSG_PUNCH_PROBE_R, kLong, 10, "203.0.113.7", 40000);
    EXPECT_EQ(field(sid).head.state, NETC_SESSION_CONNECTING);
    const std::vector<Captured> sent = recorder().take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header().type, NETC_MSG_PUNCH_CONFIRM);
}

// A join sets the session's path between its other steps. Another thread closing the session
// and taking its slot for a new connect right then (the user closing a connect just reported,
// then connecting again) must find the join either not begun or done: the new connect never
// gets the old one's path or state. The path hook starts that thread and gives it up to
// 1 s to finish before the join goes on.
struct Midway {
    std::mutex lock;
    std::condition_variable changed;
    std::atomic<bool> fired{false};
    bool done = false;  // through lock
    int newSid = -1;    // through lock
    std::thread other;
};
Midway* gMidway = nullptr;

void reuseSlotMidway(int32_t sid) {
    Midway& m = *gMidway;
    if (m.fired.exchange(true)) {
        return;
    }
    m.other = std::thread([&m, sid] {
        NETC_Session_Close(sid);
        const int taken = netc_test::takeSessionSlot();
        {
            std::lock_guard<std::mutex> g(m.lock);
            m.newSid = taken;
            m.done = true;
        }
        m.changed.notify_all();
    });
    std::unique_lock<std::mutex> l(m.lock);
    m.changed.wait_for(l, std::chrono::seconds(1), [&m] { return m.done; });
}

TEST_F(DispatchTest, AJoinStaysWithItsSessionWhileTheSlotIsClosedAndTakenAgain) {
    struct Case {
        const char* name;
        bool relay;  // a relay's session-ready message, else a punch probe's answer
    };
    for (const Case& c : {Case{"relay ready", true}, Case{"probe answer", false}}) {
        SCOPED_TRACE(c.name);
        const int sid = connectingClient();
        ASSERT_GE(sid, 0);
        netc::NetcMessage m(0, 0);
        if (c.relay) {
            NETC_Session_Lock();
            netc_test::session(sid)->connect.relayChoice = netc::RelayChoice::Newer;
            netc_test::session(sid)->connect.relayState = netc::RelayState::InfoRequested;
            NETC_Session_unLock();
            m = netc::NetcMessage(NETC_MSG_RELAY_SESSION_READY, 0);
            m.putBytes(0, kDeviceUid, NETC_UID_LENGTH);
            m.putU16(20, 0x0321);
            m.putU32(56, kLong.id);
            m.putU32(60, kLong.second);
            m.setBodyLength(88);
        } else {
            netc::buildProbe(m, NETC_MSG_PUNCH_PROBE_R, kDeviceUid, kLong, 10, false, 0, 0x0777);
        }
        Midway midway;
        gMidway = &midway;
        netc_test::setPathHook(reuseSlotMidway);
        netc_test::dispatch(m.data(), "203.0.113.7", 40000);
        netc_test::setPathHook(nullptr);
        ASSERT_TRUE(midway.fired.load());
        midway.other.join();
        gMidway = nullptr;
        ASSERT_EQ(midway.newSid, sid);  // the first free slot again
        const NETCSession s = field(sid);
        EXPECT_EQ(s.head.state, NETC_SESSION_CONNECTING);
        EXPECT_EQ(s.connect.relayState, netc::RelayState::None);
        EXPECT_EQ(s.connect.p2pState, netc::P2PState::None);
        EXPECT_EQ(s.link.path, NETC_PATH_NONE);
        EXPECT_EQ(s.link.sendConnection, nullptr);
        for (TConnection* path : s.link.pathConnection) {
            EXPECT_EQ(path, nullptr);
        }
        EXPECT_EQ(s.link.relaySessionId, 0);
        NETC_Session_Close(sid);
    }
}

TEST_F(DispatchTest, ClientJoinsOnAnswersAndConfirmationsOnlyInTheRightState) {
    struct Case {
        const char* name;
        uint16_t type;
        bool shortForm;
        int32_t p2pState;  // the state numbers of the session's fields
        int32_t lanState;
        uint8_t connectMarker;
        bool joins;
        bool confirms;
    };
    const Case cases[] = {
        {"short answer, P2P state 1", NETC_MSG_PUNCH_PROBE_R, true, 1, 0, 1, true, true},
        {"short answer, LAN state 3", NETC_MSG_PUNCH_PROBE_R, true, 0, 3, 1, true, true},
        {"short answer before the connect runs", NETC_MSG_PUNCH_PROBE_R, true, 1, 0, 0, false,
         false},
        {"short answer, neither LAN 3 nor P2P 1", NETC_MSG_PUNCH_PROBE_R, true, 0, 1, 1, false,
         false},
        {"long answer, P2P state 2", NETC_MSG_PUNCH_PROBE_R, false, 2, 0, 1, false, false},
        {"long answer, P2P state -1", NETC_MSG_PUNCH_PROBE_R, false, -1, 0, 1, false, false},
        {"short confirmation", NETC_MSG_PUNCH_CONFIRM, true, 1, 0, 1, true, false},
        {"long confirmation, P2P state 1", NETC_MSG_PUNCH_CONFIRM, false, 1, 0, 1, true, false},
        {"long confirmation, P2P state 0", NETC_MSG_PUNCH_CONFIRM, false, 0, 0, 1, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int sid = connectingClient();
        NETC_Session_Lock();
        NETCSession* record = netc_test::session(sid);
        record->connect.p2pState = static_cast<netc::P2PState>(c.p2pState);
        record->head.lanState = static_cast<netc::LanState>(c.lanState);
        record->peer.connectMarker = c.connectMarker;
        NETC_Session_unLock();
        recorder().take();
        probe(c.type, kLong, c.shortForm ? 0 : 10, "203.0.113.7", 40000, 0x0555);
        const NETCSession s = field(sid);
        EXPECT_EQ(s.head.state, c.joins ? NETC_SESSION_CONNECTED : NETC_SESSION_CONNECTING);
        const std::vector<Captured> sent = recorder().take();
        ASSERT_EQ(sent.size(), c.confirms ? 1u : 0u);
        if (c.confirms) {
            EXPECT_EQ(sent[0].header().type, NETC_MSG_PUNCH_CONFIRM);
            EXPECT_EQ(sent[0].header().bodyLength, c.shortForm ? 24 : 28);
        }
        if (c.joins) {
            EXPECT_EQ(s.link.path, NETC_PATH_P2P);
            EXPECT_EQ(s.connect.p2pState, netc::P2PState::Connected);
            EXPECT_EQ(s.peer.connectMarker, 2);
            // The short form reduces the random id to its low 16 bits.
            const NETCRandomID expected =
                c.shortForm ? NETCRandomID{kLong.id & 0xffffu, 0, NETC_RANDOM_ID_SHORT} : kLong;
            EXPECT_EQ(RandomIDCompare(&s.head.randomId, &expected), 1);
            if (c.type == NETC_MSG_PUNCH_PROBE_R) {
                EXPECT_EQ(s.link.peerSessionId, 0x0555);
            }
        }
        NETC_Session_Close(sid);
    }
}

TEST_F(DispatchTest, DeviceSessionsJoinOnAnswersWithoutReporting) {
    // A device-side session connecting to a client takes the peer's session id and joins.
    const int sid = connectingClient();
    NETC_Session_Lock();
    netc_test::session(sid)->head.role = NETC_ROLE_DEVICE;
    netc_test::session(sid)->connect.p2pState = netc::P2PState::None;
    NETC_Session_unLock();
    recorder().take();
    probe(NETC_MSG_PUNCH_PROBE_R, kLong, 10, "203.0.113.7", 40000, 0x0666);
    NETCSession s = field(sid);
    EXPECT_EQ(s.head.state, NETC_SESSION_CONNECTED);
    EXPECT_EQ(s.link.peerSessionId, 0x0666);
    EXPECT_EQ(s.peer.connectMarker, 1);  // answer state untouched: only a client's changes
    EXPECT_EQ(recorder().take(NETC_MSG_PUNCH_CONFIRM).size(), 1u);
    // A second answer to the connected session only gets a confirmation.
    probe(NETC_MSG_PUNCH_PROBE_R, kLong, 10, "203.0.113.7", 40000, 0x0666);
    EXPECT_EQ(recorder().take(NETC_MSG_PUNCH_CONFIRM).size(), 1u);
    // A confirmation for a connected session that completed its punching changes nothing.
    probe(NETC_MSG_PUNCH_CONFIRM, kLong, 10, "198.51.100.1", 40009);
    s = field(sid);
    EXPECT_EQ(s.head.state, NETC_SESSION_CONNECTED);
    char text[PFM_ADDRSTRLEN];
    ASSERT_TRUE(netc::addressText(s.link.peerAddress, text));
    EXPECT_STREQ(text, "203.0.113.7");
    // A short confirmation from a client no session connects to makes a device-side session.
    const NETCRandomID shortId = {0x2468u, 0, NETC_RANDOM_ID_SHORT};
    probe(NETC_MSG_PUNCH_CONFIRM, shortId, 0, "203.0.113.11", 40004);
    const int made = lookUpSession(&shortId, 1);
    ASSERT_GE(made, 0);
    EXPECT_EQ(field(made).head.role, NETC_ROLE_DEVICE);
    EXPECT_TRUE(recorder().take(NETC_MSG_PUNCH_CONFIRM).empty());
}

TEST_F(DispatchTest, BusyPeersFailTheConnect) {
    const int sid = connectingClient();
    probe(NETC_MSG_PUNCH_PROBE_R, kLong, 10, "203.0.113.7", 40000, 0, true);
    NETCSession s = field(sid);
    EXPECT_EQ(s.head.state, NETC_SESSION_CONNECTING);
    EXPECT_TRUE(s.stops.errors.refused);
    EXPECT_TRUE(recorder().take().empty());
    const int other = connectingClient({0x99u, 0x98u, NETC_RANDOM_ID_LONG});
    probe(NETC_MSG_PUNCH_CONFIRM, {0x99u, 0x98u, NETC_RANDOM_ID_LONG}, 10, "203.0.113.7", 40000, 0,
          true);
    s = field(other);
    EXPECT_TRUE(s.stops.errors.refused2);
    EXPECT_EQ(s.head.state, NETC_SESSION_CONNECTING);
}

TEST_F(DispatchTest, ProbeAtADeviceIsAnsweredForItsPreSession) {
    netc_test::setDevice(kDeviceUid, false);
    const int pre = netc_test::takePreSession();
    ASSERT_GE(pre, 0);
    NETC_Session_Lock();
    NETCSessionHead* record = netc_test::preSession(pre);
    record->role = NETC_ROLE_DEVICE;
    record->randomId = kLong;
    std::strcpy(record->uid, kDeviceUid);
    NETC_Session_unLock();
    recorder().take();
    probe(NETC_MSG_PUNCH_PROBE, kLong, 10, "203.0.113.9", 40001);
    const std::vector<Captured> sent = recorder().take();
    // Two openers, then the answer with version 10's 28-byte body.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].header().type, NETC_MSG_OPENER);
    EXPECT_EQ(sent[1].header().type, NETC_MSG_OPENER);
    EXPECT_EQ(sent[0].header().bodyLength, 24);
    EXPECT_EQ(sent[2].header().type, NETC_MSG_PUNCH_PROBE_R);
    EXPECT_EQ(sent[2].header().bodyLength, 28);
    EXPECT_EQ(netc::readU32(sent[2].body() + 24), kLong.second);
    // The client's confirmation promotes the pre-session into a connected session.
    probe(NETC_MSG_PUNCH_CONFIRM, kLong, 10, "203.0.113.9", 40001);
    const int sid = [] {
        NETCRandomID id = kLong;
        return lookUpSession(&id, 1);
    }();
    ASSERT_GE(sid, 0);
    EXPECT_EQ(field(sid).head.role, NETC_ROLE_DEVICE);
    EXPECT_EQ(field(sid).link.path, NETC_PATH_P2P);
    NETC_Session_Lock();
    EXPECT_EQ(netc_test::preSession(pre)->inUse, 0);
    NETC_Session_unLock();
    // Openers can be switched off.
    const uint8_t quiet[2] = {1, 1};
    ASSERT_EQ(NETC_Set_Connection_Option(quiet), 0);
    recorder().take();
    probe(NETC_MSG_PUNCH_PROBE, kLong, 10, "203.0.113.9", 40001);
    EXPECT_EQ(recorder().take().size(), 1u);
    const uint8_t defaults[2] = {1, 0};
    NETC_Set_Connection_Option(defaults);
}

TEST_F(DispatchTest, ShortAnswerFromAnUnknownClientMakesADeviceSession) {
    const NETCRandomID shortId = {0x4321u, 0, NETC_RANDOM_ID_SHORT};
    probe(NETC_MSG_PUNCH_PROBE_R, shortId, 0, "203.0.113.10", 40002);
    const int sid = lookUpSession(&shortId, 1);
    ASSERT_GE(sid, 0);
    EXPECT_EQ(field(sid).head.role, NETC_ROLE_DEVICE);
    EXPECT_STREQ(field(sid).head.uid, kDeviceUid);
    EXPECT_TRUE(recorder().take(NETC_MSG_PUNCH_CONFIRM).empty());  // no confirmation
    // An invalid UID makes nothing.
    netc::NetcMessage bad(0, 0);
    netc::buildProbe(bad, NETC_MSG_PUNCH_PROBE_R, "BAD UID!", {0x5555u, 0, NETC_RANDOM_ID_SHORT}, 0,
                     false, 0, 0);
    netc_test::dispatch(bad.data(), "203.0.113.10", 40003);
    const NETCRandomID other = {0x5555u, 0, NETC_RANDOM_ID_SHORT};
    EXPECT_LT(lookUpSession(&other, 2), 0);
}

TEST_F(DispatchTest, DeviceAnswersLanSearches) {
    netc_test::setDevice(kDeviceUid, false);
    NETC_Set_Device_Name("box");
    // Plain search: an answer at once and one more a few passes later.
    netc::NetcMessage search(0, 0);
    netc::buildLanSearch(search, 1, nullptr, nullptr, 0, 0);
    netc_test::dispatch(search.data(), "127.0.0.1", 42000);
    std::vector<Captured> answers;
    ASSERT_TRUE(vbtest::eventually([&] {
        for (Captured& c : recorder().take(NETC_MSG_LAN_SEARCH_R)) {
            answers.push_back(std::move(c));
        }
        return answers.size() >= 2;
    }));
    EXPECT_EQ(answers[0].header().bodyLength, 184);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(answers[0].body()), 20), kDeviceUid);
    EXPECT_STREQ(reinterpret_cast<const char*>(answers[0].body() + 36), "box");
    EXPECT_EQ(netc::readU32(answers[0].body() + 168), 0x0301042Eu);
    EXPECT_EQ(netc::readU32(answers[0].body() + 180), 0u);

    // A grouped search is answered only in the device's own group (drawn on the first one).
    netc::NetcMessage grouped(0, 0);
    netc::buildLanSearch(grouped, 1, nullptr, nullptr, 0, 1);
    netc_test::dispatch(grouped.data(), "127.0.0.1", 42001);
    const uint32_t group = netc::gModule.lanSearchGroup;
    ASSERT_GE(group, 1u);
    ASSERT_LE(group, 15u);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    recorder().take();
    netc::NetcMessage other(0, 0);
    netc::buildLanSearch(other, 1, nullptr, nullptr, 0, static_cast<int32_t>(group % 15 + 1));
    netc_test::dispatch(other.data(), "127.0.0.1", 42002);
    EXPECT_TRUE(recorder().take(NETC_MSG_LAN_SEARCH_R).empty());
    netc::NetcMessage own(0, 0);
    netc::buildLanSearch(own, 1, nullptr, nullptr, 0, static_cast<int32_t>(group));
    netc_test::dispatch(own.data(), "127.0.0.1", 42003);
    EXPECT_FALSE(recorder().take(NETC_MSG_LAN_SEARCH_R).empty());

    // An older searcher gets the 168-byte answer with its own address.
    netc::NetcMessage old(NETC_MSG_LAN_SEARCH, 0x21);
    old.setBodyLength(36);
    netc_test::dispatch(old.data(), "127.0.0.1", 42004);
    std::vector<Captured> oldAnswer;
    for (Captured& c : recorder().take(NETC_MSG_LAN_SEARCH_R)) {
        if (c.header().bodyLength == 168) {  // repeats of the answers above may come meanwhile
            oldAnswer.push_back(std::move(c));
        }
    }
    ASSERT_EQ(oldAnswer.size(), 1u);
    EXPECT_EQ(netctest::hexOf(oldAnswer[0].body() + 20, 16),
              "0002a4147f00000100000000000000"
              "00");
}

TEST_F(DispatchTest, LanConnectRequestAndConfirmationAtTheDevice) {
    netc_test::setDevice(kDeviceUid, false);
    uint8_t id8[8];
    std::memcpy(id8, &kLong.id, 4);
    std::memcpy(id8 + 4, &kLong.second, 4);
    netc::NetcMessage request(0, 0);
    netc::buildLanSearch(request, 0, kDeviceUid, id8, 1, 0);
    netc_test::dispatch(request.data(), "127.0.0.1", 43000);
    // A pre-session in LAN state 5, answered with result 1 and the random id, and again by its
    // task every 100 ms.
    const int pre = lookUpPreSession(&kLong, 0);
    ASSERT_GE(pre, 0);
    NETC_Session_Lock();
    EXPECT_EQ(netc_test::preSession(pre)->lanState, netc::LanState::Answered);
    NETC_Session_unLock();
    std::vector<Captured> answers;
    ASSERT_TRUE(vbtest::eventually([&] {
        for (Captured& c : recorder().take(NETC_MSG_LAN_SEARCH_R)) {
            answers.push_back(std::move(c));
        }
        return answers.size() >= 2;
    }));
    EXPECT_EQ(netc::readU32(answers[0].body() + 180), 1u);
    EXPECT_EQ(netctest::hexOf(answers[0].body() + 172, 8), netctest::hexOf(id8, 8));

    // The client confirms: the pre-session becomes a session connected over the LAN.
    netc::NetcMessage confirm(0, 0);
    netc::buildLanSearch(confirm, 0, kDeviceUid, id8, 2, 0);
    netc_test::dispatch(confirm.data(), "127.0.0.1", 43000);
    const int sid = lookUpSession(&kLong, 1);
    ASSERT_GE(sid, 0);
    const NETCSession s = field(sid);
    EXPECT_EQ(s.link.path, NETC_PATH_LAN);
    EXPECT_EQ(s.head.lanState, netc::LanState::Connected);
    EXPECT_EQ(s.link.connectionKind, NETC_MODE_LAN);
    EXPECT_EQ(s.link.remoteVersionWord, 0x0301042Eu);
    EXPECT_EQ(lookUpPreSession(&kLong, 2), -1);

    // Another UID, or a device without free slots (result 3).
    netc::NetcMessage foreign(0, 0);
    netc::buildLanSearch(foreign, 0, "SOMEOTHERDEVICE00001", id8, 1, 0);
    recorder().take();
    netc_test::dispatch(foreign.data(), "127.0.0.1", 43001);
    EXPECT_TRUE(recorder().take(NETC_MSG_LAN_SEARCH_R).empty());
    while (netc_test::takeSessionSlot() >= 0) {
    }
    const uint8_t id2[8] = {9, 9, 9, 9, 8, 8, 8, 8};
    netc::NetcMessage full(0, 0);
    netc::buildLanSearch(full, 0, kDeviceUid, id2, 1, 0);
    netc_test::dispatch(full.data(), "127.0.0.1", 43002);
    const std::vector<Captured> refused = recorder().take(NETC_MSG_LAN_SEARCH_R);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(netc::readU32(refused[0].body() + 180), 3u);
}

TEST_F(DispatchTest, SearcherRecordsAnswersAndJoinsAcceptedLanConnects) {
    // A search in progress: results go to the caller's array, each device once.
    NETCLanSearchInfo2 results[2];
    std::memset(results, 0, sizeof results);
    {
        netc::Lock guard(netc::gDeviceSearchLock);
        netc::gLanResults.searching = true;
        netc::gLanResults.array2 = results;
        netc::gLanResults.capacity = 2;
        netc::gLanResults.count = 0;
    }
    auto answer = [](const char* uid, const char* name, uint16_t bodyLength, const char* from,
                     uint16_t port) {
        netc::NetcMessage m(NETC_MSG_LAN_SEARCH_R, 0x12);
        m.putBytes(0, uid, 20);
        m.putBytes(36, name, static_cast<uint16_t>(std::strlen(name)));
        m.setBodyLength(bodyLength);
        netc_test::dispatch(m.data(), from, port);
    };
    const std::string longName(140, 'n');
    answer("DEVICEA0000000000001", longName.c_str(), 168, "127.0.0.1", 32761);
    answer("DEVICEA0000000000001", longName.c_str(), 168, "127.0.0.1", 32761);  // once
    answer("DEVICEB0000000000002", "b", 184, "127.0.0.2", 32761);
    answer("DEVICEC0000000000003", "c", 184, "127.0.0.3", 32761);  // the array is full
    {
        netc::Lock guard(netc::gDeviceSearchLock);
        EXPECT_EQ(netc::gLanResults.count, 2);
        netc::gLanResults = netc::LanSearchResults{};
    }
    EXPECT_EQ(std::string(results[0].uid, 20), "DEVICEA0000000000001");
    EXPECT_STREQ(results[0].address, "127.0.0.1");
    EXPECT_EQ(results[0].port, 32761);
    EXPECT_EQ(std::string(results[0].name), longName.substr(0, 128));
    EXPECT_STREQ(results[1].name, "b");

    // Outside a search, a device's acceptance (result 1) connects the session over the LAN and
    // is confirmed with a mode-2 request.
    const int sid = netc_test::takeSessionSlot();
    NETC_Session_Lock();
    NETCSession* s = netc_test::session(sid);
    std::strcpy(s->head.uid, kDeviceUid);
    s->head.randomId = kLong;
    s->head.lanState = netc::LanState::Searching;
    s->peer.connectMarker = 1;
    NETC_Session_unLock();
    netc::NetcMessage accepted(0, 0);
    uint8_t id8[8];
    std::memcpy(id8, &kLong.id, 4);
    std::memcpy(id8 + 4, &kLong.second, 4);
    netc::buildLanAnswer(accepted, kDeviceUid, "box", id8, 1);
    recorder().take();
    netc_test::dispatch(accepted.data(), "192.168.1.30", 32761);
    const NETCSession joined = field(sid);
    EXPECT_EQ(joined.head.state, NETC_SESSION_CONNECTED);
    EXPECT_EQ(joined.link.path, NETC_PATH_LAN);
    EXPECT_EQ(joined.head.lanState, netc::LanState::Connected);
    EXPECT_EQ(joined.link.connectionKind, NETC_MODE_LAN);
    const std::vector<Captured> confirm = recorder().take(NETC_MSG_LAN_SEARCH);
    ASSERT_EQ(confirm.size(), 1u);
    EXPECT_EQ(netc::readU32(confirm[0].body() + 48), 2u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(confirm[0].body()), 20), kDeviceUid);
}

TEST(NetcPrivateAddress, ParsesAddressesInsteadOfTestingTextPositions) {
    struct Case {
        const char* address;
        int expected;
    };
    const Case cases[] = {
        {"192.168.1.20", 1},       {"172.16.0.1", 1},
        {"172.31.255.255", 1},     {"172.32.0.1", 0},
        {"10.1.2.3", 1},           {"203.0.113.7", 0},
        {"127.0.0.1", 0},          {"fe80::1", 1},
        {"FE80::abcd:1", 1},       {"::ffff:192.168.0.1", 1},
        {"::ffff:8.8.8.8", 0},     {"64:ff9b::c0a8:101", 1},
        {"64:ff9b::808:808", 0},   {"2002:c0a8:0101::1", 1},
        {"2001:db8::c0a8:101", 0}, {"fe80", 0},
        {"not an address", 0},     {"", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(_IsPrivateAddress(c.address), c.expected) << c.address;
    }
    EXPECT_EQ(_IsPrivateAddress(nullptr), 0);
}

}  // namespace
