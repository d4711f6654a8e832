// Session keep-alive (the layer's one periodic pass over every connected session), the relay
// connect request, and three helpers of the session table.
#include <cstdlib>
#include <cstring>

#include "netc/Src/NETC/NetcInternal.h"
#include "netc/Src/NETC/NetcModule.h"
#include "netc/Src/NETC/NetcReliance.h"
#include "netc/Src/NETC/NetcSession.h"
#include "netc/Src/NETC/NetcWire.h"

namespace netc {
namespace {

constexpr uint32_t kQuietSeconds = 4;  // up to this many silent seconds, every second pass sends

// Times a session out: state 4, then its status callback and every channel's receive callback
// with -23. Runs on the task thread with gSessionLock held; the callbacks are deferred until the
// task manager has let the lock go.
void timeOut(int32_t sid, NETCSession& s) {
    s.head.state = NETC_SESSION_TIMED_OUT;
    if (const NETCSessionStatusCallback cb = s.channels.statusCallback) {
        defer([cb, sid] { cb(sid, NETC_ER_SESSION_TIMEOUT); });
    }
    for (uint8_t c = 0; c < NETC_MAX_CHANNELS; ++c) {
        if (const NETCChannelRecvCallback cb = s.channels.recvCallback[c]) {
            defer([cb, sid, c] { cb(sid, c, nullptr, 0, NETC_ER_SESSION_TIMEOUT); });
        }
    }
}

}  // namespace
}  // namespace netc

using netc::gModule;
using netc::gSessionLock;
using netc::Lock;
using netc::ModuleGate;

extern "C" {

void SessionAliveTaskCB(TaskMngTask* /*task*/, uint32_t /*period*/, uint16_t /*argument*/,
                        void* /*user*/, int32_t /*expired*/) {
    ModuleGate gate;
    if (!gate.ready()) {
        return;
    }
    netc::requireHeld(netc::gSessionLock);
    const int64_t limit = gModule.options.aliveTimeoutS.load();
    const bool counting = !gModule.options.noTimeout.load();
    for (int32_t sid = 0; sid < gModule.sessionCount; ++sid) {
        NETCSession& s = gModule.sessions[sid];
        if (s.head.state != NETC_SESSION_CONNECTED) {
            continue;
        }
        if (static_cast<int64_t>(s.link.silentSeconds) > limit) {
            netc::timeOut(sid, s);
            continue;
        }
        if (counting && s.link.silentSeconds < UINT32_MAX) {
            ++s.link.silentSeconds;
        }
        if (s.link.silentSeconds <= netc::kQuietSeconds && s.connect.keepAliveToggle <= 0) {
            ++s.connect.keepAliveToggle;
            continue;
        }
        s.connect.keepAliveToggle = 0;
        netc::NetcMessage m(0, 0);
        if (netc::buildKeepAlive(m, netc::wireOf(&s))) {
            netc::sendOnPathLocked(&s, m.data(), m.length());
        }
    }
}

void _SendRelayConnect(TConnection* connection, const char* address, uint16_t port, const char* uid,
                       const uint8_t* randomId, uint8_t relayVersion) {
    if (connection == nullptr || address == nullptr || uid == nullptr) {
        return;
    }
    if (relayVersion < 10 && _FindConnectedSessionByUIDLocked(uid) >= 0) {
        return;
    }
    netc::NetcMessage m(0, 0);
    netc::buildRelayConnect(m, uid, randomId, relayVersion);
    netc::sendMessage(connection, m.data(), m.length(), address, port);
}

int32_t _FindConnectedSessionByUIDLocked(const char* uid) {
    if (uid == nullptr) {
        return -1;
    }
    ModuleGate gate;
    if (!gate.ready()) {
        return -1;
    }
    netc::requireHeld(netc::gSessionLock);
    for (int32_t sid = 0; sid < gModule.sessionCount; ++sid) {
        const NETCSession& s = gModule.sessions[sid];
        if (s.head.state == NETC_SESSION_CONNECTED &&
            std::strncmp(s.head.uid, uid, NETC_UID_LENGTH) == 0) {
            return sid;
        }
    }
    return -1;
}

void _InitSessionSlotLocked(NETCSession* session) {
    if (session == nullptr) {
        return;
    }
    netc::requireHeld(netc::gSessionLock);
    const int32_t sid = netc::sidOf(session);
    // Whatever the record still holds is released first: clearing it would leak its tasks,
    // connections, queues and reliances.
    netc::releaseAndClearSession(session, sid);
    NETC_Reliable_NewReliance(sid, 0, &session->channels.reliance[0]);
    session->head.state = NETC_SESSION_CONNECTING;
    for (NETCDeviceCandidate& c : session->connect.candidates) {
        c.rank = -1;
    }
    session->connect.firstAnsweringServer = -1;
    session->connect.serverIndex = -1;
}

int32_t _GetSendPath(int32_t sid, TConnection** connection, NETCNetAddr* peer) {
    ModuleGate gate;
    if (!gate.ready()) {
        return NETC_PATH_NONE;
    }
    Lock guard(gSessionLock);
    const NETCSession* s = netc::sessionAt(sid);
    if (s == nullptr || s->link.sendConnection == nullptr) {
        return NETC_PATH_NONE;
    }
    if (connection != nullptr) {
        *connection = s->link.sendConnection;
    }
    if (peer != nullptr) {
        *peer = s->link.peerAddress;
    }
    return s->link.path;
}

}  // extern "C"
