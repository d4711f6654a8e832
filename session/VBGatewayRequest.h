#pragma once

#include <json/value.h>

#include <functional>
#include <string>

#include "platform/foundation/Error.h"
#include "platform/net/HttpRequest.h"
#include "session/VBGatewayHead.h"

namespace plat {
class AppContext;
class HttpSession;
}  // namespace plat

// JSON messages to the maker's cloud gateway: an HTTPS POST of {"head": ..., "body": ...} to
// VBGatewayHead::gatewayUrl() with "Content-Type: application/json", a 180-second time-out, any
// server certificate accepted and the host name not checked.
//
// Callbacks run on the main queue, never inside the call: `success` for a reply with an HTTP
// status from 200 to 299, with the reply parsed as JSON (null when the body is no JSON object);
// `failure` for a transport error or another status (-8 in the REST layer's validation domain).
// Either callback may be empty. The request keeps nothing after its callback ran.
class VBGatewayRequest {
  public:
    using JsonBlock = std::function<void(const Json::Value& reply)>;
    using FailureBlock = std::function<void(const plat::Error& error)>;

    static void send(const VBUserOperationHeadParam& head, const Json::Value& body,
                     JsonBlock success, FailureBlock failure);
    // A message of type `msgType` with a head made now (VBUserOperationHeadParam::make).
    static void send(int64_t msgType, const Json::Value& body, JsonBlock success,
                     FailureBlock failure);

    // The cloud's HTTP session (replies on the main queue), shared by the gateway messages and
    // the log uploads. One per application context.
    static plat::HttpSession& session();

    // The HTTPS request every cloud message starts from: the URL, 180 s, any certificate.
    static plat::HttpRequest baseRequest(const std::string& url);
};
