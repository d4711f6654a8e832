// The option set: what the NETC_Set_* calls and NETC_Initialize2 configure, and the callbacks
// callers register.
//
// Owner: netc_options.cpp (the setters and deviceName below); initialisation sets the local port
// and portGiven, the main socket unit the bound port.
//
// Guard: the fields are atomic, read and written without a lock, except the two texts and macSet,
// which are under gOptionLock: a plain leaf lock, taken last (see the lock order in NetcModule.h);
// whoever holds it takes no other lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "netc/Include/NETCAPIs.h"

namespace netc {

struct ModuleOptions {
    std::atomic<int32_t> maxSessions{NETC_DEFAULT_MAX_SESSIONS};
    // NETC_Set_Connection_Option: byte 0 lets the connect use the parallel UDP mode when the
    // device asks for it; byte 1 turns off NAT port prediction (the second, port-predicted P2P
    // request, the 0xffff openers before probes and the register sent to a predicted port).
    std::atomic<bool> parallelUdpAllowed{true};
    std::atomic<bool> portPredictionOff{false};
    std::atomic<int32_t> lanTimeoutMs{-1};
    std::atomic<int32_t> p2pTimeoutMs{-1};
    std::atomic<int32_t> detectTimeoutMs{NETC_DEFAULT_DETECT_TIMEOUT_MS};
    std::atomic<int32_t> aliveTimeoutS{NETC_DEFAULT_ALIVE_TIMEOUT_S};
    std::atomic<uint16_t> lanSearchPort{NETC_DEFAULT_LAN_SEARCH_PORT};
    std::atomic<int32_t> loginPacing{25};
    std::atomic<bool> tcpRelayOnly{false};
    std::atomic<bool> errorUpload{false};
    char deviceName[NETC_MAX_DEVICE_NAME + 1] = {};  // gOptionLock
    char macText[18] = {};                           // gOptionLock
    bool macSet = false;                             // gOptionLock
    std::atomic<NETCConnModeCallback> connModeCallback{nullptr};
    std::atomic<NETCLoginPacketCallback> loginPacketCallback{nullptr};
    std::atomic<NETCLoginResultCallback> loginResultCallback{nullptr};
    std::atomic<uint16_t> localPort{0};  // network order; the main socket's port once bound
    std::atomic<bool> portGiven{false};
    std::atomic<bool> noTimeout{false};  // the "notimeout" marker; stays set once seen
};

// The option texts' lock (see above).
extern std::mutex gOptionLock;

// Copies the device name of NETC_Set_Device_Name into out[NETC_MAX_DEVICE_NAME + 1].
void deviceName(char* out);

}  // namespace netc
