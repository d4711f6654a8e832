/*
 * Builds the head of a cloud message and the values in it, plus the two cloud addresses. make() is
 * the main path: it reads model, version and platform UUID, derives the message id from the UUID
 * and the clock, then hashes both with the message type and VBURLEntity's secret into the token.
 * The UUID must therefore be known before the id, and the id before the token. System values come
 * through a plat::SystemInfo created per call on the root held in HeadSettings, the one piece of
 * state here, guarded by its mutex.
 */
#include "session/VBGatewayHead.h"

#include <ctime>
#include <mutex>

#include "platform/foundation/AppContext.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Crypto.h"
#include "platform/foundation/SystemInfo.h"
#include "session/VBURLEntity.h"

#ifndef VB_APP_SHORT_VERSION
// Used when the build defines no version. It must be a string literal, as appVersion() joins it
// with the build number; with both defaults the result is "0.0_Build_0".
#define VB_APP_SHORT_VERSION "0.0"
#endif
#ifndef VB_APP_BUILD_NUMBER
#define VB_APP_BUILD_NUMBER "0"
#endif

namespace {

// Per application context: where plat::SystemInfo reads.
struct HeadSettings {
    // Guards `root`, which is read and written through the static accessors below.
    std::mutex mu;
    std::string root;
};

HeadSettings& settings() {
    return plat::AppContext::current().singleton<HeadSettings>();
}

plat::SystemInfo systemInfo() {
    return plat::SystemInfo(VBGatewayHead::systemInfoRoot());
}

}  // namespace

VBUserOperationHeadParam VBUserOperationHeadParam::make(int64_t msgType) {
    VBUserOperationHeadParam h;
    h.sourceType = VBGatewayHead::kSourceType;
    h.sourceModel = VBGatewayHead::modelIdentifier();
    h.sourceVersion = VBGatewayHead::appVersion();
    h.sourceId = VBGatewayHead::macUUID();
    h.msgType = msgType;
    // Built from the stored sourceId, not from a second macUUID() call, so the id, the token and
    // the head agree on one UUID.
    h.msgId = VBGatewayHead::messageID(h.sourceId, plat::wallNow());
    h.secretVersion = VBGatewayHead::kSecretVersion;
    h.accessToken = VBGatewayHead::accessToken(h.sourceId, msgType, h.msgId,
                                               VBURLEntity::sharedInstance().secret());
    return h;
}

Json::Value VBUserOperationHeadParam::toJson() const {
    Json::Value v(Json::objectValue);
    v["sourceType"] = Json::Int64(sourceType);
    v["sourceModel"] = sourceModel;
    v["sourceVersion"] = sourceVersion;
    v["sourceId"] = sourceId;
    v["msgType"] = Json::Int64(msgType);
    v["msgId"] = msgId;
    v["secretVersion"] = Json::Int64(secretVersion);
    v["accessToken"] = accessToken;
    return v;
}

std::string VBGatewayHead::modelIdentifier() {
    std::string model = systemInfo().model();
    if (model.empty()) {
        return "Unknown Mac";
    }
    // "Mac14,2" becomes "Mac14-2"; other characters stay as they are.
    for (char& c : model) {
        if (c == ',') {
            c = '-';
        }
    }
    return model;
}

std::string VBGatewayHead::appVersion() {
    return std::string(VB_APP_SHORT_VERSION) + "_Build_" + VB_APP_BUILD_NUMBER;
}

std::string VBGatewayHead::macUUID() {
    return systemInfo().platformUUID();
}

std::string VBGatewayHead::utcText(std::chrono::system_clock::time_point t) {
    // Floors to whole seconds first, because the standard leaves it open whether to_time_t rounds
    // or truncates: 08:09:10.9 must give 08:09:10.
    const std::time_t secs =
        std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
    std::tm tm{};
    // gmtime_r fills the local `tm`, so concurrent callers do not share a buffer as they would
    // with gmtime.
    gmtime_r(&secs, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000", &tm);
    return buf;
}

std::string VBGatewayHead::messageID(const std::string& uuid,
                                     std::chrono::system_clock::time_point t) {
    return plat::md5Hex(uuid + "_" + utcText(t));
}

std::string VBGatewayHead::messageID() {
    return messageID(macUUID(), plat::wallNow());
}

std::string VBGatewayHead::accessToken(const std::string& uuid, int64_t msgType,
                                       const std::string& msgId, const std::string& secret) {
    return plat::md5Hex(std::to_string(kSourceType) + uuid + std::to_string(msgType) + msgId +
                        secret);
}

std::string VBGatewayHead::accessToken(int64_t msgType, const std::string& msgId) {
    return accessToken(macUUID(), msgType, msgId, VBURLEntity::sharedInstance().secret());
}

std::string VBGatewayHead::systemVersion() {
    const plat::SystemInfo info = systemInfo();
    std::string joined = info.osName() + info.osVersion();
    std::string out;
    for (char c : joined) {
        if (c != ' ') {
            out += c;
        }
    }
    return out;
}

std::string VBGatewayHead::gatewayUrl() {
    return "https://" + VBURLEntity::sharedInstance().serverAddr() + "/gateway/api";
}

std::string VBGatewayHead::logUploadUrl() {
    return "https://" + VBURLEntity::sharedInstance().serverAddr() + "/log/upload";
}

void VBGatewayHead::setSystemInfoRoot(const std::string& root) {
    HeadSettings& s = settings();
    std::lock_guard lock(s.mu);
    s.root = root;
}

std::string VBGatewayHead::systemInfoRoot() {
    HeadSettings& s = settings();
    std::lock_guard lock(s.mu);
    // Returns a copy made while the lock is held, so a later setSystemInfoRoot() cannot change it.
    return s.root;
}
