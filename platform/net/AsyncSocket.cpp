/*
 * Runs a TCP connection on a libuv loop and reports to its owner on a dispatch queue. The public
 * methods only submit work to the loop, where the Core keeps the connection's state, so that state
 * needs no lock; a few atomics serve the other threads. Writes and reads wait in two queues, which
 * may be filled before the connection is up, and are served strictly in order. Incoming bytes
 * gather in an inbox until a read takes them. Errors, time-outs and requested ends meet in
 * closeOnLoop, after which the socket cannot be connected again.
 */
#include "platform/net/AsyncSocket.h"

#include <uv.h>

#include <deque>
#include <vector>

#include "platform/foundation/Log.h"

namespace plat {
namespace {

constexpr size_t kInboxMax = 4u << 20;  // bytes waiting for a read before reading stops
// Caps readExactly at 67,108,864 bytes. The inbox may grow to the length of an exact read, so this
// also bounds the memory a single read can claim.
constexpr size_t kMaxExactRead = 64u << 20;

Error socketError(long code, const std::string& message) {
    return Error(kAsyncSocketErrorDomain, code, message);
}

// libuv's codes on POSIX systems are negated errno values, so the sign is turned back.
Error uvError(int status, const std::string& what) {
    return posixError(-status, what);
}

// Rounds to the nearest millisecond where a plain cast would cut down: 0.0026 s gives 2.6 + 0.5 =
// 3.1, so 3. Callers pass only positive times, since a negative one has no unsigned value.
uint64_t millis(double seconds) {
    return static_cast<uint64_t>(seconds * 1000 + 0.5);
}

}  // namespace

// The connection's state on the IO loop. Created with the socket; owns its libuv handles while
// they are open (the tcp handle's close callback lets go of the last self-reference).
struct AsyncSocket::Core : std::enable_shared_from_this<AsyncSocket::Core> {
    Core(Callbacks c, DispatchQueue q, IoLoop& l)
        : cb(std::move(c)), queue(std::move(q)), loop(l) {}

    struct Write {
        std::string data;
        double timeout = 0;
        long tag = 0;
    };
    struct Read {
        bool exact = false;
        size_t length = 0;  // exact: the length; otherwise the most to hand over
        double timeout = 0;
        long tag = 0;
        // Tells reads apart for the time-out, as tags come from the caller and may repeat. Numbers
        // start at 1, which leaves 0 in timedRead to mean that no read is being timed.
        uint64_t seq = 0;
    };
    struct Resolve {
        uv_getaddrinfo_t req{};
        std::shared_ptr<Core> core;
    };
    enum class State { Idle, Connecting, Connected, Closed };

    const Callbacks cb;
    const DispatchQueue queue;
    IoLoop& loop;
    // These three are shared with the threads that call the public methods; hence atomics.
    std::atomic<bool> alive{true};
    std::atomic<bool> connected{false};
    std::atomic<size_t> queuedWrite{0};

    // Loop thread only.
    State state = State::Idle;
    std::shared_ptr<Core> self;  // held while handles are open
    uv_tcp_t* tcp = nullptr;
    uv_timer_t* connectTimer = nullptr;
    uv_timer_t* readTimer = nullptr;
    uv_timer_t* writeTimer = nullptr;
    Resolve* resolving = nullptr;
    uv_connect_t connectReq{};
    uv_write_t writeReq{};
    std::deque<Write> writes;
    bool writing = false;
    std::deque<Read> reads;
    uint64_t nextSeq = 1;
    uint64_t timedRead = 0;
    std::string inbox;
    bool reading = false;
    // One buffer is enough: libuv fills it and calls onData on the same loop thread, and onData
    // copies the bytes into the inbox before the next fill.
    std::vector<char> readBuffer = std::vector<char>(64 * 1024);
    uint64_t closerKey = 0;

    // Hands a callback to the owner's queue. The captured pointer keeps the Core in memory until
    // then, so `fn` may use a bare `this`; `alive` is tested when the work runs, not when it is
    // posted, so callbacks still waiting when the socket is destroyed are dropped.
    void post(std::function<void()> fn) {
        queue.async([core = shared_from_this(), fn = std::move(fn)] {
            if (core->alive) {
                fn();
            }
        });
    }

    uv_timer_t* newTimer() {
        auto* t = new uv_timer_t;
        uv_timer_init(loop.uv(), t);
        t->data = this;
        return t;
    }

    // Works once per socket, because only Idle is accepted and no path leads back to it. The
    // handles and the self-reference are set up before anything can fail, so closeOnLoop can clean
    // up after each failure below in the same way.
    void connectOnLoop(const std::string& host, uint16_t port, double timeout) {
        if (state != State::Idle) {
            log("AsyncSocket: connect on a socket that already connected");
            return;
        }
        state = State::Connecting;
        self = shared_from_this();
        tcp = new uv_tcp_t;
        uv_tcp_init(loop.uv(), tcp);
        tcp->data = this;
        connectTimer = newTimer();
        readTimer = newTimer();
        writeTimer = newTimer();
        closerKey = loop.addCloser([this] {
            closeOnLoop(socketError(socketerror::kClosed, "the IO loop stopped"), true);
        });
        // Started before the name is looked up, so the limit covers lookup and connect together.
        // Zero or less means no limit.
        if (timeout > 0) {
            uv_timer_start(
                connectTimer,
                [](uv_timer_t* t) {
                    static_cast<Core*>(t->data)->closeOnLoop(
                        socketError(socketerror::kConnectTimeout, "connect timed out"), true);
                },
                millis(timeout), 0);
        }
        // A numeric IPv4 or IPv6 host is parsed in place and connected to at once; anything else
        // goes through the asynchronous lookup.
        sockaddr_storage addr{};
        if (uv_ip4_addr(host.c_str(), port, reinterpret_cast<sockaddr_in*>(&addr)) == 0 ||
            uv_ip6_addr(host.c_str(), port, reinterpret_cast<sockaddr_in6*>(&addr)) == 0) {
            startConnect(reinterpret_cast<const sockaddr*>(&addr));
            return;
        }
        resolving = new Resolve;
        // The request owns a reference of its own, because a lookup can finish after the socket
        // was closed and must still find a live Core.
        resolving->core = shared_from_this();
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        int rc = uv_getaddrinfo(loop.uv(), &resolving->req, &Core::onResolved, host.c_str(),
                                std::to_string(port).c_str(), &hints);
        if (rc != 0) {
            delete resolving;
            resolving = nullptr;
            closeOnLoop(uvError(rc, "cannot resolve " + host), true);
        }
    }

    // The cast back to Resolve relies on `req` being its first member. The request is freed here
    // on each path; closeOnLoop only cancels it and clears `resolving`, which is how a late result
    // is recognised and thrown away.
    static void onResolved(uv_getaddrinfo_t* req, int status, addrinfo* res) {
        auto* r = reinterpret_cast<Resolve*>(req);
        std::shared_ptr<Core> core = std::move(r->core);
        const bool current = core->resolving == r;
        delete r;
        if (!current) {
            uv_freeaddrinfo(res);
            return;
        }
        core->resolving = nullptr;
        if (core->state != State::Connecting) {
            uv_freeaddrinfo(res);
            return;
        }
        if (status != 0 || !res) {
            core->closeOnLoop(Error(kPOSIXErrorDomain, status, uv_strerror(status)), true);
        } else {
            core->startConnect(res->ai_addr);
        }
        uv_freeaddrinfo(res);
    }

    void startConnect(const sockaddr* addr) {
        connectReq.data = this;
        int rc = uv_tcp_connect(&connectReq, tcp, addr, [](uv_connect_t* req, int status) {
            if (status == UV_ECANCELED) {
                return;
            }
            static_cast<Core*>(req->data)->onConnect(status);
        });
        if (rc != 0) {
            closeOnLoop(uvError(rc, "connect"), true);
        }
    }

    // The flag is set before onConnected is posted, so isConnected() already holds true for that
    // callback unless the connection has closed again. Writes and reads queued while connecting
    // start from here.
    void onConnect(int status) {
        if (state != State::Connecting) {
            return;
        }
        if (status < 0) {
            closeOnLoop(uvError(status, "connect"), true);
            return;
        }
        state = State::Connected;
        connected = true;
        uv_timer_stop(connectTimer);
        uv_tcp_nodelay(tcp, 1);
        post([this] {
            if (cb.onConnected) {
                cb.onConnected();
            }
        });
        startReading();
        pumpWrites();
        serveReads();
    }

    // --- writes ---

    void pumpWrites() {
        // writeReq and writeTimer are single objects reused for each write, so the next one must
        // wait until onWritten clears `writing`.
        if (state != State::Connected || writing || writes.empty()) {
            return;
        }
        Write& w = writes.front();
        writing = true;
        uv_buf_t buf = uv_buf_init(w.data.data(), static_cast<unsigned>(w.data.size()));
        writeReq.data = this;
        int rc = uv_write(&writeReq, reinterpret_cast<uv_stream_t*>(tcp), &buf, 1,
                          [](uv_write_t* req, int status) {
                              if (status == UV_ECANCELED) {
                                  return;
                              }
                              static_cast<Core*>(req->data)->onWritten(status);
                          });
        if (rc != 0) {
            closeOnLoop(uvError(rc, "write"), true);
            return;
        }
        // The time counts from the hand-over to libuv, not from the caller's write(), so waiting
        // behind earlier writes costs nothing of it.
        if (w.timeout > 0) {
            uv_timer_start(
                writeTimer,
                [](uv_timer_t* t) {
                    static_cast<Core*>(t->data)->closeOnLoop(
                        socketError(socketerror::kWriteTimeout, "write timed out"), true);
                },
                millis(w.timeout), 0);
        }
    }

    void onWritten(int status) {
        if (state != State::Connected) {
            return;
        }
        uv_timer_stop(writeTimer);
        if (status < 0) {
            closeOnLoop(uvError(status, "write"), true);
            return;
        }
        Write done = std::move(writes.front());
        writes.pop_front();
        writing = false;
        // The bytes count against the queue limit until libuv has finished with them, so room for
        // further write() calls opens only here.
        queuedWrite -= done.data.size();
        post([this, tag = done.tag] {
            if (cb.onWritten) {
                cb.onWritten(tag);
            }
        });
        pumpWrites();
    }

    // --- reads ---

    // A read of more than the usual bound may fill the inbox up to its own length.
    size_t inboxLimit() const {
        return (!reads.empty() && reads.front().exact) ? std::max(kInboxMax, reads.front().length)
                                                       : kInboxMax;
    }

    void startReading() {
        if (reading || state != State::Connected || inbox.size() >= inboxLimit()) {
            return;
        }
        reading = true;
        uv_read_start(
            reinterpret_cast<uv_stream_t*>(tcp),
            [](uv_handle_t* h, size_t, uv_buf_t* buf) {
                auto* c = static_cast<Core*>(h->data);
                *buf =
                    uv_buf_init(c->readBuffer.data(), static_cast<unsigned>(c->readBuffer.size()));
            },
            [](uv_stream_t* s, ssize_t n, const uv_buf_t*) {
                static_cast<Core*>(s->data)->onData(n);
            });
    }

    void onData(ssize_t n) {
        if (state != State::Connected) {
            return;
        }
        // libuv may also report 0, which means nothing to read for now; it is neither the end nor
        // an error, so no branch takes it.
        if (n > 0) {
            inbox.append(readBuffer.data(), static_cast<size_t>(n));
            // Stopping here makes the peer wait through TCP's own flow control. The check follows
            // the append, so the inbox can pass its limit by up to one buffer: 4,190,000 bytes
            // plus 65,536 make 4,255,536, above 4,194,304.
            if (inbox.size() >= inboxLimit()) {
                uv_read_stop(reinterpret_cast<uv_stream_t*>(tcp));
                reading = false;
            }
            serveReads();
        } else if (n == UV_EOF) {
            serveReads();  // what arrived before the close goes to the reads first
            closeOnLoop(socketError(socketerror::kClosed, "the peer closed the connection"), true);
        } else if (n < 0) {
            closeOnLoop(uvError(static_cast<int>(n), "read"), true);
        }
    }

    void serveReads() {
        if (state != State::Connected) {
            return;
        }
        while (!reads.empty()) {
            Read& r = reads.front();
            // An exact read waits for its full length, the other kind for a single byte. With 10
            // bytes in the inbox, an exact read of 4 takes 4, and a following read of at most 100
            // takes the remaining 6.
            const bool ready = r.exact ? inbox.size() >= r.length : !inbox.empty();
            if (!ready) {
                break;
            }
            const size_t take = std::min(r.length, inbox.size());
            std::string data = inbox.substr(0, take);
            inbox.erase(0, take);
            post([this, data = std::move(data), tag = r.tag]() mutable {
                if (cb.onRead) {
                    cb.onRead(std::move(data), tag);
                }
            });
            reads.pop_front();
        }
        // The read now at the head runs against its own time-out.
        const uint64_t head = reads.empty() ? 0 : reads.front().seq;
        // The timer restarts only when another read reaches the head. Data that arrives without
        // completing the read does not extend its time, so the limit is for the whole read, not
        // for silence between packets.
        if (head != timedRead) {
            uv_timer_stop(readTimer);
            timedRead = head;
            if (head && reads.front().timeout > 0) {
                uv_timer_start(
                    readTimer,
                    [](uv_timer_t* t) {
                        static_cast<Core*>(t->data)->closeOnLoop(
                            socketError(socketerror::kReadTimeout, "read timed out"), true);
                    },
                    millis(reads.front().timeout), 0);
            }
        }
        // Reading may have been stopped by a full inbox. Taking bytes out, or a long exact read
        // coming to the head and raising the limit, can make room again.
        startReading();
    }

    // --- the end ---

    void closeOnLoop(std::optional<Error> error, bool notify) {
        if (state == State::Closed) {
            return;
        }
        const State was = state;
        state = State::Closed;
        connected = false;
        writes.clear();
        reads.clear();
        inbox.clear();
        queuedWrite = 0;
        if (resolving) {
            // Cancelling fails if the lookup is already running, but its callback comes in either
            // case and frees the request.
            uv_cancel(reinterpret_cast<uv_req_t*>(&resolving->req));
            resolving = nullptr;  // its callback sees it is stale
        }
        // Handles must stay allocated until their close callback, so each timer is deleted there.
        // That callback does not touch the Core and may run before or after the tcp handle's.
        for (uv_timer_t** t : {&connectTimer, &readTimer, &writeTimer}) {
            if (*t) {
                uv_close(reinterpret_cast<uv_handle_t*>(*t),
                         [](uv_handle_t* h) { delete reinterpret_cast<uv_timer_t*>(h); });
                *t = nullptr;
            }
        }
        if (closerKey) {
            loop.removeCloser(closerKey);
            closerKey = 0;
        }
        if (notify && was != State::Idle) {
            post([this, error = std::move(error)] {
                if (cb.onDisconnected) {
                    cb.onDisconnected(error);
                }
            });
        }
        if (tcp) {
            // Pending connect and write requests end with UV_ECANCELED before this callback.
            uv_close(reinterpret_cast<uv_handle_t*>(tcp), [](uv_handle_t* h) {
                auto* c = static_cast<Core*>(h->data);
                delete reinterpret_cast<uv_tcp_t*>(h);
                c->tcp = nullptr;
                c->self.reset();  // may free this Core
            });
        }
    }
};

AsyncSocket::AsyncSocket(Callbacks callbacks, DispatchQueue queue, IoLoop& loop)
    : core_(std::make_shared<Core>(std::move(callbacks), std::move(queue), loop)) {}

// `alive` falls at once, on the caller's thread, to hold back posted callbacks; the handles may
// only be closed on the loop's thread, so the submitted work keeps the Core until it has run.
AsyncSocket::~AsyncSocket() {
    core_->alive = false;
    core_->loop.submit([core = core_] { core->closeOnLoop(std::nullopt, false); });
}

void AsyncSocket::connect(std::string host, uint16_t port, double timeoutSeconds) {
    core_->loop.submit([core = core_, host = std::move(host), port, timeoutSeconds] {
        core->connectOnLoop(host, port, timeoutSeconds);
    });
}

bool AsyncSocket::write(std::string data, double timeoutSeconds, long tag) {
    const size_t size = data.size();
    size_t queued = core_->queuedWrite.load();
    // Reserves the bytes before submitting, so writers on several threads cannot pass the limit
    // together. A failed exchange reloads `queued`, and the limit is tested again with the new
    // value.
    do {
        if (queued + size > kMaxQueuedWrite) {
            return false;
        }
    } while (!core_->queuedWrite.compare_exchange_weak(queued, queued + size));
    core_->loop.submit([core = core_, data = std::move(data), timeoutSeconds, tag]() mutable {
        if (core->state == Core::State::Closed) {
            return;
        }
        core->writes.push_back({std::move(data), timeoutSeconds, tag});
        core->pumpWrites();
    });
    // True means accepted, not sent; onWritten reports the sending, and a write that finds the
    // socket closed is dropped without it.
    return true;
}

void AsyncSocket::readAvailable(double timeoutSeconds, long tag, size_t maxBytes) {
    core_->loop.submit([core = core_, timeoutSeconds, tag, maxBytes] {
        if (core->state == Core::State::Closed) {
            return;
        }
        // At least 1 byte is asked for, since a maximum of 0 would complete with empty data and
        // take nothing from the inbox.
        core->reads.push_back(
            {false, std::max<size_t>(1, maxBytes), timeoutSeconds, tag, core->nextSeq++});
        core->serveReads();
    });
}

void AsyncSocket::readExactly(size_t length, double timeoutSeconds, long tag) {
    core_->loop.submit([core = core_, length, timeoutSeconds, tag] {
        if (core->state == Core::State::Closed) {
            return;
        }
        // A length over the cap ends the whole connection with kBadParam, not just this read.
        if (length > kMaxExactRead) {
            core->closeOnLoop(socketError(socketerror::kBadParam, "read too long"), true);
            return;
        }
        core->reads.push_back({true, length, timeoutSeconds, tag, core->nextSeq++});
        core->serveReads();
    });
}

// Does not wait for queued writes. onDisconnected gets no error, which sets a requested end apart
// from a failure.
void AsyncSocket::disconnect() {
    core_->loop.submit([core = core_] { core->closeOnLoop(std::nullopt, true); });
}

bool AsyncSocket::isConnected() const {
    return core_->connected;
}

}  // namespace plat
