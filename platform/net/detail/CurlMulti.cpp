/*
 * Runs curl transfers on the IO loop: public calls submit work that adds, cancels or resumes a
 * transfer, and curl in turn asks through onSocket and onTimer for the sockets and the time-out it
 * wants watched. libuv reports those to onPoll and onTimeout, which go through drive() into curl
 * and then to collectDone(), where ended transfers leave active_ and get finish(). A running
 * transfer stays in active_ because curl holds plain pointers into it. A request that reaches the
 * loop after shutdownOnLoop() ends as cancelled.
 */
#include "platform/net/detail/CurlMulti.h"

#include "platform/foundation/Log.h"
#include "platform/net/detail/HttpTransfer.h"

namespace plat::detail {
namespace {

Error cancelledError() {
    return Error(kURLErrorDomain, urlerror::kCancelled, "cancelled");
}

}  // namespace

// Freed in the close callback of poll and not sooner, since libuv uses the handle's memory until
// then.
struct CurlMulti::SocketWatch {
    uv_poll_t poll{};
    curl_socket_t fd = CURL_SOCKET_BAD;
    int events = 0;  // what curl waits for (UV_READABLE, UV_WRITABLE)
    CurlMulti* owner = nullptr;
};

CurlMulti::CurlMulti(DispatchQueue queue, IoLoop& loop)
    : loop_(loop), queue_(std::move(queue)), life_(std::make_shared<SessionLife>()) {}

CurlMulti::~CurlMulti() = default;

std::shared_ptr<HttpTransfer> CurlMulti::start(HttpRequest request, HttpCallbacks callbacks) {
    // Ids count up from 1, which leaves 0 for an HttpTask without a transfer.
    auto t = std::make_shared<HttpTransfer>(nextId_++, std::move(request), std::move(callbacks),
                                            queue_, life_, weak_from_this());
    auto self = shared_from_this();
    if (!loop_.submit([self, t] { self->addOnLoop(t); })) {
        // The loop has stopped: the request ends at once (still never inside this call).
        queue_.async([t] {
            // finish() can run on the queue here: the transfer never reached the loop, so it has
            // no curl handle and no idle timer to close.
            t->finish(CURLE_FAILED_INIT,
                      Error(kURLErrorDomain, urlerror::kUnknown, "the IO loop has stopped"));
        });
    }
    return t;
}

void CurlMulti::cancel(const std::shared_ptr<HttpTransfer>& transfer) {
    // Set on the caller's thread, so callbacks already waiting on the queue are dropped before the
    // loop gets to the transfer. If the transfer has ended by then, the step queued by finish()
    // turns its outcome into a cancel.
    transfer->cancelled = true;
    auto self = shared_from_this();
    loop_.submit([self, id = transfer->id] { self->cancelOnLoop(id); });
}

void CurlMulti::cancelAll() {
    auto self = shared_from_this();
    loop_.submit([self] {
        // The ids are gathered first because cancelOnLoop() erases from active_, which would break
        // an iteration over it.
        std::vector<uint64_t> ids;
        for (auto& [id, t] : self->active_) {
            t->cancelled = true;
            ids.push_back(id);
        }
        for (uint64_t id : ids) {
            self->cancelOnLoop(id);
        }
    });
}

void CurlMulti::close() {
    // Cleared before the loop is asked to shut down, so callbacks still queued are held back from
    // now on, even if the submit is refused.
    life_->alive = false;
    auto self = shared_from_this();
    loop_.submit([self] { self->shutdownOnLoop(); });
}

void CurlMulti::resume(uint64_t id) {
    auto self = shared_from_this();
    loop_.submit([self, id] { self->resumeOnLoop(id); });
}

// --- loop thread -----------------------------------------------------------------------------

bool CurlMulti::ensureOnLoop() {
    if (multi_) {
        return true;
    }
    multi_ = curl_multi_init();
    if (!multi_) {
        return false;
    }
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlMulti::onSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlMulti::onTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    // On the heap because libuv needs it until its close callback, which can run after this object
    // is gone.
    timer_ = new uv_timer_t;
    uv_timer_init(loop_.uv(), timer_);
    timer_->data = this;
    // Weak, so the loop's list of closers does not keep the engine alive.
    closerKey_ = loop_.addCloser([weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->shutdownOnLoop();
        }
    });
    return true;
}

void CurlMulti::addOnLoop(const std::shared_ptr<HttpTransfer>& t) {
    if (closed_ || t->cancelled || !ensureOnLoop()) {
        t->finish(CURLE_OK, cancelledError());
        return;
    }
    // A failed set-up may leave a handle or a file open; finish() releases them.
    if (auto error = t->setUp()) {
        t->finish(CURLE_OK, std::move(error));
        return;
    }
    active_[t->id] = t;
    if (CURLMcode rc = curl_multi_add_handle(multi_, t->easy); rc != CURLM_OK) {
        active_.erase(t->id);
        t->finish(CURLE_FAILED_INIT,
                  Error(kURLErrorDomain, urlerror::kUnknown, curl_multi_strerror(rc)));
        return;
    }
    t->armIdleTimer(loop_.uv());
}

void CurlMulti::cancelOnLoop(uint64_t id) {
    abortOnLoop(id, cancelledError());
}

void CurlMulti::abortOnLoop(uint64_t id, Error error) {
    auto it = active_.find(id);
    if (it == active_.end()) {
        return;  // finished already (its outcome is on the way) or never started
    }
    // This copy keeps the transfer alive once its entry is erased. The handle must leave the multi
    // before finish() cleans it up.
    auto t = it->second;
    active_.erase(it);
    curl_multi_remove_handle(multi_, t->easy);
    t->finish(CURLE_OK, std::move(error));
}

void CurlMulti::resumeOnLoop(uint64_t id) {
    auto it = active_.find(id);
    if (it != active_.end()) {
        it->second->resumeReceiving();
        // Unpausing may have finished the transfer (curl delivered what it held).
        collectDone();
    }
}

void CurlMulti::shutdownOnLoop() {
    if (closed_) {
        return;
    }
    closed_ = true;
    auto active = std::move(active_);
    active_.clear();
    for (auto& [id, t] : active) {
        curl_multi_remove_handle(multi_, t->easy);
        t->finish(CURLE_OK, cancelledError());
    }
    if (CURLM* multi = multi_) {
        // Closing the kept connections reports their sockets as removed (onSocket).
        multi_ = nullptr;
        // multi_ is null by now, so onSocket calls made from here skip curl_multi_assign on a
        // handle being torn down.
        curl_multi_cleanup(multi);
    }
    // Watches that curl did not report as removed are closed here.
    for (SocketWatch* w : watches_) {
        uv_poll_stop(&w->poll);
        uv_close(reinterpret_cast<uv_handle_t*>(&w->poll),
                 [](uv_handle_t* h) { delete static_cast<SocketWatch*>(h->data); });
    }
    watches_.clear();
    if (timer_) {
        uv_timer_stop(timer_);
        uv_close(reinterpret_cast<uv_handle_t*>(timer_),
                 [](uv_handle_t* h) { delete reinterpret_cast<uv_timer_t*>(h); });
        timer_ = nullptr;
    }
    if (closerKey_) {
        loop_.removeCloser(closerKey_);
        closerKey_ = 0;
    }
}

void CurlMulti::drive(curl_socket_t fd, int events) {
    if (!multi_) {
        return;
    }
    int running = 0;
    // This call returns no outcomes; a transfer that ended in it shows up in the messages
    // collectDone() reads.
    curl_multi_socket_action(multi_, fd, events, &running);
    collectDone();
}

void CurlMulti::collectDone() {
    if (!multi_) {
        return;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) {
            continue;
        }
        CURL* easy = msg->easy_handle;
        // Copied out now, since msg is not valid after curl_multi_remove_handle.
        const CURLcode code = msg->data.result;
        HttpTransfer* raw = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, &raw);
        curl_multi_remove_handle(multi_, easy);
        auto it = raw ? active_.find(raw->id) : active_.end();
        if (it == active_.end()) {
            continue;
        }
        auto t = it->second;
        // On a retry the entry stays in active_ under its id, so a cancel still finds it while the
        // same easy handle makes its second attempt.
        if (t->retryOnFreshConnection(code) && curl_multi_add_handle(multi_, easy) == CURLM_OK) {
            continue;
        }
        active_.erase(it);
        t->finish(code);
    }
}

int CurlMulti::onSocket(CURL*, curl_socket_t fd, int action, void* self, void* watch) {
    auto* m = static_cast<CurlMulti*>(self);
    auto* w = static_cast<SocketWatch*>(watch);
    if (action == CURL_POLL_REMOVE) {
        if (w) {
            uv_poll_stop(&w->poll);
            if (m->multi_) {
                curl_multi_assign(m->multi_, fd, nullptr);
            }
            m->watches_.erase(w);
            uv_close(reinterpret_cast<uv_handle_t*>(&w->poll),
                     [](uv_handle_t* h) { delete static_cast<SocketWatch*>(h->data); });
        }
        return 0;
    }
    if (!w) {
        // First sight of this socket: curl_multi_assign makes curl pass w back as watch in later
        // calls for it.
        w = new SocketWatch;
        w->fd = fd;
        w->owner = m;
        if (uv_poll_init_socket(m->loop_.uv(), &w->poll, fd) != 0) {
            delete w;
            logf("HttpSession: cannot watch socket %d", int(fd));
            return -1;
        }
        w->poll.data = w;
        curl_multi_assign(m->multi_, fd, w);
        m->watches_.insert(w);
    }
    int events = 0;
    // CURL_POLL_INOUT is 3, the bits of IN (1) and OUT (2) together, so both tests hold for it.
    if (action & CURL_POLL_IN) {
        events |= UV_READABLE;
    }
    if (action & CURL_POLL_OUT) {
        events |= UV_WRITABLE;
    }
    w->events = events;
    // On a poll that is already running this replaces the event mask.
    uv_poll_start(&w->poll, events, &CurlMulti::onPoll);
    return 0;
}

int CurlMulti::onTimer(CURLM*, long timeoutMs, void* self) {
    auto* m = static_cast<CurlMulti*>(self);
    if (!m->timer_) {
        return 0;
    }
    if (timeoutMs < 0) {
        uv_timer_stop(m->timer_);
    } else {
        // Zero fires on the next turn of the loop: curl must not be re-entered from here.
        uv_timer_start(m->timer_, &CurlMulti::onTimeout, static_cast<uint64_t>(timeoutMs), 0);
    }
    return 0;
}

void CurlMulti::onPoll(uv_poll_t* poll, int status, int events) {
    auto* w = static_cast<SocketWatch*>(poll->data);
    int flags = 0;
    if (status < 0) {
        // The socket has an error (a reset, say); libuv has stopped watching it. curl meets the
        // error by reading and writing, as it does on its own poll: a reply already received is
        // read first, and a kept connection that died before any reply is tried again on a
        // fresh one. Told only "error", curl would end the transfer with "select/poll returned
        // error" instead. The watch goes on in case curl keeps the socket.
        uv_poll_start(poll, w->events, &CurlMulti::onPoll);
        flags = CURL_CSELECT_IN | CURL_CSELECT_OUT;
    } else {
        if (events & UV_READABLE) {
            flags |= CURL_CSELECT_IN;
        }
        if (events & UV_WRITABLE) {
            flags |= CURL_CSELECT_OUT;
        }
    }
    w->owner->drive(w->fd, flags);
}

void CurlMulti::onTimeout(uv_timer_t* timer) {
    static_cast<CurlMulti*>(timer->data)->drive(CURL_SOCKET_TIMEOUT, 0);
}

}  // namespace plat::detail
