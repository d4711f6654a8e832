// NETC sessions and channels: status and information, reads, writes, channels and their
// callbacks, closing and resetting, paths, task lists and random ids. The device side's listen
// and accept are in netc_listen.cpp.
#include <arpa/inet.h>
#include <unistd.h>

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "netc/Include/netc_message.h"
#include "netc/Src/NETC/NetcInternal.h"
#include "netc/Src/NETC/NetcModule.h"
#include "netc/Src/NETC/NetcReliance.h"
#include "netc/Src/NETC/NetcSession.h"
#include "netc/Src/NETC/NetcWire.h"
#include "netc/Src/Platform/Linux/Common/DatagramBatch.h"

namespace netc {

thread_local int tSessionHold = 0;

namespace {

constexpr uint32_t kPollStepMs = 10;
constexpr uint32_t kRecentClosedMs = 20000;
constexpr int kDirectCloseRepeats = 3;
constexpr int kRelayCloseRepeats = 5;

struct RecentClosed {
    NETCRandomID id;
    uint32_t closedAtMs;
};
std::deque<RecentClosed> gRecentClosed;  // oldest first; gRecentClosedLock

bool channelUsable(const NETCSession* s, uint8_t channel) {
    return channel < NETC_MAX_CHANNELS && s->channelOn[channel] != 0;
}

bool uidMatches(const char* a, const char* b) {
    return std::strncmp(a, b, NETC_UID_LENGTH) == 0;
}

// Drops entries closed 20 s ago or earlier (gRecentClosedLock held).
void pruneRecentClosed(uint32_t now) {
    std::erase_if(gRecentClosed,
                  [now](const RecentClosed& e) { return now - e.closedAtMs >= kRecentClosedMs; });
}

void appendRecentClosed(const NETCRandomID& id) {
    const uint32_t now = nowMs();
    Lock guard(gRecentClosedLock);
    pruneRecentClosed(now);
    gRecentClosed.push_back(RecentClosed{id, now});
}

}  // namespace

SessionWire wireOf(const NETCSession* s) {
    SessionWire w;
    w.role = s->head.role;
    w.path = s->path;
    w.randomId = s->head.randomId;
    w.relaySessionId = s->relaySessionId;
    w.partial = s->partialScrambling;
    w.remoteProtocol = s->remoteProtocol;
    w.presetId = s->presetId;
    return w;
}

namespace {

// Releases a reference of an extra (try-port) socket; the socket goes at 0.
void releaseExtraSocket(TConnection* connection) {
    Lock guard(gExtraSocketLock);
    for (int i = 0; i < kExtraSocketCount; ++i) {
        if (gModule.extraSockets[i] == connection) {
            if (--gModule.extraSocketRefs[i] <= 0) {
                if (gModule.manager != nullptr) {
                    LinuxConnMgr_destroyConnection(gModule.manager, connection);
                }
                gModule.extraSockets[i] = nullptr;
                gModule.extraSocketRefs[i] = 0;
            }
            return;
        }
    }
}

void destroyConnection(TConnection*& c) {
    if (c != nullptr && gModule.manager != nullptr) {
        LinuxConnMgr_destroyConnection(gModule.manager, c);
    }
    c = nullptr;
}

// Fills the 156-byte record of a connected session (gSessionLock held).
void fillInfo(const NETCSession* s, NETCSessionInfo* info, bool full) {
    info->mode = s->connectionKind;
    info->role = static_cast<uint8_t>(s->head.role);
    std::memcpy(info->uid, s->head.uid, NETC_UID_LENGTH);
    char text[PFM_ADDRSTRLEN] = {};
    if (addressText(s->peerAddress, text)) {
        copyText(info->remoteAddress, sizeof info->remoteAddress, text);
    }
    info->remotePort = s->peerAddress.port;
    for (int c = 0; c < NETC_MAX_CHANNELS; ++c) {
        if (s->channelOn[c] != 0) {
            info->sentCount += s->sendCounter[c];
            info->receivedCount += s->receiveCounter[c];
        }
    }
    info->remoteVersion = s->remoteVersionWord;
    {
        Lock guard(gDeviceTableLock);
        for (const DeviceTableEntry& e : gModule.deviceTable) {
            if (e.raw[0] != 0 && uidMatches(reinterpret_cast<const char*>(e.raw), s->head.uid)) {
                std::memcpy(info->deviceValues, e.raw + 68, 6);
                break;
            }
        }
    }
    info->remoteNatType = s->head.remoteNatType;
    info->relayType = s->path == NETC_PATH_UDP_RELAY   ? NETC_RELAY_UDP
                      : s->path == NETC_PATH_TCP_RELAY ? NETC_RELAY_TCP
                                                       : NETC_RELAY_NONE;
    if (full) {
        info->localNatType = gModule.natType.load();
        info->flags = gModule.natKnown.load() ? 0 : 1;
    }
    copyText(info->localAddress, sizeof info->localAddress, s->localAddress);
    info->localPort = s->localPort;
}

// The common checks of the channel operations: -12, -14, the status.
int32_t sessionChecks(int32_t sid, NETCSession** out) {
    NETCSession* s = sessionAt(sid);
    if (s == nullptr) {
        return NETC_ER_INVALID_SESSION;
    }
    if (const int32_t status = statusOf(s); status != 0) {
        return status;
    }
    *out = s;
    return 0;
}

// The checks of a read or write (gSessionLock held): -59, -14, the status, -26.
int32_t channelChecks(int32_t sid, uint8_t channel, NETCSession** out) {
    if (gModule.device.refused) {
        return NETC_ER_SERVICE_REFUSED;
    }
    if (const int32_t rc = sessionChecks(sid, out); rc != 0) {
        return rc;
    }
    return channelUsable(*out, channel) ? 0 : NETC_ER_INVALID_CHANNEL;
}

}  // namespace

// NETC_Session_Write; `held`: the calling thread holds the session lock through
// NETC_Session_Lock, so the lock is not taken here and the message is sent under that hold (a
// send batch that the final NETC_Session_unLock lets go).
int32_t writeSession(int32_t sid, const char* data, int32_t length, uint8_t channel, bool held) {
    ModuleGate gate;
    if (!gate.ready()) {
        return NETC_ER_NOT_INITIALISED;
    }
    if (length < 0 || length > NETC_MAX_WRITE || (data == nullptr && length > 0)) {
        return NETC_ER_INVALID_ARGUMENT;
    }
    NetcMessage m(0, 0);
    TConnection* c = nullptr;
    char address[PFM_ADDRSTRLEN];
    uint16_t port = 0;
    int32_t overhead = NETC_HEADER_SIZE;
    {
        std::optional<Lock> guard;
        if (!held) {
            guard.emplace(gSessionLock);
        }
        NETCSession* s = nullptr;
        if (const int32_t rc = channelChecks(sid, channel, &s); rc != 0) {
            return rc;
        }
        const uint16_t sequence = static_cast<uint16_t>(s->sendCounter[channel] & 0xffffu);
        if (!buildSessionData(m, wireOf(s), channel, sequence, data,
                              static_cast<uint16_t>(length)) ||
            takeSendPath(s, &c, address, &port) == NETC_PATH_NONE) {
            return NETC_ER_NO_SEND_PATH;
        }
        ++s->sendCounter[channel];
        overhead = m.length() - length;
    }
    const int32_t sent = sendMessage(c, m.data(), m.length(), address, port);
    TObject_decRef(c);
    if (sent < 0) {
        return sent;
    }
    return sent < overhead ? 0 : sent - overhead;
}

int32_t sidOf(const NETCSession* session) {
    if (gModule.sessions == nullptr || session < gModule.sessions ||
        session >= gModule.sessions + gModule.sessionCount) {
        return -1;
    }
    return static_cast<int32_t>(session - gModule.sessions);
}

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
std::vector<SessionOwned> gSessionOwned;  // gSessionLock
}  // namespace

void resetSessionOwned(int32_t count) {
    std::vector<SessionOwned> fresh(count > 0 ? static_cast<size_t>(count) : 0);
    gSessionOwned.swap(fresh);
}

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
        NETCReceiveQueue().swap(*q);
    }
}

void clearChannelCounters(NETCSession* session, uint8_t channel) {
    if (channel < NETC_MAX_CHANNELS) {
        session->sendCounter[channel] = 0;
        session->receiveCounter[channel] = 0;
        session->expectedSequence[channel] = 0;
        session->deliveredCount[channel] = 0;
    }
}

uint16_t shortIdOf(const NETCSession* session) {
    return static_cast<uint16_t>(session->head.randomId.id & 0xffffu);
}

void shortenRandomId(NETCRandomID* id) {
    id->id &= 0xffffu;
    id->second = 0;
    id->kind = NETC_RANDOM_ID_SHORT;
}

int32_t takeSendPath(NETCSession* session, TConnection** connection, char* address,
                     uint16_t* port) {
    if (session->sendConnection == nullptr || session->path == NETC_PATH_NONE ||
        !addressText(session->peerAddress, address)) {
        return NETC_PATH_NONE;
    }
    TObject_incRef(session->sendConnection);
    *connection = session->sendConnection;
    *port = session->peerAddress.port;
    return session->path;
}

int32_t sendOnPath(NETCSession* session, uint8_t* message, int32_t length) {
    TConnection* c = nullptr;
    char address[PFM_ADDRSTRLEN];
    uint16_t port = 0;
    {
        Lock guard(gSessionLock);
        if (takeSendPath(session, &c, address, &port) == NETC_PATH_NONE) {
            return 0;
        }
    }
    const int32_t sent = sendMessage(c, message, length, address, port);
    TObject_decRef(c);
    return sent;
}

bool parseAddress(const char* text, uint16_t port, NETCNetAddr* out) {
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
    if (a.port == 0 && std::memcmp(a.address, zero, 16) == 0) {
        text[0] = '\0';
        return false;
    }
    if (a.family == NETC_ADDR_FAMILY_IPV4) {
        return inet_ntop(AF_INET, a.address, text, PFM_ADDRSTRLEN) != nullptr;
    }
    return inet_ntop(AF_INET6, a.address, text, PFM_ADDRSTRLEN) != nullptr;
}

int32_t findSessionByUID(const char* uid) {
    if (uid == nullptr) {
        return -1;
    }
    Lock guard(gSessionLock);
    for (int32_t sid = 0; sid < gModule.sessionCount; ++sid) {
        const NETCSession& s = gModule.sessions[sid];
        if (s.head.state == NETC_SESSION_CONNECTING && uidMatches(s.head.uid, uid)) {
            return sid;
        }
    }
    return -1;
}

namespace {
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

int32_t findSessionByRandomID(const NETCRandomID* id, int which) {
    if (id == nullptr || id->id == 0) {
        return -1;
    }
    Lock guard(gSessionLock);
    for (int32_t sid = 0; sid < gModule.sessionCount; ++sid) {
        const NETCSession& s = gModule.sessions[sid];
        if (stateMatches(s.head.state, which) && RandomIDCompare(&s.head.randomId, id) != 0) {
            return sid;
        }
    }
    return -1;
}

int32_t findPreSessionByRandomID(const NETCRandomID* id, int which) {
    if (id == nullptr || id->id == 0 || gModule.preSessions == nullptr) {
        return -1;
    }
    Lock guard(gSessionLock);
    for (int32_t i = 0; i < kMaxPreSessions; ++i) {
        const NETCSessionHead& p = gModule.preSessions[i];
        if (p.inUse != 0 && stateMatches(p.state, which) && RandomIDCompare(&p.randomId, id) != 0) {
            return i;
        }
    }
    return -1;
}

int32_t getFreePreSession() {
    if (gModule.preSessions == nullptr) {
        return -1;
    }
    Lock guard(gSessionLock);
    for (int32_t i = 0; i < kMaxPreSessions; ++i) {
        NETCSessionHead& p = gModule.preSessions[i];
        if (p.inUse == 0 && p.state == NETC_SESSION_FREE) {
            std::memset(&p, 0, sizeof p);
            p.inUse = 1;
            p.state = NETC_SESSION_CONNECTING;
            return i;
        }
    }
    return -1;
}

int32_t getFreeSessionSlot() {
    Lock guard(gSessionLock);
    for (int32_t sid = 0; sid < gModule.sessionCount; ++sid) {
        NETCSession& s = gModule.sessions[sid];
        if (s.head.state == NETC_SESSION_FREE) {
            _InitSessionSlot(&s);
            s.ownSid = sid;
            return sid;
        }
    }
    return -1;
}

int32_t findSessionByAddress(const char* address, uint16_t port) {
    NETCNetAddr sender;
    if (!parseAddress(address, port, &sender)) {
        return -1;
    }
    Lock guard(gSessionLock);
    for (int32_t sid = 0; sid < gModule.sessionCount; ++sid) {
        const NETCSession& s = gModule.sessions[sid];
        if (s.head.state == NETC_SESSION_CONNECTED && sameAddress(s.peerAddress, sender)) {
            return sid;
        }
    }
    return -1;
}

int32_t findSessionByRelay(const char* address, uint16_t port, uint16_t relaySid,
                           int32_t transport) {
    NETCNetAddr sender;
    if (!parseAddress(address, port, &sender)) {
        return -1;
    }
    const int path = transport == NETC_TRANSPORT_TCP ? NETC_PATH_TCP_RELAY : NETC_PATH_UDP_RELAY;
    Lock guard(gSessionLock);
    for (int32_t sid = 0; sid < gModule.sessionCount; ++sid) {
        const NETCSession& s = gModule.sessions[sid];
        if (s.head.state != NETC_SESSION_FREE && s.relaySessionId == relaySid &&
            sameAddress(s.pathAddress[path], sender)) {
            return sid;
        }
    }
    return -1;
}

bool allSessionsInUse() {
    Lock guard(gSessionLock);
    for (int32_t sid = 0; sid < gModule.sessionCount; ++sid) {
        if (gModule.sessions[sid].head.state == NETC_SESSION_FREE) {
            return false;
        }
    }
    return true;
}

bool isRecentClosedRandomID(const NETCRandomID* id) {
    {
        Lock guard(gSessionLock);
        if (!gModule.device.loginRan) {
            return false;
        }
    }
    Lock guard(gRecentClosedLock);
    pruneRecentClosed(nowMs());
    for (const RecentClosed& e : gRecentClosed) {
        if (RandomIDCompare(&e.id, id) != 0) {
            return true;
        }
    }
    return false;
}

void clearRecentClosed() {
    Lock guard(gRecentClosedLock);
    std::deque<RecentClosed>().swap(gRecentClosed);
}

void deleteAllTasks(NETCSessionHead* head) {
    SessionTaskCleanAllNodes(&head->tasks);
}

void releaseSessionConnections(NETCSession* session) {
    for (TConnection*& c : session->masterTcp) {
        destroyConnection(c);
    }
    for (TConnection*& c : session->probe) {
        destroyConnection(c);
    }
    for (NETCDeviceCandidate& candidate : session->candidates) {
        destroyConnection(candidate.tcp);
    }
}

void releaseAndClearSession(NETCSession* session, int32_t sid) {
    deleteAllTasks(&session->head);
    releaseSessionConnections(session);
    for (uint8_t c = 0; c < NETC_MAX_CHANNELS; ++c) {
        freeQueue(session, c);
        NETC_Reliable_DestroyReliance(&session->reliance[c]);
    }
    std::memset(session, 0, sizeof *session);
    session->channelOn[0] = 1;
    session->path = NETC_PATH_NONE;
    session->chosenCandidate = -1;
    session->ownSid = sid;
    std::memset(session->capabilityForm + 44, 1, 7);
}

std::atomic<void (*)(int32_t)> gPathHook{nullptr};

void closeAllSessionsForDeinit() {
    struct CloseCall {
        NETCChannelCloseCallback callback;
        int32_t sid;
        uint8_t channel;
    };
    std::vector<CloseCall> calls;
    {
        Lock guard(gSessionLock);
        for (int32_t sid = 0; sid < gModule.sessionCount; ++sid) {
            NETCSession& s = gModule.sessions[sid];
            deleteAllTasks(&s.head);
            releaseSessionConnections(&s);
            for (uint8_t c = 0; c < NETC_MAX_CHANNELS; ++c) {
                if (s.closeCallback[c] != nullptr) {
                    calls.push_back({s.closeCallback[c], sid, c});
                }
                NETC_Reliable_DestroyReliance(&s.reliance[c]);
                freeQueue(&s, c);
            }
        }
        for (int32_t i = 0; gModule.preSessions != nullptr && i < kMaxPreSessions; ++i) {
            deleteAllTasks(&gModule.preSessions[i]);
        }
    }
    for (const CloseCall& call : calls) {
        call.callback(call.sid, call.channel, NETC_CLOSE_BY_DEINITIALIZE);
    }
}

}  // namespace netc

using netc::gModule;
using netc::gSessionLock;
using netc::Lock;
using netc::ModuleGate;

extern "C" {

int32_t NETC_Check_Session_Status(int32_t sid) {
    return netc::withSession(sid, [](NETCSession* s) { return netc::statusOf(s); });
}

int32_t NETC_Session_Check_Ex(int32_t sid, NETCSessionInfo* info) {
    ModuleGate gate;
    if (!gate.ready()) {
        return NETC_ER_NOT_INITIALISED;
    }
    if (info == nullptr ||
        (info->size != NETC_SESSION_INFO_SIZE && info->size != NETC_SESSION_INFO_SHORT_SIZE)) {
        return NETC_ER_INVALID_ARGUMENT;
    }
    const int32_t size = info->size;
    std::memset(info, 0, sizeof *info);
    info->size = size;
    info->mode = NETC_MODE_NONE;
    Lock guard(gSessionLock);
    NETCSession* s = nullptr;
    if (const int32_t rc = netc::sessionChecks(sid, &s); rc != 0) {
        return rc;
    }
    netc::fillInfo(s, info, size == NETC_SESSION_INFO_SIZE);
    return 0;
}

int32_t NETC_Session_Check(int32_t sid, NETCSessionInfoShort* info) {
    if (info == nullptr) {
        return NETC_ER_INVALID_ARGUMENT;
    }
    NETCSessionInfo full;
    std::memset(&full, 0, sizeof full);
    full.size = NETC_SESSION_INFO_SHORT_SIZE;
    const int32_t rc = NETC_Session_Check_Ex(sid, &full);
    std::memset(info, 0, sizeof *info);
    info->mode = full.mode;
    info->role = full.role;
    std::memcpy(info->uid, full.uid, sizeof info->uid);
    std::memcpy(info->remoteAddress, full.remoteAddress, sizeof info->remoteAddress);
    info->remotePort = full.remotePort;
    info->sentCount = full.sentCount;
    info->receivedCount = full.receivedCount;
    info->remoteVersion = full.remoteVersion;
    std::memcpy(info->deviceValues, full.deviceValues, sizeof info->deviceValues);
    info->remoteNatType = full.remoteNatType;
    return rc;
}

int32_t NETC_Session_Check_ByCallBackFn(int32_t sid, NETCSessionStatusCallback callback) {
    return netc::withConnectedSession(sid, [&](NETCSession* s) {
        s->statusCallback = callback;
        return 0;
    });
}

void NETC_Session_Close(int32_t sid) {
    netc::DeferScope deferred;
    ModuleGate gate;
    if (!gate.ready()) {
        return;
    }
    Lock guard(gSessionLock);
    NETCSession* s = netc::sessionAt(sid);
    if (s == nullptr || s->head.state == NETC_SESSION_FREE || s->closing != 0) {
        return;
    }
    if (s->head.state == NETC_SESSION_CONNECTED) {
        netc::NetcMessage m(0, 0);
        if (netc::buildSessionClose(m, netc::wireOf(s))) {
            const int repeats =
                netc::wireRelayPath(s->path) ? netc::kRelayCloseRepeats : netc::kDirectCloseRepeats;
            for (int i = 0; i < repeats; ++i) {
                netc::sendOnPath(s, m.data(), m.length());
            }
        }
    }
    // The close callbacks run after the lock is released (deferred); the closing flag keeps a
    // second close and waiting readers off the record meanwhile.
    s->closing = 1;
    for (uint8_t c = 0; c < NETC_MAX_CHANNELS; ++c) {
        if (const NETCChannelCloseCallback cb = s->closeCallback[c]) {
            netc::defer([cb, sid, c] { cb(sid, c, NETC_CLOSE_BY_SESSION_CLOSE); });
        }
        NETC_Reliable_DestroyReliance(&s->reliance[c]);
    }
    if (gModule.tcpMode.load() && s->head.role == NETC_ROLE_CLIENT) {
        Lock table(netc::gDeviceTableLock);
        for (netc::DeviceTableEntry& e : gModule.deviceTable) {
            if (e.raw[0] != 0 &&
                netc::uidMatches(reinterpret_cast<const char*>(e.raw), s->head.uid)) {
                std::memset(e.raw + 68, 0xff, 6);
            }
        }
    }
    netc::deleteAllTasks(&s->head);
    netc::releaseSessionConnections(s);
    if (gModule.device.loggedIn) {
        netc::appendRecentClosed(s->head.randomId);
    }
    _ResetSession(s);
}

int32_t NETC_Session_Read(int32_t sid, void* buffer, int32_t size, int32_t timeout_ms,
                          uint8_t channel) {
    return NETC_Session_Read_Check_Lost(sid, buffer, size, timeout_ms, nullptr, nullptr, channel);
}

int32_t NETC_Session_Read_Check_Lost(int32_t sid, void* buffer, int32_t size, int32_t timeout_ms,
                                     uint16_t* sequence, uint8_t* lost, uint8_t channel) {
    {
        ModuleGate gate;
        if (!gate.ready()) {
            return NETC_ER_NOT_INITIALISED;
        }
        Lock guard(gSessionLock);
        NETCSession* s = nullptr;
        if (const int32_t rc = netc::channelChecks(sid, channel, &s); rc != 0) {
            return rc;
        }
    }
    if (size < 0 || (buffer == nullptr && size > 0)) {
        return NETC_ER_INVALID_ARGUMENT;
    }
    const auto deadline = netc::deadlineAfter(timeout_ms);
    for (;;) {
        const uint64_t seen = netc::stateGeneration();
        {
            ModuleGate gate;
            if (!gate.ready()) {
                return NETC_ER_TIMEOUT;
            }
            Lock guard(gSessionLock);
            NETCSession* s = netc::sessionAt(sid);
            if (s == nullptr || s->closing != 0) {
                return NETC_ER_INVALID_SESSION;
            }
            NETCReceiveQueue* q = netc::receiveQueueOf(s, channel);
            while (q != nullptr && !q->empty()) {
                const NETCReceivedMessage m = std::move(q->front());
                q->pop_front();
                const int32_t length = static_cast<int32_t>(m.data.size());
                const int32_t n = length < size ? length : size;
                if (n > 0) {
                    std::memcpy(buffer, m.data.data(), static_cast<size_t>(n));
                }
                if (sequence != nullptr) {
                    *sequence = m.sequence;
                }
                if (lost != nullptr) {
                    *lost = m.sequence == s->expectedSequence[channel] ? 0 : 1;
                }
                s->expectedSequence[channel] = static_cast<uint16_t>(m.sequence + 1);
                if (n > 0) {
                    return n;
                }
            }
            if (timeout_ms == 0) {
                return 0;
            }
            if (const int32_t status = netc::statusOf(s); status != 0) {
                return status;
            }
            if (netc::passed(deadline)) {
                return NETC_ER_TIMEOUT;
            }
        }
        netc::waitStateChange(seen, netc::kPollStepMs);
    }
}

int32_t NETC_Session_Write(int32_t sid, const char* data, int32_t length, uint8_t channel) {
    return netc::writeSession(sid, data, length, channel, false);
}

int32_t NETC_Session_Write_Locked(int32_t sid, const char* data, int32_t length, uint8_t channel) {
    assert(netc::sessionHeldByCaller());
    return netc::writeSession(sid, data, length, channel, netc::sessionHeldByCaller());
}

int32_t NETC_Session_Channel_ON(int32_t sid, uint8_t channel) {
    return netc::withConnectedSession(sid, [&](NETCSession* s) {
        if (channel >= NETC_MAX_CHANNELS) {
            return NETC_ER_INVALID_CHANNEL;
        }
        if (s->reliance[channel] == nullptr &&
            NETC_Reliable_NewReliance(sid, channel, &s->reliance[channel]) != TERROR_OK) {
            return NETC_ER_RESOURCE;
        }
        s->channelOn[channel] = 1;
        return 0;
    });
}

int32_t NETC_Session_Channel_OFF(int32_t sid, uint8_t channel) {
    return netc::withConnectedSession(sid, [&](NETCSession* s) {
        if (channel >= NETC_MAX_CHANNELS) {
            return NETC_ER_INVALID_CHANNEL;
        }
        if (channel == 0) {
            return 0;
        }
        s->expectedSequence[channel] = 0;
        s->channelOn[channel] = 0;
        s->recvCallback[channel] = nullptr;
        s->idleCallback[channel] = nullptr;
        s->idleFlag[channel] = 0;
        netc::freeQueue(s, channel);
        if (s->reliance[channel] != nullptr &&
            NETC_Reliable_DestroyReliance(&s->reliance[channel]) != TERROR_OK) {
            return NETC_ER_RESOURCE;
        }
        return 0;
    });
}

int32_t NETC_Session_Channel_Check_ON_OFF(int32_t sid, uint8_t channel) {
    return netc::withConnectedSession(sid, [&](NETCSession* s) {
        if (channel >= NETC_MAX_CHANNELS) {
            return NETC_ER_INVALID_ARGUMENT;
        }
        return s->channelOn[channel] != 0 ? 1 : 0;
    });
}

int32_t NETC_Session_Get_Free_Channel(int32_t sid) {
    return netc::withConnectedSession(sid, [&](NETCSession* s) -> int32_t {
        for (uint8_t c = 1; c < NETC_MAX_CHANNELS; ++c) {
            if (s->channelOn[c] == 0) {
                if (const int32_t rc = NETC_Session_Channel_OFF(sid, c); rc != 0) {
                    return rc;
                }
                if (const int32_t rc = NETC_Session_Channel_ON(sid, c); rc != 0) {
                    return rc;
                }
                return c;
            }
        }
        return NETC_ER_NO_FREE_CHANNEL;
    });
}

}  // extern "C"

namespace {
// The common part of the three private setters: the session record under the lock, or null.
template <typename F>
void setChannelField(int32_t sid, uint8_t channel, uint32_t magic, F&& set) {
    if (magic != NETC_PRIVATE_MAGIC || sid < 0 || channel >= NETC_MAX_CHANNELS) {
        return;
    }
    ModuleGate gate;
    if (!gate.ready()) {
        return;
    }
    Lock guard(gSessionLock);
    if (NETCSession* s = netc::sessionAt(sid)) {
        set(s);
    }
}
}  // namespace

extern "C" {

void NETC_Session_Set_Channel_RcvCb(int32_t sid, uint8_t channel, NETCChannelRecvCallback callback,
                                    uint32_t magic) {
    setChannelField(sid, channel, magic,
                    [&](NETCSession* s) { s->recvCallback[channel] = callback; });
}

void NETC_Session_Set_Channel_RcvIdleCb(int32_t sid, uint8_t channel,
                                        NETCChannelIdleCallback callback, uint32_t magic) {
    setChannelField(sid, channel, magic, [&](NETCSession* s) {
        s->idleCallback[channel] = callback;
        s->idleFlag[channel] = 0;
    });
}

void NETC_Session_Set_CloseCb(int32_t sid, uint8_t channel, NETCChannelCloseCallback callback,
                              uint32_t magic) {
    setChannelField(sid, channel, magic,
                    [&](NETCSession* s) { s->closeCallback[channel] = callback; });
}

void NETC_Session_Lock(void) {
    netc::ensureLocks();
    if (netc::tSessionHold++ == 0) {
        netc::openDatagramBatch();
        pfm_mutex_lock(&gSessionLock, 1);
    }
}

void NETC_Session_unLock(void) {
    if (netc::tSessionHold > 0 && --netc::tSessionHold == 0) {
        pfm_mutex_unlock(&gSessionLock);
        netc::closeDatagramBatch();
    }
}

int32_t NETC_Get_Remote_ProtocolVersion(int32_t sid) {
    return netc::withConnectedSession(
        sid, [](NETCSession* s) { return static_cast<int32_t>(s->remoteProtocol); });
}

int32_t NETC_Set_Partial_Encryption(int32_t sid, int32_t on) {
    return netc::withConnectedSession(sid, [&](NETCSession* s) {
        if (s->partialSupport == 0) {
            return NETC_ER_NO_PARTIAL_SCRAMBLING;
        }
        s->partialScrambling = (on & 0xff) != 0 ? 1 : 0;
        return 0;
    });
}

void _SetSessionPath(int32_t path, int32_t sid, TConnection* connection, const char* address,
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
    Lock guard(gSessionLock);
    NETCSession* s = netc::sessionAt(sid);
    if (s == nullptr) {
        return;
    }
    s->pathConnection[path] = connection;
    s->pathAddress[path] = a;
    if (s->path != NETC_PATH_NONE && path >= s->path) {
        return;
    }
    s->path = path;
    s->sendConnection = connection;
    s->peerAddress = a;
    if (path == NETC_PATH_LAN) {
        s->head.remoteNatType = gModule.natType.load();
    }
    char local[PFM_ADDRSTRLEN] = {};
    uint16_t localPort = 0;
    if (connection != nullptr &&
        LinuxTConnection_getLocalAddress(connection, local, &localPort) == TERROR_OK) {
        netc_convert_to_IPv4_addr(local);
        std::memcpy(s->localAddress, local, sizeof s->localAddress);
        s->localPort = localPort;
    }
    if (const NETCConnModeCallback cb = gModule.connModeCallback.load()) {
        netc::defer([cb, sid, path] { cb(sid, path); });
    }
}

void _ResetSession(NETCSession* session) {
    if (session == nullptr) {
        return;
    }
    Lock guard(gSessionLock);
    const int32_t sid = netc::sidOf(session);
    if (sid < 0) {
        return;
    }
    session->closing = 1;
    _RemoveTryPortJob(&session->head.randomId);
    if (session->pathConnection[NETC_PATH_P2P] != nullptr) {
        netc::releaseExtraSocket(session->pathConnection[NETC_PATH_P2P]);
    }
    netc::releaseAndClearSession(session, sid);
}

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

void PrintRecentClosedRandomID(void) {
    netc::ensureLocks();
    Lock guard(netc::gRecentClosedLock);
    for (const netc::RecentClosed& n : netc::gRecentClosed) {
        std::printf("randomID[%d], mac[%d], ver[%d]\n", static_cast<int>(n.id.id),
                    static_cast<int>(n.id.second), static_cast<int>(n.id.kind));
    }
}

int32_t __Fill_ReadBuf(int32_t sid, const void* data, int32_t length, uint16_t sequence,
                       uint8_t channel) {
    ModuleGate gate;
    if (!gate.ready() || length < 0 || length > 0xffff || (data == nullptr && length > 0)) {
        return -1;
    }
    Lock guard(gSessionLock);
    NETCSession* s = netc::sessionAt(sid);
    if (s == nullptr) {
        return -1;
    }
    s->silentSeconds = 0;
    if (!netc::channelUsable(s, channel)) {
        return -1;
    }
    NETCReceiveQueue* q = netc::receiveQueueOf(s, channel);
    if (q == nullptr || q->size() >= kReceiveQueueLimit) {
        return -2;
    }
    NETCReceivedMessage& m = q->emplace_back();
    m.sequence = sequence;
    m.index = s->receiveCounter[channel];
    if (length > 0) {
        const auto* bytes = static_cast<const uint8_t*>(data);
        m.data.assign(bytes, bytes + length);
    }
    ++s->deliveredCount[channel];
    ++s->receiveCounter[channel];
    return 0;
}

int32_t FindSID_BySessionInfo(const NETCSession* session) {
    ModuleGate gate;
    if (!gate.ready()) {
        return -1;
    }
    Lock guard(gSessionLock);
    return netc::sidOf(session);
}

}  // extern "C"
