#pragma once

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/foundation/Error.h"
#include "platform/net/HttpResult.h"

class VBRequestParam;
class VBRequestResult;
class VBImageInfoModel;
class VBImageInfoParam;
class VBCreateFinderParam;
class VBCreateFinderResult;
class VBCreateFolderParam;
class VBCreateFolderResult;
class VBDeleteFileParam;
class VBRenameParam;
class VBRenameResult;
class VBFileMetaParam;
class VBFileMetaResult;
class VBBackupPathParam;
class VBBackupPathResult;
class VBFileListParam;
class VBFileListResult;
class VBDownloadThumbnailParam;
class VBDeviceInfoResult;
class VBDeviceCapInfoResult;
class VBDeviceQrcodeInfoResult;
class VBDeviceStatusParam;
class VBDeviceStatusResult;
class VBCreateAccountParam;
class VBModifyAccountParam;
class VBModifyAccountResult;
class VBAllDisksInfoResult;
class VBCertainDiskInfoParam;
class VBCertainDiskInfoResult;
class VBFormatDiskParam;
class VBAddTaskParam;
class VBAddTaskListResult;
class VBGetTaskListAndProgressParam;
class VBTaskProcessParam;
class VBTaskProcessResult;
class VBUserLoginParam;
class VBM3UserLoginParam;
class VBUserLoginResult;

// Error of a reply whose HTTP status lies outside 200 to 299.
inline constexpr const char* kVBRequestValidationErrorDomain = "VBRequestValidationErrorDomain";
inline constexpr long kVBRequestValidationErrorInvalidStatusCode = -8;
// Error of a reply body that is no JSON (in plat::kJSONErrorDomain).
inline constexpr long kVBJSONReadingErrorCode = 3840;
// Posted (no object, no user info) when a mapped reply carries code -1004.
inline constexpr const char* kTokenInvalidNotification = "tokenInvailableNoti";

// One REST request to the box: a path relative to the REST base URL ("1.0/file", optionally
// with a query), a method (0 GET, 1 POST) and arguments (a JSON object: the query of a GET,
// the JSON body of a POST). VBRequestAgent sends it; its replies come back on the main queue.
//
// URL rules: a GET goes to `path` with its arguments, where "PROXY_TARGET" is set to the
// current box's serial number (and removed when there is none), as the query in ascending key
// order; a POST goes to `path` followed by "&PROXY_TARGET=<serial>" (nothing is appended while
// no box was chosen), with the arguments as body.
//
// The class operations below are the catalogue of the box's REST calls: each builds a request
// from a parameter record (whose action and version the caller has set), starts it, maps the
// reply's JSON object to the reply record and calls exactly one of the two callbacks, on the
// main queue, never inside the call. The success callback receives every reply that is JSON,
// whatever its "code" (a body that is empty or one blank gives null); a reply record whose code
// is -1004 first posts "tokenInvailableNoti" (the token hook, see success()). The failure
// callback receives the transport error, the content-type error (-1016), the JSON error
// (3840) or the status error (-8). A missing callback is simply not called. The operations may
// be called on any thread.
class VBHttpRequest : public std::enable_shared_from_this<VBHttpRequest> {
  public:
    static constexpr int64_t kMethodGet = 0;
    static constexpr int64_t kMethodPost = 1;

    // The one object a success callback receives: nothing, a reply record derived from
    // VBRequestResult (held through its base), the picture-information record, the raw JSON
    // object, or the raw bytes.
    using Reply = std::variant<std::monostate, std::shared_ptr<VBRequestResult>,
                               std::shared_ptr<VBImageInfoModel>, Json::Value, std::string>;
    using SuccessBlock = std::function<void(const Reply&)>;
    using FailureBlock = std::function<void(const plat::Error&)>;
    template <class R>
    using ResultBlock = std::function<void(std::shared_ptr<R>)>;
    using JsonBlock = std::function<void(const Json::Value&)>;
    using BytesBlock = std::function<void(const std::string&)>;
    // Completion of a started request, with the request (the layer holds it meanwhile).
    using Completion = std::function<void(const std::shared_ptr<VBHttpRequest>&)>;

    static std::shared_ptr<VBHttpRequest> request();

    // --- set by the caller before the start ---
    std::string path;
    int64_t method = kMethodGet;
    Json::Value arguments;  // an object, or null for none

    // The caller's success callback (kept as tmpSuccess).
    void setSuccess(SuccessBlock block) { tmpSuccess_ = std::move(block); }
    const SuccessBlock& tmpSuccess() const { return tmpSuccess_; }
    // The token hook around tmpSuccess, built anew at each call. It holds the request weakly;
    // called with a reply it (1) when the reply is a VBRequestResult whose code is -1004,
    // writes "accessToken失效---<path>" and posts "tokenInvailableNoti", then (2) calls
    // tmpSuccess with the reply if the request still exists and has one.
    SuccessBlock success();
    void setFailure(FailureBlock block) { failure_ = std::move(block); }
    const FailureBlock& failure() const { return failure_; }

    // --- what the layer sends ---
    // The path with "&PROXY_TARGET=<serial>" for a POST (while there is a serial number).
    std::string requestUrl() const;
    // The arguments with "PROXY_TARGET" set (or removed) for a GET; unchanged for a POST.
    Json::Value requestArgument();

    // --- the reply, set when the request has ended (read it in the completions) ---
    long responseStatusCode() const { return status_; }
    const plat::HttpHeaders& responseHeaders() const { return headers_; }
    const std::string& responseData() const { return data_; }
    // The parsed reply; null when the body was empty or one blank, or not JSON.
    const Json::Value& responseJSONObject() const { return json_; }
    const std::optional<plat::Error>& error() const { return error_; }
    // The absolute URL the request went to.
    const std::string& currentUrl() const { return url_; }
    // Whether the whole reply arrived (no transport error), whatever the layer made of it.
    bool hasWholeReply() const { return wholeReply_; }

    // Starts the request with a completion pair (the pair is dropped after one of them ran).
    void startWithCompletionBlockWithSuccess(Completion success, Completion failure);
    // Starts with the completion pair set before.
    void start();
    // Cancels a running request: neither completion runs afterwards.
    void stop();

    // --- the "file" module (GET "<version>/file") ---
    static void imageInfoWithParam(const VBImageInfoParam& param,
                                   ResultBlock<VBImageInfoModel> success, FailureBlock failure);
    static void createFinderWithParam(const VBCreateFinderParam& param,
                                      ResultBlock<VBCreateFinderResult> success,
                                      FailureBlock failure);
    static void deleteFileWithParam(const VBCreateFinderParam& param,
                                    ResultBlock<VBRequestResult> success, FailureBlock failure);
    static void renameFileWithParam(const VBRenameParam& param, ResultBlock<VBRenameResult> success,
                                    FailureBlock failure);
    // Writes "download file meta: <request>" first.
    static void fileMetaWithParam(const VBFileMetaParam& param,
                                  ResultBlock<VBFileMetaResult> success, FailureBlock failure);
    static void getBackupPathWithParam(const VBBackupPathParam& param,
                                       ResultBlock<VBBackupPathResult> success,
                                       FailureBlock failure);
    static void createFolderWithParam(const VBCreateFolderParam& param,
                                      ResultBlock<VBCreateFolderResult> success,
                                      FailureBlock failure);
    static void deleteFileOrFolderWithParam(const VBDeleteFileParam& param,
                                            ResultBlock<VBRequestResult> success,
                                            FailureBlock failure);
    // Passes the raw JSON object.
    static void hearBeatWithParam(const VBRequestParam& param, JsonBlock success,
                                  FailureBlock failure);
    static void fileListWithParam(const VBFileListParam& param,
                                  ResultBlock<VBFileListResult> success, FailureBlock failure);
    static void uploadThumbnailWithParam(const VBRequestParam& param,
                                         ResultBlock<VBRequestResult> success,
                                         FailureBlock failure);
    // Passes the raw bytes of the reply: a picture is no JSON, so a reply with status 200 that
    // the layer refused still goes to the success callback; any other failure to `failure`.
    static void downloadThumbnailWithparam(const VBDownloadThumbnailParam& param,
                                           BytesBlock success, FailureBlock failure);

    // --- the "config", "login", "quota" and "task" modules ---
    static void deviceInfoWithParam(const VBRequestParam& param,
                                    ResultBlock<VBDeviceInfoResult> success, FailureBlock failure);
    static void deviceCapInfoWithParam(const VBRequestParam& param,
                                       ResultBlock<VBDeviceCapInfoResult> success,
                                       FailureBlock failure);
    static void deviceQrcodeInfoWithParam(const VBRequestParam& param,
                                          ResultBlock<VBDeviceQrcodeInfoResult> success,
                                          FailureBlock failure);
    // GET "<version>/login"; writes the reply's raw text to the console first.
    static void deviceStatusWithParam(const VBDeviceStatusParam& param,
                                      ResultBlock<VBDeviceStatusResult> success,
                                      FailureBlock failure);
    // POST "<version>/login?action=<action>&time=<time>&time_zone=<zone>&time_city=<city>"
    // (the values inserted as they are: the caller percent-encodes zone and city).
    static void createAccountWithParam(const VBCreateAccountParam& param,
                                       ResultBlock<VBRequestResult> success, FailureBlock failure);
    // POST "<version>/login?action=<action>".
    static void modifyAccountWithParam(const VBModifyAccountParam& param,
                                       ResultBlock<VBModifyAccountResult> success,
                                       FailureBlock failure);
    // --- the login operations (VBLoginRequest.cpp) ---
    // Sends the caller's prepared login request (path, method and arguments set) and does the
    // after-login work: the day's connection statistics (VBStaticInfoItem), and on code 0 the
    // session's token, user and password, the backup folder, "notiIsLogin", the box's system
    // information and the pending crash information to the log uploader (VBSessionHooks).
    // The caller's success callback receives every reply that is a JSON object, one without
    // "code" reading as code 0 (a successful login); a reply that is no JSON object goes to the
    // failure callback (3840, JSON domain) and changes nothing but the counted attempt. The M5
    // operation writes console lines, the other none; otherwise they are the same.
    static void userLoginWithRequest(const std::shared_ptr<VBHttpRequest>& request,
                                     const VBUserLoginParam& param,
                                     ResultBlock<VBUserLoginResult> success, FailureBlock failure);
    static void m3UserLoginWithRequest(const std::shared_ptr<VBHttpRequest>& request,
                                       const VBM3UserLoginParam& param,
                                       ResultBlock<VBUserLoginResult> success,
                                       FailureBlock failure);
    // GET "<version>/login" with the record's arguments.
    static void userLogoutWithParam(const VBRequestParam& param,
                                    ResultBlock<VBRequestResult> success, FailureBlock failure);

    // GET "<version>/quota". The reply's disk list (empty when it has none) becomes
    // VBM5DeviceEntity::diskList before the callback. A body that is no JSON is decoded once
    // more (UTF-16, else UTF-8) and parsed again; when that fails too, the failure callback
    // receives the original error.
    static void allDisksInfoWithParam(const VBRequestParam& param,
                                      ResultBlock<VBAllDisksInfoResult> success,
                                      FailureBlock failure);
    // POST "<version>/task?access_token=<token>&action=<action>"; writes the reply first.
    static void addMultipleTasksWithParam(const VBAddTaskParam& param,
                                          ResultBlock<VBAddTaskListResult> success,
                                          FailureBlock failure);
    // GET "<version>/task?access_token=<token>&action=<action>&done_count=<n>&PROXY_TARGET=
    // <serial>" without arguments (no serial: no "PROXY_TARGET" pair); passes the raw JSON
    // object and writes the request and the reply to the console.
    static void getTaskListAndProgressWithParam(const VBGetTaskListAndProgressParam& param,
                                                JsonBlock success, FailureBlock failure);
    static void certainDiskInfoWithParam(const VBCertainDiskInfoParam& param,
                                         ResultBlock<VBCertainDiskInfoResult> success,
                                         FailureBlock failure);
    static void formatDiskWithParam(const VBFormatDiskParam& param,
                                    ResultBlock<VBRequestResult> success, FailureBlock failure);
    // GET "<version>/task?access_token=<token>&action=<action>&task_id=<id>" plus the record's
    // arguments.
    static void getTaskProgressWithParam(const VBTaskProcessParam& param,
                                         ResultBlock<VBTaskProcessResult> success,
                                         FailureBlock failure);

    // A readable form for console lines: "<method> <url or path>".
    std::string description() const;

    VBHttpRequest() = default;
    VBHttpRequest(const VBHttpRequest&) = delete;
    VBHttpRequest& operator=(const VBHttpRequest&) = delete;

  private:
    friend class VBRequestAgent;

    SuccessBlock tmpSuccess_;
    FailureBlock failure_;
    Completion completionSuccess_;
    Completion completionFailure_;

    long status_ = 0;
    plat::HttpHeaders headers_;
    std::string data_;
    Json::Value json_;
    std::optional<plat::Error> error_;
    bool wholeReply_ = false;
    std::string url_;
};
