/*
 * Implements the REST requests to the box: one static method per operation, and the request object
 * that carries each of them. An operation builds a request from its parameter record, then
 * startMapped() or startRawJson() stores the caller's callbacks and hands the request to
 * VBRequestAgent. On completion the JSON becomes a record, travels as a Reply variant through
 * success(), which looks for an expired token, and is turned back into the caller's type. Requests
 * must be owned by a shared_ptr, since starting and stopping them relies on shared_from_this().
 */
#include "session/VBHttpRequest.h"

#include <type_traits>

#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/json/Table.h"
#include "platform/json/Text.h"
#include "session/Utf8.h"
#include "session/VBDeviceParams.h"
#include "session/VBDeviceResults.h"
#include "session/VBFileParams.h"
#include "session/VBFileResults.h"
#include "session/VBImageInfoModel.h"
#include "session/VBM5DeviceEntity.h"
#include "session/VBRequestAgent.h"
#include "session/VBRequestParam.h"
#include "session/VBRequestResult.h"
#include "session/VBTaskRecords.h"

namespace {

using Reply = VBHttpRequest::Reply;
using FailureBlock = VBHttpRequest::FailureBlock;
template <class R>
using ResultBlock = VBHttpRequest::ResultBlock<R>;

// Packs a record into the Reply variant. Records derived from VBRequestResult go in as a pointer
// to that base, so that success() can read `code` without knowing the concrete class; others go in
// under their own type. A null record gives a default Reply, which holds the variant's first
// alternative.
template <class R>
Reply toReply(std::shared_ptr<R> record) {
    if (!record) {
        return Reply{};
    }
    if constexpr (std::is_base_of_v<VBRequestResult, R>) {
        return Reply(std::shared_ptr<VBRequestResult>(std::move(record)));
    } else {
        return Reply(std::move(record));
    }
}

// The counterpart of toReply(): it must look for the same alternative that toReply<R>() filled. If
// the reply holds another one, as it may after a null record, the result is null and the caller's
// callback has to cope with it.
template <class R>
std::shared_ptr<R> fromReply(const Reply& reply) {
    if constexpr (std::is_base_of_v<VBRequestResult, R>) {
        // Only this operation's own record class is ever put into its reply.
        if (auto p = std::get_if<std::shared_ptr<VBRequestResult>>(&reply)) {
            return std::static_pointer_cast<R>(*p);
        }
    } else {
        if (auto p = std::get_if<std::shared_ptr<R>>(&reply)) {
            return *p;
        }
    }
    return nullptr;
}

// Turns a missing value into empty text, so a path built from it keeps its key: without a time the
// query still has "&time=".
std::string text(const std::optional<std::string>& v) {
    return v.value_or("");
}

// A request with the common path "<version>/<module>" and the record's arguments.
std::shared_ptr<VBHttpRequest> makeRequest(const VBRequestParam& param, const char* module,
                                           int64_t method) {
    auto r = VBHttpRequest::request();
    r->path = text(param.urlVersion) + "/" + module;
    r->method = method;
    r->arguments = param.argumentDictionary();
    return r;
}

// Default failure path. It does nothing when the caller gave no failure callback or the request
// holds no error.
void failWithError(const std::shared_ptr<VBHttpRequest>& r) {
    if (r->failure() && r->error()) {
        r->failure()(*r->error());
    }
}

// Starts a request whose reply is mapped to R. `before` sees the request and the record (null
// when the reply is no JSON object) before the token hook and the caller's callback;
// `onFailure` handles a failed request (by default: the caller's failure callback).
template <class R>
void startMapped(const std::shared_ptr<VBHttpRequest>& request, ResultBlock<R> success,
                 FailureBlock failure,
                 std::function<void(VBHttpRequest&, std::shared_ptr<R>&)> before = {},
                 VBHttpRequest::Completion onFailure = failWithError) {
    // The stored callback takes the general Reply; this wrapper brings it back to R. The empty
    // check belongs here, because the wrapper itself is never empty even when the caller's
    // callback is.
    request->setSuccess([success = std::move(success)](const Reply& reply) {
        if (success) {
            success(fromReply<R>(reply));
        }
    });
    request->setFailure(std::move(failure));
    request->startWithCompletionBlockWithSuccess(
        [before = std::move(before)](const std::shared_ptr<VBHttpRequest>& r) {
            std::shared_ptr<R> record = plat::json::makeRecord<R>(r->responseJSONObject());
            if (before) {
                // `before` gets the record by reference and runs ahead of the reply being packed,
                // so a change it makes reaches the caller.
                before(*r, record);
            }
            // Goes through success() and not straight to the stored callback, because the token
            // check sits in the function that success() returns.
            r->success()(toReply(record));
        },
        std::move(onFailure));
}

// Starts a request whose success passes the raw JSON object.
void startRawJson(const std::shared_ptr<VBHttpRequest>& request, VBHttpRequest::JsonBlock success,
                  FailureBlock failure, std::function<void(const VBHttpRequest&)> before = {}) {
    request->setSuccess([success = std::move(success)](const Reply& reply) {
        if (success) {
            // A reply holding something other than JSON reaches the caller as a null value.
            auto p = std::get_if<Json::Value>(&reply);
            success(p ? *p : Json::Value());
        }
    });
    request->setFailure(std::move(failure));
    request->startWithCompletionBlockWithSuccess(
        [before = std::move(before)](const std::shared_ptr<VBHttpRequest>& r) {
            if (before) {
                before(*r);
            }
            r->success()(Reply(r->responseJSONObject()));
        },
        failWithError);
}

// UTF-8 text of UTF-16 bytes: with a byte-order mark as it says, else big-endian unless the
// first unit looks like a little-endian ASCII character. Nothing for an odd or empty length
// or a lone surrogate.
std::optional<std::string> decodeUtf16(const std::string& bytes) {
    const size_t n = bytes.size();
    // UTF-16 units are two bytes wide, so an odd length cannot be whole text. The check also makes
    // the reads of b(0) and b(1) below valid.
    if (n == 0 || n % 2 != 0) {
        return std::nullopt;
    }
    auto b = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
    size_t i = 0;
    bool big = true;
    // Starting at 2 skips the mark, so it does not end up in the text, where it would stand in
    // front of the JSON.
    if (b(0) == 0xFE && b(1) == 0xFF) {
        i = 2;
    } else if (b(0) == 0xFF && b(1) == 0xFE) {
        big = false;
        // Without a mark, the bytes 7B 00 are read as a little-endian "{", while 00 7B falls
        // through to the big-endian default.
        i = 2;
    } else if (b(0) != 0 && b(1) == 0) {
        big = false;
    }
    auto unit = [&](size_t k) -> uint32_t {
        return big ? (uint32_t(b(k)) << 8 | b(k + 1)) : (uint32_t(b(k + 1)) << 8 | b(k));
    };
    std::string out;
    // Only a starting size: a two-byte unit can need three bytes in UTF-8, and the string then
    // grows by itself.
    out.reserve(n);
    while (i < n) {
        uint32_t cp = unit(i);
        i += 2;
        // A high surrogate needs a low one right after it. D83D DE00 gives 0x10000 + (0x3D << 10)
        // + 0x200 = 0x1F600. A text that ends after the high half, or goes on with another unit,
        // is refused as a whole.
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i >= n) {
                return std::nullopt;
            }
            const uint32_t low = unit(i);
            if (low < 0xDC00 || low > 0xDFFF) {
                return std::nullopt;
            }
            i += 2;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return std::nullopt;
        }
        appendUtf8(out, cp);
    }
    return out;
}

// Walks the text one character at a time and refuses it at the first malformed sequence. Empty
// text counts as valid.
bool isUtf8(const std::string& s) {
    size_t i = 0;
    const size_t n = s.size();
    while (i < n) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // The lead byte gives the sequence length: 0x41 gives 1, 0xC3 gives 2, 0xE4 gives 3 and
        // 0xF0 gives 4. A stray continuation byte (0x80 to 0xBF) or a byte from 0xF8 up gives 0
        // and is refused.
        size_t len = c < 0x80           ? 1
                     : (c >> 5) == 0x6  ? 2
                     : (c >> 4) == 0xE  ? 3
                     : (c >> 3) == 0x1E ? 4
                                        : 0;
        // Checking the length against the end first keeps the loop below from reading past a
        // character that was cut off.
        if (len == 0 || i + len > n) {
            return false;
        }
        // Keeps the payload bits of the lead byte; each continuation byte then adds six more.
        uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (size_t k = 1; k < len; ++k) {
            const unsigned char d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (d & 0x3F);
        }
        // Smallest code point that needs a sequence of the given length, indexed by that length;
        // entry 0 is not reached. C0 AF decodes to 0x2F, which is below 0x80, so this overlong
        // form is refused. ED A0 80 decodes to 0xD800 and fails as a surrogate.
        static const uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < minimum[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += len;
    }
    return true;
}

// Replaces the device entity's disk list with the one in the reply. A null record or a record
// without a list stores an empty list, so disks from an earlier reply do not linger.
void keepDiskList(const std::shared_ptr<VBAllDisksInfoResult>& record) {
    std::vector<VBCertainDiskInfoResult> disks;
    if (record && record->disk_list) {
        disks = *record->disk_list;
    }
    VBM5DeviceEntity::sharedEntity().setDiskList(std::move(disks));
}

}  // namespace

// --- the request ----------------------------------------------------------------------------

std::shared_ptr<VBHttpRequest> VBHttpRequest::request() {
    // Shared ownership is required: on an object not held by a shared_ptr, start() and stop()
    // would throw std::bad_weak_ptr and success() would capture an expired pointer.
    return std::make_shared<VBHttpRequest>();
}

// Returns a function that checks the reply for an expired token and then calls the stored
// callback. It holds the request weakly, so keeping the function does not keep the request alive.
// If the request is gone by then, the notification is still posted but the callback is skipped.
// `path` is copied for the same reason: the log line needs it without the request.
VBHttpRequest::SuccessBlock VBHttpRequest::success() {
    std::weak_ptr<VBHttpRequest> weak = weak_from_this();
    return [weak, path = path](const Reply& reply) {
        if (auto r = std::get_if<std::shared_ptr<VBRequestResult>>(&reply)) {
            // The pointer and the code may each be missing, and both are tested before -1004 is
            // compared. The callback still runs after the notification, so the caller sees the
            // failed reply as well.
            if (*r && (*r)->code && (*r)->code->toInt64() == -1004) {
                plat::logf("accessToken失效---%s", path.c_str());
                plat::NotificationCenter::defaultCenter().post(kTokenInvalidNotification);
            }
        }
        if (auto self = weak.lock()) {
            if (self->tmpSuccess_) {
                self->tmpSuccess_(reply);
            }
        }
    };
}

// Puts the box's serial number into the URL of a POST. A GET gets it from requestArgument()
// instead, so the two methods split the work by `method` and must be changed together.
std::string VBHttpRequest::requestUrl() const {
    if (method != kMethodPost) {
        return path;
    }
    // Without a current box nothing is appended (a GET then carries no "PROXY_TARGET" either).
    const auto serial = VBRequestParam().PROXY_TARGET();
    if (!serial) {
        return path;
    }
    // Operations that write their own query already have a "?", so "v1/task?action=a" continues
    // with "&PROXY_TARGET=", while "v1/task" gets "?PROXY_TARGET=".
    return path + (path.find('?') == std::string::npos ? "?" : "&") +
           "PROXY_TARGET=" + VBRequestAgent::percentEncode(*serial);
}

// Returns the arguments to send, with the serial number added for a GET. It works on the member
// itself: a repeated call overwrites the pair, and one made after the current box has gone removes
// it, so no old serial number stays behind. A POST, or arguments that are no JSON object, are
// returned unchanged.
Json::Value VBHttpRequest::requestArgument() {
    if (method == kMethodPost || !arguments.isObject()) {
        return arguments;
    }
    if (const auto serial = VBRequestParam().PROXY_TARGET()) {
        arguments["PROXY_TARGET"] = *serial;
    } else {
        arguments.removeMember("PROXY_TARGET");
    }
    return arguments;
}

void VBHttpRequest::startWithCompletionBlockWithSuccess(Completion success, Completion failure) {
    // Both completions are stored before start(), so they are in place when the agent receives the
    // request.
    completionSuccess_ = std::move(success);
    completionFailure_ = std::move(failure);
    start();
}

void VBHttpRequest::start() {
    // Hands the agent a shared_ptr to this request, which is why the operations below can let go
    // of theirs once it is started.
    VBRequestAgent::sharedAgent().addRequest(shared_from_this());
}

void VBHttpRequest::stop() {
    VBRequestAgent::sharedAgent().cancelRequest(shared_from_this());
}

std::string VBHttpRequest::description() const {
    // Shows the path as long as `url_` is empty, and `url_` afterwards.
    return std::string(method == kMethodPost ? "POST " : "GET ") + (url_.empty() ? path : url_);
}

// --- the "file" module ----------------------------------------------------------------------

void VBHttpRequest::imageInfoWithParam(const VBImageInfoParam& param,
                                       ResultBlock<VBImageInfoModel> success,
                                       FailureBlock failure) {
    // The calls of this module share the path "<version>/file" and the GET method, so the
    // arguments taken from `param` are what tells one operation from another on the wire.
    startMapped<VBImageInfoModel>(makeRequest(param, "file", kMethodGet), std::move(success),
                                  std::move(failure));
}

void VBHttpRequest::createFinderWithParam(const VBCreateFinderParam& param,
                                          ResultBlock<VBCreateFinderResult> success,
                                          FailureBlock failure) {
    startMapped<VBCreateFinderResult>(makeRequest(param, "file", kMethodGet), std::move(success),
                                      std::move(failure));
}

void VBHttpRequest::deleteFileWithParam(const VBCreateFinderParam& param,
                                        ResultBlock<VBRequestResult> success,
                                        FailureBlock failure) {
    // Maps to the base record, so the caller learns the general outcome and gets no fields
    // specific to this operation. Deletions, disk formatting and account creation do the same.
    startMapped<VBRequestResult>(makeRequest(param, "file", kMethodGet), std::move(success),
                                 std::move(failure));
}

void VBHttpRequest::renameFileWithParam(const VBRenameParam& param,
                                        ResultBlock<VBRenameResult> success, FailureBlock failure) {
    startMapped<VBRenameResult>(makeRequest(param, "file", kMethodGet), std::move(success),
                                std::move(failure));
}

void VBHttpRequest::fileMetaWithParam(const VBFileMetaParam& param,
                                      ResultBlock<VBFileMetaResult> success, FailureBlock failure) {
    auto r = makeRequest(param, "file", kMethodGet);
    // The request is kept in a variable so that it can be logged before it starts.
    plat::logf("download file meta: %s", r->description().c_str());
    startMapped<VBFileMetaResult>(r, std::move(success), std::move(failure));
}

void VBHttpRequest::getBackupPathWithParam(const VBBackupPathParam& param,
                                           ResultBlock<VBBackupPathResult> success,
                                           FailureBlock failure) {
    startMapped<VBBackupPathResult>(makeRequest(param, "file", kMethodGet), std::move(success),
                                    std::move(failure));
}

void VBHttpRequest::createFolderWithParam(const VBCreateFolderParam& param,
                                          ResultBlock<VBCreateFolderResult> success,
                                          FailureBlock failure) {
    startMapped<VBCreateFolderResult>(makeRequest(param, "file", kMethodGet), std::move(success),
                                      std::move(failure));
}

void VBHttpRequest::deleteFileOrFolderWithParam(const VBDeleteFileParam& param,
                                                ResultBlock<VBRequestResult> success,
                                                FailureBlock failure) {
    startMapped<VBRequestResult>(makeRequest(param, "file", kMethodGet), std::move(success),
                                 std::move(failure));
}

void VBHttpRequest::hearBeatWithParam(const VBRequestParam& param, JsonBlock success,
                                      FailureBlock failure) {
    // Uses the raw form, so the caller receives the JSON object as it came, with no record made
    // from it.
    startRawJson(makeRequest(param, "file", kMethodGet), std::move(success), std::move(failure));
}

void VBHttpRequest::fileListWithParam(const VBFileListParam& param,
                                      ResultBlock<VBFileListResult> success, FailureBlock failure) {
    startMapped<VBFileListResult>(makeRequest(param, "file", kMethodGet), std::move(success),
                                  std::move(failure));
}

void VBHttpRequest::uploadThumbnailWithParam(const VBRequestParam& param,
                                             ResultBlock<VBRequestResult> success,
                                             FailureBlock failure) {
    startMapped<VBRequestResult>(makeRequest(param, "file", kMethodGet), std::move(success),
                                 std::move(failure));
}

// Fetches a picture, so the reply is carried as bytes and neither JSON helper fits. Both
// completions can end in success: the regular one, and the failure one when the only trouble was
// that the body is no JSON.
void VBHttpRequest::downloadThumbnailWithparam(const VBDownloadThumbnailParam& param,
                                               BytesBlock success, FailureBlock failure) {
    auto request = makeRequest(param, "file", kMethodGet);
    request->setSuccess([success = std::move(success)](const Reply& reply) {
        if (success) {
            // If the reply holds no bytes, the caller gets an empty string instead of no call.
            auto p = std::get_if<std::string>(&reply);
            success(p ? *p : std::string());
        }
    });
    request->setFailure(std::move(failure));
    request->startWithCompletionBlockWithSuccess(
        [](const std::shared_ptr<VBHttpRequest>& r) {
            plat::logf("image----%s", r->description().c_str());
            r->success()(Reply(r->responseData()));
        },
        [](const std::shared_ptr<VBHttpRequest>& r) {
            // A picture is no JSON, so the layer refuses it; a whole reply with status 200 is
            // still the picture. A reply cut short is not.
            if (r->hasWholeReply() && r->responseStatusCode() == 200) {
                r->success()(Reply(r->responseData()));
            } else {
                failWithError(r);
            }
        });
}

// --- the "config", "login", "quota" and "task" modules ----------------------------------------

void VBHttpRequest::deviceInfoWithParam(const VBRequestParam& param,
                                        ResultBlock<VBDeviceInfoResult> success,
                                        FailureBlock failure) {
    // The three calls on "config" below differ in the record their reply is mapped to, which has
    // to match the action that the caller put into `param`.
    startMapped<VBDeviceInfoResult>(makeRequest(param, "config", kMethodGet), std::move(success),
                                    std::move(failure));
}

void VBHttpRequest::deviceCapInfoWithParam(const VBRequestParam& param,
                                           ResultBlock<VBDeviceCapInfoResult> success,
                                           FailureBlock failure) {
    startMapped<VBDeviceCapInfoResult>(makeRequest(param, "config", kMethodGet), std::move(success),
                                       std::move(failure));
}

void VBHttpRequest::deviceQrcodeInfoWithParam(const VBRequestParam& param,
                                              ResultBlock<VBDeviceQrcodeInfoResult> success,
                                              FailureBlock failure) {
    startMapped<VBDeviceQrcodeInfoResult>(makeRequest(param, "config", kMethodGet),
                                          std::move(success), std::move(failure));
}

void VBHttpRequest::deviceStatusWithParam(const VBDeviceStatusParam& param,
                                          ResultBlock<VBDeviceStatusResult> success,
                                          FailureBlock failure) {
    // The hook only logs the raw body. It leaves the record alone, which may be null here.
    startMapped<VBDeviceStatusResult>(
        makeRequest(param, "login", kMethodGet), std::move(success), std::move(failure),
        [](VBHttpRequest& r, std::shared_ptr<VBDeviceStatusResult>&) {
            plat::logf("未激活的设备，获取设备状态-----%s", r.responseData().c_str());
        });
}

void VBHttpRequest::createAccountWithParam(const VBCreateAccountParam& param,
                                           ResultBlock<VBRequestResult> success,
                                           FailureBlock failure) {
    auto r = makeRequest(param, "login", kMethodPost);
    // Replaces the path from makeRequest(), because a POST needs its action and time values in the
    // query while the record's arguments stay in `arguments`. As the path now holds a "?",
    // requestUrl() adds the serial number with "&".
    r->path = text(param.urlVersion) + "/login?action=" + text(param.action) +
              "&time=" + text(param.time) + "&time_zone=" + text(param.timeZone) +
              "&time_city=" + text(param.timeCity);
    startMapped<VBRequestResult>(r, std::move(success), std::move(failure));
}

void VBHttpRequest::modifyAccountWithParam(const VBModifyAccountParam& param,
                                           ResultBlock<VBModifyAccountResult> success,
                                           FailureBlock failure) {
    auto r = makeRequest(param, "login", kMethodPost);
    // Same split as for creating an account: the action goes into the query and the remaining
    // values stay in the arguments.
    r->path = text(param.urlVersion) + "/login?action=" + text(param.action);
    startMapped<VBModifyAccountResult>(r, std::move(success), std::move(failure));
}

// Reads the list of disks and also keeps it in VBM5DeviceEntity. The list is stored before the
// caller's callback runs, so the callback can already rely on the entity. A failure caused by
// unreadable JSON gets a second try with other text encodings.
void VBHttpRequest::allDisksInfoWithParam(const VBRequestParam& param,
                                          ResultBlock<VBAllDisksInfoResult> success,
                                          FailureBlock failure) {
    startMapped<VBAllDisksInfoResult>(
        makeRequest(param, "quota", kMethodGet), std::move(success), std::move(failure),
        [](VBHttpRequest&, std::shared_ptr<VBAllDisksInfoResult>& record) { keepDiskList(record); },
        [](const std::shared_ptr<VBHttpRequest>& r) {
            const auto& error = r->error();
            // Only a JSON reading error is worth a second try; transport and status errors go
            // straight to the caller. Code and domain are compared together, since the same number
            // can mean something else in another domain.
            if (!error || error->code != kVBJSONReadingErrorCode ||
                error->domain != plat::kJSONErrorDomain) {
                failWithError(r);
                return;
            }
            // The box has answered with a body that is no UTF-8 JSON: read it once more as
            // UTF-16, else as UTF-8 text, and parse that.
            std::optional<std::string> text = decodeUtf16(r->responseData());
            if (!text && isUtf8(r->responseData())) {
                text = r->responseData();
            }
            std::optional<Json::Value> json;
            if (text) {
                json = plat::json::parse(*text);
            }
            // Covers both a body that could not be decoded and one that decoded to text which is
            // no JSON.
            if (!json) {
                // Nothing readable: the caller hears the original error.
                failWithError(r);
                return;
            }
            // The regular completion does not run on this path, so its steps are repeated in the
            // same order: make the record, store the disks, then answer through success() so that
            // the token check still happens. JSON that is no object gives a null record and clears
            // the stored list.
            auto record = plat::json::makeRecord<VBAllDisksInfoResult>(*json);
            keepDiskList(record);
            r->success()(toReply(record));
        });
}

void VBHttpRequest::addMultipleTasksWithParam(const VBAddTaskParam& param,
                                              ResultBlock<VBAddTaskListResult> success,
                                              FailureBlock failure) {
    auto r = makeRequest(param, "task", kMethodPost);
    // The access token and the action travel in the query, while the tasks stay in the arguments
    // of the POST. requestUrl() later appends the serial number with "&".
    r->path = text(param.urlVersion) + "/task?access_token=" + text(param.access_token()) +
              "&action=" + text(param.action);
    startMapped<VBAddTaskListResult>(
        r, std::move(success), std::move(failure),
        [](VBHttpRequest& req, std::shared_ptr<VBAddTaskListResult>&) {
            // Logs the JSON as it was parsed, so the line is useful even when no record could be
            // made from the reply.
            plat::logf("addtask:    %s", plat::json::write(req.responseJSONObject()).c_str());
        });
}

void VBHttpRequest::getTaskListAndProgressWithParam(const VBGetTaskListAndProgressParam& param,
                                                    JsonBlock success, FailureBlock failure) {
    // Does not use makeRequest(), because that would also fill `arguments` from the record; here
    // each value is written into the path by hand. With a done_count of 20 the query ends in
    // "&done_count=20", before any serial number.
    auto r = VBHttpRequest::request();
    r->method = kMethodGet;
    r->path = text(param.urlVersion) + "/task?access_token=" + text(param.access_token()) +
              "&action=" + text(param.action) + "&done_count=" + std::to_string(param.done_count);
    // The serial number goes only into the path; without one no pair is written.
    if (const auto serial = param.PROXY_TARGET()) {
        // Encoded because it becomes part of a query: a "&" or "=" inside the value would
        // otherwise split the pair.
        r->path += "&PROXY_TARGET=" + VBRequestAgent::percentEncode(*serial);
    }
    // The hook logs the request and its reply side by side, ahead of the caller's callback.
    startRawJson(r, std::move(success), std::move(failure), [](const VBHttpRequest& req) {
        plat::logf("taskRequest----%s", req.description().c_str());
        plat::logf("taskResponse---%s", plat::json::write(req.responseJSONObject()).c_str());
    });
}

void VBHttpRequest::certainDiskInfoWithParam(const VBCertainDiskInfoParam& param,
                                             ResultBlock<VBCertainDiskInfoResult> success,
                                             FailureBlock failure) {
    // Reads a single disk through the same "quota" path as the full list, but leaves the list kept
    // in VBM5DeviceEntity untouched.
    startMapped<VBCertainDiskInfoResult>(makeRequest(param, "quota", kMethodGet),
                                         std::move(success), std::move(failure));
}

void VBHttpRequest::formatDiskWithParam(const VBFormatDiskParam& param,
                                        ResultBlock<VBRequestResult> success,
                                        FailureBlock failure) {
    startMapped<VBRequestResult>(makeRequest(param, "config", kMethodGet), std::move(success),
                                 std::move(failure));
}

void VBHttpRequest::getTaskProgressWithParam(const VBTaskProcessParam& param,
                                             ResultBlock<VBTaskProcessResult> success,
                                             FailureBlock failure) {
    auto r = makeRequest(param, "task", kMethodGet);
    // Overwrites the path with one that carries the query, while the arguments set by
    // makeRequest() stay on the request. Being a GET, it gets its serial number through
    // requestArgument() and not through the path.
    r->path = text(param.urlVersion) + "/task?access_token=" + text(param.access_token()) +
              "&action=" + text(param.action) +
              "&task_id=" + (param.taskId ? param.taskId->text() : std::string());
    startMapped<VBTaskProcessResult>(r, std::move(success), std::move(failure));
}
