#include "connect/VBConnectStartup.h"

#include "connect/VBAppDelegateBridge.h"

void VBConnectStartup::install() {
    [[maybe_unused]] VBAppDelegateBridge& bridge = VBAppDelegateBridge::shared();
    // The route managers and the login paths fill their entry points here, e.g.
    //   bridge.stopDuziva = [] { VBNxManager::defaultManager().stopDuziva(); };
}
