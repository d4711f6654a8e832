/*
 * Sends the proxy-server lookup through the gateway and turns its reply into a typed result. The
 * JSON tables at the top map the fields of the body and of the reply; fetchProxyServerWithParam()
 * writes the body with one table and reads the reply with another. Failures of the gateway request
 * are passed on unchanged, and a reply of the wrong shape becomes an error of this class's own
 * domain.
 */
#include "connect/VBProxyRequest.h"

#include "platform/foundation/Log.h"
#include "session/VBGatewayRequest.h"

// The table is built at the first call and then shared; C++ makes the initialisation of a
// function's static thread-safe.
const plat::json::Table<VBProxyServerBody>& VBProxyServerBody::jsonTable() {
    static const auto t =
        plat::json::Table<VBProxyServerBody>().field("deviceSn", &VBProxyServerBody::deviceSn);
    return t;
}

const plat::json::Table<VBProxyServerData>& VBProxyServerData::jsonTable() {
    static const auto t = plat::json::Table<VBProxyServerData>()
                              .field("allocateStatus", &VBProxyServerData::allocateStatus)
                              .field("proxyServerHost", &VBProxyServerData::proxyServerHost)
                              .field("proxyPort", &VBProxyServerData::proxyPort);
    return t;
}

const plat::json::Table<VBProxyServerResult>& VBProxyServerResult::jsonTable() {
    static const auto t = plat::json::Table<VBProxyServerResult>()
                              .field("code", &VBProxyServerResult::code)
                              .field("msg", &VBProxyServerResult::msg)
                              .field("data", &VBProxyServerResult::data);
    return t;
}

std::shared_ptr<VBProxyRequest> VBProxyRequest::create() {
    return std::shared_ptr<VBProxyRequest>(new VBProxyRequest());
}

void VBProxyRequest::fetchProxyServerWithParam(const VBProxyServerBody& body, Success success,
                                               Failure failure) {
    // Both callbacks hold this pointer, so the request lives as long as they do.
    // shared_from_this() needs an object already owned by a shared_ptr, which create() provides.
    auto self = shared_from_this();
    VBGatewayRequest::send(
        kMsgType, VBProxyServerBody::jsonTable().write(body),
        [self, success, failure](const Json::Value& reply) {
            // A body that is no JSON object is no answer: reading it as one would look like an
            // allocation (status 0) without a host.
            if (!reply.isObject()) {
                plat::log("代理服务器查询: 网关回复不是 JSON 对象");
                if (failure) {
                    failure(plat::Error(kVBProxyErrorDomain, kVBProxyErrorNotAnObject,
                                        "gateway reply is no JSON object"));
                }
                return;
            }
            auto result = std::make_shared<VBProxyServerResult>();
            VBProxyServerResult::jsonTable().read(reply, *result);
            // Either callback may be empty; calling an empty std::function would throw.
            if (success) {
                success(result);
            }
        },
        [self, failure](const plat::Error& error) {
            if (failure) {
                failure(error);
            }
        });
}
