#pragma once

#include <curl/curl.h>
#include <uv.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>

#include "platform/foundation/DispatchQueue.h"
#include "platform/net/HttpSession.h"
#include "platform/net/IoLoop.h"

namespace plat::detail {

struct HttpTransfer;
struct SessionLife;

// The engine of one HttpSession: a curl multi handle driven by the IO loop through libcurl's
// socket interface (a uv_poll per socket curl uses, one uv_timer for curl's time-outs). Public
// operations are called on any thread and hand their work to the loop; everything named
// "...OnLoop" and all curl and libuv state belong to the loop thread.
class CurlMulti : public std::enable_shared_from_this<CurlMulti> {
  public:
    CurlMulti(DispatchQueue queue, IoLoop& loop);
    ~CurlMulti();

    std::shared_ptr<HttpTransfer> start(HttpRequest request, HttpCallbacks callbacks);
    void cancel(const std::shared_ptr<HttpTransfer>& transfer);
    void cancelAll();
    // The session is going: no callback is delivered any more, everything is freed on the loop.
    void close();

    // A streamed transfer whose consumer caught up may read again.
    void resume(uint64_t id);
    // Loop thread: ends a running transfer with this error.
    void abortOnLoop(uint64_t id, Error error);

  private:
    struct SocketWatch;
    bool ensureOnLoop();
    void addOnLoop(const std::shared_ptr<HttpTransfer>& t);
    void cancelOnLoop(uint64_t id);
    void resumeOnLoop(uint64_t id);
    void shutdownOnLoop();
    void drive(curl_socket_t fd, int events);
    void collectDone();

    static int onSocket(CURL* easy, curl_socket_t fd, int action, void* self, void* watch);
    static int onTimer(CURLM* multi, long timeoutMs, void* self);
    static void onPoll(uv_poll_t* poll, int status, int events);
    static void onTimeout(uv_timer_t* timer);

    IoLoop& loop_;
    DispatchQueue queue_;
    std::shared_ptr<SessionLife> life_;
    std::atomic<uint64_t> nextId_{1};

    // Loop thread only.
    CURLM* multi_ = nullptr;
    uv_timer_t* timer_ = nullptr;
    uint64_t closerKey_ = 0;
    bool closed_ = false;
    std::map<uint64_t, std::shared_ptr<HttpTransfer>> active_;
    std::set<SocketWatch*> watches_;
};

}  // namespace plat::detail
