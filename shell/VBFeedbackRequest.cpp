/*
 * Builds and sends log uploads of three kinds: user feedback with zipped pictures, the record of
 * an uncaught exception, and crash report files. The three public entry points differ in log type,
 * error code and attachments, and meet in httpRequestWithLogType(), which also asks the box for
 * its own log under the same id. A started upload is held in a set of the application context
 * until finish() removes it, deletes the temporary archive and calls successBlock or failureBlock.
 * installSessionHooks() lets the session layer start these uploads without knowing this class.
 */
#include "shell/VBFeedbackRequest.h"

#include <minizip/zip.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "platform/foundation/AppContext.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/json/Text.h"
#include "platform/store/Store.h"
#include "session/VBDeviceResults.h"
#include "session/VBGatewayHead.h"
#include "session/VBGatewayRequest.h"
#include "session/VBHttpRequest.h"
#include "session/VBImageInfoModel.h"
#include "session/VBRequestAgent.h"
#include "session/VBRequestParam.h"
#include "session/VBSessionHooks.h"
#include "session/VBStaticInfoItem.h"
#include "session/VBThumbnailKeyObject.h"
#include "session/VBURLEntity.h"
#include "session/VBUserEntity.h"
#include "session/VBUserOperationItem.h"
#include "transfer/VBTransmittingItem.h"

namespace fs = std::filesystem;

namespace {

// Zips the pictures (each under its own file name, in order, zlib's default level) into
// `archive`. False when a picture cannot be read or the archive cannot be written; no partial
// archive is left then.
bool makeArchive(const std::string& archive, const std::vector<std::string>& pictures) {
    zipFile zf = zipOpen64(archive.c_str(), APPEND_STATUS_CREATE);
    if (!zf) {
        return false;
    }
    bool ok = true;
    // Pictures pass through this one buffer piece by piece, so their size does not decide how much
    // memory is used.
    std::vector<char> buf(256 * 1024);
    for (const auto& path : pictures) {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            plat::logf("feedback picture cannot be read: %s", path.c_str());
            ok = false;
            break;
        }
        zip_fileinfo info{};
        // Only the last part of the path goes into the archive, so the user's folder names are not
        // sent.
        const std::string name = fs::path(path).filename().string();
        if (zipOpenNewFileInZip64(zf, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                  Z_DEFLATED, Z_DEFAULT_COMPRESSION, 1) != ZIP_OK) {
            ok = false;
            break;
        }
        while (ok && in) {
            in.read(buf.data(), std::streamsize(buf.size()));
            // The last read usually fills just part of the buffer and sets the end-of-file state;
            // gcount() still tells how many bytes to write before the loop ends.
            const std::streamsize n = in.gcount();
            if (n > 0 && zipWriteInFileInZip(zf, buf.data(), unsigned(n)) != ZIP_OK) {
                ok = false;
            }
        }
        // Reaching the end sets eof and fail but not bad, so this catches a true read error alone.
        if (in.bad()) {
            ok = false;
        }
        // The entry is closed even after a failed write, and its own failure counts, since the
        // last compressed bytes may be written only here.
        if (zipCloseFileInZip(zf) != ZIP_OK) {
            ok = false;
        }
        if (!ok) {
            break;
        }
    }
    // Closing writes the archive's directory; a zip file without it cannot be opened, so a failure
    // here spoils the whole archive.
    if (zipClose(zf, nullptr) != ZIP_OK) {
        ok = false;
    }
    if (!ok) {
        // The error code form of remove() does not throw, and a file that is already gone is no
        // problem.
        std::error_code ec;
        fs::remove(archive, ec);
    }
    return ok;
}

// A new folder of its own under the user's temporary folder; "" when none can be made.
std::string makeTempFolder() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) {
        base = "/tmp";
    }
    std::string tmpl = (base / "velbox-feedback-XXXXXX").string();
    // mkdtemp() replaces the six X in place and creates the folder for this user alone, so two
    // uploads in the same second do not share an archive path.
    if (!mkdtemp(tmpl.data())) {
        return {};
    }
    return tmpl;
}

// The uploads in flight of the application context: they hold their requests until the reply
// has been handled (the transfer's callbacks only point back weakly, so nothing keeps an upload
// alive in a cycle once its context is gone).
struct PendingUploads {
    std::mutex mu;
    std::set<std::shared_ptr<VBFeedbackRequest>> uploads;
};

// One set for each application context, so uploads of one context are not kept alive by another.
PendingUploads& pending() {
    return plat::AppContext::current().singleton<PendingUploads>();
}

}  // namespace

// Hands out a shared pointer because sending and finishing call shared_from_this(), which needs an
// object owned that way.
std::shared_ptr<VBFeedbackRequest> VBFeedbackRequest::create() {
    return std::shared_ptr<VBFeedbackRequest>(new VBFeedbackRequest());
}

std::string VBFeedbackRequest::modelIdentifier() {
    return VBGatewayHead::modelIdentifier();
}
std::string VBFeedbackRequest::appVersion() {
    return VBGatewayHead::appVersion();
}
std::string VBFeedbackRequest::macUUID() {
    return VBGatewayHead::macUUID();
}
std::string VBFeedbackRequest::messageID() {
    return VBGatewayHead::messageID();
}
// The token is made for the log message type and the given message id, so it belongs with that id
// in the same request.
std::string VBFeedbackRequest::accessToken(const std::string& msgId) {
    return VBGatewayHead::accessToken(VBGatewayHead::kMsgTypeLog, msgId);
}
std::string VBFeedbackRequest::systemVersion() {
    return VBGatewayHead::systemVersion();
}

// The environment as JSON text. Values that are not known are left out instead of being sent
// empty; without device information just the system version can remain.
std::string VBFeedbackRequest::envInfo() {
    Json::Value env(Json::objectValue);
    const std::string os = systemVersion();
    if (!os.empty()) {
        env["sourceOsVersion"] = os;
    }
    if (auto info = VBURLEntity::sharedInstance().deviceInfo()) {
        if (info->product_model) {
            env["deviceModel"] = *info->product_model;
        }
        if (info->version) {
            env["deviceVersion"] = *info->version;
        }
        if (info->serial_number) {
            env["deviceSerial"] = *info->serial_number;
        }
    }
    return plat::json::write(env);
}

void VBFeedbackRequest::httpRequestForFeedbackWithSysModel(const std::string& sysModel,
                                                           const std::string& userText,
                                                           const std::vector<std::string>& images,
                                                           const std::string& contact) {
    // Feedback carries error code 0. Its text and contact are passed on even when empty, so both
    // fields are present in the form.
    httpRequestWithLogType("feedback", sysModel, 0, userText, images, contact);
}

void VBFeedbackRequest::httpRequestForUncaughtExceptionWithException(const std::string& text) {
    auto& urls = VBURLEntity::sharedInstance();
    // The local reset is done until it succeeds once: the flag is set only after
    // resetAfterException() returns true, so a failed reset is tried again at the next upload of
    // this kind. The upload itself does not depend on the result.
    if (!urls.uncaughtExceptionResetDone()) {
        auto& d = plat::UserDefaults::standard();
        // The transfer records are about to be removed, so the stored totals that go with them
        // start again from zero.
        d.setInteger("uploadTotalSizeKey", 0);
        d.setInteger("downloadTotalSize", 0);
        d.synchronize();
        if (resetAfterException()) {
            urls.setUncaughtExceptionResetDone();
        }
    }
    // Error code 1, with the record as the message; no files and no contact field.
    httpRequestWithLogType("fatal", "system", 1, text, std::nullopt, std::nullopt);
}

// Empties the tables of rebuildable data in one write. Returns true only when the database opened,
// each removal succeeded and the write itself did; the caller uses this to decide whether the
// reset is done.
bool VBFeedbackRequest::resetAfterException() {
    auto opened = plat::store::Database::openDefault();
    if (!opened) {
        plat::logf("realm error : %s", opened.error().describe().c_str());
        return false;
    }
    auto db = *opened;
    bool ok = true;
    // Notes a failure and lets the work go on, so that one table that cannot be emptied does not
    // keep the others from being tried.
    auto note = [&ok](const plat::Status& s) {
        if (!s) {
            ok = false;
            plat::logf("realm error : %s", s.error().describe().c_str());
        }
    };
    // What the program rebuilds or can do without goes; what keeps the user's data whole on
    // the box or the disk stays: the backup folders and their files' offsets, the clean-ups
    // of interrupted uploads still to do (VBTrashTransmitTask) and the copies set aside for a
    // re-upload (VBSetAsideCopy).
    auto st = db->write([&] {
        note(db->removeAll<VBTransmittingItem>());
        note(db->removeAll<VBM5FileObject>());
        note(db->removeAll<VBStaticInfoItem>());
        note(db->removeAll<VBUserOperationItem>());
        note(db->removeAll<VBImageInfoModel>());
        note(db->removeAll<VBThumbnailKeyObject>());
    });
    // The write has a status of its own, apart from those of the removals inside it, and it counts
    // as well.
    note(st);
    return ok;
}

void VBFeedbackRequest::httpRequestForCaughtExceptionWithPaths(
    const std::vector<std::string>& paths) {
    // Error code 2, with the report files attached one by one; the message and contact fields are
    // left out.
    httpRequestWithLogType("crash", "system", 2, std::nullopt, paths, std::nullopt);
}

void VBFeedbackRequest::httpRequestWithLogType(const std::string& logType,
                                               const std::string& sysModel, int64_t errorCode,
                                               const std::optional<std::string>& errorMsg,
                                               const std::optional<std::vector<std::string>>& files,
                                               const std::optional<std::string>& contact) {
    // One message id for the head, the token and both check ids.
    const VBUserOperationHeadParam head =
        VBUserOperationHeadParam::make(VBGatewayHead::kMsgTypeLog);
    std::map<std::string, std::string> fields;  // ascending byte order of the names
    fields["sourceType"] = std::to_string(head.sourceType);
    fields["sourceModel"] = head.sourceModel;
    fields["sourceVersion"] = head.sourceVersion;
    fields["sourceId"] = head.sourceId;
    fields["msgType"] = std::to_string(head.msgType);
    fields["msgId"] = head.msgId;
    fields["secretVersion"] = std::to_string(head.secretVersion);
    fields["accessToken"] = head.accessToken;
    // A missing contact and an empty one differ: the first leaves the field out, the second sends
    // it empty.
    if (contact) {
        fields["contact"] = *contact;
    }
    fields["logType"] = logType;
    fields["sysModel"] = sysModel;
    // Goes in as one text field holding JSON, not as separate form fields.
    fields["envInfo"] = envInfo();
    fields["errorCode"] = std::to_string(errorCode);
    if (errorMsg) {
        fields["errorMsg"] = *errorMsg;
    }
    // The same id is handed to the box below, so the box's log and this upload can be matched.
    fields["checkId"] = head.msgId;

    // Started before the upload and not waited for: its failure is only logged and does not hold
    // back the upload.
    httpRequestForDeviceLogWithCheckID(head.msgId);

    plat::HttpRequest r = VBGatewayRequest::baseRequest(VBGatewayHead::logUploadUrl());
    // The text fields come first, in the order of the map, and the file parts are added after
    // them.
    for (const auto& [name, value] : fields) {
        plat::MultipartPart p;
        p.name = name;
        p.data = value;
        r.multipart.push_back(std::move(p));
    }
    if (logType == "feedback") {
        const std::vector<std::string> pictures = files.value_or(std::vector<std::string>{});
        if (!pictures.empty()) {
            // Kept in a member because the archive is read while the upload runs; finish() removes
            // the folder afterwards.
            archiveFolder_ = makeTempFolder();
            // Whole seconds, rounded down: 1700000000.9 gives "1700000000_feedback.zip".
            const long long secs = static_cast<long long>(std::floor(plat::wallSecondsSince1970()));
            const std::string name = std::to_string(secs) + "_feedback.zip";
            const std::string archive = archiveFolder_ + "/" + name;
            // The empty folder name is tested first, since the path would otherwise point to the
            // root of the file system.
            if (!archiveFolder_.empty() && makeArchive(archive, pictures)) {
                plat::log("wqv43---压缩成功");
                plat::MultipartPart p;
                p.name = "file";
                p.filePath = archive;
                p.fileName = name;
                p.contentType = "text/plain";
                r.multipart.push_back(std::move(p));
            } else {
                // The words of the user matter more than the pictures, so the upload goes on
                // without the file part.
                plat::log("feedback archive could not be made: sent without pictures");
            }
        }
    } else if (files) {
        // Other log types send their files as they lie on the disk, without an archive, each in a
        // part named "file".
        for (const auto& path : *files) {
            std::string name = fs::path(path).filename().string();
            // Only the name that is sent changes, "a?b.crash" becoming "axb.crash"; the path that
            // is read stays the same.
            std::replace(name.begin(), name.end(), '?', 'x');
            plat::MultipartPart p;
            p.name = "file";
            p.filePath = path;
            p.fileName = name;
            p.contentType = "text/plain";
            r.multipart.push_back(std::move(p));
        }
    }

    plat::HttpCallbacks cb;
    cb.onUploadProgress = [](int64_t, int64_t done, int64_t total) {
        plat::logf("progress----%lld/%lld", static_cast<long long>(done),
                   static_cast<long long>(total));
    };
    // The upload holds the object until its reply has been handled.
    {
        // The request joins the set before the transfer starts, so a reply that comes at once
        // finds it alive. The inner block releases the lock before start(), because finish() takes
        // the same lock.
        PendingUploads& p = pending();
        std::lock_guard lock(p.mu);
        p.uploads.insert(shared_from_this());
    }
    cb.onComplete = [weak = weak_from_this()](const plat::HttpResult& result) {
        // When the context and its set are gone, the object may be gone too; the reply is then
        // dropped without touching it.
        if (auto self = weak.lock()) {
            self->finish(result);
        }
    };
    // The request and its callbacks are moved into the session; the returned handle is kept in
    // dataTask until finish() replaces it.
    dataTask = VBGatewayRequest::session().start(std::move(r), std::move(cb));
}

void VBFeedbackRequest::finish(const plat::HttpResult& result) {
    // The set may hold the last reference, so this one keeps the object alive through the rest of
    // the function, including the blocks called at the end.
    auto self = shared_from_this();
    {
        PendingUploads& p = pending();
        std::lock_guard lock(p.mu);
        p.uploads.erase(self);
    }
    dataTask = plat::HttpTask();
    // Runs for success and failure alike. The name is cleared so that it no longer refers to a
    // folder that was removed.
    if (!archiveFolder_.empty()) {
        std::error_code ec;
        fs::remove_all(archiveFolder_, ec);
        plat::log(ec ? "删除中间反馈文件失败" : "删除中间反馈文件成功");
        archiveFolder_.clear();
    }
    if (result.ok()) {
        // A good status is enough for success: a body that is not JSON becomes a null value and is
        // still handed to successBlock.
        Json::Value reply = plat::json::parse(result.body).value_or(Json::Value());
        plat::logf("success----%s", plat::json::write(reply).c_str());
        if (successBlock) {
            successBlock(reply);
        }
        return;
    }
    // An error from the transfer itself is passed on as it is. Without one the server did answer,
    // but with a bad status, which is wrapped in an error: 500 gives "Request failed: 500".
    plat::Error error = result.error
                            ? *result.error
                            : plat::Error(kVBRequestValidationErrorDomain,
                                          kVBRequestValidationErrorInvalidStatusCode,
                                          "Request failed: " + std::to_string(result.status));
    plat::logf("error----%s", error.describe().c_str());
    if (failureBlock) {
        failureBlock(error);
    }
}

// Asks the box for its own log under the check id of the upload. The answer is written to the log
// and goes nowhere else, so neither successBlock nor failureBlock hears of it.
void VBFeedbackRequest::httpRequestForDeviceLogWithCheckID(const std::string& checkId) {
    const std::string base = VBRequestAgent::sharedAgent().baseUrl();
    if (base.empty()) {
        return;  // no box to ask
    }
    Json::Value args(Json::objectValue);
    args["access_token"] = VBUserEntity::sharedEntity().accessToken();
    args["action"] = "get_yunlog";
    args["checkid"] = checkId;
    VBRequestParam p;
    // Added only when the parameter object supplies a target; otherwise the name is missing from
    // the query.
    if (auto sn = p.PROXY_TARGET()) {
        args["PROXY_TARGET"] = *sn;
    }
    plat::HttpRequest r;
    // base is joined without a separator, so it has to end in a slash.
    r.url = base + "1.1/config?" + VBRequestAgent::queryString(args);
    r.method = plat::HttpRequest::Method::Get;
    r.tls = plat::TlsPolicy::AcceptAny;
    r.totalTimeout = 60;
    plat::HttpCallbacks cb;
    // Captures nothing, so this request does not need the object to live until the reply.
    cb.onComplete = [](const plat::HttpResult& result) {
        if (result.ok()) {
            Json::Value reply = plat::json::parse(result.body).value_or(Json::Value());
            plat::logf("successDevice---%s", plat::json::write(reply).c_str());
        } else {
            plat::logf("failureDevice----%s",
                       result.error ? result.error->describe().c_str()
                                    : ("status " + std::to_string(result.status)).c_str());
        }
    };
    VBGatewayRequest::session().start(std::move(r), std::move(cb));
}

void VBFeedbackRequest::httpRequestForOperationWithError(const plat::Error&) {}

// Fills the session's three upload hooks. A hook makes a new request at each call, so uploads
// running side by side do not share blocks or an archive folder.
void VBFeedbackRequest::installSessionHooks() {
    auto& hooks = VBSessionHooks::shared();
    hooks.setExceptionUploader([](const std::string& text, VBSessionHooks::Uploaded uploaded) {
        auto req = create();
        // The caller's callback runs after a successful reply and not after a failure, so the
        // caller can tell that the record has really been sent. It may be empty, hence the test.
        req->successBlock = [uploaded = std::move(uploaded)](const Json::Value&) {
            if (uploaded) {
                uploaded();
            }
        };
        // req can go out of scope here, because the set of pending uploads keeps the request until
        // its reply.
        req->httpRequestForUncaughtExceptionWithException(text);
    });
    hooks.setCrashReportUploader(
        [](const std::vector<std::string>& paths, VBSessionHooks::Uploaded uploaded) {
            auto req = create();
            req->successBlock = [uploaded = std::move(uploaded)](const Json::Value&) {
                if (uploaded) {
                    uploaded();
                }
            };
            req->httpRequestForCaughtExceptionWithPaths(paths);
        });
    hooks.setFailureHook(
        [](const plat::Error& error) { create()->httpRequestForOperationWithError(error); });
}
