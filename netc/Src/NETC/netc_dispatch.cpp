// The receive dispatcher: one entry for every received message, routed by the tables of the
// peer, LAN and server dispatchers, and the helpers the peer and LAN handlers share (ids in bodies,
// the answer timer, peer close, promotion of pre-sessions, joins and the probe senders).
#include <arpa/inet.h>

#include <cstring>
#include <utility>

#include "netc/Src/NETC/NetcDispatch.h"
#include "netc/Src/NETC/NetcInternal.h"
#include "netc/Src/NETC/NetcMessage.h"
#include "netc/Src/NETC/NetcModule.h"
#include "netc/Src/NETC/NetcSession.h"
#include "netc/Src/NETC/NetcWire.h"

namespace netc {

NETCRandomID longIdAt(const uint8_t* p) {
    return NETCRandomID{readU32(p), readU32(p + 4), NETC_RANDOM_ID_LONG};
}

NETCRandomID shortIdAt(const uint8_t* p) {
    return NETCRandomID{readU16(p), 0, NETC_RANDOM_ID_SHORT};
}

void uidAt(const uint8_t* p, char* out) {
    std::memcpy(out, p, NETC_UID_LENGTH);
    out[NETC_UID_LENGTH] = '\0';
}

void startAnswerTimerLocked(int32_t sid) {
    netc::requireHeld(netc::gSessionLock);
    NETCSession* s = sessionAt(sid);
    if (s != nullptr && s->peer.answerTimerState != AnswerTimerState::Running) {
        s->peer.answerTimerState = AnswerTimerState::Running;
        s->peer.measuredDelay = static_cast<int32_t>(nowMs());
    }
}

void stopAnswerTimer(NETCSession* s) {
    if (s->peer.answerTimerState == AnswerTimerState::Running) {
        s->peer.measuredDelay =
            static_cast<int32_t>(nowMs() - static_cast<uint32_t>(s->peer.measuredDelay));
        s->peer.answerTimerState = AnswerTimerState::Answered;
    }
}

void markPeerClosed(int32_t sid) {
    Lock guard(gSessionLock);
    NETCSession* s = sessionAt(sid);
    if (s == nullptr || s->head.state != NETC_SESSION_CONNECTED) {
        return;
    }
    s->head.state = NETC_SESSION_CLOSED_BY_PEER;
    s->link.path = NETC_PATH_NONE;
    s->link.sendConnection = nullptr;
    if (const NETCSessionStatusCallback cb = s->channels.statusCallback) {
        defer([cb, sid] { cb(sid, NETC_ER_CLOSED_BY_PEER); });
    }
    for (uint8_t c = 0; c < NETC_MAX_CHANNELS; ++c) {
        if (const NETCChannelRecvCallback cb = s->channels.recvCallback[c]) {
            defer([cb, sid, c] { cb(sid, c, nullptr, 0, NETC_ER_CLOSED_BY_PEER); });
        }
    }
}

thread_local bool tQuietDelivery = false;

void recordPeerAddress(int32_t sid, const Packet& p) {
    NETCNetAddr a;
    if (!parseAddress(p.sender, p.port, &a)) {
        return;
    }
    Lock guard(gSessionLock);
    NETCSession* s = sessionAt(sid);
    if (s == nullptr) {
        return;
    }
    s->link.lastPeerAddress = a;
    if (s->link.path == NETC_PATH_P2P) {
        s->link.pathAddress[NETC_PATH_P2P] = a;
        s->link.peerAddress = a;
    }
}

int32_t movePreSessionToSlotLocked(int32_t preIndex) {
    netc::requireHeld(netc::gSessionLock);
    if (gModule.preSessions == nullptr || preIndex < 0 || preIndex >= kMaxPreSessions) {
        return -1;
    }
    const int32_t sid = getFreeSessionSlotLocked();
    if (sid < 0) {
        return -1;
    }
    NETCSessionHead& pre = gModule.preSessions[preIndex];
    // The pre-session's tasks hold its record, which is about to be cleared.
    deleteAllTasks(&pre);
    NETCSession* s = sessionAt(sid);
    const NETCSessionTaskList tasks = s->head.tasks;
    s->head = pre;
    s->head.tasks = tasks;
    s->head.inUse = 0;
    std::memset(&pre, 0, sizeof pre);
    return sid;
}

int32_t movePreSessionWithIdLocked(const NETCRandomID& id) {
    const int32_t pre = findPreSessionByRandomIDLocked(&id, 0);
    return pre >= 0 ? movePreSessionToSlotLocked(pre) : -1;
}

// Holds gSessionLock throughout: a close and a new connect in the slot between its steps would
// get the rest of this session's join.
void joinOnPacketPathLocked(int32_t sid, const Packet& p) {
    netc::requireHeld(netc::gSessionLock);
    NETCSession* s = sessionAt(sid);
    if (s == nullptr) {
        return;
    }
    s->head.state = NETC_SESSION_CONNECTED;
    int32_t path;
    if (_IsPrivateAddress(p.sender) != 0) {
        s->link.connectionKind = NETC_MODE_LAN;
        path = NETC_PATH_LAN;
    } else {
        s->link.connectionKind = NETC_MODE_P2P;
        path = NETC_PATH_P2P;
    }
    s->link.relaySessionId = 0;
    clearChannelCounters(s, p.header.channel);
    s->peer.remoteProtocol = p.header.protoVersion;
    s->peer.partialSupport = (p.header.flags & NETC_FLAG_SCRAMBLED) != 0 ? 1 : 0;
    SessionTaskCleanNodesWithType(&s->head.tasks, kTaskPreSessionTimeout);
    _SetSessionPathLocked(path, sid, p.connection, p.sender, p.port);
    // A connect waiting on these states sees the session only once it has its path.
    if (path == NETC_PATH_LAN) {
        s->head.lanState = netc::LanState::Connected;
    }
    s->connect.p2pState = netc::P2PState::Connected;
}

int32_t promotePreSession(const Packet& p, const NETCRandomID& id) {
    int32_t sid;
    {
        // The slot the pre-session moves to stays this session's until it joined.
        Lock guard(gSessionLock);
        sid = movePreSessionWithIdLocked(id);
        if (sid < 0) {
            return -1;
        }
        joinOnPacketPathLocked(sid, p);
        NETCSession* s = sessionAt(sid);
        if (s->link.path == NETC_PATH_LAN) {
            deleteAllTasks(&s->head);
        }
    }
    TConnection* main = acquireMainUdp();
    if (p.connection != main) {
        _RetainTryPortSocket(p.connection);
    }
    TObject_decRef(main);
    _RemoveTryPortJob(&id);
    return sid;
}

void connectOnPeerMessageLocked(int32_t sid, const Packet& p) {
    NETCRandomID id;
    {
        // The join and its report are of the session that was found (see joinOnPacketPathLocked).
        netc::requireHeld(netc::gSessionLock);
        NETCSession* s = sessionAt(sid);
        if (s == nullptr) {
            return;
        }
        stopAnswerTimer(s);
        id = s->head.randomId;
        joinOnPacketPathLocked(sid, p);
        SendConnectResultLocked(sid, 0, s->link.connectionKind, nullptr, 0, 0);
    }
    TConnection* main = acquireMainUdp();
    if (p.connection != main) {
        _RetainTryPortSocket(p.connection);
    }
    TObject_decRef(main);
    _RemoveTryPortJob(&id);
}

namespace {

// The two 0xffff openers go out first on the main UDP socket, unless port prediction is off.
void sendOpeners(const NetcMessage& probe, const char* address, uint16_t port) {
    if (gModule.options.portPredictionOff.load()) {
        return;
    }
    NetcMessage opener(0, 0);
    buildOpener(opener, probe);
    TConnection* main = acquireMainUdp();
    for (int i = 0; i < 2; ++i) {
        sendMessage(main, opener.data(), opener.length(), address, port);
    }
    TObject_decRef(main);
}

// The id a probe body carries: both words from version 10, else word 0 (a device role below 10
// sends zero).
NETCRandomID probeId(const NETCRandomID& id, uint8_t version, int32_t role) {
    if (version >= 10) {
        return id;
    }
    return NETCRandomID{role == NETC_ROLE_CLIENT ? id.id : 0, 0, id.kind};
}

}  // namespace

void sendPunchProbeLocked(const char* address, uint16_t port, const char* uid, uint8_t mark,
                          const NETCRandomID& id, uint8_t peerVersion, bool busy) {
    NETCRandomID carried = id;
    if (peerVersion < 10) {
        // Word 0 of the random id of the session connecting to that UID.
        const int32_t sid = findSessionByUIDLocked(uid);
        netc::requireHeld(netc::gSessionLock);
        const NETCSession* s = sessionAt(sid);
        carried = NETCRandomID{s != nullptr ? s->head.randomId.id : 0, 0, id.kind};
    }
    NetcMessage m(0, 0);
    buildProbe(m, NETC_MSG_PUNCH_PROBE, uid, carried, peerVersion, busy && allSessionsInUseLocked(),
               mark, 0);
    sendOpeners(m, address, port);
    TConnection* main = acquireMainUdp();
    sendMessage(main, m.data(), m.length(), address, port);
    TObject_decRef(main);
}

void sendProbeAnswerLocked(TConnection* connection, const char* address, uint16_t port,
                           const char* uid, const NETCRandomID& id, uint8_t version, int32_t role) {
    NetcMessage m(0, 0);
    buildProbe(m, NETC_MSG_PUNCH_PROBE_R, uid, probeId(id, version, role), version,
               role == NETC_ROLE_DEVICE && allSessionsInUseLocked(), 0, 0);
    sendOpeners(m, address, port);
    sendMessage(connection, m.data(), m.length(), address, port);
}

void sendProbeConfirmLocked(TConnection* connection, int32_t sid, const char* address,
                            uint16_t port, const char* uid, const NETCRandomID& id, uint8_t version,
                            int32_t role) {
    uint16_t peerSid = 0;
    {
        netc::requireHeld(netc::gSessionLock);
        if (const NETCSession* s = sessionAt(sid)) {
            peerSid = s->link.peerSessionId;
        }
    }
    NetcMessage m(0, 0);
    buildProbe(m, NETC_MSG_PUNCH_CONFIRM, uid, probeId(id, version, role), version,
               role == NETC_ROLE_DEVICE && allSessionsInUseLocked(), 0, peerSid);
    sendMessage(connection, m.data(), m.length(), address, port);
}

}  // namespace netc

extern "C" {

void _NETC_Packet_Handler(const uint8_t* message, const char* address, uint16_t port,
                          TConnection* connection, int32_t transport) {
    netc::DeferScope deferred;
    netc::ModuleGate gate;
    if (!gate.ready() || message == nullptr || address == nullptr) {
        return;
    }
    char sender[PFM_ADDRSTRLEN] = {};
    netc::copyText(sender, sizeof sender, address);
    // An IPv4-mapped sender (a dual-stack socket names IPv4 peers so) as its IPv4 text. The
    // sockets' own form, "::ffff:" and the dotted quad, only loses its prefix.
    constexpr char kMapped[] = "::ffff:";
    constexpr size_t kMappedLength = sizeof kMapped - 1;
    in_addr a4;
    in6_addr a6;
    if (std::strncmp(sender, kMapped, kMappedLength) == 0 &&
        inet_pton(AF_INET, sender + kMappedLength, &a4) == 1) {
        std::memmove(sender, sender + kMappedLength, std::strlen(sender + kMappedLength) + 1);
    } else if (std::strchr(sender, ':') != nullptr && inet_pton(AF_INET6, sender, &a6) == 1 &&
               IN6_IS_ADDR_V4MAPPED(&a6)) {
        inet_ntop(AF_INET, &a6.s6_addr[12], sender, sizeof sender);
    }
    netc::Packet p;
    p.message = message;
    p.header = netc::readHeader(message);
    p.body = message + NETC_HEADER_SIZE;
    p.bodyLength = p.header.bodyLength > NETC_MAX_BODY ? 0 : p.header.bodyLength;
    p.sender = sender;
    p.port = port;
    p.connection = connection;
    p.transport = transport;
    if (p.header.bodyLength > NETC_MAX_BODY) {
        return;
    }
    // The peers' messages come first: session data is by far the most frequent. The 0xffff
    // openers and 0x100a have no route and, like every unknown type, are dropped.
    for (const std::span<const netc::Route> table :
         {netc::peerRoutes(), netc::lanRoutes(), netc::serverRoutes()}) {
        for (const netc::Route& r : table) {
            if (r.type == p.header.type) {
                netc::tQuietDelivery = false;
                r.run(p);
                if (!std::exchange(netc::tQuietDelivery, false)) {
                    netc::signalStateChange();
                }
                return;
            }
        }
    }
    netc::signalStateChange();
}

int32_t _IsPrivateIPv4(const char* address) {
    in_addr a;
    if (address == nullptr || inet_pton(AF_INET, address, &a) != 1) {
        return 0;
    }
    const uint32_t v = ntohl(a.s_addr);
    const bool private10 = (v >> 24) == 10;
    const bool private172 = (v >> 20) == ((172u << 4) | 1u);  // 172.16.0.0/12
    const bool private192 = (v >> 16) == ((192u << 8) | 168u);
    return private10 || private172 || private192 ? 1 : 0;
}

int32_t _IsPrivateAddress(const char* address) {
    if (address == nullptr) {
        return 0;
    }
    if (std::strchr(address, ':') == nullptr) {
        return _IsPrivateIPv4(address);
    }
    in6_addr a6;
    if (inet_pton(AF_INET6, address, &a6) != 1) {
        return 0;
    }
    const uint8_t* b = a6.s6_addr;
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) {
        return 1;  // link-local
    }
    // An IPv4 address carried inside the IPv6 one: mapped (::ffff:a.b.c.d), NAT64
    // (64:ff9b::a.b.c.d) or 6to4 (2002:aabb:ccdd::).
    const uint8_t* embedded = nullptr;
    static const uint8_t kNat64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
    if (IN6_IS_ADDR_V4MAPPED(&a6) || std::memcmp(b, kNat64, sizeof kNat64) == 0) {
        embedded = b + 12;
    } else if (b[0] == 0x20 && b[1] == 0x02) {
        embedded = b + 2;
    }
    if (embedded == nullptr) {
        return 0;
    }
    char text[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, embedded, text, sizeof text) != nullptr ? _IsPrivateIPv4(text) : 0;
}

}  // extern "C"
