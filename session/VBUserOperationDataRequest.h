#pragma once

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"
#include "session/VBGatewayHead.h"

// One value of a usage-statistics message.
struct VBUserOperationBodyItem {
    std::string key;
    double value = 0;
    std::string date;
    // The current box's serial number (VBDeviceRLMManager::currentSn()) at the moment it is
    // read: an entry always names the box current when the message is serialised.
    std::string deviceSn() const;
    Json::Value toJson() const;
};

// The body of a usage-statistics message (type 113).
struct VBUserOperationBodyParam {
    std::string collectTime;
    std::vector<VBUserOperationBodyItem> index;
    Json::Value toJson() const;
};

// The whole message: {"head": {...}, "body": {...}}.
struct VBUserOperationParam {
    VBUserOperationHeadParam head;
    VBUserOperationBodyParam body;
    Json::Value toJson() const;
};

// The gateway's reply.
struct VBUserOperationResult {
    int64_t code = 0;
    std::string msg;
    // Reads "code" (an integer, or a numeric text) and "msg"; missing values stay 0 / "".
    static VBUserOperationResult fromJson(const Json::Value& reply);
};

// Sends one usage-statistics message (type 113) to the cloud gateway (VBGatewayRequest).
// Callers: the connection statistics (VBStaticInfoManager) and the shell's usage counters.
class VBUserOperationDataRequest {
  public:
    // The result is absent when the reply is no JSON object; its code is the gateway's and is
    // not judged here. Callbacks on the main queue, never inside the call.
    using SuccessBlock = std::function<void(const std::optional<VBUserOperationResult>& result)>;
    using FailureBlock = std::function<void(const plat::Error& error)>;

    static void uploadUserOperationDataWithBody(const VBUserOperationBodyParam& body,
                                                SuccessBlock success, FailureBlock failure);

    // The head helpers (the same for every cloud message).
    static std::string modelIdentifier() { return VBGatewayHead::modelIdentifier(); }
    static std::string appVersion() { return VBGatewayHead::appVersion(); }
    static std::string macUUID() { return VBGatewayHead::macUUID(); }
    static std::string messageID() { return VBGatewayHead::messageID(); }
};
