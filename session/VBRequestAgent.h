#pragma once

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/net/HttpSession.h"

namespace plat {
class AppContext;
}
class VBHttpRequest;

// The HTTP request layer under VBHttpRequest: one shared REST base URL and one shared
// certificate policy for all requests, an HttpSession whose replies come back on the main
// queue, and the table of running requests. One instance per application context
// (sharedAgent()).
//
// For each request it resolves the request's URL against the base URL, adds a GET's arguments
// as the query (percent-encoded, ascending key order) or writes a POST's arguments as a JSON
// body ("application/json"), and sends it with a 60-second time-out. When the reply is in, on
// the main queue: a transport error fails the request; a body that is empty or one blank gives
// no JSON; any other body must have the content type "application/json", "text/json" or
// "text/javascript" (else -1016) and parse as JSON (else 3840 in the JSON error domain); then a
// status outside 200..299 fails it (-8, "Invalid status code"). The request keeps the status,
// the headers, the body and the JSON either way. A relative path while no base URL is set
// names no server: it fails with -1002 (unsupported URL) and nothing is sent.
//
// Threads: requests may be added and cancelled on any thread; completions run on the main
// queue; the table and the settings are guarded.
class VBRequestAgent {
  public:
    static VBRequestAgent& sharedAgent();
    ~VBRequestAgent();

    // The REST base URL ("https://<host>:<port>/rest/"); empty until a login sets it.
    std::string baseUrl();
    void setBaseUrl(const std::string& url);
    // The certificate policy: accept any server certificate and any host name, or verify.
    bool acceptsAnyCertificate();
    void setAcceptAnyCertificate(bool any);

    // What a login or an activation does before its first request: the base URL becomes the
    // proxy server's "https://<proxy host>:<proxy port>/rest/" when VBURLEntity has a proxy
    // server (and `proxyAllowed`), else VBURLEntity::urlFromIpAddress(address) (which also
    // becomes VBURLEntity::url); any server certificate is accepted from then on.
    void prepareForBoxAddress(const std::string& address, bool proxyAllowed = true);

    void addRequest(const std::shared_ptr<VBHttpRequest>& request);
    // Cancels a running request; its completions never run.
    void cancelRequest(const std::shared_ptr<VBHttpRequest>& request);
    size_t runningRequestCount();

    // The query text of GET arguments: "key=value" pairs joined by "&", keys in ascending byte
    // order, keys and values percent-encoded (only letters, digits, "-._~/?" stay); a list
    // gives "key[]=v" per element and an object "key[sub]=v" (brackets encoded), null the
    // bare key.
    static std::string queryString(const Json::Value& arguments);
    // Percent-encodes a text for a query: only letters, digits and "-._~/?" stay.
    static std::string percentEncode(const std::string& text);

  private:
    friend class plat::AppContext;
    VBRequestAgent();

    // Ends the start `id` of a request; nothing when that start was cancelled.
    void finish(VBHttpRequest* key, uint64_t id, const plat::HttpResult& result);

    std::mutex mu_;
    std::string baseUrl_;
    bool acceptAny_ = false;
    std::unique_ptr<plat::HttpSession> session_;
    struct Running {
        std::shared_ptr<VBHttpRequest> request;
        plat::HttpTask task;
        uint64_t id = 0;  // which start of the request this is
    };
    uint64_t lastId_ = 0;
    std::unordered_map<VBHttpRequest*, Running> running_;
};
