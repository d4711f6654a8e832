/*
 * Hands out the bridge that belongs to the current application context.
 */
#include "connect/VBAppDelegateBridge.h"

#include "platform/foundation/AppContext.h"

VBAppDelegateBridge& VBAppDelegateBridge::shared() {
    return plat::AppContext::current().singleton<VBAppDelegateBridge>();
}
