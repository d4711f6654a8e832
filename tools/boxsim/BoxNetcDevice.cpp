#include "tools/boxsim/BoxNetcDevice.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "netc/Include/NETCAPIs.h"
#include "netc/Include/NETCSettings.h"
#include "netc/Include/PeerTunnelAPIs.h"
#include "netc/Src/PeerTunnel/PeerTunnelTesting.h"

namespace boxsim {

namespace {

std::mutex gMu;
NetcDeviceConfig gConfig;

int checkLogin(PeerTunnelSessionInfo* info, void*) {
    std::lock_guard lock(gMu);
    if (gConfig.forceResult) {
        return gConfig.loginResult;
    }
    // The agent's block: 64 bytes of user name, 64 of password, each NUL-padded.
    if (info->loginLength != 128 || info->loginData == nullptr) {
        return -1;
    }
    const char* block = static_cast<const char*>(info->loginData);
    const std::string user(block, strnlen(block, 64));
    const std::string password(block + 64, strnlen(block + 64, 64));
    return user == gConfig.user && password == gConfig.password ? 0 : -1;
}

}  // namespace

bool parseNetcDeviceOption(const std::string& a, const char* (*next)(void*), void* ctx,
                           NetcDeviceConfig& c, bool* bad) {
    auto value = [&]() -> const char* {
        const char* v = next(ctx);
        if (!v) {
            *bad = true;
        }
        return v;
    };
    const char* v = nullptr;
    if (a == "--netc-uid") {
        if ((v = value()))
            c.uid = v;
    } else if (a == "--netc-master") {
        if ((v = value()))
            c.masters.push_back(v);
    } else if (a == "--netc-master-port") {
        if ((v = value())) {
            const long p = std::strtol(v, nullptr, 10);
            *bad = p <= 0 || p > 65535;
            c.masterPort = static_cast<uint16_t>(p);
        }
    } else if (a == "--netc-probe-address") {
        if ((v = value()))
            c.probeAddress = v;
    } else if (a == "--netc-login-result") {
        if ((v = value())) {
            c.forceResult = true;
            c.loginResult = std::atoi(v);
        }
    } else if (a == "--netc-port-map") {
        if ((v = value())) {
            // FROM=TO
            char* end = nullptr;
            const long from = std::strtol(v, &end, 10);
            const long to = *end == '=' ? std::strtol(end + 1, &end, 10) : 0;
            *bad = *end != '\0' || from <= 0 || from > 65535 || to <= 0 || to > 65535;
            c.portMap.emplace_back(static_cast<uint16_t>(from), static_cast<uint16_t>(to));
        }
    } else if (a == "--netc-no-login-check") {
        c.checkLogin = false;
    } else if (a == "--netc-ignore-logins") {
        c.ignoreLogins = true;
    } else if (a == "--netc-break-probe") {
        c.breakProbe = true;
    } else {
        return false;
    }
    return true;
}

const char* netcDeviceUsage() {
    return "[--netc-uid UID --netc-master HOST [--netc-master HOST] --netc-master-port PORT "
           "[--netc-probe-address ADDR] [--netc-port-map FROM=TO ...] "
           "[--netc-login-result N | --netc-no-login-check] "
           "[--netc-ignore-logins] [--netc-break-probe]]";
}

int startNetcDevice(const NetcDeviceConfig& config) {
    {
        std::lock_guard lock(gMu);
        gConfig = config;
    }
    if (config.masters.empty() || config.masterPort == 0) {
        return PTNL_ER_BAD_ARGUMENT;
    }
    NETC_Setting_SetMasterName(0, config.masters[0].c_str());
    NETC_Setting_SetMasterName(
        1, (config.masters.size() > 1 ? config.masters[1] : config.masters[0]).c_str());
    NETC_Setting_SetMasterPort(config.masterPort);
    uint16_t ports[NETC_MASTER_TABLE_SIZE];
    for (uint16_t& p : ports) {
        p = config.masterPort;
    }
    NETC_Setting_SetMasterTcpPorts(ports, NETC_MASTER_TABLE_SIZE);
    NETC_Setting_SetFallbackMasters(nullptr, 0);
    const char* probe[1] = {config.masters[0].c_str()};
    NETC_Setting_SetProbeHosts(probe, 1, config.masterPort);
    ptnl_device_set_probe_address(config.probeAddress.c_str());
    ptnl_device_set_switches(config.ignoreLogins ? 1 : 0, config.breakProbe ? 1 : 0);
    std::vector<uint16_t> from, to;
    for (const auto& [f, t] : config.portMap) {
        from.push_back(f);
        to.push_back(t);
    }
    ptnl_device_set_port_map(from.data(), to.data(), static_cast<int>(from.size()));
    int r = PeerTunnelServerInitialize(config.sessions);
    if (r < 0) {
        return r;
    }
    PeerTunnelServer_GetSessionInfo(config.checkLogin ? checkLogin : nullptr, nullptr);
    r = PeerTunnelServer_Start(config.uid.c_str());
    return r;
}

void stopNetcDevice() {
    PeerTunnelServer_Stop();
    PeerTunnelServerDeInitialize();
}

}  // namespace boxsim
