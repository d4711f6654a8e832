// Handlers of messages from masters, servers and relays: UID notices, NAT notices and hello
// answers, the device query answers with the device and server tables they fill, pre-check and
// candidate answers, relay answers, relay sessions, the time probe, and the device side's login
// answers and session requests.
//
// The bodies are read by NetcWire's parsers; each handler gets the message its parser read (a
// body shorter than the message's minimum never reaches it). The table at the end routes each
// type to its parser and handler.
#include <arpa/inet.h>

#include <cstring>

#include "netc/Src/NETC/NetcConnect.h"
#include "netc/Src/NETC/NetcDispatch.h"
#include "netc/Src/NETC/NetcInternal.h"
#include "netc/Src/NETC/NetcMessage.h"
#include "netc/Src/NETC/NetcModule.h"
#include "netc/Src/NETC/NetcSession.h"
#include "netc/Src/NETC/NetcWire.h"

namespace netc {

// Acts on the parsed messages that servers and relays send to a client or a device, each of them a
// possible step of a connect. A typical handler finds the session by UID or random ID, checks
// under gSessionLock that its state still waits for this message, and moves the state on, so that
// late or repeated messages change little. A client's connect passes through hello, device query,
// pre-check and relay answer to the relay's ready, where completeRelaySessionLocked gives it its
// path. On a device, onSessionRequest sets up the record that a later ready turns into a connected
// session. Where gServerListLock is held together with gSessionLock, it is taken second.
bool fromSockaddrForm(const uint8_t* p, NETCNetAddr* out) {
    if (p[1] != AF_INET || readU32(p + 4) == 0) {
        return false;
    }
    std::memset(out, 0, sizeof *out);
    out->family = NETC_ADDR_FAMILY_IPV4;
    // Port and address are copied byte for byte, so they keep the byte order they have in the
    // message.
    std::memcpy(&out->port, p + 2, 2);
    std::memcpy(out->address, p + 4, 4);
    return true;
}

// Fills the session's candidates from the server group known for its UID. Without a group it
// changes nothing, serverIndex included. The caller holds gSessionLock, as onDeviceQueryAnswer
// does.
void addServerCandidates(NETCSession* s) {
    const int32_t group = findServerGroup(s->head.uid);
    if (group < 0) {
        return;
    }
    s->connect.serverIndex = group;
    // Taken inside gSessionLock, the same nesting as in onPreCheckAnswer and candidateVerdict;
    // turning it round in one place could deadlock two threads.
    Lock guard(gServerListLock);
    const ServerEntry& e = gModule.serverList[group];
    // Candidate i takes server address i: at most the 32 candidates.
    const uint16_t n = e.count < 32 ? e.count : 32;
    for (uint16_t i = 0; i < n; ++i) {
        // The search covers all the candidates and not just slot i, so a repeated answer with the
        // same servers adds no duplicates and leaves the versions already learned from them alone.
        bool held = false;
        for (const NETCDeviceCandidate& c : s->connect.candidates) {
            held = held || sameAddress(c.udpAddress, e.addresses[i]);
        }
        if (!held) {
            s->connect.candidates[i].udpAddress = e.addresses[i];
            s->connect.candidates[i].version = e.versions[i];
        }
    }
}

// Asks a relay for its session information, in one of two forms. The older is the UID alone, 20
// bytes; the newer adds six 32-bit fields, the last at offset 40, which makes 44. The session is
// read without taking a lock here, so the caller must hold gSessionLock, as onRelayConnectAnswer
// does.
void sendRelaySessionInfoRequest(TConnection* connection, const char* address, uint16_t port,
                                 const NETCSession* s, uint32_t value, bool newer) {
    NetcMessage m(NETC_MSG_RELAY_SESSION_INFO, 0x24);
    m.putBytes(0, s->head.uid, NETC_UID_LENGTH);
    if (newer) {
        m.putU32(20, s->head.randomId.id);
        m.putU32(24, s->head.randomId.second);
        m.putU32(28, value);
        m.putU32(32, NETC_SDK_VERSION);
        m.putU32(36, NETC_PROTOCOL_VERSION);
        m.putU32(40, gModule.network.natType.load());
        m.setBodyLength(44);
    } else {
        m.setBodyLength(20);
    }
    sendMessage(connection, m.data(), m.length(), address, port);
}

namespace {

bool ownUid(const char* uid) {
    char own[NETC_UID_LENGTH + 1];
    // The test for an empty own UID matters: without it, a message with an empty UID would compare
    // equal on a process that has no device UID set.
    return deviceUid(own) && own[0] != '\0' && std::strncmp(own, uid, NETC_UID_LENGTH) == 0;
}

bool udp(const Packet& p) {
    return p.transport == NETC_TRANSPORT_UDP;
}

// Every session waiting for a hello answer moves on.
void helloAnswered() {
    gModule.network.serversAnswered =
        static_cast<uint8_t>(gModule.network.serversAnswered.load() | 1);
    // Only sessions still in Hello move, so a second server's answer cannot pull a session back
    // that has already gone further.
    Lock guard(gSessionLock);
    for (int32_t sid = 0; sid < gModule.sessionCount; ++sid) {
        NETCSession& s = gModule.sessions[sid];
        if (s.connect.preConnectState == PreConnectState::Hello) {
            s.connect.preConnectState = PreConnectState::HelloAnswered;
        }
    }
}

// Used when a message brings no address to judge by: the type then follows from the mode alone, 10
// in TCP mode and 1 otherwise.
void natNoticeType() {
    const uint8_t type = gModule.network.tcpMode.load() ? 10 : 1;
    gModule.network.natType = type;
    gModule.network.natKnown = true;
}

// The own address a server reports: the NAT type and the mapped-address list follow it.
void updateNatFromMapping(const uint8_t* sockaddr16) {
    gModule.network.natKnown = true;
    // In TCP mode the type is fixed at 10 and the reported address is not recorded.
    if (gModule.network.tcpMode.load()) {
        gModule.network.natType = 10;
        return;
    }
    recordMappedAddress(sockaddr16);
}

// Handles both notices about a UID. The device's own UID is dealt with first and never reaches the
// session look-up; for another UID the outcome is an error flag on the session found, which leaves
// its connect state untouched.
void uidNotice(const char* uid, bool refused) {
    if (refused && ownUid(uid)) {
        deviceUidRefused();
        return;
    }
    if (!refused && ownUid(uid)) {
        return;  // the device's notice flag: nothing reads it here
    }
    Lock guard(gSessionLock);
    const int32_t sid = findSessionByUIDLocked(uid);
    // A failed look-up gives a negative sid, which sessionAt turns into nullptr, so this test
    // covers a UID without a session too.
    if (NETCSession* s = sessionAt(sid)) {
        if (refused) {
            s->stops.errors.unknownUid = true;
        } else {
            s->stops.errors.uidNotice = true;
        }
    }
}

void onUidRefused(const Packet&, const UidBody& m) {
    uidNotice(m.uid.data(), true);
}

void onUidNotice(const Packet&, const UidBody& m) {
    uidNotice(m.uid.data(), false);
}

void onNatNotice(const Packet& p, const EmptyBody&) {
    if (udp(p)) {
        natNoticeType();
    }
}

// An answer without an address, or one that came over TCP, skips the NAT part but still updates
// the server's protocol version and releases the waiting sessions.
void onHelloAnswer(const Packet& p, const HelloAnswer& m) {
    if (udp(p) && m.hasAddress) {
        updateNatFromMapping(m.address.data());
        _CheckDeviceWANAddr(p.sender, p.port, m.address.data(), nullptr);
    }
    NETC_Update_Server_ProtoVer(p.sender, p.port, p.header.protoVersion);
    // The interface this answer came in on is the one that leads to the servers.
    if (!gModule.network.tcpMode.load()) {
        _RecordLocalAddress(p.connection, 0);
    }
    // Comes last so that a session moves on only after the NAT state and the server's version have
    // been recorded.
    helloAnswered();
}

void onHelloAnswerWithoutAddress(const Packet& p, const EmptyBody&) {
    if (udp(p)) {
        natNoticeType();
    }
    helloAnswered();
}

// The three forms of device query answer.
void onDeviceQueryAnswer(const Packet& p, const DeviceQueryAnswer& a) {
    const uint16_t type = p.header.type;
    if (udp(p)) {
        // Done before the UID is looked at: the own address is useful even when the answer turns
        // out to concern no session here.
        updateNatFromMapping(a.ownAddress.data());
    }
    const char* uid = a.uid.data();
    const bool own = ownUid(uid);
    // The sid is -1 both for the device's own UID and for a UID without a session; own tells the
    // two apart. The lambda holds gSessionLock for the look-up only, so the tables below are
    // filled without it.
    const int32_t sid = own ? -1 : [uid] {
        Lock guard(gSessionLock);
        return findSessionByUIDLocked(uid);
    }();
    if (!own && sid < 0) {
        return;
    }
    for (const DeviceQueryAnswer::Span& f : a.features) {
        setNETC_Feature_Bitmap(uid, f.data, static_cast<int32_t>(f.length), NETC_PRIVATE_MAGIC);
    }
    const uint16_t* key = a.groupKey;
    const uint32_t count = static_cast<uint32_t>(a.servers.count);
    const uint8_t* addresses = a.servers.first;
    const bool haveServers = a.hasServers;
    // Without a server list, the feature bits and the NAT state are all that is taken from the
    // answer.
    if (!haveServers) {
        return;
    }
    if (count != 0) {
        // The table entry is laid out by hand: the UID at 0, three 16-bit key parts from 68 and
        // the server count at 74, low byte first, the rest zero. A key[0] of 0x1234 puts 0x34 at
        // 68 and 0x12 at 69.
        uint8_t entry[84] = {};
        std::memcpy(entry, uid, NETC_UID_LENGTH);
        for (int k = 0; k < 3; ++k) {
            entry[68 + 2 * k] = static_cast<uint8_t>(key[k]);
            entry[69 + 2 * k] = static_cast<uint8_t>(key[k] >> 8);
        }
        entry[74] = static_cast<uint8_t>(count);
        entry[75] = static_cast<uint8_t>(count >> 8);
        // Both tables are filled before the session part below, where findServerGroup is asked for
        // the group of this same UID.
        storeDeviceTableEntry(entry);
        mergeServerList(key, addresses, count, p.header.protoVersion);
    }
    // An answer about the device itself ends here, since it belongs to no session. Only a list
    // with at least one server is reported as known.
    if (own) {
        if (count != 0) {
            deviceServersKnown();
        }
        return;
    }
    Lock guard(gSessionLock);
    NETCSession* s = sessionAt(sid);
    if (s == nullptr) {
        return;
    }
    // This form only leaves the device information with the session. Its servers were merged
    // above, but the connect state and the candidates stay as they are.
    if (type == NETC_MSG_QUERY_DEVICE_R2) {
        std::memcpy(s->connect.deviceInfo, a.deviceInfo.data(), sizeof s->connect.deviceInfo);
        s->connect.deviceInfoValue = a.deviceInfoValue;
        return;
    }
    // A count of 0 stores nothing and does not advance the connect.
    if (count == 0) {
        return;
    }
    // The transport decides which of the two connect states moves, and each moves only from its
    // querying step. An answer that comes later therefore cannot restart the connect.
    if (udp(p)) {
        if (s->connect.preConnectState == PreConnectState::Querying) {
            s->connect.serverIndex = findServerGroup(s->head.uid);
            s->connect.preConnectState = PreConnectState::DeviceKnown;
        }
    } else if (s->connect.tcpState == TcpState::Query) {
        s->connect.tcpState = TcpState::ConnectServers;
    }
    // Runs whatever the state was, so a later answer can still add servers that the first one did
    // not list.
    addServerCandidates(s);
}

// The first candidate whose UDP (or TCP) address is the sender; -1 when none.
int candidateOf(const NETCSession* s, const Packet& p) {
    // A sender that cannot be parsed is treated like one that matches no candidate.
    NETCNetAddr sender;
    if (!parseAddress(p.sender, p.port, &sender)) {
        return -1;
    }
    for (int i = 0; i < 32; ++i) {
        const NETCDeviceCandidate& c = s->connect.candidates[i];
        if (sameAddress(udp(p) ? c.udpAddress : c.tcpAddress, sender)) {
            return i;
        }
    }
    return -1;
}

// Notes the protocol version of the candidate that answered. firstAnsweringServer is set once,
// while it is still negative, and only by a UDP answer; later answers leave it alone.
void markServerAnswer(NETCSession* s, const Packet& p) {
    const int i = candidateOf(s, p);
    if (i < 0) {
        return;
    }
    s->connect.candidates[i].version = p.header.protoVersion;
    if (udp(p) && s->connect.firstAnsweringServer < 0) {
        s->connect.firstAnsweringServer = i;
    }
}

void recordCandidateResult(NETCSession* s, const Packet& p, uint8_t code, int32_t value) {
    const int i = candidateOf(s, p);
    if (i >= 0) {
        // The code is kept in a signed byte, so it reads back as negative: 255 as -1, 237 as -19
        // and 192 as -64. Comparisons against the status field have to use those values.
        s->connect.candidates[i].status = static_cast<int8_t>(code);
        s->connect.candidates[i].resultValue = value;
        s->connect.candidates[i].version = p.header.protoVersion;
    }
    // Zero means no answer yet. The time is taken even when the sender matches no candidate.
    if (s->connect.firstAnswerTimeUs == 0) {
        pfm_get_current_time(&s->connect.firstAnswerTimeUs);
    }
}

void onPreCheckAnswer(const Packet& p, const PreCheckAnswer& a) {
    Lock guard(gSessionLock);
    const int32_t sid = findSessionByUIDLocked(a.uid.data());
    if (sid < 0) {
        return;
    }
    NETC_Update_Server_ProtoVer(p.sender, p.port, p.header.protoVersion);
    NETCSession* s = sessionAt(sid);
    if (s == nullptr) {
        return;
    }
    {
        // Held just for this call; the rest of the handler needs gSessionLock alone.
        Lock servers(gServerListLock);
        markServerAnswer(s, p);
    }
    const uint32_t deviceVersion = a.deviceVersion;
    // The first answer that finds the session in pre-check settles the relay form for good,
    // because the choice is then no longer Undecided. Later answers from other servers cannot
    // switch a connect that is under way.
    if (s->connect.relayChoice == RelayChoice::Undecided &&
        (s->connect.preConnectState == PreConnectState::PreCheck ||
         s->connect.tcpState == TcpState::PreCheck)) {
        // Both sides must be new enough. Protocol 10 with device version 0x010E0000 gives Newer;
        // protocol 9 with that device, or protocol 10 with 0x010DFFFF, gives Older.
        if (p.header.protoVersion < 10 || deviceVersion < 0x010E0000u) {
            s->head.relayKind = 0;
            s->connect.relayChoice = RelayChoice::Older;
        } else {
            s->head.relayKind = 10;
            s->connect.relayChoice = RelayChoice::Newer;
        }
    }
    if (udp(p)) {
        if (s->connect.preConnectState == PreConnectState::PreCheck) {
            s->connect.preConnectState = PreConnectState::PreCheckAnswered;
        }
    } else if (s->connect.tcpState == TcpState::PreCheck) {
        // The session leaves PreCheck here, so this branch runs for one TCP answer only. Other
        // candidates may stay in PreCheck, which markTcpRelayAnswer allows for.
        s->connect.tcpState = TcpState::Ready;
        s->connect.tcpRetry = 0;
        const int i = candidateOf(s, p);
        if (i >= 0 && s->connect.candidates[i].tcpRelayState == TcpState::PreCheck) {
            s->connect.candidates[i].tcpRelayState = TcpState::RelayRequested;
        }
    }
    // The result value is the answer's value times 1000, so 5 is stored as 5000.
    recordCandidateResult(s, p, 255, static_cast<int32_t>(a.value * 1000u));
    s->connect.peerNatType = a.deviceNatType;
    s->head.remoteNatType = a.deviceNatType;
    s->link.remoteVersionWord = deviceVersion;
}

// Records what a server said about the session as the result of that server's candidate. It moves
// no connect state, so one server's verdict does not end the attempt.
void candidateVerdict(const Packet& p, const char* uid, uint8_t code, int32_t value) {
    Lock guard(gSessionLock);
    const int32_t sid = findSessionByUIDLocked(uid);
    NETCSession* s = sessionAt(sid);
    if (s == nullptr) {
        return;
    }
    recordCandidateResult(s, p, code, value);
    Lock servers(gServerListLock);
    markServerAnswer(s, p);
}

void onCandidateNotice(const Packet& p, const UidBody& m) {
    candidateVerdict(p, m.uid.data(), 237, -1);
}

void onCandidateValue(const Packet& p, const CandidateValue& m) {
    // A message without a value is stored as -1, the same as a plain candidate notice.
    candidateVerdict(p, m.uid.data(), 192, m.hasValue ? static_cast<int32_t>(m.value * 1000u) : -1);
}

void onPreCheckRefusal(const Packet&, const StatusAnswer& m) {
    if (m.status != -6) {
        return;
    }
    Lock guard(gSessionLock);
    const int32_t sid = findSessionByUIDLocked(m.uid.data());
    NETCSession* s = sessionAt(sid);
    // The refusal counts only while the answer timer is running; once the timer has been stopped,
    // as completeRelaySessionLocked does, a late one is ignored.
    if (s != nullptr && s->peer.answerTimerState == AnswerTimerState::Running) {
        s->stops.errors.relayFull = true;
    }
}

// Moves the relay's candidate first and then, if the session was still waiting, the session. Say
// relays A and B are both Requested: A's acceptance takes the session to InfoRequested, and when B
// accepts later, B's candidate becomes Accepted but goOn stays false, so the session keeps A. The
// caller holds gSessionLock.
void markUdpRelayAnswer(NETCSession* s, const Packet& p, int32_t status) {
    const int i = candidateOf(s, p);
    if (i < 0) {
        return;
    }
    NETCDeviceCandidate& c = s->connect.candidates[i];
    bool goOn = false;
    if (c.relayState == RelayState::Requested) {
        if (status == -7) {
            c.relayState = RelayState::Busy;
        } else if (status == 0) {
            c.relayState = RelayState::Accepted;
            goOn = s->connect.relayState == RelayState::Requested ||
                   s->connect.relayState == RelayState::Busy;
        }
    } else if (c.relayState == RelayState::Busy && status == 0) {
        c.relayState = RelayState::Accepted;
        // A candidate that was busy can carry the connect on only if the session is marked Busy
        // too, which is why onRelayConnectAnswer sets the session to Busy on a -7.
        goOn = s->connect.relayState == RelayState::Busy;
    }
    if (!goOn) {
        return;
    }
    // The first relay to accept wins.
    s->connect.relayState = RelayState::Accepted;
    // A candidate marked earlier keeps its place as the chosen one; this relay is chosen only when
    // none is marked.
    bool anyMarked = false;
    for (const NETCDeviceCandidate& other : s->connect.candidates) {
        anyMarked = anyMarked || other.marked != 0;
    }
    if (!anyMarked) {
        c.marked = 1;
        s->connect.chosenCandidate = i;
    }
    // On a client, onRelayReady accepts a UDP ready only in this state, so it has to be set by the
    // time the request goes out.
    s->connect.relayState = RelayState::InfoRequested;
    // The relay's address is stored before the task is added, so that it is in place when the task
    // runs.
    parseAddress(p.sender, p.port, &s->link.pathAddress[NETC_PATH_UDP_RELAY]);
    AddUDPRelaySessionInfoRequestTask(s);
}

void markTcpRelayAnswer(NETCSession* s, const Packet& p, int32_t status) {
    const int i = candidateOf(s, p);
    if (i < 0) {
        return;
    }
    NETCDeviceCandidate& c = s->connect.candidates[i];
    // PreCheck is accepted as well, because onPreCheckAnswer moves on only the candidate whose
    // answer found the session itself in pre-check.
    if (c.tcpRelayState == TcpState::RelayRequested || c.tcpRelayState == TcpState::PreCheck) {
        if (status == -7) {
            c.tcpRelayState = TcpState::RelayBusy;
        } else if (status == 0) {
            c.tcpRetry = 0;
            c.tcpRelayState = TcpState::RelayAnswered;
            // A relay that accepts after another one already carries the session only becomes
            // an accepted candidate: taking the session back to "answered" would leave it
            // waiting for a ready that the relay it is connected over never sends again, and the
            // connect would fail at its time limit although it had succeeded.
            if (s->connect.tcpState != TcpState::Connected) {
                s->connect.tcpState = TcpState::RelayAnswered;
            }
        }
    } else if (c.tcpRelayState == TcpState::RelayBusy && status == 0) {
        c.tcpRelayState = TcpState::RelayAnswered;
        // A relay that was busy takes the session on only while the session is still asking; if
        // another relay has answered meanwhile, just the candidate changes.
        if (s->connect.tcpState == TcpState::RelayRequested) {
            s->connect.tcpState = TcpState::RelayAnswered;
            s->connect.tcpRetry = 0;
        }
    }
}

// Turns a relay's refusal into an error flag of the session. Codes other than these three leave no
// trace.
void relayStatusFlags(NETCSession* s, int32_t status) {
    switch (status) {
        case -6:
            s->stops.errors.relayFull = true;
            break;
        case -5:
            s->stops.errors.relayBusy = true;
            break;
        case -1:
            s->stops.errors.refused2 = true;
            break;
        default:
            break;
    }
}

// Handles a relay's answer to a connect request. The older form names the session by UID alone;
// the newer carries a random ID, which also lets answers for closed sessions be told apart from
// those for live ones. In both, 0 means accepted and -7 busy, and other codes end in
// relayStatusFlags.
void onRelayConnectAnswer(const Packet& p, const StatusAnswer& a) {
    const int32_t status = a.status;
    const bool scrambled = (p.header.flags & NETC_FLAG_SCRAMBLED) != 0;
    if (!a.hasRandomId) {
        Lock guard(gSessionLock);
        const int32_t sid = findSessionByUIDLocked(a.uid.data());
        NETCSession* s = sessionAt(sid);
        if (s == nullptr) {
            return;
        }
        if (status == 0) {
            if (!udp(p)) {
                s->peer.partialSupport = scrambled ? 1 : 0;
                markTcpRelayAnswer(s, p, 0);
            } else {
                stopAnswerTimer(s);
                s->peer.partialSupport = scrambled ? 1 : 0;
                markUdpRelayAnswer(s, p, 0);
            }
        } else if (status == -7 && udp(p)) {
            // The session has to turn Busy along with its candidate: when this relay accepts
            // later, markUdpRelayAnswer goes on only if it finds both Busy.
            if (s->connect.relayState == RelayState::Requested) {
                s->connect.relayState = RelayState::Busy;
            }
            markUdpRelayAnswer(s, p, -7);
        } else {
            relayStatusFlags(s, status);
        }
        return;
    }
    const NETCRandomID id = a.randomId;
    Lock hold(gSessionLock);
    // An answer still on its way when its session was closed is dropped here, before any look-up
    // can act on it.
    if (isRecentClosedRandomIDLocked(&id)) {
        return;
    }
    const int32_t connected = findSessionByRandomIDLocked(&id, 1);
    if (connected >= 0) {
        // For a session that is already connected, the information request is sent to the
        // answering relay again, in the form that fits the relay kind chosen at pre-check.
        if (NETCSession* s = sessionAt(connected)) {
            sendRelaySessionInfoRequest(p.connection, p.sender, p.port, s, 0,
                                        s->head.relayKind == 10);
        }
    }
    // The handler goes on after that request. A connected session that this look-up returns still
    // passes the check below unless its choice is Older, so another relay's acceptance can be
    // noted on its candidate.
    const int32_t sid = findSessionByRandomIDLocked(&id, 2);
    NETCSession* s = sessionAt(sid);
    if (s == nullptr || s->head.state == NETC_SESSION_CLOSED_BY_PEER ||
        s->head.state == NETC_SESSION_TIMED_OUT ||
        (s->head.state == NETC_SESSION_CONNECTED && s->connect.relayChoice == RelayChoice::Older)) {
        return;
    }
    if (status == 0) {
        if (!udp(p)) {
            markTcpRelayAnswer(s, p, 0);
        } else {
            if (s->peer.answerTimerState == AnswerTimerState::Running) {
                stopAnswerTimer(s);
            }
            // The scrambling flag is taken over only while the session is still waiting for a
            // relay, so a relay that accepts later does not change the setting agreed with the
            // chosen one.
            if (s->connect.relayState == RelayState::Requested ||
                s->connect.relayState == RelayState::Busy) {
                s->peer.partialSupport = scrambled ? 1 : 0;
            }
            markUdpRelayAnswer(s, p, 0);
        }
    } else if (status == -7) {
        s->peer.partialSupport = scrambled ? 1 : 0;
        if (udp(p)) {
            if (s->connect.relayState == RelayState::Requested) {
                s->connect.relayState = RelayState::Busy;
            }
            markUdpRelayAnswer(s, p, -7);
        } else {
            markTcpRelayAnswer(s, p, -7);
        }
    } else {
        relayStatusFlags(s, status);
    }
}

// Confirms a ready to the relay that sent it. The relay's session number goes in the header, while
// the body holds the UID and the session's random ID: 20 bytes plus two 32-bit words, 28 in all.
void sendRelayAck(const Packet& p, const RelayReady& r, const NETCSession* s) {
    NetcMessage m(NETC_MSG_RELAY_SESSION_ACK, s->head.role == NETC_ROLE_DEVICE ? 0x14 : 0x24);
    m.header().sessionId = r.relaySessionId;
    m.putBytes(0, r.uid.data(), NETC_UID_LENGTH);
    m.putU32(20, s->head.randomId.id);
    m.putU32(24, s->head.randomId.second);
    m.setBodyLength(28);
    sendMessage(p.connection, m.data(), m.length(), p.sender, p.port);
}

// The completion every relay session shares: connected over the relay that sent the message.
// The whole completion, the report included, runs under gSessionLock (the caller's): between its
// steps a close and a new connect could otherwise take the slot, and the rest would land on that
// new session (its connect reported connected without a path) or report it to the servers.
void completeRelaySessionLocked(int32_t sid, const Packet& p, const RelayReady& r) {
    requireHeld(gSessionLock);
    NETCSession* s = sessionAt(sid);
    if (s == nullptr) {
        return;
    }
    stopAnswerTimer(s);
    s->head.state = NETC_SESSION_CONNECTED;
    s->link.connectionKind = NETC_MODE_RELAY;
    s->link.relaySessionId = r.relaySessionId;
    // The UID is taken from the ready message, which also covers a session that was found by its
    // random ID.
    std::memcpy(s->head.uid, r.uid.data(), r.uid.size());
    clearChannelCounters(s, p.header.channel);
    s->peer.relayVersion = p.header.protoVersion;
    // A session set up by onSessionRequest carries a timeout for the case that no relay follows;
    // it is taken off now that the relay has.
    SessionTaskCleanNodesWithType(&s->head.tasks, kTaskPreSessionTimeout);
    const bool client = s->head.role == NETC_ROLE_CLIENT;
    // The first address reported stays: a later completion over another relay or transport does
    // not replace it. A client keeps the field meant for clients, a device the other one.
    if (s->connect.hasRelayPeerAddress == 0) {
        const Address16& kept = client ? r.clientPeerAddress : r.devicePeerAddress;
        std::memcpy(s->connect.relayPeerAddress, kept.data(), kept.size());
        s->connect.hasRelayPeerAddress = 1;
    }
    _SetSessionPathLocked(udp(p) ? NETC_PATH_UDP_RELAY : NETC_PATH_TCP_RELAY, sid, p.connection,
                          p.sender, p.port);
    // Only now may a connect waiting on these states see the session: it has its path.
    if (udp(p)) {
        s->connect.relayState = RelayState::Connected;
    } else {
        s->connect.tcpRetry = 0;
        s->connect.tcpState = TcpState::Connected;
    }
    // Only the client reports the result. The last argument tells the transport, 0 for UDP and 1
    // for TCP.
    if (client) {
        SendConnectResultLocked(sid, 0, NETC_MODE_RELAY, p.sender, p.port, udp(p) ? 0 : 1);
    }
}

void onRelayReady(const Packet& p, const RelayReady& r) {
    // Held from the session's look-up to its completion, so that the session checked is the one
    // completed.
    Lock hold(gSessionLock);
    const bool scrambled = (p.header.flags & NETC_FLAG_SCRAMBLED) != 0;
    // The older form has no random ID, so the session is found by UID, and a repeat is recognised
    // by the relay's address together with its session number.
    if (!r.newer) {
        if (findSessionByRelayLocked(p.sender, p.port, r.relaySessionId, p.transport) >= 0) {
            return;
        }
        const int32_t sid = findSessionByUIDLocked(r.uid.data());
        {
            NETCSession* s = sessionAt(sid);
            if (s == nullptr) {
                return;
            }
            if (s->head.role == NETC_ROLE_DEVICE) {
                s->peer.partialSupport = scrambled ? 1 : 0;
                if (udp(p)) {
                    s->connect.relayState = RelayState::Connected;
                } else {
                    s->connect.tcpState = TcpState::Connected;
                }
            } else if (udp(p)) {
                // A client takes a ready only after asking for the session information; in any
                // other state the message is late, repeated or not asked for, and is dropped. A
                // device has no such state to check, since the relay comes to it.
                if (s->connect.relayState != RelayState::InfoRequested) {
                    return;
                }
            } else if (s->connect.tcpState != TcpState::InfoRequested) {
                return;
            }
            shortenRandomId(&s->head.randomId);
            s->head.randomId.id = 0;
        }
        completeRelaySessionLocked(sid, p, r);
        return;
    }
    const NETCRandomID id = r.randomId;
    if (isRecentClosedRandomIDLocked(&id)) {
        return;
    }
    // A repeated ready for a connected session means the relay may not have received the
    // acknowledgement, so it is sent again and nothing else changes.
    if (const int32_t connected = findSessionByRandomIDLocked(&id, 1); connected >= 0) {
        if (NETCSession* s = sessionAt(connected)) {
            sendRelayAck(p, r, s);
        }
        return;
    }
    // Reached when the ID belongs to no connected session. The order of look-ups matters:
    // connected sessions first, then sessions still being set up, and last the pre-sessions.
    if (const int32_t sid = findSessionByRandomIDLocked(&id, 0); sid >= 0) {
        bool ack = false;
        {
            NETCSession* s = sessionAt(sid);
            // A session already connected over this same transport is not completed a second time.
            if (s == nullptr || (!udp(p) && s->connect.tcpState == TcpState::Connected) ||
                (udp(p) && s->connect.relayState == RelayState::Connected)) {
                return;
            }
            if (s->head.role == NETC_ROLE_DEVICE) {
                s->peer.partialSupport = scrambled ? 1 : 0;
                s->link.remoteVersionWord = r.clientVersion;
                s->peer.remoteProtocol = r.clientProtocol;
                if (r.hasNatTypes) {
                    s->head.remoteNatType = r.clientNatType;
                }
                if (udp(p)) {
                    s->connect.relayState = RelayState::Connected;
                }
            } else {
                // A client that settled on the older form at pre-check waits for a ready without a
                // random ID, so this one is not for it.
                if (s->connect.relayChoice == RelayChoice::Older) {
                    return;
                }
                // Kept even when the state check below then drops the message.
                s->link.remoteVersionWord = r.deviceVersion;
                s->peer.remoteProtocol = r.deviceProtocol;
                if (r.hasNatTypes) {
                    s->head.remoteNatType = r.deviceNatType;
                }
                if (udp(p) ? s->connect.relayState != RelayState::InfoRequested
                           : s->connect.tcpState != TcpState::InfoRequested) {
                    return;
                }
                // The acknowledgement waits until the session is complete, so the relay is told
                // only once the session has its path. It is sent for the client here; a device
                // acknowledges only a repeated ready, in the branch for connected sessions.
                ack = true;
            }
        }
        completeRelaySessionLocked(sid, p, r);
        if (ack) {
            if (NETCSession* s = sessionAt(sid)) {
                sendRelayAck(p, r, s);
            }
        }
        return;
    }
    // A device's pre-session announced by the master's session request.
    const int32_t sid = movePreSessionWithIdLocked(id);
    // No pre-session has this ID: no session request announced it, or its record is gone, so the
    // ready is ignored.
    if (sid < 0) {
        return;
    }
    {
        // The record now sits in a session slot, and the peer's values are filled in as for a
        // device in the branch above, before the completion makes the session connected.
        NETCSession* s = sessionAt(sid);
        s->peer.partialSupport = scrambled ? 1 : 0;
        s->link.remoteVersionWord = r.clientVersion;
        s->peer.remoteProtocol = r.clientProtocol;
        if (r.hasNatTypes) {
            s->head.remoteNatType = r.clientNatType;
        }
        if (udp(p)) {
            s->connect.relayState = RelayState::Connected;
        }
    }
    completeRelaySessionLocked(sid, p, r);
}

void onTimeProbe(const Packet& p, const TimeProbe& t) {
    NetcMessage m(NETC_MSG_TIME_PROBE_R, 0x14);
    m.putBytes(0, t.uidText.data(), static_cast<uint16_t>(t.uidLength));
    m.putU8(20, NETC_PROTOCOL_VERSION);
    // The sender's two values go back unchanged, followed by two readings of the local clock.
    m.putU32(24, t.a);
    m.putU32(28, t.b);
    const int32_t now = wallMs32();
    // wallMs32 gives the low 32 bits of the time in milliseconds, which start over about every
    // 49.7 days, so only differences between nearby stamps mean anything. If the clock cannot be
    // read, -1 goes out as 0xffffffff.
    m.putU32(32, static_cast<uint32_t>(now));
    m.putU32(36, static_cast<uint32_t>(wallMs32()));
    m.setBodyLength(40);
    sendMessage(p.connection, m.data(), m.length(), p.sender, p.port);
}

// A client asks the device for a session (through a master or relay).
void onSessionRequest(const Packet& p, const SessionRequest& r) {
    const char* uid = r.uid.data();
    if (!ownUid(uid) || _IsUIDVaild(uid) == 0) {
        return;
    }
    const bool withId = r.hasRandomId;
    const NETCRandomID id = r.randomId;
    int32_t status = 0;
    // Held from the look-ups to the answer: the record set up is the one answered for.
    Lock hold(gSessionLock);
    if (withId && isRecentClosedRandomIDLocked(&id)) {
        return;
    }
    // With all sessions in use, no record is made but the request is still answered, with status
    // -1. The other ways out of this handler send nothing.
    if (allSessionsInUseLocked()) {
        status = -1;
    } else if (withId) {
        // The client is already connected under this ID, so the request is a leftover and gets no
        // answer.
        if (findSessionByRandomIDLocked(&id, 1) >= 0) {
            return;
        }
        if (const int32_t sid = findSessionByRandomIDLocked(&id, 0); sid >= 0) {
            NETCSession* s = sessionAt(sid);
            s->head.role = NETC_ROLE_DEVICE;
            std::memcpy(s->head.uid, uid, sizeof s->head.uid);
        } else {
            // A repeated request finds the pre-session made by the first, so it takes no second
            // record and adds no second timeout.
            int32_t pre = findPreSessionByRandomIDLocked(&id, 0);
            if (pre < 0) {
                pre = getFreePreSessionLocked();
                if (pre < 0) {
                    return;
                }
                NETCSessionHead& h = gModule.preSessions[pre];
                // The timeout is added before the record is filled in. A pre-session without one
                // could stay taken for good if no relay ever followed, so on failure the slot is
                // cleared and the request dropped.
                if (_AddPreSessionTimeoutTask(&h) != 0) {
                    h = NETCSessionHead{};
                    return;
                }
            }
            NETCSessionHead& h = gModule.preSessions[pre];
            h.role = NETC_ROLE_DEVICE;
            std::memcpy(h.uid, uid, sizeof h.uid);
            h.randomId = id;
        }
    } else {
        // Without a random ID, a later ready can be matched only by UID, and onRelayReady does
        // that among the sessions. The request therefore takes a session slot at once instead of a
        // pre-session.
        int32_t sid = findSessionByUIDLocked(uid);
        if (sid < 0) {
            sid = getFreeSessionSlotLocked();
            if (sid < 0) {
                return;
            }
            // As with pre-sessions, a new slot without its timeout is given back.
            if (_AddPreSessionTimeoutTask(&sessionAt(sid)->head) != 0) {
                _ResetSessionLocked(sessionAt(sid));
                return;
            }
        }
        NETCSession* s = sessionAt(sid);
        s->head.role = NETC_ROLE_DEVICE;
        std::memcpy(s->head.uid, uid, sizeof s->head.uid);
    }
    NetcMessage m(NETC_MSG_SESSION_REQUEST, 0x14);
    m.putBytes(0, uid, NETC_UID_LENGTH);
    m.putU32(20, static_cast<uint32_t>(status));
    if (withId) {
        m.putU32(24, id.id);
        m.putU32(28, id.second);
    }
    // The answer has the form of the request: 32 bytes when it carries the random ID, 24 when it
    // ends after the status.
    m.setBodyLength(withId ? 32 : 24);
    TConnection* main = acquireMainUdp();
    // A UDP answer leaves through the main UDP connection whichever connection the request came in
    // on; a TCP answer goes back over its own.
    sendMessage(udp(p) ? main : p.connection, m.data(), m.length(), p.sender, p.port);
    // Gives back the reference taken above, which is taken for TCP answers too.
    TObject_decRef(main);
}

void loginAnswered(const char* uid) {
    if (ownUid(uid)) {
        deviceLoginAnswered();
    }
}

void onLoginAccepted(const Packet&, const UidBody& m) {
    loginAnswered(m.uid.data());
}

void onLoginServerInfo(const Packet&, const LoginAnswer& m) {
    // A refusal still counts as an answer: the flag is set first, so that it is already there when
    // deviceLoginAnswered runs.
    if (m.refused) {
        Lock guard(gSessionLock);
        gModule.device.refused = true;
    }
    loginAnswered(m.uid.data());
}

void onLoginFlag(const Packet& p, const UidBody& m) {
    if (ownUid(m.uid.data())) {
        // Two message types share this handler, and the type alone says whether the flag is set or
        // cleared.
        deviceFlag3(p.header.type == NETC_MSG_LOGIN_FLAG_SET);
    }
}

// Each entry binds a message type to the parser that reads its body and the handler that takes the
// result. The body type must be the same for both, which is how the three device query answers,
// each with its own parser, share one handler. A type without an entry here is not handled by this
// table.
constexpr Route kServerRoutes[] = {
    {NETC_MSG_UID_REFUSED, parsed<UidBody, parseUidBody, onUidRefused>},
    {NETC_MSG_UID_NOTICE, parsed<UidBody, parseUidBody, onUidNotice>},
    {NETC_MSG_NAT_NOTICE_OLD, parsed<EmptyBody, parseEmptyBody, onNatNotice>},
    {NETC_MSG_NAT_NOTICE_2, parsed<EmptyBody, parseEmptyBody, onNatNotice>},
    {NETC_MSG_NAT_NOTICE, parsed<EmptyBody, parseEmptyBody, onNatNotice>},
    {NETC_MSG_HELLO_R, parsed<HelloAnswer, parseHelloAnswer, onHelloAnswer>},
    {NETC_MSG_HELLO1_R, parsed<HelloAnswer, parseHelloAnswer, onHelloAnswer>},
    {NETC_MSG_HELLO_R_NOADDR, parsed<EmptyBody, parseEmptyBody, onHelloAnswerWithoutAddress>},
    {NETC_MSG_HELLO1_R_NOADDR, parsed<EmptyBody, parseEmptyBody, onHelloAnswerWithoutAddress>},
    {NETC_MSG_QUERY_DEVICE_OLD_R,
     parsed<DeviceQueryAnswer, parseDeviceQueryAnswerOld, onDeviceQueryAnswer>},
    {NETC_MSG_QUERY_DEVICE_R2,
     parsed<DeviceQueryAnswer, parseDeviceQueryAnswer2, onDeviceQueryAnswer>},
    {NETC_MSG_QUERY_DEVICE_TLV_R,
     parsed<DeviceQueryAnswer, parseDeviceQueryAnswerTlv, onDeviceQueryAnswer>},
    {NETC_MSG_PRECHECK_R, parsed<PreCheckAnswer, parsePreCheckAnswer, onPreCheckAnswer>},
    {NETC_MSG_PRECHECK_REFUSED, parsed<StatusAnswer, parsePreCheckRefusal, onPreCheckRefusal>},
    {NETC_MSG_CANDIDATE_NOTICE, parsed<UidBody, parseUidBody, onCandidateNotice>},
    {NETC_MSG_CANDIDATE_VALUE, parsed<CandidateValue, parseCandidateValue, onCandidateValue>},
    {NETC_MSG_RELAY_CONNECT_R, parsed<StatusAnswer, parseRelayConnectAnswer, onRelayConnectAnswer>},
    {NETC_MSG_RELAY_SESSION_READY, parsed<RelayReady, parseRelayReady, onRelayReady>},
    {NETC_MSG_PUNCH_TO, parsed<PunchTo, parsePunchTo, onPunchTo>},
    {NETC_MSG_TIME_PROBE, parsed<TimeProbe, parseTimeProbe, onTimeProbe>},
    {NETC_MSG_LOGIN_ACCEPTED, parsed<UidBody, parseUidBody, onLoginAccepted>},
    {NETC_MSG_LOGIN_SERVER_INFO, parsed<LoginAnswer, parseLoginAnswer, onLoginServerInfo>},
    {NETC_MSG_LOGIN_FLAG_SET, parsed<UidBody, parseUidBody, onLoginFlag>},
    {NETC_MSG_LOGIN_FLAG_CLEAR, parsed<UidBody, parseUidBody, onLoginFlag>},
    {NETC_MSG_SESSION_REQUEST, parsed<SessionRequest, parseSessionRequest, onSessionRequest>},
};

}  // namespace

// The span only refers to the table, which has static storage, so it may be kept for as long as
// the program runs.
std::span<const Route> serverRoutes() {
    return kServerRoutes;
}

}  // namespace netc
