/*
 * Uploads one local file to the box with an HTTP POST and reports the outcome through a success or
 * a failure handler. uploadFileWithParam() checks the input, builds the address with boxBaseUrl()
 * and uploadUrl() and starts the task; completed() judges the reply. ended_ holds the outcome to a
 * single call, while closed_ says that the network task is over, which is what whenClosed() waits
 * for. The callbacks hold weak references, so the owner must keep the request until it has its
 * outcome.
 */
#include "transfer/VBUploadFileRequest.h"

#include <sys/stat.h>

#include <atomic>

#include "connect/VBProxyRoute.h"
#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Log.h"
#include "platform/json/Text.h"
#include "platform/net/HttpSession.h"
#include "platform/net/NetErrors.h"
#include "session/VBDeviceRLMManager.h"
#include "session/VBFileResults.h"
#include "session/VBURLEntity.h"
#include "session/VBUserEntity.h"
#include "transfer/VBUploadQuery.h"

namespace {
std::atomic<double> gTimeout{30};
}

double VBUploadFileRequest::timeoutSeconds() {
    return gTimeout.load();
}

void VBUploadFileRequest::setTimeoutSeconds(double seconds) {
    // Reaches requests started later; one already under way keeps the timeouts copied into it.
    gTimeout = seconds;
}

std::shared_ptr<VBUploadFileRequest> VBUploadFileRequest::request() {
    // weak_from_this() in uploadFileWithParam() needs an owning shared_ptr; without one the
    // callbacks would find no object and report nothing.
    return std::shared_ptr<VBUploadFileRequest>(new VBUploadFileRequest());
}

VBUploadFileRequest::VBUploadFileRequest() = default;

VBUploadFileRequest::~VBUploadFileRequest() {
    // The callbacks can no longer lock their weak reference by now, so this cancellation calls no
    // handler.
    if (task_) {
        task_->cancel();
    }
}

std::string VBUploadFileRequest::uploadUrl(const VBFileUploadParam& param,
                                           const std::string& base) {
    // Nothing is put between base and the version, so base must end in a slash; without a
    // urlVersion, "1.0/file?" and the query follow it.
    return base + param.urlVersion.value_or("1.0") + "/file?" +
           vbtransfer::UploadQuery::of(param).text() + VBProxyRoute::targetQuery();
}

std::string VBUploadFileRequest::boxBaseUrl() {
    // A session on the proxy server alone has no tunnel at the stored address: the proxy.
    if (std::string proxy = VBProxyRoute::baseUrl(); !proxy.empty()) {
        return proxy;
    }
    auto& manager = VBDeviceRLMManager::defaultManager();
    auto device = manager.deviceInfoWithSn(manager.currentSn());
    if (!device || device->ipAddress.empty()) {
        // uploadFileWithParam() takes the empty string as "no box address" and fails with kBadURL.
        return {};
    }
    auto& url = VBURLEntity::sharedInstance();
    if (url.connectType() == VBConnectTypeLAN) {
        return "http://" + device->ipAddress + ":" + url.httpPort() + "/rest/";
    }
    return "https://" + device->ipAddress + ":" + url.httpsPort() + "/rest/";
}

void VBUploadFileRequest::fail(const plat::Error& e) {
    if (ended_) {
        return;
    }
    // Set before the handler runs, so that a handler calling back into this object cannot cause a
    // second outcome.
    ended_ = true;
    plat::log("upload failed: " + e.describe());
    if (failure_) {
        failure_(e);
    }
}

void VBUploadFileRequest::uploadFileWithParam(const VBFileUploadParam& param, Progress progress,
                                              Success success, Failure failure) {
    param_ = param;
    progress_ = std::move(progress);
    success_ = std::move(success);
    failure_ = std::move(failure);
    std::weak_ptr<VBUploadFileRequest> weak = weak_from_this();

    const std::string base = boxBaseUrl();
    const std::string local = param_.localPath.value_or("");
    struct stat st {};
    // The order matters: st is compared with the offset only after stat() has filled it. For a
    // file of 100 bytes an offset of 100 passes, with nothing left to send, and 101 fails.
    std::optional<plat::Error> early;
    if (base.empty()) {
        early = plat::Error(plat::kURLErrorDomain, plat::urlerror::kBadURL, "no box address");
    } else if (::stat(local.c_str(), &st) != 0) {
        early = plat::posixError(errno, local);
    } else if (param_.offset < 0 || param_.offset > st.st_size) {
        // The body would start beyond the file's end: nothing sensible can be sent.
        early = plat::Error(plat::kURLErrorDomain, plat::urlerror::kRequestBodyStreamExhausted,
                            "offset beyond the local file");
    }
    if (early) {
        // Put off to the main queue, so that a caller on the main thread has returned from this
        // call before its failure handler runs.
        plat::mainQueue().async([weak, e = *early] {
            if (auto self = weak.lock()) {
                self->fail(e);
            }
        });
        return;
    }

    plat::HttpRequest r;
    r.url = uploadUrl(param_, base);
    r.method = plat::HttpRequest::Method::Post;
    r.uploadFile = plat::HttpRequest::UploadFile{local, param_.offset, -1};
    r.connectTimeout = timeoutSeconds();
    r.idleTimeout = timeoutSeconds();
    r.tls = plat::TlsPolicy::AcceptAny;
    r.maxBodyBytes = 1 << 20;

    plat::HttpCallbacks cb;
    cb.onUploadProgress = [weak](int64_t sent, int64_t total, int64_t expected) {
        auto self = weak.lock();
        // Progress that arrives after the outcome is dropped.
        if (self && !self->ended_ && self->progress_) {
            self->progress_(sent, total, expected);
        }
    };
    cb.onComplete = [weak](const plat::HttpResult& result) {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        // Set before the handlers run, so that a whenClosed() call made from one of them is queued
        // at once and does not join the list emptied below.
        self->closed_ = true;
        self->completed(result);
        // Moved out before the loop, as a waiter may call back into this object; self keeps the
        // object alive until the last one has run.
        auto waiters = std::move(self->closedWaiters_);
        self->closedWaiters_.clear();
        for (auto& w : waiters) {
            w();
        }
    };
    session_ = std::make_unique<plat::HttpSession>(plat::mainQueue());
    // Reset before start(), so that it cannot overwrite what the completion sets.
    closed_ = false;
    task_ = std::make_unique<plat::HttpTask>(session_->start(std::move(r), std::move(cb)));
}

void VBUploadFileRequest::completed(const plat::HttpResult& result) {
    if (ended_) {
        return;
    }
    // A cancelled task ends here too, so stopping an upload reaches the failure handler.
    if (result.error) {
        fail(*result.error);
        return;
    }
    auto json = plat::json::parse(result.body);
    if (result.status < 200 || result.status >= 300 || !json || !json->isObject()) {
        // Not the box's answer to this upload (a gateway's page, a reply cut short): what the
        // box holds now is unknown, as after a lost connection.
        const std::string why = result.status < 200 || result.status >= 300
                                    ? "upload answered with status " + std::to_string(result.status)
                                    : std::string("the upload reply is no JSON object");
        fail(plat::Error(plat::kURLErrorDomain, plat::urlerror::kNetworkConnectionLost, why));
        return;
    }
    // Any JSON object with a 2xx status gets this far, even one that carries an error code, so the
    // success handler must look at the code itself. A body of "[]" with status 200 parses but has
    // failed above.
    auto reply = std::make_shared<VBUploadFileResult>();
    VBUploadFileResult::jsonTable().read(*json, *reply);
    ended_ = true;
    if (success_) {
        success_(reply);
    }
}

// Leaves ended_ alone, so the cancelled task's completion still reports a failure and then runs
// the waiters. Before a task exists it does nothing.
void VBUploadFileRequest::stopUploadFile() {
    if (task_) {
        task_->cancel();  // the completion brings -999
    }
}

// Runs then later, from the main queue or from the completion after the outcome handler, and not
// inside this call. An empty function is ignored.
void VBUploadFileRequest::whenClosed(std::function<void()> then) {
    if (!then) {
        return;
    }
    if (closed_) {
        plat::mainQueue().async(std::move(then));
        return;
    }
    // Kept here; the completion (which the session delivers exactly once) runs it.
    closedWaiters_.push_back(std::move(then));
}
