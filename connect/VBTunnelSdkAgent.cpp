// The NETC SDK's own tunnel agent as the route's function table.
#include "connect/VBTunnelSdk.h"
#include "netc/Include/PeerTunnelAPIs.h"

VBTunnelSdk VBTunnelSdk::tunnelAgent() {
    VBTunnelSdk t;
    t.PeerTunnelAgentInitialize = [](int32_t n) -> int32_t {
        return ::PeerTunnelAgentInitialize(n);
    };
    t.NETC_Setup_Session_Alive_Timeout = ::NETC_Setup_Session_Alive_Timeout;
    t.PeerTunnelAgent_Connect = [](const char* uid, const void* data, int32_t length,
                                   int32_t* deviceResult) -> int32_t {
        unsigned result = 0;
        const int r = ::PeerTunnelAgent_Connect(uid, data, length, &result);
        if (deviceResult) {
            *deviceResult = static_cast<int32_t>(result);
        }
        return r;
    };
    t.NETC_Session_Check_Ex = ::NETC_Session_Check_Ex;
    t.PeerTunnelServer_GetStatus = [](PeerTunnelStatusCallback cb, void* user) -> int32_t {
        ::PeerTunnelServer_GetStatus(cb, user);
        return 0;
    };
    t.PeerTunnelAgent_PortMapping = [](int32_t sid, uint16_t local, uint16_t device) -> int32_t {
        return ::PeerTunnelAgent_PortMapping(sid, local, device);
    };
    t.PeerTunnelAgent_StopPortMapping = [](int32_t index) -> int32_t {
        return ::PeerTunnelAgent_StopPortMapping(index);
    };
    t.PeerTunnelAgent_Connect_Stop = [](const char* uid) -> int32_t {
        return ::PeerTunnelAgent_Connect_Stop(uid);
    };
    t.PeerTunnelAgent_Abort = [](int32_t sid) -> int32_t { return ::PeerTunnelAgent_Abort(sid); };
    return t;
}
