#pragma once

#include <json/value.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace plat {
class AppContext;
}

// The head every message to the maker's cloud carries (the gateway's JSON messages of types
// 111 and 113, the log service's form fields of type 101): who sends (source type 4, the
// computer's model, the application's version, the computer's platform UUID), the message type,
// a message id and the access token that proves knowledge of the cloud secret.
//
// Field names are the JSON keys (and the log service's form field names).
struct VBUserOperationHeadParam {
    int64_t sourceType = 4;
    std::string sourceModel;
    std::string sourceVersion;
    std::string sourceId;
    int64_t msgType = 0;
    std::string msgId;
    int64_t secretVersion = 1;
    std::string accessToken;

    // A head of message type `msgType` with every value read now; the message id is computed
    // once and serves both the head and the token.
    static VBUserOperationHeadParam make(int64_t msgType);
    Json::Value toJson() const;
};

// The head values, each computed anew at every call. Other senders of cloud messages (the
// proxy-server lookup, the log uploader) use these same helpers.
//
// Where the values come from: plat::SystemInfo (model, platform UUID, os-release) under the
// root set with setSystemInfoRoot() (tests point it at a fake tree), the build's version and
// build number, the wall clock of the application context, and VBURLEntity's cloud host and
// secret. Thread-safe.
class VBGatewayHead {
  public:
    static constexpr int64_t kSourceType = 4;
    static constexpr int64_t kSecretVersion = 1;
    static constexpr int64_t kMsgTypeLog = 101;
    static constexpr int64_t kMsgTypeProxy = 111;
    static constexpr int64_t kMsgTypeUsage = 113;

    // The computer's model with every "," replaced by "-"; "Unknown Mac" when the system
    // reports none.
    static std::string modelIdentifier();
    // "<short version>_Build_<build number>" of this build.
    static std::string appVersion();
    // The platform UUID, 36 characters (upper case, 8-4-4-4-12).
    static std::string macUUID();
    // MD5 (32 lower-case hex digits) of "<platform UUID>_<now in UTC as
    // "yyyy-MM-dd HH:mm:ss +0000">". Two ids made within one second are equal.
    static std::string messageID();
    static std::string messageID(const std::string& uuid, std::chrono::system_clock::time_point t);
    // The UTC text a message id is made of ("2024-05-01 08:09:10 +0000").
    static std::string utcText(std::chrono::system_clock::time_point t);
    // MD5 of "4", the platform UUID, the message type in decimal, `msgId` and the cloud secret.
    static std::string accessToken(int64_t msgType, const std::string& msgId);
    static std::string accessToken(const std::string& uuid, int64_t msgType,
                                   const std::string& msgId, const std::string& secret);
    // The operating system's name and version joined, blanks removed ("DebianGNU/Linux12").
    static std::string systemVersion();

    // "https://<cloud host>/gateway/api" and "https://<cloud host>/log/upload"
    // (VBURLEntity::serverAddr()).
    static std::string gatewayUrl();
    static std::string logUploadUrl();

    // Root under which plat::SystemInfo reads (empty: the real system). Per application context.
    static void setSystemInfoRoot(const std::string& root);
    static std::string systemInfoRoot();
};
