// Closing sessions: NETC_Session_Close, the reset of a record to a free slot, the release of
// what a record holds, the close of every session at de-initialisation, and the device side's
// list of recently closed random ids.
#include <cstdio>
#include <cstring>
#include <deque>
#include <vector>

#include "netc/Include/netc_message.h"
#include "netc/Src/NETC/NetcInternal.h"
#include "netc/Src/NETC/NetcModule.h"
#include "netc/Src/NETC/NetcReliance.h"
#include "netc/Src/NETC/NetcSession.h"
#include "netc/Src/NETC/NetcWire.h"

namespace netc {

namespace {

// Ends a session in a fixed order: tell a connected peer while the path still works, mark the
// record closing, queue the channel callbacks, release tasks, connections and channel state, then
// clear the slot so that it can be taken again. NETC_Session_Close and _ResetSession both finish
// in _ResetSessionLocked, which needs gSessionLock held. Where locks nest here, gSessionLock is
// the outer one. Channel callbacks are collected under that lock and called after it, both on a
// close and at de-initialisation.
constexpr uint32_t kRecentClosedMs = 20000;
constexpr int kDirectCloseRepeats = 3;
constexpr int kRelayCloseRepeats = 5;

struct RecentClosed {
    NETCRandomID id;
    uint32_t closedAtMs;
};
std::deque<RecentClosed> gRecentClosed;  // oldest first; gRecentClosedLock

// Drops entries closed 20 s ago or earlier (gRecentClosedLock held).
void pruneRecentClosed(uint32_t now) {
    // The unsigned difference stays right when the millisecond counter wraps: closed at 0xFFFFF000
    // and checked at 0x00001000 gives 8192, so the entry stays. An age of 19999 stays, 20000 goes.
    std::erase_if(gRecentClosed,
                  [now](const RecentClosed& e) { return now - e.closedAtMs >= kRecentClosedMs; });
}

// Pruning on each append bounds the list to the closes of the last 20 s, even if no id is ever
// looked up.
void appendRecentClosed(const NETCRandomID& id) {
    const uint32_t now = nowMs();
    Lock guard(gRecentClosedLock);
    pruneRecentClosed(now);
    gRecentClosed.push_back(RecentClosed{id, now});
}

// Releases a reference of an extra (try-port) socket; the socket goes at 0.
void releaseExtraSocket(TConnection* connection) {
    Lock guard(gExtraSocketLock);
    // A connection found in none of the slots is left untouched, so the caller need not know
    // whether its path runs over an extra socket.
    for (int i = 0; i < kExtraSocketCount; ++i) {
        if (gModule.sockets.extraSockets[i] == connection) {
            if (--gModule.sockets.extraSocketRefs[i] <= 0) {
                if (gModule.sockets.manager != nullptr) {
                    LinuxConnMgr_destroyConnection(gModule.sockets.manager, connection);
                }
                gModule.sockets.extraSockets[i] = nullptr;
                gModule.sockets.extraSocketRefs[i] = 0;
            }
            return;
        }
    }
}

// Takes the pointer by reference and nulls it, so releasing the same field again does nothing.
// NETC_Session_Close relies on this: it releases the connections itself and the reset then goes
// over them once more.
void destroyConnection(TConnection*& c) {
    if (c != nullptr && gModule.sockets.manager != nullptr) {
        LinuxConnMgr_destroyConnection(gModule.sockets.manager, c);
    }
    c = nullptr;
}

}  // namespace

bool isRecentClosedRandomIDLocked(const NETCRandomID* id) {
    requireHeld(gSessionLock);
    if (!gModule.device.loginRan) {
        return false;
    }
    Lock guard(gRecentClosedLock);
    pruneRecentClosed(nowMs());
    for (const RecentClosed& e : gRecentClosed) {
        // A nonzero result counts as a match here, the reverse of memcmp.
        if (RandomIDCompare(&e.id, id) != 0) {
            return true;
        }
    }
    return false;
}

void clearRecentClosed() {
    Lock guard(gRecentClosedLock);
    // The swap moves the old storage into a temporary that frees it at once; clear() could keep
    // memory allocated.
    std::deque<RecentClosed>().swap(gRecentClosed);
}

void deleteAllTasks(NETCSessionHead* head) {
    SessionTaskCleanAllNodes(&head->tasks);
}

void releaseSessionConnections(NETCSession* session) {
    for (TConnection*& c : session->masters.masterTcp) {
        destroyConnection(c);
    }
    for (TConnection*& c : session->connect.probe) {
        destroyConnection(c);
    }
    for (NETCDeviceCandidate& candidate : session->connect.candidates) {
        destroyConnection(candidate.tcp);
    }
}

// Everything the record points to must be released before the memset, which would lose the
// pointers. Fields whose idle value is not plain zero are set again afterwards, and sid is passed
// in because the memset wipes ownSid too.
void releaseAndClearSession(NETCSession* session, int32_t sid) {
    deleteAllTasks(&session->head);
    releaseSessionConnections(session);
    for (uint8_t c = 0; c < NETC_MAX_CHANNELS; ++c) {
        freeQueue(session, c);
        NETC_Reliable_DestroyReliance(&session->channels.reliance[c]);
    }
    std::memset(session, 0, sizeof *session);
    session->channels.channelOn[0] = 1;
    session->link.path = NETC_PATH_NONE;
    session->connect.chosenCandidate = -1;
    session->connect.ownSid = sid;
    std::memset(session->connect.capabilityForm + 44, 1, 7);
}

// Copies each callback with its sid and channel into a list, then calls them once gSessionLock is
// free, so a callback may take that lock itself. Unlike a reset, this does not zero the session
// records.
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
                if (s.channels.closeCallback[c] != nullptr) {
                    calls.push_back({s.channels.closeCallback[c], sid, c});
                }
                NETC_Reliable_DestroyReliance(&s.channels.reliance[c]);
                freeQueue(&s, c);
            }
        }
        // The pointer test sits in the loop condition, so without a pre-session array the body
        // does not run.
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

void NETC_Session_Close(int32_t sid) {
    // Declared before the gate and the guard, so it is destroyed after both; the deferred
    // callbacks then run with neither held.
    netc::DeferScope deferred;
    ModuleGate gate;
    if (!gate.ready()) {
        return;
    }
    Lock guard(gSessionLock);
    NETCSession* s = netc::sessionAt(sid);
    // A free slot, or one already closing, is ignored, which makes a repeated close harmless.
    if (s == nullptr || s->head.state == NETC_SESSION_FREE || s->peer.closing != 0) {
        return;
    }
    if (s->head.state == NETC_SESSION_CONNECTED) {
        netc::NetcMessage m(0, 0);
        if (netc::buildSessionClose(m, netc::wireOf(s))) {
            // Nothing here waits for an answer, so the message is sent several times in a row to
            // survive loss: 5 times over a relay path, 3 times otherwise.
            const int repeats = netc::wireRelayPath(s->link.path) ? netc::kRelayCloseRepeats
                                                                  : netc::kDirectCloseRepeats;
            for (int i = 0; i < repeats; ++i) {
                netc::sendOnPathLocked(s, m.data(), m.length());
            }
        }
    }
    // The close callbacks run after the lock is released (deferred); the closing flag keeps a
    // second close and waiting readers off the record meanwhile.
    s->peer.closing = 1;
    for (uint8_t c = 0; c < NETC_MAX_CHANNELS; ++c) {
        if (const NETCChannelCloseCallback cb = s->channels.closeCallback[c]) {
            // Captured by value, because the record has been zeroed by the time the callback runs.
            netc::defer([cb, sid, c] { cb(sid, c, NETC_CLOSE_BY_SESSION_CLOSE); });
        }
        NETC_Reliable_DestroyReliance(&s->channels.reliance[c]);
    }
    if (gModule.network.tcpMode.load() && s->head.role == NETC_ROLE_CLIENT) {
        Lock table(netc::gDeviceTableLock);
        for (netc::DeviceTableEntry& e : gModule.deviceTable) {
            if (e.raw[0] != 0 &&
                netc::uidMatches(reinterpret_cast<const char*>(e.raw), s->head.uid)) {
                // Bytes 68 to 73 hold the three 16-bit words that findServerGroup uses as its key.
                // Overwriting them with 0xffff cuts this device's link to its server group until a
                // new entry is stored.
                std::memset(e.raw + 68, 0xff, 6);
            }
        }
    }
    netc::deleteAllTasks(&s->head);
    netc::releaseSessionConnections(s);
    if (gModule.device.loggedIn) {
        // Has to come before the reset, which zeroes randomId.
        netc::appendRecentClosed(s->head.randomId);
    }
    _ResetSessionLocked(s);
}

void _ResetSessionLocked(NETCSession* session) {
    if (session == nullptr) {
        return;
    }
    netc::requireHeld(netc::gSessionLock);
    const int32_t sid = netc::sidOf(session);
    if (sid < 0) {
        return;
    }
    session->peer.closing = 1;
    // The try-port job is found by the random id and the extra socket by the path's connection
    // pointer, so both steps must precede the clearing of the record.
    _RemoveTryPortJob(&session->head.randomId);
    if (session->link.pathConnection[NETC_PATH_P2P] != nullptr) {
        netc::releaseExtraSocket(session->link.pathConnection[NETC_PATH_P2P]);
    }
    netc::releaseAndClearSession(session, sid);
}

// For callers that do not hold gSessionLock yet; code already under it calls _ResetSessionLocked.
void _ResetSession(NETCSession* session) {
    netc::Lock guard(netc::gSessionLock);
    return _ResetSessionLocked(session);
}

void PrintRecentClosedRandomID(void) {
    netc::ensureLocks();
    Lock guard(netc::gRecentClosedLock);
    // Does not prune, so entries older than 20 s can still be printed.
    for (const netc::RecentClosed& n : netc::gRecentClosed) {
        std::printf("randomID[%d], mac[%d], ver[%d]\n", static_cast<int>(n.id.id),
                    static_cast<int>(n.id.second), static_cast<int>(n.id.kind));
    }
}

}  // extern "C"
