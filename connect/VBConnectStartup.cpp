#include "connect/VBConnectStartup.h"

#include "connect/VBAppDelegateBridge.h"
#include "connect/VBAutoLogin.h"
#include "connect/VBHeartbeat.h"
#include "connect/VBM2MKitAdapter.h"
#include "connect/VBNxManager.h"
#include "connect/VBTunnelSdk.h"

void VBConnectStartup::install() {
    VBAppDelegateBridge& bridge = VBAppDelegateBridge::shared();
    // The M2M route runs over the real M2M kit (tests may install the fake of connect/fakes).
    VBM2MKit::install(std::make_shared<VBM2MKitAdapter>());
    // The route managers and the login paths fill their entry points here.
    bridge.stopDuziva = [] { VBNxManager::defaultManager().stopDuziva(); };
    bridge.hasM2MRoute = [] { return VBNxManager::defaultManager().model() != nullptr; };
    // The NETC route runs over the SDK's tunnel agent.
    VBTunnelSdk::install(VBTunnelSdk::tunnelAgent());
    VBNetcMasters::applyEnvironment();
    // The automatic login, the reconnect and the re-login.
    VBAutoLogin::install();
    // The session's heartbeat and backup-folder request.
    VBHeartbeat::install();
}
