// The login chain's services in the running application.

#include "connect/VBLoginChain.h"
#include "connect/VBProxyRequest.h"
#include "connect/VBTrvpSearchBusiness.h"

VBLoginServices VBLoginServices::standard() {
    VBLoginServices s;
    s.search = [](int64_t seconds, std::function<void(const plat::Dict&)> onFind,
                  std::function<void()> onEnd) {
        VBTrvpSearchBusiness::sharedInstance().searchTRVPDeviceWithTime(seconds, std::move(onFind),
                                                                        std::move(onEnd));
    };
    s.fetchProxy = [](const std::string& serial, std::function<void(const VBProxyAnswer&)> reply,
                      std::function<void(const plat::Error&)> failure) {
        VBProxyServerBody body;
        body.deviceSn = serial;
        VBProxyRequest::create()->fetchProxyServerWithParam(
            body,
            [reply](std::shared_ptr<VBProxyServerResult> r) {
                VBProxyAnswer a;
                if (r && r->data) {
                    a.hasData = true;
                    a.allocateStatus = r->data->allocateStatus;
                    a.host = r->data->proxyServerHost.value_or("");
                    a.port = r->data->proxyPort;
                }
                reply(a);
            },
            std::move(failure));
    };
    s.failureHook = [](const plat::Error&) {};
    return s;
}
