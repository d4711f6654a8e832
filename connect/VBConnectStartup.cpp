#include "connect/VBConnectStartup.h"

#include "connect/VBAppDelegateBridge.h"
#include "connect/VBAutoLogin.h"
#include "connect/VBHeartbeat.h"
#include "connect/VBNxManager.h"

void VBConnectStartup::install() {
    VBAppDelegateBridge& bridge = VBAppDelegateBridge::shared();
    // The route managers and the login paths fill their entry points here.
    bridge.stopDuziva = [] { VBNxManager::defaultManager().stopDuziva(); };
    bridge.hasM2MRoute = [] { return VBNxManager::defaultManager().model() != nullptr; };
    // The automatic login, the reconnect and the re-login.
    VBAutoLogin::install();
    // The session's heartbeat and backup-folder request.
    VBHeartbeat::install();
}
