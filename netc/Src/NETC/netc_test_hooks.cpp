// Test seams of the NETC layer (see NetcTestHooks.h). Not part of the SDK's interface.
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "netc/Include/netc_message.h"
#include "netc/Src/NETC/NetcConnect.h"
#include "netc/Src/NETC/NetcInternal.h"
#include "netc/Src/NETC/NetcModule.h"
#include "netc/Src/NETC/NetcSession.h"
#include "netc/Src/NETC/NetcTestHooks.h"

using netc::gModule;
using netc::Lock;
using netc::ModuleGate;

namespace netc_test {

// Lets tests drive the module from inside: open the main UDP socket, place a connected session in
// the table without a handshake, feed messages to the packet handler, and change timers, device
// state and the server list. Hooks that need a running module pass a ModuleGate first and return
// an error value, or do nothing, when it is not ready. Ports are given and returned in host order
// and converted here, since the layer below keeps them in network order.
uint16_t mainUdpPort() {
    ModuleGate gate;
    if (!gate.ready() || _OpenMainUdpSocket() != 0) {
        return 0;
    }
    return ntohs(gModule.options.localPort.load());
}

TConnection* mainUdp() {
    ModuleGate gate;
    // The caller owns the reference it gets and must drop it with TObject_decRef, as pinSession
    // and dispatch do with theirs.
    return gate.ready() ? netc::acquireMainUdp() : nullptr;
}

// Fills in by hand what a finished connect would leave in the record, then sets the path. Returns
// the sid, or an error code.
int32_t pinSession(const PinnedPeer& peer) {
    ModuleGate gate;
    if (!gate.ready()) {
        return NETC_ER_NOT_INITIALISED;
    }
    if (_OpenMainUdpSocket() != 0) {
        return NETC_ER_SOCKET_SETUP;
    }
    NETCNetAddr address;
    // Checked before a slot is taken, so a bad address or path does not use one up.
    if (!netc::parseAddress(peer.address, htons(peer.port), &address) ||
        peer.path < NETC_PATH_LAN || peer.path > NETC_PATH_TCP_RELAY) {
        return NETC_ER_INVALID_ARGUMENT;
    }
    Lock guard(netc::gSessionLock);
    const int32_t sid = netc::getFreeSessionSlotLocked();
    if (sid < 0) {
        return NETC_ER_NO_FREE_SESSION;
    }
    {
        NETCSession* s = netc::sessionAt(sid);
        s->head.role = peer.role;
        netc::copyText(s->head.uid, sizeof s->head.uid, peer.uid);
        s->head.randomId = peer.randomId;
        s->head.state = NETC_SESSION_CONNECTED;
        // LAN and P2P paths map to their own mode; the other paths the range check lets through
        // count as relay.
        s->link.connectionKind = peer.path == NETC_PATH_LAN   ? NETC_MODE_LAN
                                 : peer.path == NETC_PATH_P2P ? NETC_MODE_P2P
                                                              : NETC_MODE_RELAY;
        s->link.relaySessionId = peer.relaySessionId;
        s->peer.remoteProtocol = peer.remoteProtocol;
        s->link.remoteVersionWord = peer.remoteVersionWord;
        s->peer.partialSupport = peer.partialSupport;
        s->peer.relayReliable = peer.relayReliable;
        s->stops.presetId = peer.presetId;
        s->connect.p2pState = netc::P2PState::Connected;
    }
    // This reference is needed only while the path is being set and is dropped right after.
    TConnection* main = netc::acquireMainUdp();
    _SetSessionPathLocked(peer.path, sid, main, peer.address, htons(peer.port));
    TObject_decRef(main);
    netc::signalStateChange();  // as the dispatcher does for a session that connects
    return sid;
}

void setKeepAliveTickMs(uint32_t ms) {
    // Stored before the gate check, so the period is kept even when the module is not ready. 0
    // brings back the default.
    gModule.tasks.aliveTaskPeriodMs = ms == 0 ? netc::kAliveTaskPeriodMs : ms;
    ModuleGate gate;
    if (!gate.ready()) {
        return;
    }
    Lock guard(netc::gSessionLock);
    // The period is handed over when the task is created, so a running task has to be deleted and
    // created anew to pick it up.
    if (gModule.tasks.aliveTask != nullptr) {
        rado_TaskMng_Delete(gModule.tasks.aliveTask);
        gModule.tasks.aliveTask = rado_TaskMng_Create(gModule.tasks.aliveTaskPeriodMs.load(), 0, 0,
                                                      SessionAliveTaskCB, nullptr);
    }
}

void setSendSink(SendSink sink) {
    netc::setSendSink(sink);
}

void setDevice(const char* uid, bool loggedIn) {
    netc::ensureLocks();
    netc::setDeviceUid(uid);
    // A null uid also clears loginRan, which makes isRecentClosedRandomIDLocked answer false.
    // loggedIn decides whether a close records its random id.
    gModule.device.loginRan = uid != nullptr;
    gModule.device.loggedIn = loggedIn;
}

NETCSession* session(int32_t sid) {
    return netc::sessionAt(sid);
}

NETCSessionHead* preSession(int32_t index) {
    if (gModule.preSessions == nullptr || index < 0 || index >= netc::kMaxPreSessions) {
        return nullptr;
    }
    // Points into the live table, so changes made through it act on the module itself.
    return &gModule.preSessions[index];
}

int32_t takeSessionSlot() {
    ModuleGate gate;
    if (!gate.ready()) {
        return -1;
    }
    Lock guard(netc::gSessionLock);
    return netc::getFreeSessionSlotLocked();
}

int32_t takePreSession() {
    ModuleGate gate;
    if (!gate.ready()) {
        return -1;
    }
    Lock guard(netc::gSessionLock);
    return netc::getFreePreSessionLocked();
}

void setPathHook(void (*hook)(int32_t sid)) {
    netc::gPathHook.store(hook);
}

// The tcp flag changes only the transport the handler is told; the connection passed is the main
// UDP socket in both cases.
void dispatch(const uint8_t* message, const char* address, uint16_t port, bool tcp) {
    TConnection* main = netc::acquireMainUdp();
    _NETC_Packet_Handler(message, address, htons(port), main,
                         tcp ? NETC_TRANSPORT_TCP : NETC_TRANSPORT_UDP);
    TObject_decRef(main);
}

void setDailyRefreshMs(uint32_t ms) {
    netc::setDailyRefreshPeriod(ms);
}

// Replaces group 0 and leaves the other groups alone. A count of 0 or less just empties it.
void setServerList(const char* const* addresses, const uint16_t* ports, int32_t count) {
    Lock guard(netc::gServerListLock);
    netc::ServerEntry& e = gModule.serverList[0];
    e = netc::ServerEntry{};
    if (count <= 0) {
        return;
    }
    e.resize(static_cast<uint16_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        netc::parseAddress(addresses[i], htons(ports[i]), &e.addresses[i]);
    }
}

}  // namespace netc_test
