// Handlers of messages from masters and servers. This unit holds the hello answers (which the
// device's server check waits for); the device queries, relays and login answers join it with
// the client connect.
#include <cstring>

#include "netc/Src/NETC/NetcDispatch.h"
#include "netc/Src/NETC/NetcInternal.h"
#include "netc/Src/NETC/NetcModule.h"
#include "netc/Src/NETC/NetcSession.h"

namespace netc {
namespace {

// Every session waiting for a hello answer (pre-connect state 3) moves on to 4.
void helloAnswered() {
    gModule.serversAnswered = static_cast<uint8_t>(gModule.serversAnswered.load() | 1);
    Lock guard(gSessionLock);
    for (int32_t sid = 0; sid < gModule.sessionCount; ++sid) {
        NETCSession& s = gModule.sessions[sid];
        if (s.preConnectState == netc::PreConnectState::Hello) {
            s.preConnectState = netc::PreConnectState::HelloAnswered;
        }
    }
}

}  // namespace

bool handleServerMessage(const Packet& p) {
    switch (p.header.type) {
        case NETC_MSG_HELLO_R:
        case NETC_MSG_HELLO1_R:
            NETC_Update_Server_ProtoVer(p.sender, p.port, p.header.protoVersion);
            helloAnswered();
            return true;
        case NETC_MSG_HELLO_R_NOADDR:
        case NETC_MSG_HELLO1_R_NOADDR:
            if (p.transport == NETC_TRANSPORT_UDP) {
                const uint8_t type = gModule.tcpMode.load() ? 10 : 1;
                gModule.natType = type;
                gModule.natKnown = true;
            }
            helloAnswered();
            return true;
        default:
            return false;
    }
}

}  // namespace netc
