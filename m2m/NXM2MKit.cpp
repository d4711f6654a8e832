/*
 * Holds the kit's settings and the glue between the core and the application: it picks the
 * rendezvous host, passes ports from the environment to the core, converts strings and turns core
 * callbacks into notifications. The host is looked up at each call, while the ports are applied
 * once per process. The tunnel callbacks build their userInfo with idsOf() and post on the thread
 * that calls them.
 */
#include "m2m/NXM2MKit.h"

#include <cstdlib>
#include <mutex>

#include "ConnInvoker.h"
#include "StunTcpRecords.h"
#include "StunUdpRecords.h"
#include "TunnelInfo.h"
#include "cURL.h"
#include "platform/foundation/NotificationCenter.h"

namespace {

std::mutex gSettingsMu;
// No value means that no host was set. A host set to an empty string still counts as set and keeps
// the environment from being read.
std::optional<std::string> gRendezvousHost;  // guarded by gSettingsMu

// A name under the reserved ".invalid" domain: without a setting nothing is reached.
constexpr const char* kDefaultRendezvousHost = "rendezvous.m2m.invalid";

// Returns 0 for anything but a whole decimal number from 1 to 65535, so 0 stands for "not given":
// "8554" gives 8554, while "8554x" and "70000" give 0.
uint16_t portFromText(const char* text) {
    if (!text || !*text) {
        return 0;
    }
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    return (end && *end == '\0' && v > 0 && v <= 65535) ? static_cast<uint16_t>(v) : 0;
}

}  // namespace

std::string NXM2MBuiltInRendezvousHost() {
    std::lock_guard lock(gSettingsMu);
    if (gRendezvousHost) {
        return *gRendezvousHost;
    }
    if (const char* env = std::getenv("VB_M2M_RENDEZVOUS"); env && *env) {
        std::string host = env;
        const auto colon = host.rfind(':');
        // For "cloud:9000" the host is "cloud"; ":9000" leaves nothing and falls through to the
        // default name.
        if (colon != std::string::npos) {
            host.resize(colon);
        }
        if (!host.empty()) {
            return host;
        }
    }
    return kDefaultRendezvousHost;
}

void NXM2MSetBuiltInRendezvousHost(const std::string& host) {
    std::lock_guard lock(gSettingsMu);
    gRendezvousHost = host;
}

void NXM2MApplyEnvironment() {
    // Later calls do nothing, even if the environment has changed since.
    static std::once_flag once;
    std::call_once(once, [] {
        if (const char* env = std::getenv("VB_M2M_RENDEZVOUS"); env && *env) {
            const std::string text = env;
            const auto colon = text.rfind(':');
            if (colon != std::string::npos) {
                if (uint16_t port = portFromText(text.c_str() + colon + 1)) {
                    cURL::SetRendezvousPort(port);
                }
            }
        }
        const uint16_t tat = portFromText(std::getenv("VB_M2M_TAT_PORT"));
        const uint16_t relay = portFromText(std::getenv("VB_M2M_RELAY_PORT"));
        // The core takes both ports together, so one given alone is paired with 443: a TaT port of
        // 9001 alone gives (9001, 443).
        if (tat || relay) {
            ConnInvoker::setServerPorts(tat ? tat : 443, relay ? relay : 443);
        }
        // The first of the four NAT-probe and shunt ports (control/basic, probe 1, probe 2,
        // shunt), TCP and UDP alike, where the probe servers do not use the kit's own.
        const uint16_t stun = portFromText(std::getenv("VB_M2M_STUN_PORT_BASE"));
        // The highest base is 65532, whose fourth port is 65535; with a larger one the 16-bit sums
        // would wrap.
        if (stun > 0 && stun <= 65532) {
            const uint16_t p[4] = {stun, uint16_t(stun + 1), uint16_t(stun + 2),
                                   uint16_t(stun + 3)};
            StunTcpSettings::SetPorts({p[0], p[1], p[2], p[3]});
            StunUdpSettings::SetPorts({p[0], p[1], p[2], p[3]});
        }
    });
}

// For example "a_b_ctok_x#001" gives "a_b" and "abc_1" gives "abc". A text without "_" comes back
// whole, because find() then returns npos.
std::string NXM2MSessionIdOfServerId(const std::string& serverId) {
    const auto ctok = serverId.rfind("_ctok_");
    if (ctok != std::string::npos) {
        return serverId.substr(0, ctok);
    }
    return serverId.substr(0, serverId.find('_'));
}

bool NXM2MIsASCII(const std::string& text) {
    // The unsigned type matters: where char is signed, bytes from 0x80 up would be negative and
    // pass the test.
    for (unsigned char c : text) {
        if (c > 0x7F) {
            return false;
        }
    }
    return true;
}

std::optional<std::string> NXM2MStringConverter::M2MCompatibleCStringWithString(
    const std::string& s) {
    if (!NXM2MIsASCII(s)) {
        return std::nullopt;
    }
    // The core's strings end at the first NUL.
    return s.substr(0, s.find('\0'));
}

std::optional<std::string> NXM2MStringConverter::M2MCompatibleStringWithString(
    const std::string& s) {
    return M2MCompatibleCStringWithString(s);
}

std::string NXM2MStringConverter::stringWithM2MCompatibleCString(const char* bytes) {
    return bytes ? std::string(bytes) : std::string();
}

std::optional<std::string> NXM2MStringConverter::stringWithM2MCompatibleString(
    const std::string& s) {
    if (s.empty()) {
        return std::nullopt;
    }
    return s;
}

plat::Error NXM2MErrorFromResultValue(int32_t code) {
    return plat::Error(NXM2MBuiltInRendezvousHost(), code,
                       ConnInvoker::PrintErrorCode(P2PResultValue{code, ""}));
}

namespace {

plat::Dict idsOf(const TunnelInfo& info) {
    plat::Dict userInfo;
    // An empty ID leaves its key out, so receivers must allow for a missing entry.
    if (auto s = NXM2MStringConverter::stringWithM2MCompatibleString(info.serverId)) {
        userInfo.set(NXM2MConnectionServerID, *s);
    }
    if (auto c = NXM2MStringConverter::stringWithM2MCompatibleString(info.clientId)) {
        userInfo.set(NXM2MConnectionClientID, *c);
    }
    return userInfo;
}

}  // namespace

void NXM2MClientTunnelInfoCallback(const TunnelInfo& info) {
    std::any object;
    if (!info.serverId.empty()) {
        object = NXM2MSessionIdOfServerId(info.serverId);
    }
    // The type is compared as a whole value, not as a mask: only exactly 8 counts as a relay
    // tunnel.
    plat::NotificationCenter::defaultCenter().post(info.type == NXM2MTypeRelay
                                                       ? NXM2MConnectionDidEndTCPRelayNotification
                                                       : NXM2MConnectionDidEndNotification,
                                                   object, idsOf(info));
}

void NXM2MClientMessageCallback(const std::string& message) {
    std::any object;
    if (!message.empty()) {
        object = message;
    }
    plat::NotificationCenter::defaultCenter().post(NXM2MNotifyMessageNotification, object);
}

void NXM2MClientDidConnectCallback(const TunnelInfo& info) {
    plat::NotificationCenter::defaultCenter().post(NXM2MConnnectionDidConnectNotification, {},
                                                   idsOf(info));
}
