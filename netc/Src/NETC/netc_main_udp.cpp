// The main UDP socket (binding, reopening on a new port, taking a reference) and the sending of
// messages, the server checks, and small socket helpers.
#include <arpa/inet.h>
#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "netc/Include/netc_message.h"
#include "netc/Src/NETC/NetcConnect.h"
#include "netc/Src/NETC/NetcInternal.h"
#include "netc/Src/NETC/NetcModule.h"
#include "netc/Src/NETC/NetcSession.h"
#include "netc/Src/NETC/NetcTestHooks.h"
#include "netc/Src/NETC/NetcWire.h"

namespace netc {

namespace {

// Null means sendMessage goes to netc_SendMessage. It is atomic so a sink can be set while other
// threads are sending.
std::atomic<SendSink> gSendSink{nullptr};
}  // namespace

void setSendSink(SendSink sink) {
    gSendSink.store(sink);
}

// The extra reference keeps the connection alive for the length of the send, even if its owner
// lets go of it meanwhile. A null connection sends nothing and gives 0.
int32_t sendMessage(TConnection* connection, void* message, int32_t length, const char* address,
                    uint16_t port) {
    if (connection == nullptr) {
        return 0;
    }
    TObject_incRef(connection);
    // Loaded once, so the pointer that is tested is also the one that is called if setSendSink
    // runs in between.
    const SendSink sink = gSendSink.load();
    const int32_t sent = sink != nullptr
                             ? sink(connection, message, length, address, port)
                             : netc_SendMessage(connection, message, length, address, port);
    TObject_decRef(connection);
    return sent;
}

// The lock stops _ReopenMainUdpOnNewPort from destroying the socket between reading the pointer
// and taking the reference. The result is null while no socket is open; otherwise the caller owes
// a TObject_decRef.
TConnection* acquireMainUdp() {
    Lock guard(gExtraSocketLock);
    return acquireMainUdpLocked();
}

TConnection* acquireMainUdpLocked() {
    if (gModule.sockets.mainUdp != nullptr) {
        TObject_incRef(gModule.sockets.mainUdp);
    }
    return gModule.sockets.mainUdp;
}

}  // namespace netc

using netc::gModule;
using netc::Lock;
using netc::ModuleGate;

extern "C" {

int32_t _NETC_Check_Server(void) {
    // Hellos to every server of the list once a second for five seconds (task clock), until one
    // answers.
    constexpr uint32_t kCheckMs = 5000;
    constexpr uint32_t kHelloEveryMs = 1000;
    constexpr uint32_t kWaitStepMs = 100;
    {
        ModuleGate gate;
        if (!gate.ready()) {
            return NETC_ER_NOT_INITIALISED;
        }
        _OpenMainUdpSocket();
    }
    const uint32_t start = netc::nowMs();
    uint32_t nextHello = start;
    for (;;) {
        // Read before the flag is tested, so an answer landing between the test and the wait
        // already differs from the generation being waited on.
        const uint64_t seen = netc::stateGeneration();
        if ((gModule.network.serversAnswered.load() & 1) != 0) {
            return 0;
        }
        const uint32_t now = netc::nowMs();
        // Unsigned subtraction survives a wrap of the clock: start 0xFFFFFF00 and now 0x00000100
        // give 512 ms.
        if (now - start >= kCheckMs) {
            return -1;
        }
        // True on the first pass, as nextHello equals start. The next round is timed from now, so
        // a late round also shifts those after it.
        if (static_cast<int32_t>(now - nextHello) >= 0) {
            nextHello = now + kHelloEveryMs;
            ModuleGate gate;
            if (!gate.ready()) {
                return -1;
            }
            TConnection* udp = netc::acquireMainUdp();
            // A copy of the addresses: the hellos are sent without the server-list lock.
            for (const NETCNetAddr& a : netc::allServerAddresses()) {
                char text[PFM_ADDRSTRLEN];
                if (netc::addressText(a, text)) {
                    _NETC_SendHello1(udp, text, a.port, 0, 0);
                }
            }
            TObject_decRef(udp);
        }
        netc::waitStateChange(seen, kWaitStepMs);
    }
}

namespace {

// A main UDP socket bound to *port (0: any; the port taken is written back), reading into
// _NETC_UdpRecvCB. Caller holds gExtraSocketLock. 0 or NETC_ER_SOCKET_SETUP.
int32_t _BindMainUdp(TConnManager* m, uint16_t* port, TConnection** out) {
    TConnection* c = nullptr;
    if (LinuxConnMgr_createConnection(m, TCONN_TYPE_UDP, TCONN_ROLE_BIND, 0, &c) != TERROR_OK) {
        return NETC_ER_SOCKET_SETUP;
    }
    const uint32_t receiveSize = netc::kMainUdpReceiveSize;
    // The receive callback goes in before the set-up binds the socket, so the first datagram
    // already has a handler. The chain stops at the first failing step, and *out is then left
    // untouched.
    if (LinuxTConnection_setRecvCallback(c, _NETC_UdpRecvCB, nullptr) != TERROR_OK ||
        LinuxTConnection_setup(c, nullptr, port, nullptr, _NoopConnectedCB, nullptr, _NoopErrorCB,
                               nullptr) != TERROR_OK ||
        LinuxTConnection_setOption(c, TCONN_OPTION_RECEIVE_SIZE, &receiveSize) != TERROR_OK) {
        LinuxConnMgr_destroyConnection(m, c);
        return NETC_ER_SOCKET_SETUP;
    }
    *out = c;
    return 0;
}

}  // namespace

// Does nothing when a socket is already open. It also returns 0 without a manager, so 0 alone does
// not prove that there is a socket.
int32_t _OpenMainUdpSocket(void) {
    Lock guard(netc::gExtraSocketLock);
    TConnManager* m = gModule.sockets.manager;
    if (m == nullptr || gModule.sockets.mainUdp != nullptr) {
        return 0;
    }
    TConnection* c = nullptr;
    uint16_t port = gModule.options.localPort.load();
    if (const int32_t rc = _BindMainUdp(m, &port, &c); rc != 0) {
        return rc;
    }
    // Stores the port really taken, so a request for port 0 becomes a fixed number for later
    // readers.
    gModule.options.localPort = port;
    gModule.sockets.mainUdp = c;
    return 0;
}

// The new socket is bound before the old one is given up, so on failure the old socket and
// localPort stay as they were.
int32_t _ReopenMainUdpOnNewPort(void) {
    Lock guard(netc::gExtraSocketLock);
    TConnManager* m = gModule.sockets.manager;
    if (m == nullptr) {
        return NETC_ER_SOCKET_SETUP;
    }
    TConnection* c = nullptr;
    uint16_t port = 0;  // any: the old socket still holds its port, so this is another
    if (const int32_t rc = _BindMainUdp(m, &port, &c); rc != 0) {
        return rc;
    }
    TConnection* old = gModule.sockets.mainUdp;
    gModule.sockets.mainUdp = c;
    gModule.options.localPort = port;
    if (old != nullptr) {
        LinuxConnMgr_destroyConnection(m, old);
    }
    return 0;
}

// The port is stored as given and must already be in network order. The return value is the
// address in network order, 0 for a null address and INADDR_NONE for text that inet_addr cannot
// parse.
uint32_t make_ipv4_sockaddr(void* out, const char* address, uint16_t port) {
    if (out == nullptr) {
        return 0;
    }
    auto* a = static_cast<sockaddr_in*>(out);
    std::memset(a, 0, sizeof *a);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = address != nullptr ? inet_addr(address) : 0;
    a->sin_port = port;
    return a->sin_addr.s_addr;
}

// F_GETFL changes nothing on the descriptor. Only EBADF means it is not open; a failure with
// another errno still counts as valid.
int32_t is_valid_fd(int fd) {
    return fcntl(fd, F_GETFL) != -1 || errno != EBADF;
}

}  // extern "C"
