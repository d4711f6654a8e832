// NETC session slots: the session table and what each slot owns beyond its record, send
// paths, numeric addresses, the lookups by UID, random id, address and relay, and random ids.
// The exported session calls (status, reads, writes, channels) are in netc_session_api.cpp,
// closing and resetting in netc_session_close.cpp, the device side's listen and accept in
// netc_listen.cpp.
#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include "netc/Src/NETC/NetcInternal.h"
#include "netc/Src/NETC/NetcModule.h"
#include "netc/Src/NETC/NetcSendAddress.h"
#include "netc/Src/NETC/NetcSession.h"
#include "netc/Src/NETC/NetcWire.h"

namespace netc {

// Compares at most NETC_UID_LENGTH characters, so a UID that fills its field needs no terminator.
// A shorter one ends at its null, and case counts.
bool uidMatches(const char* a, const char* b) {
    return std::strncmp(a, b, NETC_UID_LENGTH) == 0;
}

// Copies what the message builder needs out of the record, so the caller must hold gSessionLock
// only while the copy is made.
SessionWire wireOf(const NETCSession* s) {
    SessionWire w;
    w.role = s->head.role;
    w.path = s->link.path;
    w.randomId = s->head.randomId;
    w.relaySessionId = s->link.relaySessionId;
    w.partial = s->peer.partialScrambling;
    w.remoteProtocol = s->peer.remoteProtocol;
    w.presetId = s->stops.presetId;
    return w;
}

// Turns a record pointer into its table index by pointer distance: a pointer to the third record
// gives 2. A null pointer, or one outside the table, gives -1.
int32_t sidOf(const NETCSession* session) {
    if (gModule.sessions == nullptr || session < gModule.sessions ||
        session >= gModule.sessions + gModule.sessionCount) {
        return -1;
    }
    return static_cast<int32_t>(session - gModule.sessions);
}

// Free and connecting slots fall into the default, so callers see them as invalid sessions rather
// than as a state of their own.
int32_t statusOf(const NETCSession* session) {
    switch (session->head.state) {
        case NETC_SESSION_CONNECTED:
            return 0;
        case NETC_SESSION_CLOSED_BY_PEER:
            return NETC_ER_CLOSED_BY_PEER;
        case NETC_SESSION_TIMED_OUT:
            return NETC_ER_SESSION_TIMEOUT;
        default:
            return NETC_ER_INVALID_SESSION;
    }
}

namespace {
// Runs parallel to gModule.sessions: entry n belongs to session n, and receiveQueueOf is the way
// in.
std::vector<SessionOwned> gSessionOwned;  // gSessionLock
}  // namespace

// The old entries end up in `fresh` and are destroyed on return, with any messages still queued.
// Pointers from receiveQueueOf do not survive this call.
void resetSessionOwned(int32_t count) {
    std::vector<SessionOwned> fresh(count > 0 ? static_cast<size_t>(count) : 0);
    gSessionOwned.swap(fresh);
}

// Checks the index against both the session table and the owned table, as the two are sized
// separately. The pointer is valid only while gSessionLock is held.
NETCReceiveQueue* receiveQueueOf(const NETCSession* session, uint8_t channel) {
    const int32_t sid = sidOf(session);
    if (sid < 0 || static_cast<size_t>(sid) >= gSessionOwned.size() ||
        channel >= NETC_MAX_CHANNELS) {
        return nullptr;
    }
    return &gSessionOwned[static_cast<size_t>(sid)].queue[channel];
}

void freeQueue(const NETCSession* session, uint8_t channel) {
    if (NETCReceiveQueue* q = receiveQueueOf(session, channel)) {
        // Swapping with an empty temporary drops the messages and lets the queue's storage go at
        // the end of the statement.
        NETCReceiveQueue().swap(*q);
    }
}

void clearChannelCounters(NETCSession* session, uint8_t channel) {
    if (channel < NETC_MAX_CHANNELS) {
        session->channels.sendCounter[channel] = 0;
        session->channels.receiveCounter[channel] = 0;
        session->channels.expectedSequence[channel] = 0;
        session->channels.deliveredCount[channel] = 0;
    }
}

// Keeps the low 16 bits: an id of 0x12345678 gives 0x5678.
uint16_t shortIdOf(const NETCSession* session) {
    return static_cast<uint16_t>(session->head.randomId.id & 0xffffu);
}

// Changes the kind along with the value, because RandomIDCompare never matches a short id with a
// long one.
void shortenRandomId(NETCRandomID* id) {
    id->id &= 0xffffu;
    id->second = 0;
    id->kind = NETC_RANDOM_ID_SHORT;
}

// `address` must have room for PFM_ADDRSTRLEN characters. On NETC_PATH_NONE no reference was taken
// and `connection` and `port` are left as they were; on success the caller must drop the
// reference.
int32_t takeSendPath(NETCSession* session, TConnection** connection, char* address,
                     uint16_t* port) {
    if (session->link.sendConnection == nullptr || session->link.path == NETC_PATH_NONE ||
        !sendAddressText(session->link.peerAddress, address)) {
        return NETC_PATH_NONE;
    }
    // The reference keeps the connection alive once the caller releases gSessionLock, as
    // writeSession does before it sends.
    TObject_incRef(session->link.sendConnection);
    *connection = session->link.sendConnection;
    *port = session->link.peerAddress.port;
    return session->link.path;
}

// Unlike writeSession, this sends while the caller's gSessionLock is still held. A session with no
// usable path returns 0, not an error.
int32_t sendOnPathLocked(NETCSession* session, uint8_t* message, int32_t length) {
    TConnection* c = nullptr;
    char address[PFM_ADDRSTRLEN];
    uint16_t port = 0;
    {
        netc::requireHeld(netc::gSessionLock);
        if (takeSendPath(session, &c, address, &port) == NETC_PATH_NONE) {
            return 0;
        }
    }
    const int32_t sent = sendMessage(c, message, length, address, port);
    TObject_decRef(c);
    return sent;
}

// Accepts numeric text only; host names are not resolved. On failure `out` is left all zero.
bool parseAddress(const char* text, uint16_t port, NETCNetAddr* out) {
    // The unused bytes must be zero, since sameAddress compares the whole array even for IPv4,
    // where only the first four are filled.
    std::memset(out, 0, sizeof *out);
    if (text == nullptr) {
        return false;
    }
    in_addr a4;
    if (inet_pton(AF_INET, text, &a4) == 1) {
        out->family = NETC_ADDR_FAMILY_IPV4;
        std::memcpy(out->address, &a4, 4);
        out->port = port;
        return true;
    }
    in6_addr a6;
    if (inet_pton(AF_INET6, text, &a6) == 1) {
        // An IPv4 address mapped into IPv6 is stored as plain IPv4, taken from bytes 12 to 15.
        // Without this, one peer seen through both socket kinds would compare as two addresses.
        if (IN6_IS_ADDR_V4MAPPED(&a6)) {
            out->family = NETC_ADDR_FAMILY_IPV4;
            std::memcpy(out->address, &a6.s6_addr[12], 4);
        } else {
            out->family = NETC_ADDR_FAMILY_IPV6;
            std::memcpy(out->address, &a6, 16);
        }
        out->port = port;
        return true;
    }
    return false;
}

bool sameAddress(const NETCNetAddr& a, const NETCNetAddr& b) {
    return a.family == b.family && a.port == b.port &&
           std::memcmp(a.address, b.address, sizeof a.address) == 0;
}

bool addressText(const NETCNetAddr& a, char* text) {
    static const uint8_t zero[16] = {};
    // Port and address both zero mean that no address was set. A zero address with a port is still
    // turned into text.
    if (a.port == 0 && std::memcmp(a.address, zero, 16) == 0) {
        text[0] = '\0';
        return false;
    }
    if (a.family == NETC_ADDR_FAMILY_IPV4) {
        return inet_ntop(AF_INET, a.address, text, PFM_ADDRSTRLEN) != nullptr;
    }
    return inet_ntop(AF_INET6, a.address, text, PFM_ADDRSTRLEN) != nullptr;
}

int32_t findSessionByUIDLocked(const char* uid) {
    if (uid == nullptr) {
        return -1;
    }
    netc::requireHeld(netc::gSessionLock);
    for (int32_t sid = 0; sid < gModule.sessionCount; ++sid) {
        const NETCSession& s = gModule.sessions[sid];
        // Only sessions still connecting are candidates, so an established session with the same
        // UID is not returned.
        if (s.head.state == NETC_SESSION_CONNECTING && uidMatches(s.head.uid, uid)) {
            return sid;
        }
    }
    return -1;
}

namespace {
// `which` is 1 for connected, 0 for connecting, and any other value for every state but free.
bool stateMatches(uint8_t state, int which) {
    switch (which) {
        case 1:
            return state == NETC_SESSION_CONNECTED;
        case 0:
            return state == NETC_SESSION_CONNECTING;
        default:
            return state != NETC_SESSION_FREE;
    }
}
}  // namespace

int32_t findSessionByRandomIDLocked(const NETCRandomID* id, int which) {
    // A zero id counts as no id. Letting it through could match records whose id was not set yet.
    if (id == nullptr || id->id == 0) {
        return -1;
    }
    netc::requireHeld(netc::gSessionLock);
    for (int32_t sid = 0; sid < gModule.sessionCount; ++sid) {
        const NETCSession& s = gModule.sessions[sid];
        if (stateMatches(s.head.state, which) && RandomIDCompare(&s.head.randomId, id) != 0) {
            return sid;
        }
    }
    return -1;
}

int32_t findPreSessionByRandomIDLocked(const NETCRandomID* id, int which) {
    if (id == nullptr || id->id == 0 || gModule.preSessions == nullptr) {
        return -1;
    }
    netc::requireHeld(netc::gSessionLock);
    for (int32_t i = 0; i < kMaxPreSessions; ++i) {
        const NETCSessionHead& p = gModule.preSessions[i];
        // A pre-session needs inUse as well as a matching state, as getFreePreSessionLocked treats
        // the two as separate marks.
        if (p.inUse != 0 && stateMatches(p.state, which) && RandomIDCompare(&p.randomId, id) != 0) {
            return i;
        }
    }
    return -1;
}

int32_t getFreePreSessionLocked() {
    if (gModule.preSessions == nullptr) {
        return -1;
    }
    netc::requireHeld(netc::gSessionLock);
    for (int32_t i = 0; i < kMaxPreSessions; ++i) {
        NETCSessionHead& p = gModule.preSessions[i];
        if (p.inUse == 0 && p.state == NETC_SESSION_FREE) {
            // Clearing and claiming happen under one hold of the lock, so a second caller skips
            // this entry and no field of its former user remains.
            std::memset(&p, 0, sizeof p);
            p.inUse = 1;
            p.state = NETC_SESSION_CONNECTING;
            return i;
        }
    }
    return -1;
}

int32_t getFreeSessionSlotLocked() {
    netc::requireHeld(netc::gSessionLock);
    for (int32_t sid = 0; sid < gModule.sessionCount; ++sid) {
        NETCSession& s = gModule.sessions[sid];
        if (s.head.state == NETC_SESSION_FREE) {
            _InitSessionSlotLocked(&s);
            // Set after the slot's initialisation, so that step cannot overwrite the index.
            s.connect.ownSid = sid;
            return sid;
        }
    }
    return -1;
}

int32_t findSessionByAddressLocked(const char* address, uint16_t port) {
    NETCNetAddr sender;
    if (!parseAddress(address, port, &sender)) {
        return -1;
    }
    netc::requireHeld(netc::gSessionLock);
    for (int32_t sid = 0; sid < gModule.sessionCount; ++sid) {
        const NETCSession& s = gModule.sessions[sid];
        // Compares with peerAddress, the address currently sent to, and not with the addresses
        // stored for other paths.
        if (s.head.state == NETC_SESSION_CONNECTED && sameAddress(s.link.peerAddress, sender)) {
            return sid;
        }
    }
    return -1;
}

// Sessions may share one relay address, so the relay's session id must match too. The comparison
// uses the address stored for the relay path, so a session is found even while it sends over a
// better path.
int32_t findSessionByRelayLocked(const char* address, uint16_t port, uint16_t relaySid,
                                 int32_t transport) {
    NETCNetAddr sender;
    if (!parseAddress(address, port, &sender)) {
        return -1;
    }
    const int path = transport == NETC_TRANSPORT_TCP ? NETC_PATH_TCP_RELAY : NETC_PATH_UDP_RELAY;
    netc::requireHeld(netc::gSessionLock);
    for (int32_t sid = 0; sid < gModule.sessionCount; ++sid) {
        const NETCSession& s = gModule.sessions[sid];
        if (s.head.state != NETC_SESSION_FREE && s.link.relaySessionId == relaySid &&
            sameAddress(s.link.pathAddress[path], sender)) {
            return sid;
        }
    }
    return -1;
}

// A table with no slots counts as full.
bool allSessionsInUseLocked() {
    netc::requireHeld(netc::gSessionLock);
    for (int32_t sid = 0; sid < gModule.sessionCount; ++sid) {
        if (gModule.sessions[sid].head.state == NETC_SESSION_FREE) {
            return false;
        }
    }
    return true;
}

std::atomic<void (*)(int32_t)> gPathHook{nullptr};

}  // namespace netc

using netc::gModule;
using netc::gSessionLock;
using netc::Lock;
using netc::ModuleGate;

extern "C" {

// Records a path for the session and switches sending to it only if it ranks better than the
// current one. Lower path values win: a LAN path replaces a relay, while a relay found after LAN
// is only stored.
void _SetSessionPathLocked(int32_t path, int32_t sid, TConnection* connection, const char* address,
                           uint16_t port) {
    if (path < NETC_PATH_LAN || path > NETC_PATH_TCP_RELAY) {
        return;
    }
    if (void (*hook)(int32_t) = netc::gPathHook.load()) {
        hook(sid);
    }
    NETCNetAddr a;
    if (!netc::parseAddress(address, port, &a)) {
        return;
    }
    ModuleGate gate;
    if (!gate.ready()) {
        return;
    }
    netc::requireHeld(netc::gSessionLock);
    NETCSession* s = netc::sessionAt(sid);
    if (s == nullptr) {
        return;
    }
    // Stored before the ranking test, because findSessionByRelayLocked looks up relay addresses of
    // paths that are not in use for sending.
    s->link.pathConnection[path] = connection;
    s->link.pathAddress[path] = a;
    // The test is >=, so reporting the current path again neither changes the send address nor
    // calls the mode callback a second time.
    if (s->link.path != NETC_PATH_NONE && path >= s->link.path) {
        return;
    }
    s->link.path = path;
    s->link.sendConnection = connection;
    s->link.peerAddress = a;
    if (path == NETC_PATH_LAN) {
        s->head.remoteNatType = gModule.network.natType.load();
    }
    char local[PFM_ADDRSTRLEN] = {};
    uint16_t localPort = 0;
    // If the local address cannot be read, the record keeps the one it had.
    if (connection != nullptr &&
        LinuxTConnection_getLocalAddress(connection, local, &localPort) == TERROR_OK) {
        netc_convert_to_IPv4_addr(local);
        std::memcpy(s->link.localAddress, local, sizeof s->link.localAddress);
        s->link.localPort = localPort;
    }
    if (const NETCConnModeCallback cb = gModule.options.connModeCallback.load()) {
        // Handed to defer instead of being called here, where gSessionLock is held. The lambda
        // captures copies, so it does not depend on the session record later.
        netc::defer([cb, sid, path] { cb(sid, path); });
    }
}

void _SetSessionPath(int32_t path, int32_t sid, TConnection* connection, const char* address,
                     uint16_t port) {
    netc::Lock guard(netc::gSessionLock);
    return _SetSessionPathLocked(path, sid, connection, address, port);
}

// A short id is cut to 16 bits and its second word cleared. Any other kind changes only `kind`,
// and RandomIDCompare then never matches the record.
void RandomIDValueUpdate(NETCRandomID* record, uint32_t kind, uint32_t first, uint32_t second) {
    if (record == nullptr) {
        return;
    }
    if (kind == NETC_RANDOM_ID_LONG) {
        record->id = first;
        record->second = second;
    } else if (kind == NETC_RANDOM_ID_SHORT) {
        record->id = first & 0xffffu;
        record->second = 0;
    }
    record->kind = kind;
}

// Returns 1 for equal and 0 for different, the reverse of strcmp. Null, differing kinds and
// unknown kinds all count as different.
int32_t RandomIDCompare(const NETCRandomID* a, const NETCRandomID* b) {
    if (a == nullptr || b == nullptr || a->kind != b->kind) {
        return 0;
    }
    if (a->kind == NETC_RANDOM_ID_LONG) {
        return a->id == b->id && a->second == b->second ? 1 : 0;
    }
    if (a->kind == NETC_RANDOM_ID_SHORT) {
        return a->id == b->id ? 1 : 0;
    }
    return 0;
}

int32_t FindSID_BySessionInfo(const NETCSession* session) {
    ModuleGate gate;
    if (!gate.ready()) {
        return -1;
    }
    // The table's pointer and size are read under the lock, so the range test in sidOf sees a
    // matching pair.
    Lock guard(gSessionLock);
    return netc::sidOf(session);
}

}  // extern "C"
