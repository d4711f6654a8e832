// Handlers of the messages that come from the other end of a session: data and reliable items,
// closes, keep-alives and the three-way punching handshake. The bodies are read by NetcWire's
// parsers; the table at the end routes each type to its parser and handler.
#include <cstring>

#include "netc/Src/NETC/NetcDispatch.h"
#include "netc/Src/NETC/NetcInternal.h"
#include "netc/Src/NETC/NetcMessage.h"
#include "netc/Src/NETC/NetcModule.h"
#include "netc/Src/NETC/NetcReliance.h"
#include "netc/Src/NETC/NetcSession.h"
#include "netc/Src/NETC/NetcWire.h"

namespace netc {
namespace {

constexpr uint8_t kBusyPeerVersion = 6;  // the busy mark counts from peers above this version

bool isRelayType(uint16_t type) {
    return type == NETC_MSG_RELAY_DATA_1 || type == NETC_MSG_RELAY_DATA_3;
}

// Where the payload of a data message starts, and the session it belongs to (-1: drop).
struct DataTarget {
    int32_t sid = -1;
    uint16_t offset = 0;
};

// The look-ups of the data path below take gSessionLock for the look-up only.

// The connected session with the random id.
int32_t connectedById(const NETCRandomID& id) {
    Lock guard(gSessionLock);
    return findSessionByRandomIDLocked(&id, 1);
}

// The session of a direct message without an id in its body: the header's short id, or the
// sender's address when it is 0.
int32_t byHeaderOrAddress(const Packet& p) {
    Lock guard(gSessionLock);
    if (p.header.sessionId != 0) {
        const NETCRandomID id{p.header.sessionId, 0, NETC_RANDOM_ID_SHORT};
        return findSessionByRandomIDLocked(&id, 1);
    }
    return findSessionByAddressLocked(p.sender, p.port);
}

int32_t byRelay(const Packet& p) {
    Lock guard(gSessionLock);
    return findSessionByRelayLocked(p.sender, p.port, p.header.sessionId, p.transport);
}

// The connected session whose random id is the body's 8 bytes; -1 when the body is shorter.
int32_t connectedByBodyId(const BodyId& b) {
    return b.whole ? connectedById(b.randomId) : -1;
}

bool carriesId(const Packet& p) {
    return (p.header.flags & NETC_FLAG_RANDOM_ID) != 0;
}

// A connected session with the random id, else a connecting one which the message completes.
int32_t connectedOrCompleted(const Packet& p, const NETCRandomID& id) {
    Lock hold(gSessionLock);  // the session found is the one completed
    if (isRecentClosedRandomIDLocked(&id)) {
        return -1;
    }
    int32_t sid = findSessionByRandomIDLocked(&id, 1);
    if (sid < 0) {
        sid = findSessionByRandomIDLocked(&id, 0);
        if (sid >= 0) {
            connectOnPeerMessageLocked(sid, p);
        }
    }
    return sid;
}

// A client's message carrying its random id: the session with it in any state (a LAN connect
// waiting for this peer completes), else the pre-session with it promoted.
int32_t clientSessionById(const Packet& p, const NETCRandomID& id) {
    int32_t sid;
    {
        Lock guard(gSessionLock);
        sid = findSessionByRandomIDLocked(&id, 2);
    }
    if (sid < 0) {
        return promotePreSession(p, id);
    }
    _NETC_LAN_Connection_Check(sid, p.connection, p.sender, p.port);
    return sid;
}

// A keep-alive was heard: the silence ends, the sender is recorded.
void heard(int32_t sid, const Packet& p, bool fromDevice) {
    if (sid < 0) {
        return;
    }
    {
        Lock guard(gSessionLock);
        NETCSession* s = sessionAt(sid);
        s->link.silentSeconds = 0;
        if (fromDevice) {
            s->peer.deviceAnswered = 1;
        } else {
            stopAnswerTimer(s);
        }
    }
    recordPeerAddress(sid, p);
}

// Identifies the session of a data message (0x0407, 0x0408, 0x0501, 0x0503).
DataTarget identifyData(const Packet& p, const DataIdentity& d) {
    DataTarget t;
    const uint16_t type = p.header.type;
    const bool relay = isRelayType(type);
    switch (d.form) {
        case DataIdentity::Form::ReliableLong:
        case DataIdentity::Form::ReliableShort:
            if (d.form == DataIdentity::Form::ReliableShort && relay) {
                t.sid = byRelay(p);
            } else {
                t.sid = connectedById(d.randomId);
            }
            if (t.sid >= 0 && type == NETC_MSG_DATA_CLIENT) {
                _NETC_LAN_Connection_Check(t.sid, p.connection, p.sender, p.port);
                signalStateChange();  // the check may have moved the session to the LAN
            }
            return t;
        case DataIdentity::Form::IdBlock:
            t.offset = d.payloadOffset;
            if (relay) {
                t.sid = connectedById(d.randomId);
            } else if (type == NETC_MSG_DATA_CLIENT) {
                t.sid = clientSessionById(p, d.randomId);
            } else {
                t.sid = connectedOrCompleted(p, d.randomId);
            }
            return t;
        case DataIdentity::Form::Header:
            break;
    }
    t.sid = relay ? byRelay(p) : byHeaderOrAddress(p);
    return t;
}

// Hands a payload to its channel: the receive callback (without the session lock) or the
// channel's queue.
void deliver(int32_t sid, const Packet& p, const uint8_t* payload, int32_t length) {
    const uint8_t channel = p.header.channel;
    NETCChannelRecvCallback callback = nullptr;
    int32_t status = 0;
    bool idleOnRequest = false;
    {
        Lock guard(gSessionLock);
        NETCSession* s = sessionAt(sid);
        if (s == nullptr || channel >= NETC_MAX_CHANNELS) {
            return;
        }
        callback =
            s->channels.channelOn[channel] != 0 ? s->channels.recvCallback[channel] : nullptr;
        if (callback != nullptr) {
            status = statusOf(s);
            // A channel that says when its idle call has work arms it from its callback.
            idleOnRequest = s->channels.idleOnRequest[channel] != 0 &&
                            s->channels.idleCallback[channel] != nullptr;
            if (!idleOnRequest) {
                s->channels.idleFlag[channel] = 1;
            }
            ++s->channels.receiveCounter[channel];
            ++s->channels.deliveredCount[channel];
            s->link.silentSeconds = 0;
        }
    }
    if (callback == nullptr) {
        if (length > 0) {
            __Fill_ReadBuf(sid, payload, length, p.header.sequence, channel);
        }
        return;
    }
    callback(sid, channel, reinterpret_cast<const char*>(payload), length, status);
    if (!idleOnRequest) {
        armIdleCall();
    }
    tQuietDelivery = true;
}

// Fails a client's connect on the peer's busy mark: true when the message must be dropped.
bool failOnBusy(NETCSession* s, const NETCMessageHeader& h, bool refused) {
    if ((h.infoFlags & NETC_INFO_NO_FREE_SESSION) == 0 || h.protoVersion <= kBusyPeerVersion) {
        return false;
    }
    s->peer.remoteProtocol = h.protoVersion;
    if (refused) {
        s->stops.errors.refused = true;
    } else {
        s->stops.errors.refused2 = true;
    }
    return true;
}

// A new device-side session for a short-form probe answer or confirmation from a client that
// no session connects to: -1 when the UID is not valid, the id was closed lately or no slot is
// free.
int32_t newDeviceSessionLocked(const char* uid, const NETCRandomID& id) {
    if (_IsUIDVaild(uid) == 0 || isRecentClosedRandomIDLocked(&id)) {
        return -1;
    }
    const int32_t sid = getFreeSessionSlotLocked();
    if (sid < 0) {
        return -1;
    }
    netc::requireHeld(netc::gSessionLock);
    NETCSession* s = sessionAt(sid);
    s->head.role = NETC_ROLE_DEVICE;
    std::memcpy(s->head.uid, uid, NETC_UID_LENGTH);
    s->head.randomId = id;
    return sid;
}

// The session connecting to the UID of a short-form probe answer or confirmation; without one, a
// new device-side session for the client that sent it (*created is then true). -1 when neither.
int32_t connectingOrNewDeviceSessionLocked(const char* uid, const NETCRandomID& shortId,
                                           bool* created) {
    const int32_t sid = findSessionByUIDLocked(uid);
    *created = sid < 0;
    return sid >= 0 ? sid : newDeviceSessionLocked(uid, shortId);
}

// The random id of a long-form probe, answer or confirmation; false when it was closed here
// lately (the message is dropped).
bool longProbeIdLocked(const Probe& m, NETCRandomID* id) {
    *id = m.randomId;
    return !isRecentClosedRandomIDLocked(id);
}

// A client's connect heard from its peer's punching: answer state 2 and, in the short form, the
// short random id (gSessionLock held).
void markAnswered(NETCSession* s, bool shortForm) {
    s->peer.connectMarker = 2;
    if (shortForm) {
        shortenRandomId(&s->head.randomId);
    }
}

// A connecting session takes a probe answer that its checks let through (gSessionLock held): the
// peer's session id, and the session joins; a client reports its connect, unless its P2P state
// is already 3, when it only confirms.
void takeAnswer(NETCSession* s, const NETCMessageHeader& h, bool shortForm, bool* join,
                bool* report) {
    const bool client = s->head.role != NETC_ROLE_DEVICE;
    if (client && s->connect.p2pState == netc::P2PState::Connected) {
        return;
    }
    if (client) {
        markAnswered(s, shortForm);
        *report = true;
    }
    s->link.peerSessionId = h.sequence;
    *join = true;
}

// The steps after the shared join of a probe answer or confirmation.
void afterJoinLocked(int32_t sid, const Packet& p, const Probe& m, bool report, bool confirmed) {
    const bool shortForm = m.shortForm;
    NETCRandomID id;
    uint8_t kind;
    {
        netc::requireHeld(netc::gSessionLock);
        NETCSession* s = sessionAt(sid);
        if (shortForm || confirmed) {
            stopAnswerTimer(s);
            std::memcpy(s->head.uid, m.uid.data(), m.uid.size());
        }
        if (confirmed) {
            s->peer.deviceAnswered = 1;
        }
        id = s->head.randomId;
        kind = s->link.connectionKind;
    }
    if (report) {
        SendConnectResultLocked(sid, 0, kind, nullptr, 0, 0);
    }
    if (!shortForm) {
        TConnection* main = acquireMainUdp();
        if (p.connection != main) {
            _RetainTryPortSocket(p.connection);
        }
        TObject_decRef(main);
        _RemoveTryPortJob(&id);
    }
}

void confirmToLocked(int32_t sid, const Packet& p, const Probe& m) {
    const bool shortForm = m.shortForm;
    const char* uid = m.uid.data();
    NETCRandomID id;
    int32_t role;
    uint8_t relayKind;
    {
        netc::requireHeld(netc::gSessionLock);
        const NETCSession* s = sessionAt(sid);
        if (s == nullptr) {
            return;
        }
        id = s->head.randomId;
        role = s->head.role;
        relayKind = s->head.relayKind;
    }
    const bool device = role == NETC_ROLE_DEVICE;
    const uint8_t version = shortForm ? 0 : (device ? 10 : relayKind);
    sendProbeConfirmLocked(p.connection, sid, p.sender, p.port, uid, id, version,
                           shortForm ? role : (device ? NETC_ROLE_DEVICE : NETC_ROLE_CLIENT));
}

void onSessionData(const Packet& p, const DataIdentity& d) {
    const DataTarget t = identifyData(p, d);
    if (t.sid < 0) {
        return;
    }
    if (p.header.type == NETC_MSG_DATA_DEVICE) {
        bool answered = false;
        {
            Lock guard(gSessionLock);
            if (NETCSession* s = sessionAt(t.sid)) {
                answered = s->peer.deviceAnswered == 0;
                s->peer.deviceAnswered = 1;
            }
        }
        if (answered) {
            signalStateChange();  // the first answer: a connect may wait for it
        }
    }
    if ((p.header.flags & NETC_FLAG_RELIABLE) != 0) {
        NETC_Reliable_RecvPacket(p.message, p.sender, p.port, t.sid);
        return;
    }
    if (t.offset > p.bodyLength) {
        return;
    }
    deliver(t.sid, p, p.body + t.offset, p.bodyLength - t.offset);
    recordPeerAddress(t.sid, p);
}

void onRelayData(const Packet& p, const DataIdentity& d) {
    const DataTarget t = identifyData(p, d);
    if (t.sid < 0) {
        return;
    }
    if ((p.header.flags & NETC_FLAG_RELIABLE) != 0) {
        NETC_Reliable_RecvPacket(p.message, p.sender, p.port, t.sid);
        return;
    }
    if (t.offset <= p.bodyLength) {
        deliver(t.sid, p, p.body + t.offset, p.bodyLength - t.offset);
    }
}

void onClose(const Packet& p, const BodyId& b) {
    markPeerClosed(carriesId(p) ? connectedByBodyId(b) : byHeaderOrAddress(p));
}

void onRelayClose(const Packet& p, const BodyId& b) {
    markPeerClosed(b.exact ? connectedByBodyId(b) : byRelay(p));
}

void onRelayAlive(const Packet& p, const BodyId& b) {
    const int32_t sid = carriesId(p) ? connectedByBodyId(b) : byRelay(p);
    Lock guard(gSessionLock);
    if (NETCSession* s = sessionAt(sid)) {
        s->link.silentSeconds = 0;
    }
}

void onClientAlive(const Packet& p, const BodyId& b) {
    heard(carriesId(p) ? clientSessionById(p, b.randomId) : byHeaderOrAddress(p), p, false);
}

void onDeviceAlive(const Packet& p, const BodyId& b) {
    heard(carriesId(p) ? connectedOrCompleted(p, b.randomId) : byHeaderOrAddress(p), p, true);
}

void onProbe(const Packet& p, const Probe& m) {
    // Held from the look-up through the answer, which reads the session table too.
    Lock hold(gSessionLock);
    const char* uid = m.uid.data();
    const NETCMessageHeader& h = p.header;
    NETCRandomID answerId;
    uint8_t version;
    int32_t role;
    if (m.shortForm) {
        const NETCRandomID shortId = m.shortId;
        NETCNetAddr sender;
        if (!parseAddress(p.sender, p.port, &sender)) {
            return;
        }
        NETCSession* found = nullptr;
        for (int32_t sid = 0; sid < gModule.sessionCount; ++sid) {
            NETCSession& s = gModule.sessions[sid];
            if (s.head.state == NETC_SESSION_CONNECTED &&
                std::strncmp(s.head.uid, uid, NETC_UID_LENGTH) == 0 &&
                sameAddress(s.link.peerAddress, sender)) {
                found = &s;
                break;
            }
        }
        if (found == nullptr) {
            const int32_t sid = findSessionByUIDLocked(uid);
            NETCSession* s = sessionAt(sid);
            if (s == nullptr) {
                return;
            }
            if (s->head.role == NETC_ROLE_DEVICE) {
                s->head.randomId = shortId;
            } else {
                if ((s->head.lanState != netc::LanState::SearchingSeen &&
                     s->connect.p2pState != netc::P2PState::Punching) ||
                    failOnBusy(s, h, false)) {
                    return;
                }
                shortenRandomId(&s->head.randomId);
                startAnswerTimerLocked(sid);
            }
            found = s;
        }
        answerId = found->head.randomId;
        role = found->head.role;
        version = 0;
    } else {
        NETCRandomID id;
        if (!longProbeIdLocked(m, &id)) {
            return;
        }
        int32_t sid = findSessionByRandomIDLocked(&id, 1);
        bool preSession = false;
        if (sid < 0) {
            sid = findSessionByRandomIDLocked(&id, 0);
            if (sid >= 0) {
                NETCSession* s = sessionAt(sid);
                if (s->connect.p2pState == netc::P2PState::Skipped ||
                    s->connect.p2pState == netc::P2PState::TimedOut) {
                    return;
                }
                if (s->head.role == NETC_ROLE_CLIENT &&
                    s->connect.p2pState != netc::P2PState::Connected) {
                    if (failOnBusy(s, h, false)) {
                        return;
                    }
                    startAnswerTimerLocked(sid);
                }
            } else if (findPreSessionByRandomIDLocked(&id, 0) >= 0) {
                preSession = true;
            } else {
                return;
            }
        }
        answerId = id;
        if (preSession) {
            version = 10;
            role = NETC_ROLE_DEVICE;
        } else {
            const NETCSession* s = sessionAt(sid);
            answerId = s->head.randomId;
            const bool device = s->head.role == NETC_ROLE_DEVICE;
            version = device ? 10 : s->head.relayKind;
            role = device ? NETC_ROLE_DEVICE : NETC_ROLE_CLIENT;
        }
    }
    sendProbeAnswerLocked(p.connection, p.sender, p.port, uid, answerId, version, role);
}

void onProbeAnswer(const Packet& p, const Probe& m) {
    // Held from the look-up through the join and its report, so that they are all of the session
    // found: a close and a new connect in that slot between them would get them otherwise. The
    // steps it calls are the "...Locked" ones.
    Lock hold(gSessionLock);
    const char* uid = m.uid.data();
    const NETCMessageHeader& h = p.header;
    int32_t sid = -1;
    bool join = false;
    bool report = false;
    bool confirm = true;
    if (m.shortForm) {
        const NETCRandomID shortId = m.shortId;
        sid = findSessionByRandomIDLocked(&shortId, 1);
        if (sid < 0) {
            bool created = false;
            sid = connectingOrNewDeviceSessionLocked(uid, shortId, &created);
            if (sid < 0) {
                return;
            }
            if (created) {
                join = true;
                report = true;
                confirm = false;
            } else {
                NETCSession* s = sessionAt(sid);
                if (s->head.role != NETC_ROLE_DEVICE &&
                    (s->peer.connectMarker == 0 ||
                     (s->head.lanState != netc::LanState::SearchingSeen &&
                      s->connect.p2pState != netc::P2PState::Punching) ||
                     failOnBusy(s, h, false))) {
                    return;
                }
                takeAnswer(s, h, true, &join, &report);
            }
        }
    } else {
        NETCRandomID id;
        if (!longProbeIdLocked(m, &id)) {
            return;
        }
        sid = findSessionByRandomIDLocked(&id, 1);
        if (sid < 0) {
            sid = findSessionByRandomIDLocked(&id, 0);
            if (sid >= 0) {
                NETCSession* s = sessionAt(sid);
                if (s->head.role != NETC_ROLE_DEVICE &&
                    (s->connect.p2pState == netc::P2PState::Skipped ||
                     s->connect.p2pState == netc::P2PState::TimedOut || failOnBusy(s, h, true))) {
                    return;
                }
                takeAnswer(s, h, false, &join, &report);
            } else {
                sid = movePreSessionWithIdLocked(id);
                if (sid < 0) {
                    return;
                }
                sessionAt(sid)->link.peerSessionId = h.sequence;
                join = true;
            }
        }
    }
    if (join) {
        joinOnPacketPathLocked(sid, p);
        afterJoinLocked(sid, p, m, report, false);
    }
    if (confirm) {
        confirmToLocked(sid, p, m);
    }
}

void onProbeConfirm(const Packet& p, const Probe& m) {
    Lock hold(gSessionLock);  // as in onProbeAnswer
    const char* uid = m.uid.data();
    const NETCMessageHeader& h = p.header;
    int32_t sid = -1;
    bool report = false;
    if (m.shortForm) {
        const NETCRandomID shortId = m.shortId;
        if (findSessionByRandomIDLocked(&shortId, 1) >= 0) {
            return;
        }
        bool created = false;
        sid = connectingOrNewDeviceSessionLocked(uid, shortId, &created);
        if (sid < 0) {
            return;
        }
        if (created) {
            report = true;
        } else {
            NETCSession* s = sessionAt(sid);
            if (s->head.role != NETC_ROLE_DEVICE) {
                if (failOnBusy(s, h, false)) {
                    return;
                }
                markAnswered(s, true);
                report = true;
            }
        }
    } else {
        NETCRandomID id;
        if (!longProbeIdLocked(m, &id)) {
            return;
        }
        sid = findSessionByRandomIDLocked(&id, 1);
        if (sid >= 0) {
            if (sessionAt(sid)->connect.p2pState == netc::P2PState::Connected) {
                return;
            }
        } else {
            sid = findSessionByRandomIDLocked(&id, 0);
            if (sid >= 0) {
                NETCSession* s = sessionAt(sid);
                if (s->head.role != NETC_ROLE_DEVICE) {
                    if (s->connect.p2pState != netc::P2PState::Punching ||
                        failOnBusy(s, h, false)) {
                        return;
                    }
                    markAnswered(s, false);
                    report = true;
                }
            } else {
                sid = movePreSessionWithIdLocked(id);
                if (sid < 0) {
                    return;
                }
            }
        }
    }
    joinOnPacketPathLocked(sid, p);
    afterJoinLocked(sid, p, m, report, true);
}

constexpr Route kPeerRoutes[] = {
    {NETC_MSG_DATA_CLIENT, parsedWithFlags<DataIdentity, parseDataIdentity, onSessionData>},
    {NETC_MSG_DATA_DEVICE, parsedWithFlags<DataIdentity, parseDataIdentity, onSessionData>},
    {NETC_MSG_RELAY_DATA_1, parsedWithFlags<DataIdentity, parseDataIdentity, onRelayData>},
    {NETC_MSG_RELAY_DATA_3, parsedWithFlags<DataIdentity, parseDataIdentity, onRelayData>},
    {NETC_MSG_CLOSE_CLIENT, parsed<BodyId, parseBodyId, onClose>},
    {NETC_MSG_CLOSE_DEVICE, parsed<BodyId, parseBodyId, onClose>},
    {NETC_MSG_RELAY_CLOSE_1, parsed<BodyId, parseBodyId, onRelayClose>},
    {NETC_MSG_RELAY_CLOSE_3, parsed<BodyId, parseBodyId, onRelayClose>},
    {NETC_MSG_RELAY_ALIVE_1, parsed<BodyId, parseBodyId, onRelayAlive>},
    {NETC_MSG_RELAY_ALIVE_3, parsed<BodyId, parseBodyId, onRelayAlive>},
    {NETC_MSG_ALIVE_CLIENT, parsed<BodyId, parseBodyId, onClientAlive>},
    {NETC_MSG_ALIVE_DEVICE, parsed<BodyId, parseBodyId, onDeviceAlive>},
    {NETC_MSG_PUNCH_PROBE, parsed<Probe, parseProbe, onProbe>},
    {NETC_MSG_PUNCH_PROBE_R, parsed<Probe, parseProbe, onProbeAnswer>},
    {NETC_MSG_PUNCH_CONFIRM, parsed<Probe, parseProbe, onProbeConfirm>},
};

}  // namespace

std::span<const Route> peerRoutes() {
    return kPeerRoutes;
}

}  // namespace netc
