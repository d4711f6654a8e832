/*
 * Keeps one optional function table per application context behind a mutex and hands out copies of
 * it. install() replaces the table, uninstall() empties the slot, and current() falls back to a
 * table of failing functions while the slot is empty.
 */
#include "connect/VBTunnelSdk.h"

#include <mutex>
#include <optional>

#include "platform/foundation/AppContext.h"
#include "platform/foundation/Log.h"

namespace {

int32_t notInstalled() {
    plat::log("NETC: no tunnel agent is installed");
    return NETC_ER_NOT_INITIALISED;
}

// The table of a context where none was installed: every function fails.
VBTunnelSdk missingSdk() {
    // Each pointer of the table is filled, so a caller gets an error code, not a call through
    // null, when it skips isInstalled().
    VBTunnelSdk t;
    t.PeerTunnelAgentInitialize = [](int32_t) { return notInstalled(); };
    t.NETC_Setup_Session_Alive_Timeout = [](int32_t) { return notInstalled(); };
    t.PeerTunnelAgent_Connect = [](const char*, const void*, int32_t, int32_t*) {
        return notInstalled();
    };
    t.NETC_Session_Check_Ex = [](int32_t, NETCSessionInfo*) { return notInstalled(); };
    t.PeerTunnelServer_GetStatus = [](PeerTunnelStatusCallback, void*) { return notInstalled(); };
    t.PeerTunnelAgent_PortMapping = [](int32_t, uint16_t, uint16_t) { return notInstalled(); };
    t.PeerTunnelAgent_StopPortMapping = [](int32_t) { return notInstalled(); };
    t.PeerTunnelAgent_Connect_Stop = [](const char*) { return notInstalled(); };
    t.PeerTunnelAgent_Abort = [](int32_t) { return notInstalled(); };
    return t;
}

// The context's installed table.
struct SdkSlot {
    std::mutex mu;
    std::optional<VBTunnelSdk> installed;
};

// The slot is looked up anew on each call, so the functions below follow whichever context is
// current at that moment.
SdkSlot& slot() {
    return plat::AppContext::current().singleton<SdkSlot>();
}

}  // namespace

VBTunnelSdk VBTunnelSdk::current() {
    auto& s = slot();
    std::lock_guard lock(s.mu);
    // The result is a copy: a table taken earlier keeps its functions after a later install() or
    // uninstall().
    return s.installed ? *s.installed : missingSdk();
}

bool VBTunnelSdk::isInstalled() {
    auto& s = slot();
    std::lock_guard lock(s.mu);
    return s.installed.has_value();
}

void VBTunnelSdk::install(const VBTunnelSdk& sdk) {
    auto& s = slot();
    std::lock_guard lock(s.mu);
    s.installed = sdk;
}

void VBTunnelSdk::uninstall() {
    auto& s = slot();
    std::lock_guard lock(s.mu);
    s.installed.reset();
}
