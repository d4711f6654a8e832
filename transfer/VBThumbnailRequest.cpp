/*
 * Posts one thumbnail to the box and turns the answer into a single success or failure call. The
 * request puts itself into a set owned by the application context, so it lives on even if the
 * caller drops its pointer. The session's completion reports the outcome and queues the request's
 * removal from that set. Without a box address nothing is sent and the failure is queued instead.
 */
#include "transfer/VBThumbnailRequest.h"

#include <mutex>
#include <set>

#include "platform/foundation/AppContext.h"
#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Log.h"
#include "platform/json/Text.h"
#include "platform/net/HttpSession.h"
#include "session/VBDeviceRLMManager.h"
#include "session/VBRequestResult.h"
#include "session/VBUserEntity.h"
#include "transfer/VBUploadFileRequest.h"

VBUploadThumbnailParam::VBUploadThumbnailParam() {
    action = "upload_thumbnail";
    urlVersion = "1.1";
}

namespace {
// The requests in flight of this application context.
struct RunningThumbnails {
    std::mutex mu;
    std::set<std::shared_ptr<VBThumbnailRequest>> running;
    void add(std::shared_ptr<VBThumbnailRequest> r) {
        std::lock_guard lock(mu);
        running.insert(std::move(r));
    }
    // The caller's own shared pointer outlives this call, so the request is not destroyed while
    // `mu` is held.
    void remove(const std::shared_ptr<VBThumbnailRequest>& r) {
        std::lock_guard lock(mu);
        running.erase(r);
    }
};
RunningThumbnails& running() {
    return plat::AppContext::current().singleton<RunningThumbnails>();
}
}  // namespace

std::shared_ptr<VBThumbnailRequest> VBThumbnailRequest::create() {
    return std::shared_ptr<VBThumbnailRequest>(new VBThumbnailRequest());
}

VBThumbnailRequest::~VBThumbnailRequest() = default;

void VBThumbnailRequest::uploadThumbnailWithParam(const VBUploadThumbnailParam& param,
                                                  Success success, Failure failure) {
    const std::string base = VBUploadFileRequest::boxBaseUrl();
    if (base.empty()) {
        // Queued rather than called directly, so the caller never gets its failure from inside
        // this method. The request has not joined the running set yet, so there is nothing to
        // remove.
        plat::mainQueue().async([failure] {
            if (failure) {
                failure(
                    plat::Error(plat::kURLErrorDomain, plat::urlerror::kBadURL, "no box address"));
            }
        });
        return;
    }
    plat::HttpRequest r;
    // The fallbacks apply only if a caller has cleared the values that the param's constructor
    // sets.
    r.url = base + param.urlVersion.value_or("1.1") +
            "/file?access_token=" + VBUserEntity::sharedEntity().accessToken() +
            "&action=" + param.action.value_or("upload_thumbnail") + "&path=" + param.path +
            "&quality=" + std::to_string(param.quality) +
            "&PROXY_TARGET=" + VBDeviceRLMManager::defaultManager().currentSn();
    r.method = plat::HttpRequest::Method::Post;
    r.body = param.fileData;
    r.connectTimeout = 30;
    r.idleTimeout = 30;
    r.tls = plat::TlsPolicy::AcceptAny;
    r.maxBodyBytes = 1 << 20;
    plat::HttpCallbacks cb;
    // A weak pointer avoids a cycle: the request owns the session, and the session is handed this
    // callback. The running set is what holds the request.
    std::weak_ptr<VBThumbnailRequest> weak = weak_from_this();
    cb.onComplete = [weak, success, failure](const plat::HttpResult& result) {
        if (auto self = weak.lock()) {
            // Dropped after this callback, from the main queue (never inside the session's own
            // call).
            plat::mainQueue().async([weak] {
                if (auto s = weak.lock()) {
                    running().remove(s);
                }
            });
        }
        if (result.error) {
            plat::log("thumbnail upload failure---" + result.error->describe());
            if (failure) {
                failure(*result.error);
            }
            return;
        }
        auto json = plat::json::parse(result.body);
        // A status outside 200 to 299 fails even with a valid JSON body, and a 200 fails when the
        // body is not a JSON object.
        if (result.status < 200 || result.status >= 300 || !json || !json->isObject()) {
            if (failure) {
                failure(plat::Error(
                    plat::kURLErrorDomain, plat::urlerror::kBadServerResponse,
                    "thumbnail upload answered with status " + std::to_string(result.status)));
            }
            return;
        }
        auto reply = plat::json::makeRecord<VBRequestResult>(*json);
        if (success) {
            success(reply);
        }
    };
    // Joining the set comes before the start, so the request is already held when the completion
    // runs. shared_from_this() needs an existing shared owner, which create() provides.
    running().add(shared_from_this());
    session_ = std::make_unique<plat::HttpSession>(plat::mainQueue());
    session_->start(std::move(r), std::move(cb));
}
