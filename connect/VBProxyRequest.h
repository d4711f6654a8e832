#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Error.h"
#include "platform/json/Table.h"

// Body of the proxy-server lookup: the serial number of the box.
class VBProxyServerBody {
  public:
    std::optional<std::string> deviceSn;
    static const plat::json::Table<VBProxyServerBody>& jsonTable();
};

// The gateway's allocation: allocateStatus 0 = a proxy server was allocated.
class VBProxyServerData {
  public:
    int64_t allocateStatus = 0;
    std::optional<std::string> proxyServerHost;
    int64_t proxyPort = 0;
    static const plat::json::Table<VBProxyServerData>& jsonTable();
};

// The gateway's answer to a lookup: its code and message, and the allocation when the reply
// carries a "data" object.
class VBProxyServerResult {
  public:
    int64_t code = 0;
    std::optional<std::string> msg;
    std::optional<VBProxyServerData> data;
    static const plat::json::Table<VBProxyServerResult>& jsonTable();
};

// Error of a gateway reply body that is no JSON object.
inline constexpr const char* kVBProxyErrorDomain = "VBProxyRequest";
inline constexpr long kVBProxyErrorNotAnObject = 3840;

// Asks the maker's cloud gateway whether a proxy server can relay the REST traffic to a box
// that is not on the LAN: a gateway message of type 111 (head built by the gateway head
// helpers, secret version 1) POSTed to "https://<cloud host>/gateway/api". Make one per lookup.
//
// The success callback gets every reply whose body is a JSON object, whatever its "code"; the
// failure callback gets a transport error, an HTTP status outside 200-299 or a body that is no
// JSON object. Exactly one of them runs, on the main queue, never inside the call.
class VBProxyRequest : public std::enable_shared_from_this<VBProxyRequest> {
  public:
    using Success = std::function<void(std::shared_ptr<VBProxyServerResult>)>;
    using Failure = std::function<void(const plat::Error&)>;

    static std::shared_ptr<VBProxyRequest> create();
    void fetchProxyServerWithParam(const VBProxyServerBody& body, Success success, Failure failure);

    // The message type of the lookup.
    static constexpr int64_t kMsgType = 111;

  private:
    VBProxyRequest() = default;
};
