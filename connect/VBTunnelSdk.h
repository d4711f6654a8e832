#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "netc/Include/NETCAPIs.h"

// The NETC SDK's tunnel-agent functions the NETC route uses, as a table so the route can run
// over the real SDK or, in tests, over a scripted fake (faults on demand). Signatures are the
// SDK's.
extern "C" {
// Tunnel status callback: (error code, session id, user argument); called on the SDK's thread.
typedef void (*PeerTunnelStatusCallback)(int32_t errorCode, int32_t sessionId, void* user);
}

// The 128-byte login record handed to PeerTunnelAgent_Connect.
struct PeerTunnelAuthBlock {
    char userName[64];
    char password[64];
};
static_assert(sizeof(PeerTunnelAuthBlock) == 128);

struct VBTunnelSdk {
    int32_t (*PeerTunnelAgentInitialize)(int32_t maxSessions) = nullptr;
    int32_t (*NETC_Setup_Session_Alive_Timeout)(int32_t seconds) = nullptr;
    // Blocks until connected, failed or stopped; session id (>= 0) or a negative error.
    int32_t (*PeerTunnelAgent_Connect)(const char* uid, const void* loginData, int32_t length,
                                       int32_t* deviceResult) = nullptr;
    int32_t (*NETC_Session_Check_Ex)(int32_t sessionId, NETCSessionInfo* info) = nullptr;
    int32_t (*PeerTunnelServer_GetStatus)(PeerTunnelStatusCallback callback, void* user) = nullptr;
    // Mapping index (0..255, or 10000 + i for a LAN mapping) or a negative error.
    int32_t (*PeerTunnelAgent_PortMapping)(int32_t sessionId, uint16_t localPort,
                                           uint16_t devicePort) = nullptr;
    int32_t (*PeerTunnelAgent_StopPortMapping)(int32_t index) = nullptr;
    int32_t (*PeerTunnelAgent_Connect_Stop)(const char* uid) = nullptr;
    int32_t (*PeerTunnelAgent_Abort)(int32_t sessionId) = nullptr;

    // The table of the current application context: the one installed last (the composition
    // root installs tunnelAgent()). In a context where none was installed, a table whose every
    // function logs and fails with NETC_ER_NOT_INITIALISED (the program refuses to start that
    // way; a test installs its own).
    static VBTunnelSdk current();
    // Whether a table is installed in the current context.
    static bool isInstalled();
    // The NETC SDK's tunnel agent.
    static VBTunnelSdk tunnelAgent();
    // Installs a table into the current context. Route managers take the table when they are
    // made, so install before the first VBRadoManager::shareManager().
    static void install(const VBTunnelSdk& sdk);
    // Empties the current context's seam.
    static void uninstall();
};

// Where the NETC layer finds its masters. A setting: VB_NETC_MASTERS, "host:port[,host:port]"
// (one or two masters of one port; the launcher points it at the simulated cloud). Without it
// the layer keeps its built-in masters.
struct VBNetcMasters {
    std::vector<std::string> hosts;  // one or two
    uint16_t port = 0;
    // None for a text that is not one or two "host:port" entries of one port (1..65535).
    static std::optional<VBNetcMasters> fromText(const std::string& text);
    // Points the layer's masters (both regions), their TCP ports, its network probe (the first
    // master) at these and drops the built-in fall-back addresses.
    void apply() const;
    // Applies VB_NETC_MASTERS when it is set and well formed (a wrong one is logged and left
    // out); true when applied. The program calls it at start-up.
    static bool applyEnvironment();
};
