// libFuzzer target: arbitrary messages handed to the NETC receive dispatcher while sessions of
// every kind (client and device, long and short ids, direct and relayed, a pre-session) exist.
// Every reply the layer makes goes to a sink that drops it, so nothing leaves the process.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "netc/Include/NETCAPIs.h"
#include "netc/Include/netc_message.h"
#include "netc/Src/NETC/NetcConnect.h"
#include "netc/Src/NETC/NetcSession.h"
#include "netc/Src/NETC/NetcTestHooks.h"

namespace {

int32_t dropSink(TConnection*, void*, int32_t length, const char*, uint16_t) {
    return length;
}

const char* const kSenders[] = {"127.0.0.1", "192.168.1.20", "203.0.113.7", "::ffff:10.0.0.1",
                                "fe80::1"};
constexpr uint16_t kPorts[] = {40000, 40001, 32761};

void pinAll() {
    for (int sid = 0; sid < 16; ++sid) {
        NETC_Session_Close(sid);
    }
    netc::clearRecentClosed();  // ids of closed sessions would answer differently later
    netc::endTryPortJobs();     // punch-tos of earlier inputs started port prediction
    // A pre-session keeps its time-out task in its own list: delete those tasks before the
    // records are wiped below (outside the session lock, which a running task takes).
    for (int i = 0; i < netc::kMaxPreSessions; ++i) {
        if (NETCSessionHead* h = netc_test::preSession(i)) {
            SessionTaskCleanAllNodes(&h->tasks);
        }
    }
    NETC_Session_Lock();
    for (int i = 0; i < netc::kMaxPreSessions; ++i) {
        if (NETCSessionHead* h = netc_test::preSession(i)) {
            std::memset(h, 0, sizeof *h);  // free (NETC_SESSION_FREE, not in use)
        }
    }
    NETC_Session_unLock();
    struct Pin {
        int32_t role;
        NETCRandomID id;
        int32_t path;
        uint16_t port;
        uint16_t relay;
    };
    const Pin pins[] = {
        {NETC_ROLE_CLIENT,
         {0x11112222u, 0x33334444u, NETC_RANDOM_ID_LONG},
         NETC_PATH_P2P,
         40000,
         0},
        {NETC_ROLE_DEVICE, {0x1234u, 0, NETC_RANDOM_ID_SHORT}, NETC_PATH_LAN, 40001, 0},
        {NETC_ROLE_CLIENT, {0x5555u, 0, NETC_RANDOM_ID_SHORT}, NETC_PATH_UDP_RELAY, 40000, 7},
        {NETC_ROLE_DEVICE,
         {0x01020304u, 0x05060708u, NETC_RANDOM_ID_LONG},
         NETC_PATH_TCP_RELAY,
         40001,
         9},
    };
    for (const Pin& p : pins) {
        netc_test::PinnedPeer peer;
        peer.role = p.role;
        peer.randomId = p.id;
        peer.path = p.path;
        peer.port = p.port;
        peer.relaySessionId = p.relay;
        const int sid = netc_test::pinSession(peer);
        for (uint8_t c = 1; c < 4 && sid >= 0; ++c) {
            NETC_Session_Channel_ON(sid, c);
        }
    }
    const int slot = netc_test::takeSessionSlot();  // a client connecting to DEVICEUID...
    if (slot >= 0) {
        NETC_Session_Lock();
        NETCSession* s = netc_test::session(slot);
        std::memcpy(s->head.uid, "DEVICEUID00000000042", 20);
        s->head.randomId = {0x10203040u, 0x50607080u, NETC_RANDOM_ID_LONG};
        s->connect.p2pState = netc::P2PState::Punching;
        s->head.lanState = netc::LanState::Searching;
        s->peer.connectMarker = 1;
        NETC_Session_unLock();
    }
    const int pre = netc_test::takePreSession();
    if (pre >= 0) {
        NETC_Session_Lock();
        NETCSessionHead* h = netc_test::preSession(pre);
        h->role = NETC_ROLE_DEVICE;
        h->randomId = {0x0a0b0c0du, 0x0e0f1011u, NETC_RANDOM_ID_LONG};
        NETC_Session_unLock();
    }
}

// Messages of masters, servers and relays: a selector with its top bit set puts one of these
// types into the header, so every server handler sees arbitrary bodies.
constexpr uint16_t kServerTypes[] = {
    0x0008, 0x000a, 0x000c, 0x000d, 0x0102, 0x0103, 0x0106, 0x0109, 0x010a, 0x0206, 0x0212, 0x0213,
    0x0227, 0x0229, 0x0301, 0x0303, 0x0a02, 0x0a03, 0x0a07, 0x8004, 0x8005, 0x1005, 0x1006, 0x1008};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    netc_test::setSendSink(dropSink);
    NETC_Initialize2(0);
    // The layer's threads stop before the process's own objects go at exit.
    std::atexit([] { NETC_DeInitialize(); });
    netc_test::mainUdpPort();
    netc_test::setDevice("DEVICEUID00000000042", true);
    pinAll();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Every input starts from the same sessions, so a saved input replays as it ran.
    pinAll();
    if (size < 1 + NETC_HEADER_SIZE) {
        return 0;
    }
    const uint8_t selector = data[0];
    ++data;
    --size;
    uint8_t message[NETC_MAX_MESSAGE] = {};
    const size_t n = size < sizeof message ? size : sizeof message;
    std::memcpy(message, data, n);
    // As the UDP receive path guarantees: the header never announces more than arrived.
    NETCMessageHeader header;
    std::memcpy(&header, message, sizeof header);
    const uint16_t body = static_cast<uint16_t>(n - NETC_HEADER_SIZE);
    if (header.bodyLength > body) {
        header.bodyLength = body;
    }
    if ((selector & 0x80) != 0) {
        header.type =
            kServerTypes[(selector >> 2) % (sizeof kServerTypes / sizeof kServerTypes[0])];
    }
    std::memcpy(message, &header, sizeof header);
    netc_test::dispatch(message, kSenders[selector % 5], kPorts[(selector / 5) % 3]);
    return 0;
}
