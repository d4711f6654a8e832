/*
 * Keeps one flag per application context and derives from it the address and the query text for
 * requests that go through the proxy server. The flag alone is not enough: alone() also wants a
 * non-empty host and a positive port in the settings, and both text builders ask it first.
 */
#include "connect/VBProxyRoute.h"

#include "platform/foundation/AppContext.h"
#include "platform/net/PercentEncoding.h"
#include "session/VBDeviceRLMManager.h"
#include "session/VBURLEntity.h"

namespace {

struct ProxyRouteState {
    bool alone = false;
};

ProxyRouteState& state() {
    return plat::AppContext::current().singleton<ProxyRouteState>();
}

}  // namespace

void VBProxyRoute::setAlone(bool alone) {
    state().alone = alone;
}

bool VBProxyRoute::alone() {
    if (!state().alone) {
        return false;
    }
    auto& url = VBURLEntity::sharedInstance();
    const auto host = url.proxyServer();
    return host && !host->empty() && url.proxyPort() > 0;
}

std::string VBProxyRoute::baseUrl() {
    if (!alone()) {
        return {};
    }
    auto& url = VBURLEntity::sharedInstance();
    // The dereference relies on alone() having just found a host.
    return "https://" + *url.proxyServer() + ":" + std::to_string(url.proxyPort()) + "/rest/";
}

std::string VBProxyRoute::targetQuery() {
    if (!alone()) {
        return {};
    }
    return "&PROXY_TARGET=" +
           plat::percentEncode(VBDeviceRLMManager::defaultManager().currentSn(), "-._~");
}
