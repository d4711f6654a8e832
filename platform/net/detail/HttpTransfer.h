#pragma once

#include <curl/curl.h>
#include <uv.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Error.h"
#include "platform/net/HttpRequest.h"
#include "platform/net/HttpResult.h"
#include "platform/net/HttpSession.h"

namespace plat::detail {

class CurlMulti;

// Whether the session that owns a transfer still wants its callbacks.
struct SessionLife {
    std::atomic<bool> alive{true};
};

// One request in flight: its curl easy handle, its files and what it has received. Made on the
// caller's thread; from then on its curl state is touched only on the IO loop thread. What
// crosses threads (cancel, stream flow control, merged progress) is atomic or guarded.
// Callbacks go to `queue` and are dropped once the session is gone or the transfer cancelled.
struct HttpTransfer : std::enable_shared_from_this<HttpTransfer> {
    HttpTransfer(uint64_t id, HttpRequest request, HttpCallbacks callbacks, DispatchQueue queue,
                 std::shared_ptr<SessionLife> life, std::weak_ptr<CurlMulti> multi);
    ~HttpTransfer();

    // IO thread. Makes the easy handle; an error when the request cannot start (bad file,
    // offset beyond a file's end).
    std::optional<Error> setUp();
    // IO thread, when curl has ended the transfer with `code` (its handle taken off the multi
    // handle): whether it goes again instead, on a fresh connection. So it does, once, when it
    // went out on a kept connection that died before anything of the reply came (the server
    // closed it as idle just then): curl tries again itself when it meets that end while
    // reading, not while sending the request's body. The body goes again from its first byte.
    bool retryOnFreshConnection(CURLcode code);
    // IO thread, once: closes files, frees curl state and posts the outcome (after a last
    // progress report). `code` is curl's result; `override` replaces what it maps to.
    void finish(CURLcode code, std::optional<Error> override = std::nullopt);
    // IO thread: lets curl read again once the consumer has caught up with a streamed body.
    void resumeReceiving();
    // IO thread, once the transfer runs: watches for silence longer than the idle time-out.
    void armIdleTimer(uv_loop_t* loop);

    const uint64_t id;
    const std::shared_ptr<SessionLife> life;
    const std::weak_ptr<CurlMulti> multi;
    std::atomic<bool> cancelled{false};
    CURL* easy = nullptr;

  private:
    static size_t onWrite(char* data, size_t size, size_t n, void* self);
    static size_t onRead(char* buffer, size_t size, size_t n, void* self);
    static int onSeek(void* self, curl_off_t offset, int origin);
    static size_t onHeader(char* data, size_t size, size_t n, void* self);
    static int onProgress(void* self, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t ulTotal,
                          curl_off_t ulNow);
    static void onIdleTimer(uv_timer_t* timer);
    void touch();

    size_t write(const char* data, size_t n);
    size_t read(char* buffer, size_t n);
    size_t header(const char* data, size_t n);
    bool openDownload();
    bool flushDownload();
    void postProgress(bool force);
    void deliverProgress();
    Error mapError(CURLcode code) const;
    void post(std::function<void()> fn);

    HttpRequest request_;
    HttpCallbacks callbacks_;
    const bool wantsProgress_;  // nothing to report progress to: nothing posted for it
    DispatchQueue queue_;

    // IO thread only.
    curl_slist* headerList_ = nullptr;
    curl_mime* mime_ = nullptr;
    char errorText_[CURL_ERROR_SIZE] = {};
    int uploadFd_ = -1;
    int64_t uploadStart_ = 0;
    int64_t uploadLength_ = 0;
    int64_t uploadPos_ = 0;
    int downloadFd_ = -1;
    int64_t downloadPos_ = 0;     // where downloadBuffer_ goes in the file
    std::string downloadBuffer_;  // received bytes not yet written (written in big pieces)
    uv_timer_t* idleTimer_ = nullptr;
    uint64_t lastActivity_ = 0;  // uv_now() of the last byte moved
    long status_ = 0;
    bool headDone_ = false;
    bool finished_ = false;
    bool retried_ = false;        // went again on a fresh connection
    std::optional<Error> abort_;  // our own reason for stopping curl
    HttpResult result_;

    // Streamed bodies: bytes posted and not yet handed to onData.
    std::atomic<int64_t> undelivered_{0};
    std::atomic<bool> receivePaused_{false};

    // Merged progress: the latest counts and what was last delivered.
    struct Progress {
        int64_t ulNow = 0, ulTotal = 0, dlNow = 0, dlTotal = 0;
        int64_t ulDone = 0, dlDone = 0;  // delivered
        bool posted = false;
    };
    std::mutex progressMu_;
    Progress progress_;
};

}  // namespace plat::detail
