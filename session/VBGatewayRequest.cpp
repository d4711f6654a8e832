/*
 * Wraps a head and a body in one JSON message, posts it to the gateway and turns the outcome into
 * one of two callbacks. The short send() makes a head and hands over to the long one, which starts
 * from baseRequest(), adds the header and the text, and starts it on the session of the current
 * application context. When the result arrives, the completion closure sorts it by transport
 * error, then status, then body.
 */
#include "session/VBGatewayRequest.h"

#include <json/reader.h>
#include <json/writer.h>

#include <memory>

#include "platform/foundation/AppContext.h"
#include "platform/foundation/Log.h"
#include "platform/net/HttpSession.h"
#include "session/VBHttpRequest.h"

namespace {

// The application context's HTTP session for the cloud.
struct CloudSession {
    CloudSession() : session(std::make_unique<plat::HttpSession>()) {}
    std::unique_ptr<plat::HttpSession> session;
};

Json::Value parseObject(const std::string& body) {
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> reader(b.newCharReader());
    Json::Value v;
    std::string errs;
    // A body that parses but is no object, such as "[1,2]", gives null just like one that does not
    // parse.
    if (!reader->parse(body.data(), body.data() + body.size(), &v, &errs) || !v.isObject()) {
        return Json::Value();
    }
    return v;
}

}  // namespace

plat::HttpSession& VBGatewayRequest::session() {
    return *plat::AppContext::current().singleton<CloudSession>().session;
}

plat::HttpRequest VBGatewayRequest::baseRequest(const std::string& url) {
    plat::HttpRequest r;
    r.url = url;
    r.method = plat::HttpRequest::Method::Post;
    r.tls = plat::TlsPolicy::AcceptAny;
    r.totalTimeout = 180;
    r.idleTimeout = 180;
    r.connectTimeout = 180;
    return r;
}

void VBGatewayRequest::send(int64_t msgType, const Json::Value& body, JsonBlock success,
                            FailureBlock failure) {
    send(VBUserOperationHeadParam::make(msgType), body, std::move(success), std::move(failure));
}

void VBGatewayRequest::send(const VBUserOperationHeadParam& head, const Json::Value& body,
                            JsonBlock success, FailureBlock failure) {
    Json::Value message(Json::objectValue);
    message["head"] = head.toJson();
    message["body"] = body;
    Json::StreamWriterBuilder w;
    w["indentation"] = "";

    plat::HttpRequest r = baseRequest(VBGatewayHead::gatewayUrl());
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = Json::writeString(w, message);

    plat::HttpCallbacks cb;
    // The closure owns both callbacks from here on, as send() has returned by the time the reply
    // comes.
    cb.onComplete = [success = std::move(success),
                     failure = std::move(failure)](const plat::HttpResult& result) {
        // The error is looked at first, so the status counts only when the transfer itself
        // succeeded. Each branch returns, so at most one callback runs.
        if (result.error) {
            if (failure) {
                failure(*result.error);
            }
            return;
        }
        if (result.status < 200 || result.status > 299) {
            if (failure) {
                failure(plat::Error(kVBRequestValidationErrorDomain,
                                    kVBRequestValidationErrorInvalidStatusCode,
                                    "Request failed: " + std::to_string(result.status)));
            }
            return;
        }
        // A 2xx reply with an empty body, such as a 204, still counts as success and passes null.
        if (success) {
            success(parseObject(result.body));
        }
    };
    session().start(std::move(r), std::move(cb));
}
