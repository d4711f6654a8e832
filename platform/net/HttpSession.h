#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/foundation/DispatchQueue.h"
#include "platform/net/HttpRequest.h"
#include "platform/net/HttpResult.h"
#include "platform/net/IoLoop.h"

namespace plat {

namespace detail {
class CurlMulti;
struct HttpTransfer;
}  // namespace detail

// What a request reports, each on the session's queue, in this order (on a serial queue):
// onResponse once the reply head is in, then onData chunks (streamed bodies) and progress, then
// onComplete exactly once, after which the callbacks are released. Every callback is optional.
// After a cancel nothing but onComplete(-999) follows.
struct HttpCallbacks {
    // (bytes since the last report, bytes so far, bytes expected or 0 when unknown). Reports are
    // merged while one waits on the queue, so their number stays small; the last one before
    // onComplete carries the final count.
    std::function<void(int64_t, int64_t, int64_t)> onUploadProgress{};
    std::function<void(int64_t, int64_t, int64_t)> onDownloadProgress{};
    // The status and headers of the reply (not of "100 Continue").
    std::function<void(long status, const HttpHeaders& headers)> onResponse{};
    // A piece of a streamed body (HttpRequest::streamBody), in order. While more than 4 MiB wait
    // undelivered, the session stops reading from the connection.
    std::function<void(std::string_view chunk)> onData{};
    std::function<void(const HttpResult& result)> onComplete{};
};

// Handle of one request. Copies refer to the same request; cancel() is safe from any thread
// and never calls back inside the call.
class HttpTask {
  public:
    HttpTask() = default;
    void cancel();
    bool valid() const { return transfer_ != nullptr; }
    uint64_t id() const;

    explicit HttpTask(std::shared_ptr<detail::HttpTransfer> t) : transfer_(std::move(t)) {}

  private:
    std::shared_ptr<detail::HttpTransfer> transfer_;
};

// HTTP client over libcurl's multi interface, driven by the IO loop: many requests at once on
// one thread, connections kept and reused between requests of the same session. Requests are
// started from any thread; their callbacks run on the session's queue (the main queue unless
// given). Destroying the session cancels what runs, and no callback runs after that; destroy
// it on its queue's thread (or when nothing is in flight), and before its IO loop.
class HttpSession {
  public:
    explicit HttpSession(DispatchQueue queue = mainQueue(), IoLoop& loop = IoLoop::shared());
    ~HttpSession();
    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;

    HttpTask start(HttpRequest request, HttpCallbacks callbacks);
    void cancelAll();

  private:
    std::shared_ptr<detail::CurlMulti> multi_;
};

}  // namespace plat
