// Golden bytes: the session information records and the session messages as a recording
// connection captures them (after the wire's scrambling and the receiver's unscrambling).
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>

#include "netc/Include/NETCAPIs.h"
#include "netc/Src/NETC/NetcModule.h"
#include "netc/Src/NETC/NetcSession.h"
#include "netc/Src/NETC/NetcTestHooks.h"
#include "netc/Src/NETC/NetcWire.h"
#include "tests/netc/session/SessionTestUtil.h"

namespace {

using netctest::Captured;
using netctest::hexOf;
using netctest::Recorder;

// Twenty characters with no repeats, so a shifted or truncated UID field shows up in the hex
// comparisons.
constexpr const char* kUid = "ABCDEFGHIJ0123456789";
// The ASCII codes of kUid without a terminator: 40 digits for 20 bytes. Records that store a
// terminated UID append "00" themselves.
constexpr const char* kUidHex = "4142434445464748494a30313233343536373839";

// Pins sessions with a fixed UID, random id and address instead of connecting them, so the
// messages they send can be compared byte for byte.
class WireTest : public netctest::NetcSessionTest {
  protected:
    // Returns the session id, which callers check for being non-negative before use. relaySid
    // matters for the relay paths, where the header carries it in place of the random id.
    int pin(int32_t role, int32_t path, NETCRandomID id, uint16_t relaySid = 0) {
        netc_test::PinnedPeer peer;
        peer.role = role;
        peer.uid = kUid;
        peer.randomId = id;
        peer.path = path;
        // Given as the plain number 40000 (0x9c40). The session record and the captured messages
        // hold it in network order, hence "9c40" and htons(40000) in the expectations.
        peer.port = 40000;
        peer.relaySessionId = relaySid;
        return netc_test::pinSession(peer);
    }
    // Both words go out little-endian, as 22221111 44443333. Where a header also carries part of
    // this id it is the low half of the first word, 0x2222, seen as "2222".
    static NETCRandomID longId() { return {0x11112222u, 0x33334444u, NETC_RANDOM_ID_LONG}; }
    // Only 16 bits are in use, so the id fits in the message header, as "3412", and needs no room
    // in the body.
    static NETCRandomID shortId() { return {0x1234u, 0, NETC_RANDOM_ID_SHORT}; }
};

std::string zeros(size_t n) {
    return std::string(n * 2, '0');
}

// "127.0.0.1" in a zero-filled text field of n bytes.
std::string loopbackField(size_t n) {
    // The literal is the 9 characters of the address, so n must be at least 9 or the unsigned
    // subtraction wraps. For n = 47 it yields 18 + 76 = 94 digits.
    return std::string("3132372e302e302e31") + zeros(n - 9);
}

TEST_F(WireTest, SessionInformationRecordsHaveTheirGoldenBytes) {
    const int sid = pin(NETC_ROLE_CLIENT, NETC_PATH_P2P, longId());
    ASSERT_GE(sid, 0);
    ASSERT_EQ(NETC_Session_Channel_ON(sid, 3), 0);
    {
        // The counters and link fields are shared session state, so they are changed under the
        // session lock. It is released before the device table lock is taken, and both are free
        // again before the record is requested.
        NETC_Session_Lock();
        NETCSession* s = netc_test::session(sid);
        // The record reports sums over channels that are on: 5 + 7 = 12 sent ("0c000000") and 2 +
        // 1 = 3 received. Channel 0 counts without having been switched on here.
        s->channels.sendCounter[0] = 5;
        s->channels.sendCounter[3] = 7;
        s->channels.sendCounter[4] = 100;  // channel off: not counted
        s->channels.receiveCounter[0] = 2;
        s->channels.receiveCounter[3] = 1;
        s->channels.receiveCounter[4] = 50;
        s->head.remoteNatType = 3;
        std::strcpy(s->link.localAddress, "127.0.0.1");
        s->link.localPort = htons(50000);
        NETC_Session_unLock();
        netc::gModule.network.natType = 2;
        netc::gModule.network.natKnown = false;
        netc::Lock table(netc::gDeviceTableLock);
        // Entry 5 gets the session's UID at offset 0 and three 16-bit words at offset 68. They
        // come back in the record as "010002000300".
        std::memcpy(netc::gModule.deviceTable[5].raw, kUid, 20);
        const uint16_t keys[3] = {1, 2, 3};
        std::memcpy(netc::gModule.deviceTable[5].raw + 68, keys, 6);
    }
    static_assert(sizeof(NETCSessionInfo) == 156, "NETCSessionInfo is 156 bytes");
    static_assert(sizeof(NETCSessionInfoShort) == 92, "NETCSessionInfoShort is 92 bytes");
    // These layouts are fixed at compile time, because a field that moves would change the records
    // even if the total size stayed the same.
    static_assert(sizeof(NETCLanSearchInfo) == 42 && offsetof(NETCLanSearchInfo, port) == 38);
    static_assert(sizeof(NETCLanSearchInfo2) == 174 && offsetof(NETCLanSearchInfo2, name) == 40);
    static_assert(sizeof(NETCSearchDeviceInfo) == 208 &&
                  offsetof(NETCSearchDeviceInfo, port) == 68 &&
                  offsetof(NETCSearchDeviceInfo, isNew) == 204);
    static_assert(sizeof(NETCCapability) == 48);
    NETCSessionInfo info;
    // The 0xee fill makes a byte the call leaves unwritten visible in the comparison, padding
    // included.
    std::memset(&info, 0xee, sizeof info);
    info.size = 156;
    ASSERT_EQ(NETC_Session_Check_Ex(sid, &info), 0);
    // The 89 bytes shared by both sizes: UID with terminator 21, address 47, port 2, the two
    // counters 8, the version word 0x0301042e 4, the three words 6, and one zero byte.
    const std::string common = std::string(kUidHex) + "00" + loopbackField(47) + "9c40" +
                               "0c000000" + "03000000" + "2e040103" + "010002000300" + "00";
    // The parts add up to 156: 4 for the size, 2 single bytes, 89 common, 3 single bytes (local
    // NAT type 2 and remote NAT type 3 first), 2 zero bytes, 4 of flags, 47 + 1 for the local
    // address, 2 for port 50000 (0xc350) and 2 zero bytes.
    EXPECT_EQ(hexOf(reinterpret_cast<const uint8_t*>(&info), sizeof info),
              "9c000000"
              "00"
              "00" +
                  common +
                  "02"
                  "03"
                  "00"
                  "0000"
                  "01000000" +
                  loopbackField(47) +
                  "00"
                  "c350"
                  "0000");

    // Size 92: the same record without the local NAT type and the flags.
    std::memset(&info, 0xee, sizeof info);
    // The size selects a form but does not shorten the write: the comparison still spans 156 bytes
    // and expects no 0xee after byte 92. A caller passing 92 therefore still needs the full
    // structure.
    info.size = 92;
    ASSERT_EQ(NETC_Session_Check_Ex(sid, &info), 0);
    EXPECT_EQ(hexOf(reinterpret_cast<const uint8_t*>(&info), sizeof info),
              "5c000000"
              "00"
              "00" +
                  common +
                  "00"
                  "03"
                  "00"
                  "0000"
                  "00000000" +
                  loopbackField(47) +
                  "00"
                  "c350"
                  "0000");

    NETCSessionInfoShort brief;
    std::memset(&brief, 0xee, sizeof brief);
    // This form has no size field to fill in. Its bytes add up to 92: 2 + 21 + 47 + 2 + 8 + 4 + 6
    // + 2.
    ASSERT_EQ(NETC_Session_Check(sid, &brief), 0);
    EXPECT_EQ(hexOf(reinterpret_cast<const uint8_t*>(&brief), sizeof brief),
              "00"
              "00" +
                  std::string(kUidHex) + "00" + loopbackField(47) + "9c40" + "0c000000" +
                  "03000000" + "2e040103" + "010002000300" +
                  "03"
                  "00");

    // Size fields other than 156 and 92 are refused; a relay path shows its relay type.
    info.size = 100;
    EXPECT_EQ(NETC_Session_Check_Ex(sid, &info), NETC_ER_INVALID_ARGUMENT);
    const int relay = pin(NETC_ROLE_CLIENT, NETC_PATH_TCP_RELAY, shortId(), 7);
    info.size = 156;
    ASSERT_EQ(NETC_Session_Check_Ex(relay, &info), 0);
    EXPECT_EQ(info.mode, NETC_MODE_RELAY);
    EXPECT_EQ(info.relayType, NETC_RELAY_TCP);
    // Not connected: the status, and the record cleared but for the size and mode 255.
    NETC_Session_Close(relay);
    ASSERT_EQ(NETC_Session_Check_Ex(relay, &info), NETC_ER_INVALID_SESSION);
    EXPECT_EQ(info.size, 156);
    EXPECT_EQ(info.mode, NETC_MODE_NONE);
    EXPECT_EQ(info.uid[0], 0);
}

struct DataCase {
    const char* name;
    int32_t role;
    int32_t path;
    // Selects longId() or shortId() for the pinned session, and with it whether the body starts
    // with a 12-byte id block.
    bool longForm;
    uint16_t relaySid;
    uint8_t channel;
    const char* payload;
    const char* expected;  // header and body of the first write
};

TEST_F(WireTest, DataMessagesCarryTheIdBlockOrTheHeaderId) {
    // In the first case the length 0x11 is 17: a 12-byte block (0c000000 and the two id words)
    // plus "hello". Short ids have no block, so "xy" gives length 2 and the id sits in the header.
    // On relay paths that header field holds the relay session id instead, 0x0abc as "bc0a". The
    // fourth byte is 0a with the long id and 02 with the short one.
    const DataCase cases[] = {
        {"client, P2P, long id", NETC_ROLE_CLIENT, NETC_PATH_P2P, true, 0, 3, "hello",
         "0402120a110000000704210022220300"
         "0c000000222211114444333368656c6c6f"},
        {"device, LAN, short id", NETC_ROLE_DEVICE, NETC_PATH_LAN, false, 0, 1, "xy",
         "04021202020000000804120034120100"
         "7879"},
        {"device, UDP relay, short id", NETC_ROLE_DEVICE, NETC_PATH_UDP_RELAY, false, 0x0abc, 1,
         "xy",
         "040212020200000002051400bc0a0100"
         "7879"},
        {"client, TCP relay, long id", NETC_ROLE_CLIENT, NETC_PATH_TCP_RELAY, true, 0x0102, 31, "z",
         "0402120a0d00000004052400"
         "02011f00"
         "0c00000022221111444433337a"},
    };
    for (const DataCase& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder recorder;
        const int sid = pin(c.role, c.path, c.longForm ? longId() : shortId(), c.relaySid);
        ASSERT_GE(sid, 0);
        ASSERT_EQ(NETC_Session_Channel_ON(sid, c.channel), 0);
        const int n = static_cast<int>(std::strlen(c.payload));
        ASSERT_EQ(NETC_Session_Write(sid, c.payload, n, c.channel), n);
        ASSERT_EQ(NETC_Session_Write(sid, c.payload, n, c.channel), n);
        // Taken before the session is closed, since closing sends messages of its own that would
        // upset the count of two.
        const std::vector<Captured> sent = recorder.take();
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[0].hex(), c.expected);
        EXPECT_EQ(sent[0].address, "127.0.0.1");
        EXPECT_EQ(sent[0].port, htons(40000));
        // The second write carries the next channel sequence.
        EXPECT_EQ(sent[1].header().sequence, 1);
        NETC_Session_Close(sid);
    }
}

TEST_F(WireTest, WriteLimitsAndResults) {
    Recorder recorder;
    const int sid = pin(NETC_ROLE_CLIENT, NETC_PATH_P2P, longId());
    // One byte more than the largest payload accepted, so the same buffer serves both sides of the
    // limit.
    std::string big(1389, 'q');
    EXPECT_EQ(NETC_Session_Write(sid, big.data(), 1389, 0), NETC_ER_INVALID_ARGUMENT);
    EXPECT_EQ(NETC_Session_Write(sid, big.data(), 1388, 0), 1388);
    // Channel 32 is just past the last one, 31, while 9 is in range but was not switched on. Both
    // give the same status.
    EXPECT_EQ(NETC_Session_Write(sid, big.data(), 10, 32), NETC_ER_INVALID_CHANNEL);
    EXPECT_EQ(NETC_Session_Write(sid, big.data(), 10, 9), NETC_ER_INVALID_CHANNEL);  // off
    // Session ids run from 0, so the session count itself is the first id out of range.
    EXPECT_EQ(NETC_Session_Write(netc::gModule.sessionCount, big.data(), 10, 0),
              NETC_ER_INVALID_SESSION);
    const std::vector<Captured> sent = recorder.take();
    ASSERT_EQ(sent.size(), 1u);
    // Only the accepted write reached the connection: a 16-byte header, the 12-byte id block and
    // 1388 bytes of payload, 1416 in all.
    EXPECT_EQ(sent[0].bytes.size(), 16u + 12u + 1388u);
    // Partial scrambling: only when the peer supports it; then the flag goes out.
    ASSERT_EQ(NETC_Set_Partial_Encryption(sid, 1), 0);
    EXPECT_EQ(NETC_Session_Write(sid, "abc", 3, 0), 3);
    // Bits 0x0a are already set in a plain message with a long id, as "0402120a" shows above, so
    // 0x01 is the bit that partial scrambling adds.
    EXPECT_EQ(recorder.take().at(0).header().flags & 0x0b, 0x0b);
    NETC_Session_Lock();
    netc_test::session(sid)->peer.partialSupport = 0;
    NETC_Session_unLock();
    EXPECT_EQ(NETC_Set_Partial_Encryption(sid, 1), NETC_ER_NO_PARTIAL_SCRAMBLING);
}

TEST_F(WireTest, CloseGoesThreeTimesDirectAndFiveTimesOverARelay) {
    struct CloseCase {
        const char* name;
        int32_t role;
        int32_t path;
        NETCRandomID id;
        uint16_t relaySid;
        size_t repeats;
        const char* expected;
    };
    // A long id travels as an 8-byte body and leaves the header's id field zero, unlike data
    // messages, which also put 0x2222 there. With a short id the body is empty. Over a relay the
    // header field carries the relay session id in both forms.
    const CloseCase cases[] = {
        {"client, P2P, long id", NETC_ROLE_CLIENT, NETC_PATH_P2P, longId(), 0, 3,
         "0402120a080000001704210000000000"
         "2222111144443333"},
        {"device, LAN, short id", NETC_ROLE_DEVICE, NETC_PATH_LAN, shortId(), 0, 3,
         "04021202000000001804120034120000"},
        {"device, UDP relay, short id", NETC_ROLE_DEVICE, NETC_PATH_UDP_RELAY, shortId(), 0x0abc, 5,
         "040212020000000012051400bc0a0000"},
        {"client, TCP relay, long id", NETC_ROLE_CLIENT, NETC_PATH_TCP_RELAY, longId(), 0x0007, 5,
         "0402120a080000001405240007000000"
         "2222111144443333"},
    };
    for (const CloseCase& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder recorder;
        const int sid = pin(c.role, c.path, c.id, c.relaySid);
        ASSERT_GE(sid, 0);
        NETC_Session_Close(sid);
        // There is no wait here, so the test requires the repeats to be sent before
        // NETC_Session_Close returns.
        const std::vector<Captured> sent = recorder.take();
        ASSERT_EQ(sent.size(), c.repeats);
        for (const Captured& m : sent) {
            // The repeats are identical, so they do not advance a sequence number.
            EXPECT_EQ(m.hex(), c.expected);
        }
        EXPECT_EQ(NETC_Check_Session_Status(sid), NETC_ER_INVALID_SESSION);
    }
    // A session that is not connected tells nobody; an invalid id does nothing.
    Recorder recorder;
    const int sid = pin(NETC_ROLE_CLIENT, NETC_PATH_P2P, longId());
    NETC_Session_Lock();
    // Sets the state directly rather than waiting for a timeout; the session keeps its slot but no
    // longer counts as connected.
    netc_test::session(sid)->head.state = NETC_SESSION_TIMED_OUT;
    NETC_Session_unLock();
    NETC_Session_Close(sid);
    NETC_Session_Close(-1);
    NETC_Session_Close(netc::gModule.sessionCount);
    EXPECT_TRUE(recorder.take().empty());
}

TEST_F(WireTest, KeepAlivesCarryTheRandomIdUnlessPreset) {
    // Shortens the tick before the sessions are pinned, so that keep-alives arrive within the
    // polling time below.
    netc_test::setKeepAliveTickMs(10);
    Recorder recorder;
    const int longSid = pin(NETC_ROLE_CLIENT, NETC_PATH_P2P, longId());
    netc_test::PinnedPeer preset;
    preset.randomId = {0x55556666u, 0x77778888u, NETC_RANDOM_ID_LONG};
    preset.presetId = 1;
    // A port of its own tells this session's messages from those of the other client session,
    // which have the same type.
    preset.port = 40001;
    const int presetSid = netc_test::pinSession(preset);
    const int relaySid = pin(NETC_ROLE_DEVICE, NETC_PATH_UDP_RELAY, shortId(), 0x0abc);
    ASSERT_GE(longSid, 0);
    ASSERT_GE(presetSid, 0);
    ASSERT_GE(relaySid, 0);
    std::vector<Captured> all;
    // Polls for at most 500 steps of 5 ms, about 2.5 seconds, and stops early once 12 messages are
    // in, which normally covers the three sessions several times.
    for (int i = 0; i < 500 && all.size() < 12; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        for (Captured& c : recorder.take()) {
            all.push_back(std::move(c));
        }
    }
    bool sawLong = false;
    bool sawPreset = false;
    bool sawRelay = false;
    for (const Captured& c : all) {
        // The port alone is not enough: the relay session is also pinned to port 40000 and is told
        // apart by its message type.
        if (c.port == htons(40000) && c.header().type == NETC_MSG_ALIVE_CLIENT) {
            EXPECT_EQ(c.hex(),
                      "0402120a080000002704210000000000"
                      "2222111144443333");
            sawLong = true;
        } else if (c.port == htons(40001)) {
            // The pinned id is a long one, yet with presetId set the body is empty and the
            // header's id field is zero.
            EXPECT_EQ(c.hex(), "04021202000000002704210000000000");
            sawPreset = true;
        } else if (c.header().type == NETC_MSG_RELAY_ALIVE_DEVICE) {
            EXPECT_EQ(c.hex(), "040212020000000022051400bc0a0000");
            sawRelay = true;
        }
    }
    // The comparisons in the loop run only for messages that arrived, so without these flags a
    // silent session would pass.
    EXPECT_TRUE(sawLong);
    EXPECT_TRUE(sawPreset);
    EXPECT_TRUE(sawRelay);
}

TEST_F(WireTest, ReliableItemsAndAcknowledgementsUseTheBlockOfThePeersProtocol) {
    Recorder recorder;
    const int sid = pin(NETC_ROLE_CLIENT, NETC_PATH_P2P, longId());
    ASSERT_EQ(NETC_Session_Channel_ON(sid, 2), 0);
    // Returns 0 for a queued item, not the byte count that NETC_Session_Write gives. The item is
    // sent later, so the test polls for up to 2 seconds.
    ASSERT_EQ(NETC_Session_Write_Reliable_NB(sid, "abc", 3, 2), 0);
    std::vector<Captured> sent;
    for (int i = 0; i < 400 && sent.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        sent = recorder.take(NETC_MSG_DATA_CLIENT);
    }
    ASSERT_FALSE(sent.empty());
    // The length 0x13 is 19: a 16-byte block plus "abc". The block holds sequence 0, the first id
    // word, four bytes that are zero for this item, and the second id word.
    EXPECT_EQ(sent[0].hex(),
              "0402120e130000000704210022220200"
              "00000000222211110000000044443333616263");

    // An item from the peer gets an acknowledgement: no data, marker 1, the item's sequence.
    netc::NetcMessage item(0, 0);
    // Describes the other end of the same session: the opposite role with the same random id, so
    // that the dispatched item is taken as coming from the pinned peer.
    netc::SessionWire peer;
    peer.role = NETC_ROLE_DEVICE;
    peer.path = NETC_PATH_P2P;
    peer.randomId = longId();
    peer.remoteProtocol = 18;
    ASSERT_TRUE(netc::buildReliable(item, peer, 2, 9, 0, false, "zz", 2));
    // Discards what was captured so far, so the count below covers only what follows the dispatch.
    recorder.take();
    netc_test::dispatch(item.data(), "127.0.0.1", 40000);
    std::vector<Captured> acks;
    for (Captured& c : recorder.take(NETC_MSG_DATA_CLIENT)) {
        // Tells acknowledgements from items: the block alone is 16 bytes with a 1 at offset 9,
        // whereas "abc" has 19 bytes and a 0 there.
        if (c.header().bodyLength == 16 && c.body()[9] == 1) {
            acks.push_back(std::move(c));
        }
    }
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].header().channel, 2);
    EXPECT_EQ(hexOf(acks[0].body(), acks[0].bytes.size() - 16), "00000000222211110001000044443333");

    // A peer of protocol 10 gets the 12-byte block with the short id.
    NETC_Session_Lock();
    // The block is chosen from the peer's protocol when an item is sent, so changing the field is
    // enough to switch an existing session to the older form.
    netc_test::session(sid)->peer.remoteProtocol = 10;
    NETC_Session_unLock();
    ASSERT_EQ(NETC_Session_Write_Reliable_NB(sid, "d", 1, 2), 0);
    std::vector<Captured> old;
    for (int i = 0; i < 400; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        for (Captured& c : recorder.take(NETC_MSG_DATA_CLIENT)) {
            // 12 + 1 bytes is the "d" item; "abc" would take 19 bytes in the newer form or 15 in
            // this one, so a repeat of it is not picked up.
            if (c.header().bodyLength == 13) {
                old.push_back(std::move(c));
            }
        }
        if (!old.empty()) {
            break;
        }
    }
    ASSERT_FALSE(old.empty());
    EXPECT_EQ(old[0].header().flags, 0x06);
    // Sequence 1, because "abc" took 0 on this channel; then 0x2222, the low half of the long id,
    // zeros up to 12 bytes, and 0x64 for "d".
    EXPECT_EQ(hexOf(old[0].body(), 13), "01000000222200000000000064");
}

TEST_F(WireTest, RelayConnectRequestHasTwoForms) {
    Recorder recorder;
    // The sender requires the session lock (it reads the session table for older relays).
    const auto _SendRelayConnect = [](auto... args) {
        NETC_Session_Lock();
        ::_SendRelayConnect(args...);
        NETC_Session_unLock();
    };
    ASSERT_NE(netc_test::mainUdpPort(), 0);
    TConnection* udp = netc_test::mainUdp();
    ASSERT_NE(udp, nullptr);
    const uint8_t id[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // These calls go to the lambda above, which hides the global function of the same name. The
    // last argument decides the form: 10 gives the longer request, 9 the shorter.
    _SendRelayConnect(udp, "127.0.0.1", htons(41000), kUid, id, 10);
    _SendRelayConnect(udp, "127.0.0.1", htons(41000), kUid, id, 9);
    std::vector<Captured> sent = recorder.take();
    ASSERT_EQ(sent.size(), 2u);
    // The length 0x20 is 32: the 20-byte UID, the 8 id bytes and the little-endian word 60000
    // (0xea60). The older form ends after the UID, length 0x14.
    EXPECT_EQ(sent[0].hex(), std::string("04021202200000000502240000000000") + kUidHex +
                                 "0102030405060708"
                                 "60ea0000");
    EXPECT_EQ(sent[1].hex(), std::string("04021202140000000502240000000000") + kUidHex);
    // Older relays get nothing while a session to that UID is connected.
    const int sid = pin(NETC_ROLE_CLIENT, NETC_PATH_P2P, longId());
    ASSERT_GE(sid, 0);
    // Empties the recorder so that the next two checks see only the relay requests.
    recorder.take();
    _SendRelayConnect(udp, "127.0.0.1", htons(41000), kUid, id, 9);
    EXPECT_TRUE(recorder.take().empty());
    _SendRelayConnect(udp, "127.0.0.1", htons(41000), kUid, id, 10);
    EXPECT_EQ(recorder.take().size(), 1u);
    // Releases the reference obtained from mainUdp, after the last send that uses the connection.
    TObject_decRef(udp);
}

}  // namespace
