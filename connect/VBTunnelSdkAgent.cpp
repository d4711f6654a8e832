// The NETC SDK's own tunnel agent as the route's function table.
#include "connect/VBTunnelSdk.h"
#include "netc/Include/NETCSettings.h"
#include "netc/Include/PeerTunnelAPIs.h"

#include <cstdlib>

#include "platform/foundation/Log.h"

// Functions whose type already matches the table are assigned directly; the others go through
// captureless lambdas, which convert to plain function pointers. The leading :: is needed because
// the table's members have the same names as the SDK's global functions and would be found first.
VBTunnelSdk VBTunnelSdk::tunnelAgent() {
    VBTunnelSdk t;
    t.PeerTunnelAgentInitialize = [](int32_t n) -> int32_t {
        return ::PeerTunnelAgentInitialize(n);
    };
    t.NETC_Setup_Session_Alive_Timeout = ::NETC_Setup_Session_Alive_Timeout;
    t.PeerTunnelAgent_Connect = [](const char* uid, const void* data, int32_t length,
                                   int32_t* deviceResult) -> int32_t {
        // The SDK writes an unsigned value, so a local receives it and is converted afterwards.
        // This also lets the caller pass null for deviceResult.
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
        // The table's signature asks for a status; this entry returns 0 whatever the call did.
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

// Splits the text at commas and each entry at its last colon. "a:80,b:80" gives the hosts a and b
// with port 80; one bad entry rejects the whole text.
std::optional<VBNetcMasters> VBNetcMasters::fromText(const std::string& text) {
    VBNetcMasters m;
    size_t start = 0;
    // The test is <= so that an empty text or a trailing comma still produces an empty entry,
    // which then fails for want of a colon. For "a:80," the second round starts at 5, the text's
    // size.
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string entry = text.substr(start, end - start);
        // The colon's position is also the host's length, so these tests refuse an empty host, an
        // empty port and a host of NETC_MASTER_NAME_SIZE characters or more.
        const size_t colon = entry.rfind(':');
        if (colon == std::string::npos || colon == 0 || colon + 1 == entry.size() ||
            colon >= NETC_MASTER_NAME_SIZE)
            return std::nullopt;
        char* stop = nullptr;
        // The number must reach the end of the entry, so "80x" is refused. The range is tested on
        // the long, before the narrowing below, which would turn 65537 into 1.
        const long port = std::strtol(entry.c_str() + colon + 1, &stop, 10);
        if (!stop || *stop != '\0' || port <= 0 || port > 65535)
            return std::nullopt;
        if (m.port != 0 && m.port != port)
            return std::nullopt;  // the layer has one masters' port
        m.port = static_cast<uint16_t>(port);
        m.hosts.push_back(entry.substr(0, colon));
        start = end + 1;
    }
    if (m.hosts.empty() || m.hosts.size() > NETC_MASTER_REGIONS)
        return std::nullopt;
    return m;
}

// Needs at least one host, which fromText() guarantees; a default-made object has none and must
// not be applied.
void VBNetcMasters::apply() const {
    NETC_Setting_SetMasterName(0, hosts[0].c_str());
    // A single master serves both regions.
    NETC_Setting_SetMasterName(1, hosts[hosts.size() > 1 ? 1 : 0].c_str());
    NETC_Setting_SetMasterPort(port);
    uint16_t ports[NETC_MASTER_TABLE_SIZE];
    for (uint16_t& p : ports)
        p = port;
    NETC_Setting_SetMasterTcpPorts(ports, NETC_MASTER_TABLE_SIZE);
    NETC_Setting_SetFallbackMasters(nullptr, 0);
    const char* probe[1] = {hosts[0].c_str()};
    NETC_Setting_SetProbeHosts(probe, 1, port);
}

bool VBNetcMasters::applyEnvironment() {
    const char* env = std::getenv("VB_NETC_MASTERS");
    // Unset and empty are treated alike and are not logged; only a malformed text is.
    if (!env || !*env)
        return false;
    const auto masters = fromText(env);
    if (!masters) {
        plat::logf("NETC: VB_NETC_MASTERS \"%s\" 无效 (host:port[,host:port])", env);
        return false;
    }
    masters->apply();
    return true;
}
