// The module's sockets: the connection manager, the main UDP socket and the extra UDP sockets of
// NAT port prediction.
//
// Owners: the lifecycle unit (netc_lifecycle.cpp) makes and frees the manager and releases the
// sockets at de-initialisation; the main socket unit (netc_main_udp.cpp) opens, reopens and hands
// out the main socket; the try-port unit (netc_punch_to.cpp) opens the extra sockets and counts
// their uses.
//
// Guards: the manager pointer is written only by initialisation and de-initialisation, under
// gSessionLock, while no call is inside the layer (ModuleGate), and read by the units inside a
// gate; the sockets and their counts are under gExtraSocketLock, a leaf lock (see the lock order
// in NetcModule.h).
#pragma once

#include <cstdint>

#include "netc/Include/tconn_manager.h"

namespace netc {

constexpr int kExtraSocketCount = 230;

struct ModuleSockets {
    TConnManager* manager = nullptr;                    // gSessionLock
    TConnection* mainUdp = nullptr;                     // gExtraSocketLock; one creator reference
    TConnection* extraSockets[kExtraSocketCount] = {};  // gExtraSocketLock
    int32_t extraSocketRefs[kExtraSocketCount] = {};    // gExtraSocketLock
};

// The main UDP socket with a reference the caller drops with TObject_decRef; null when it is not
// open.
TConnection* acquireMainUdp();
// The same for a caller that holds gExtraSocketLock.
TConnection* acquireMainUdpLocked();

}  // namespace netc
