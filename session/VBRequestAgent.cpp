/*
 * Turns a VBHttpRequest into an HTTP exchange and brings the outcome back into the same object.
 * addRequest() builds the URL and body, enters the request in running_ and starts it; finish()
 * later removes the entry, fills in the reply fields and calls one of the two completions.
 * cancelRequest() removes the entry first, which is how a completion already on its way learns
 * that it no longer counts. mu_ guards the settings and the table and is not recursive, so it is
 * released before a completion runs.
 */
#include "session/VBRequestAgent.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "platform/foundation/AppContext.h"
#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Log.h"
#include "platform/json/Number.h"
#include "platform/json/Text.h"
#include "platform/net/IoLoop.h"
#include "platform/net/PercentEncoding.h"
#include "session/VBHttpRequest.h"
#include "session/VBURLEntity.h"

namespace {

constexpr double kTimeoutSeconds = 60;

// Brackets are not among the characters kept, so "a[b]" becomes "a%5Bb%5D".
std::string encode(const std::string& s) {
    return plat::percentEncode(s, "-._~/?");
}

// Booleans become "1" and "0", not "true" and "false". A value that is neither text, boolean nor
// number gives empty text, which appears in the query as "key=".
std::string scalarText(const Json::Value& v) {
    if (v.isString()) {
        return v.asString();
    }
    if (v.isBool()) {
        return v.asBool() ? "1" : "0";
    }
    if (auto n = plat::json::Number::fromJson(v)) {
        return n->text();
    }
    return "";
}

// Encoded key and value; no value for a bare key.
using Pairs = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Flattens a nested value by growing the key on the way down and encoding it only at a leaf, so no
// part is encoded twice. {"a":{"b":[1,2]}} gives a[b][]=1 and a[b][]=2, with the brackets encoded.
// An empty object or list adds no pair. Top-level keys start at depth 0, so values down to depth
// 16 are written.
void appendPairs(const std::string& key, const Json::Value& v, Pairs& out, int depth) {
    if (depth > 16) {
        return;  // deeper nesting is no argument list
    }
    if (v.isObject()) {
        std::vector<std::string> names = v.getMemberNames();
        // Sorted explicitly so that the query text does not depend on the order in which the JSON
        // library lists names.
        std::sort(names.begin(), names.end());
        for (const auto& n : names) {
            appendPairs(key + "[" + n + "]", v[n], out, depth + 1);
        }
    } else if (v.isArray()) {
        for (const auto& e : v) {
            appendPairs(key + "[]", e, out, depth + 1);
        }
    } else if (v.isNull()) {
        out.emplace_back(encode(key), std::nullopt);
    } else {
        out.emplace_back(encode(key), encode(scalarText(v)));
    }
}

bool hasScheme(const std::string& url) {
    const size_t colon = url.find("://");
    return colon != std::string::npos && url.find_first_of("/?") > colon;
}

// Reduces a header such as "Application/JSON ; charset=utf-8" to "application/json", so that
// finish() can compare exactly. An absent or blank type gives empty text.
std::string mediaType(const std::string& contentType) {
    std::string t = contentType.substr(0, contentType.find(';'));
    // Blanks left before the semicolon would make the comparison fail.
    const size_t a = t.find_first_not_of(" \t");
    const size_t b = t.find_last_not_of(" \t");
    t = a == std::string::npos ? std::string() : t.substr(a, b - a + 1);
    // The unsigned char parameter matters: tolower is undefined for negative values, which a plain
    // char can hold.
    std::transform(t.begin(), t.end(), t.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return t;
}

}  // namespace

std::string VBRequestAgent::percentEncode(const std::string& text) {
    return encode(text);
}

VBRequestAgent& VBRequestAgent::sharedAgent() {
    return plat::AppContext::current().singleton<VBRequestAgent>();
}

// The session is made here, so that the context's IO loop is made before this object and so
// outlives the session (the context destroys its singletons in reverse order).
VBRequestAgent::VBRequestAgent()
    : session_(std::make_unique<plat::HttpSession>(plat::mainQueue(), plat::IoLoop::shared())) {}

// The session goes while mu_ and running_ still exist, since its callbacks hold a bare `this`.
// Left to member order, running_ would be destroyed before it.
VBRequestAgent::~VBRequestAgent() {
    session_.reset();  // cancels what runs; no completion follows
}

std::string VBRequestAgent::baseUrl() {
    std::lock_guard lock(mu_);
    return baseUrl_;
}

void VBRequestAgent::setBaseUrl(const std::string& url) {
    std::lock_guard lock(mu_);
    baseUrl_ = url;
}

bool VBRequestAgent::acceptsAnyCertificate() {
    std::lock_guard lock(mu_);
    return acceptAny_;
}

void VBRequestAgent::setAcceptAnyCertificate(bool any) {
    std::lock_guard lock(mu_);
    acceptAny_ = any;
}

// The settings are read before mu_ is taken; the URL and the policy are then replaced together, so
// addRequest() never pairs a new URL with the old policy. Requests already started keep what they
// read.
void VBRequestAgent::prepareForBoxAddress(const std::string& address, bool proxyAllowed) {
    auto& settings = VBURLEntity::sharedInstance();
    const auto proxy = settings.proxyServer();
    std::string base;
    if (proxyAllowed && proxy) {
        base = "https://" + *proxy + ":" + std::to_string(settings.proxyPort()) + "/rest/";
    } else {
        base = settings.urlFromIpAddress(address);
    }
    std::lock_guard lock(mu_);
    baseUrl_ = base;
    acceptAny_ = true;
}

// {"b":1,"a":null} gives "a&b=1". Arguments that are not an object, null included, give empty
// text, and addRequest() then leaves the URL as it is.
std::string VBRequestAgent::queryString(const Json::Value& arguments) {
    if (!arguments.isObject()) {
        return "";
    }
    Pairs pairs;
    std::vector<std::string> keys = arguments.getMemberNames();
    std::sort(keys.begin(), keys.end());
    for (const auto& k : keys) {
        appendPairs(k, arguments[k], pairs, 0);
    }
    std::string q;
    for (const auto& [k, v] : pairs) {
        if (!q.empty()) {
            q += '&';
        }
        q += k;
        if (v) {
            q += '=';
            q += *v;
        }
    }
    return q;
}

void VBRequestAgent::addRequest(const std::shared_ptr<VBHttpRequest>& request) {
    // What the request says is read on the calling thread, as the request is started.
    std::string url = request->requestUrl();
    Json::Value args = request->requestArgument();
    std::string base;
    bool acceptAny;
    {
        std::lock_guard lock(mu_);
        base = baseUrl_;
        acceptAny = acceptAny_;
    }
    if (!hasScheme(url)) {
        if (!base.empty() && base.back() != '/') {
            base += '/';
        }
        url = base + url;
    }
    // Before a login has set the base URL the path alone names no server. libcurl would guess
    // one from its first component ("1.0" as the host 1.0.0.0); fail it as unsupported instead,
    // on the main queue like every other completion.
    const bool noServer = !hasScheme(url);
    plat::HttpRequest http;
    if (request->method == VBHttpRequest::kMethodPost) {
        http.method = plat::HttpRequest::Method::Post;
        // A POST without arguments goes out with neither body nor Content-Type.
        if (!args.isNull()) {
            http.headers.emplace_back("Content-Type", "application/json");
            http.body = plat::json::write(args);
        }
    } else {
        const std::string query = queryString(args);
        if (!query.empty()) {
            // A path that already carries a query is extended with "&".
            url += (url.find('?') == std::string::npos ? "?" : "&") + query;
        }
    }
    http.headers.emplace_back("Accept", "application/json");
    http.url = url;
    http.connectTimeout = kTimeoutSeconds;
    http.idleTimeout = kTimeoutSeconds;
    http.tls = acceptAny ? plat::TlsPolicy::AcceptAny : plat::TlsPolicy::Verify;
    // The bare pointer is only a table key; the shared pointer stored in the entry keeps the
    // request alive, so the address cannot be reused while it is listed.
    VBHttpRequest* key = request.get();
    std::lock_guard lock(mu_);
    // A request can run once at a time. The check comes before url_ is written, so a refused
    // second start leaves the running one untouched.
    if (running_.count(key)) {
        plat::logf("request started twice, ignored: %s", request->description().c_str());
        return;
    }
    request->url_ = http.url;
    const uint64_t id = ++lastId_;
    running_[key] = Running{request, {}, id};
    // finish() takes mu_, which is held here, so calling it directly would deadlock; queueing it
    // avoids that and lets the caller return first.
    if (noServer) {
        // Pending main-queue work is dropped before the context's singletons go, so `this`
        // outlives it. The id tells this start from a later start of the same request.
        plat::mainQueue().async([this, key, id] {
            plat::HttpResult unsupported;
            unsupported.error = plat::Error(plat::kURLErrorDomain, plat::urlerror::kUnsupportedURL,
                                            "unsupported URL: no REST base URL is set");
            finish(key, id, unsupported);
        });
        return;
    }
    plat::HttpCallbacks cb;
    cb.onComplete = [this, key, id](const plat::HttpResult& r) { finish(key, id, r); };
    // Started under the lock: the completion (on the main queue) finds the entry complete.
    running_[key].task = session_->start(std::move(http), std::move(cb));
}

// Has no effect on a request that is not running: its completions stay set.
void VBRequestAgent::cancelRequest(const std::shared_ptr<VBHttpRequest>& request) {
    plat::HttpTask task;
    {
        std::lock_guard lock(mu_);
        auto it = running_.find(request.get());
        if (it == running_.end()) {
            return;
        }
        // Copied out before the erase destroys the entry, so the cancelling itself can happen
        // outside the lock.
        task = it->second.task;
        running_.erase(it);
    }
    task.cancel();
    // Dropping the handlers also releases whatever they captured.
    request->completionSuccess_ = nullptr;
    request->completionFailure_ = nullptr;
}

size_t VBRequestAgent::runningRequestCount() {
    std::lock_guard lock(mu_);
    return running_.size();
}

// The id decides whether this outcome still counts. If start 5 was cancelled and the request
// started again as 7, a late result for 5 finds 7 in the table and is ignored.
void VBRequestAgent::finish(VBHttpRequest* key, uint64_t id, const plat::HttpResult& result) {
    std::shared_ptr<VBHttpRequest> request;
    {
        std::lock_guard lock(mu_);
        auto it = running_.find(key);
        if (it == running_.end() || it->second.id != id) {
            return;  // cancelled meanwhile (and perhaps started again since)
        }
        // The local pointer keeps the request alive after the erase. With the entry gone before
        // the completion runs, that completion may add the same request again.
        request = std::move(it->second.request);
        running_.erase(it);
    }
    request->status_ = result.status;
    request->headers_ = result.headers;
    request->data_ = result.body;
    // Cleared because the object may be reused: an earlier reply's JSON or error must not show
    // through.
    request->json_ = Json::Value();
    request->error_.reset();
    // True for any reply that arrived complete, even one that fails the checks below.
    request->wholeReply_ = !result.error;

    if (result.error) {
        request->error_ = *result.error;
    } else {
        const std::string& body = result.body;
        if (!body.empty() && body != " ") {
            const std::string type = mediaType(result.headers.get("Content-Type"));
            if (type != "application/json" && type != "text/json" && type != "text/javascript") {
                request->error_ = plat::Error(
                    plat::kURLErrorDomain, plat::urlerror::kCannotDecodeContentData,
                    "Request failed: unacceptable content-type: " + (type.empty() ? "none" : type));
            } else {
                std::string why;
                if (auto json = plat::json::parse(body, &why)) {
                    request->json_ = std::move(*json);
                } else {
                    request->error_ = plat::Error(
                        plat::kJSONErrorDomain, kVBJSONReadingErrorCode,
                        "The data couldn't be read because it isn't in the correct format: " + why);
                }
            }
        }
        // The status is checked last and never replaces an earlier error: a 500 with an HTML page
        // reports its content type, while a 500 with valid JSON reports the status and keeps the
        // JSON.
        if (!request->error_ && (result.status < 200 || result.status > 299)) {
            request->error_ =
                plat::Error(kVBRequestValidationErrorDomain,
                            kVBRequestValidationErrorInvalidStatusCode, "Invalid status code");
        }
    }
    // The pair is taken out of the request before it runs, so a completion that holds its
    // owner (a chain, a batch) leaves no cycle behind.
    VBHttpRequest::Completion ok = std::move(request->completionSuccess_);
    VBHttpRequest::Completion failed = std::move(request->completionFailure_);
    // A moved-from handler need not be empty, so both are cleared explicitly.
    request->completionSuccess_ = nullptr;
    request->completionFailure_ = nullptr;
    if (!request->error_) {
        if (ok) {
            ok(request);
        }
    } else if (failed) {
        failed(request);
    }
}
