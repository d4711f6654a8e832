/*
 * Turns usage-statistics bodies into JSON and hands them to VBGatewayRequest::send() together with
 * the message type. Serialisation is nested: a body calls toJson() on every item, and each item
 * asks the device store for the current serial number. The reply comes back as JSON, and
 * fromJson() reads it into a result before the caller's success block runs.
 */
#include "session/VBUserOperationDataRequest.h"

#include "platform/json/Number.h"
#include "session/VBDeviceRLMManager.h"
#include "session/VBGatewayRequest.h"

std::string VBUserOperationBodyItem::deviceSn() const {
    return VBDeviceRLMManager::defaultManager().currentSn();
}

Json::Value VBUserOperationBodyItem::toJson() const {
    Json::Value v(Json::objectValue);
    v["key"] = key;
    v["value"] = value;
    v["date"] = date;
    v["deviceSn"] = deviceSn();
    return v;
}

Json::Value VBUserOperationBodyParam::toJson() const {
    Json::Value v(Json::objectValue);
    v["collectTime"] = collectTime;
    Json::Value list(Json::arrayValue);
    for (const auto& item : index) {
        list.append(item.toJson());
    }
    v["index"] = list;
    return v;
}

Json::Value VBUserOperationParam::toJson() const {
    Json::Value v(Json::objectValue);
    v["head"] = head.toJson();
    v["body"] = body.toJson();
    return v;
}

VBUserOperationResult VBUserOperationResult::fromJson(const Json::Value& reply) {
    VBUserOperationResult r;
    // Anything but an object gives the defaults; looking up a member by name in an array, for
    // example, is an error in JsonCpp.
    if (!reply.isObject()) {
        return r;
    }
    if (auto n = plat::json::Number::fromJson(reply["code"])) {
        r.code = n->toInt64();
    }
    if (reply["msg"].isString()) {
        r.msg = reply["msg"].asString();
    }
    return r;
}

void VBUserOperationDataRequest::uploadUserOperationDataWithBody(
    const VBUserOperationBodyParam& body, SuccessBlock success, FailureBlock failure) {
    VBGatewayRequest::send(
        VBGatewayHead::kMsgTypeUsage, body.toJson(),
        [success = std::move(success)](const Json::Value& reply) {
            // Calling an empty std::function throws, so this check lets a caller pass no success
            // block.
            if (!success) {
                return;
            }
            if (reply.isObject()) {
                success(VBUserOperationResult::fromJson(reply));
            } else {
                success(std::nullopt);
            }
        },
        std::move(failure));
}
