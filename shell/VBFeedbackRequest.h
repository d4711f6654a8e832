#pragma once

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/net/HttpSession.h"

// Sends one log to the maker's cloud log service ("https://<cloud host>/log/upload") as one
// multipart POST of message type 101: the user's feedback with its pictures (zipped), the text
// of an uncaught exception ("fatal") or crash report files ("crash"). Every upload also asks the
// box to upload its own log under the same check id ("get_yunlog").
//
// Make one object per upload (create()), set the callbacks (each optional), call one entry
// operation on the main thread. Exactly one callback runs, on the main queue: `successBlock`
// for an HTTP status from 200 to 299 (with the reply parsed as JSON, null when it is none),
// `failureBlock` for anything else. The running upload holds the object, so the sender may
// drop it at once.
//
// Sound behaviour beyond the plain rules: one message id is computed per upload and used for
// "msgId", the token, "checkId" and the box's check id, so they always agree; the picture
// archive lives in a temporary folder of its own, so an upload deletes only its own archive;
// no box log request goes out while no REST base URL is set.
class VBFeedbackRequest : public std::enable_shared_from_this<VBFeedbackRequest> {
  public:
    using SuccessBlock = std::function<void(const Json::Value& reply)>;
    using FailureBlock = std::function<void(const plat::Error& error)>;

    static std::shared_ptr<VBFeedbackRequest> create();

    SuccessBlock successBlock;
    FailureBlock failureBlock;
    plat::HttpTask dataTask;  // the running upload, once started

    // "feedback": sysModel "bug", "suggestion" or "other", error code 0, the user's text as
    // "errorMsg", the pictures zipped into one part, the contact text as given (also empty).
    void httpRequestForFeedbackWithSysModel(const std::string& sysModel,
                                            const std::string& userText,
                                            const std::vector<std::string>& images,
                                            const std::string& contact);
    // "fatal": first resets after the crash, once per stored exception (a retry at a later
    // login does not reset again): zeroes "uploadTotalSizeKey" and "downloadTotalSize" and
    // empties the default database of the records the program can do without (see
    // resetAfterException()); then sends the text with error code 1, no files, no contact.
    void httpRequestForUncaughtExceptionWithException(const std::string& text);
    // Deletes the transfer records, the finished-transfer list, the usage records, the picture
    // information and the thumbnail keys of the default database, in one write transaction.
    // The backup folder and file records, the upload clean-ups still to do and the set-aside
    // copies stay: without them data on the box or the disk would be lost or hidden. False
    // when any of it failed (logged).
    static bool resetAfterException();
    // "crash": error code 2, no "errorMsg", one part per file ("?" in its name becomes "x").
    void httpRequestForCaughtExceptionWithPaths(const std::vector<std::string>& paths);
    // The common upload.
    void httpRequestWithLogType(const std::string& logType, const std::string& sysModel,
                                int64_t errorCode, const std::optional<std::string>& errorMsg,
                                const std::optional<std::vector<std::string>>& files,
                                const std::optional<std::string>& contact);
    // Asks the box (REST base URL) to upload its own log under `checkId`; outcome only logged.
    static void httpRequestForDeviceLogWithCheckID(const std::string& checkId);
    // The hook failed REST calls hand their error to: does nothing.
    void httpRequestForOperationWithError(const plat::Error& error);

    // The head values (VBGatewayHead) and the environment text.
    static std::string modelIdentifier();
    static std::string appVersion();
    static std::string macUUID();
    static std::string messageID();
    static std::string accessToken(const std::string& msgId);
    static std::string systemVersion();
    // {"deviceModel","deviceSerial","deviceVersion","sourceOsVersion"} (compact; keys whose
    // value is unknown left out).
    static std::string envInfo();

    // Installs this uploader and the failure hook into VBSessionHooks (start-up).
    static void installSessionHooks();

  private:
    VBFeedbackRequest() = default;
    void finish(const plat::HttpResult& result);

    std::string archiveFolder_;  // the upload's own temporary folder ("" when none)
};
