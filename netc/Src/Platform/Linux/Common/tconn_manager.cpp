// The process-wide connection manager and its thread "netc_conn_hdlr": one poll() over every
// connection's sockets and a wake-up eventfd; callbacks run on this thread without the lock.
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <new>

#include "netc/Include/pfm_platform.h"
#include "tconn_internal.h"

namespace netc {
namespace {

// Guards gconnMgr: creation shares the live manager, the last release clears it.
std::mutex gManagerLock;
LinuxConnMgr* gconnMgr = nullptr;

LinuxConnMgr* impl(TConnManager* m) {
    return static_cast<LinuxConnMgr*>(m);
}

// Which descriptor of a connection a poll entry watches.
enum class Watched : uint8_t { Socket, Accepted };

struct Slot {
    LinuxTConnection* connection;
    Watched which;
};

struct Delivery {
    LinuxTConnection* connection;
    PendingEvent event;
    int32_t kind;
};

// Under the lock: releases destroyed connections, collects the setup events to deliver and
// builds the poll set (the wake-up descriptor first).
void preparePass(LinuxConnMgr* m, std::vector<pollfd>& fds, std::vector<Slot>& slots,
                 std::vector<Delivery>& deliveries) {
    fds.clear();
    slots.clear();
    deliveries.clear();
    fds.push_back({m->wake.fd(), POLLIN, 0});
    // The list is compacted in place: a pass allocates nothing once its vectors have grown.
    size_t kept = 0;
    for (LinuxTConnection* c : m->connections) {
        if (c->entryState != EntryState::Active) {
            // The list's reference; the last one closes the sockets and frees the connection.
            TObject_decRef(c);
            continue;
        }
        m->connections[kept++] = c;
        if (c->pending != PendingEvent::None) {
            deliveries.push_back({c, c->pending, c->pendingKind});
            c->pending = PendingEvent::None;
        }
        const bool sending = c->sendPending.load();
        const bool bindRole = c->role == TCONN_ROLE_BIND;
        short events = 0;
        if (c->watchRead) {
            events |= POLLIN;
        }
        if (c->watchConnect || (sending && !bindRole && c->type == TCONN_TYPE_TCP)) {
            events |= POLLOUT;
        }
        if (events != 0 && c->fd.load() >= 0) {
            fds.push_back({c->fd.load(), events, 0});
            slots.push_back({c, Watched::Socket});
        }
        events = 0;
        if (c->watchAccepted) {
            events |= POLLIN;
        }
        if (sending && bindRole) {
            events |= POLLOUT;
        }
        if (events != 0 && c->acceptedFd.load() >= 0) {
            fds.push_back({c->acceptedFd.load(), events, 0});
            slots.push_back({c, Watched::Accepted});
        }
    }
    m->connections.resize(kept);
}

bool active(LinuxConnMgr* m, LinuxTConnection* c) {
    std::lock_guard<std::mutex> guard(m->lock);
    return c->entryState == EntryState::Active;
}

// A descriptor that was closed while still watched (an owner's mistake): stop watching it rather
// than spin or crash.
void forgetClosed(LinuxConnMgr* m, LinuxTConnection* c, Watched which) {
    std::lock_guard<std::mutex> guard(m->lock);
    if (which == Watched::Socket) {
        c->watchRead = false;
        c->watchConnect = false;
    } else {
        c->watchAccepted = false;
    }
    c->sendPending.store(false);
    std::printf("netc_conn_hdlr: descriptor closed while watched\n");
}

void dispatch(LinuxConnMgr* m, const pollfd& p, const Slot& slot) {
    LinuxTConnection* c = slot.connection;
    const short ready = p.revents;
    if (ready == 0) {
        return;
    }
    bool connecting;
    {
        std::lock_guard<std::mutex> guard(m->lock);
        if (c->entryState != EntryState::Active) {
            return;
        }
        connecting = c->watchConnect;
    }
    if ((ready & POLLNVAL) != 0) {
        forgetClosed(m, c, slot.which);
        return;
    }
    const bool wantRead = (p.events & POLLIN) != 0;
    const bool wantWrite = (p.events & POLLOUT) != 0;
    const short readable = POLLIN | POLLERR | POLLHUP;
    const short writable = POLLOUT | POLLERR | POLLHUP;
    if (slot.which == Watched::Accepted) {
        if (wantRead && (ready & readable) != 0) {
            connectionAcceptedReadable(c);
        }
        if (wantWrite && (ready & POLLOUT) != 0 && active(m, c)) {
            connectionFlush(c);
        }
        return;
    }
    if (connecting) {
        if ((ready & writable) != 0) {
            connectionConnectDone(c);
        }
        return;
    }
    if (wantRead && (ready & readable) != 0) {
        connectionReadable(c);
    }
    if (wantWrite && (ready & POLLOUT) != 0 && active(m, c)) {
        connectionFlush(c);
    }
}

void finalize(LinuxConnMgr* m) {
    {
        std::lock_guard<std::mutex> guard(m->lock);
        for (LinuxTConnection* c : m->connections) {
            TObject_decRef(c);  // the list's reference
        }
        m->connections.clear();
    }
    delete m;
}

void callBreak(LinuxConnMgr* m) {
    TConnBreakTimeCallback callback;
    void* user;
    {
        std::lock_guard<std::mutex> guard(m->lock);
        callback = m->breakCallback;
        user = m->breakUser;
    }
    if (callback != nullptr && !m->stop.load()) {
        callback(m, user);
    }
}

uint64_t steadyUs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

uint64_t steadyMs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// While sockets keep the thread busy, the break callback is put off at least this long, however
// short the wait: it sends the acknowledgements held since the last (RDX acknowledges every
// eighth packet as it comes), and on a slow busy stream, a few packets to a wake, running it on
// every wake would answer nearly every other packet and wake the sender for each answer. A wait
// that elapses with no socket ready still runs it at once.
constexpr uint64_t kBusyBreakMs = 4;

struct Moderation {
    uint64_t lastReadWakeUs = 0;
    uint64_t pauseUs = 0;  // the pause after that wake
};

void moderate(LinuxConnMgr* m, Moderation& mod) {
    const uint32_t reads = m->readsThisWake;
    const bool capped = m->readsCapped;
    m->readsThisWake = 0;
    m->readsCapped = false;
    if (reads == 0) {
        return;
    }
    const uint64_t now = steadyUs();
    const uint64_t gap = mod.lastReadWakeUs == 0 ? UINT64_MAX : now - mod.lastReadWakeUs;
    mod.lastReadWakeUs = now;
    mod.pauseUs = m->stop.load() ? 0 : moderationPauseUs(gap, reads, mod.pauseUs, capped);
    if (mod.pauseUs > 0) {
        timespec pause{0, static_cast<long>(mod.pauseUs * 1000)};
        nanosleep(&pause, nullptr);
    }
}

void* connectionHandlerThread(void* argument) {
    rado_platform_set_thread_name("netc_conn_hdlr");
    auto* m = static_cast<LinuxConnMgr*>(argument);
    std::vector<pollfd> fds;
    std::vector<Slot> slots;
    std::vector<Delivery> deliveries;
    // The break callback runs when a wait elapses with no socket ready, and also once a wait (at
    // least kBusyBreakMs) has passed since it last ran while sockets kept the thread busy: a short
    // wait then bounds how long it is put off, however busy the sockets are.
    uint64_t lastBreakMs = steadyMs();
    Moderation moderation;
    while (!m->stop.load()) {
        {
            std::lock_guard<std::mutex> guard(m->lock);
            preparePass(m, fds, slots, deliveries);
        }
        for (const Delivery& d : deliveries) {
            if (active(m, d.connection)) {
                connectionDeliver(d.connection, d.event, d.kind);
            }
        }
        if (!deliveries.empty()) {
            continue;  // callbacks may have changed what to watch
        }
        const int ready = poll(fds.data(), fds.size(), static_cast<int>(m->waitMs.load()));
        if (ready < 0) {
            if (errno != EINTR) {
                // Only a lack of kernel memory gets here; try again shortly.
                usleep(10000);
            }
            continue;
        }
        if (ready == 0) {
            callBreak(m);
            lastBreakMs = steadyMs();
            continue;
        }
        if (fds[0].revents != 0) {
            m->wake.drain();
        }
        for (size_t i = 1; i < fds.size() && !m->stop.load(); ++i) {
            dispatch(m, fds[i], slots[i - 1]);
        }
        if (const uint64_t now = steadyMs();
            now - lastBreakMs >= std::max<uint64_t>(m->waitMs.load(), kBusyBreakMs)) {
            callBreak(m);
            lastBreakMs = now;
        }
        moderate(m, moderation);
    }
    if (m->releaseOnThread.load()) {
        finalize(m);
    }
    return nullptr;
}

void release(TObject* self) {
    auto* m = static_cast<LinuxConnMgr*>(reinterpret_cast<TConnManager*>(self));
    {
        std::lock_guard<std::mutex> guard(gManagerLock);
        if (gconnMgr == m) {
            gconnMgr = nullptr;
        }
    }
    if (pthread_equal(pthread_self(), m->thread)) {
        // Dropped from one of its own callbacks: the thread finishes the release as it ends.
        m->releaseOnThread.store(true);
        m->stop.store(true);
        pthread_detach(m->thread);
        return;
    }
    m->stop.store(true);
    m->wake.signal();
    pthread_join(m->thread, nullptr);
    finalize(m);
}

const TConnManagerOps kManagerOps = {
    TObject_incRef,
    TObject_decRef,
    LinuxConnMgr_createConnection,
    LinuxConnMgr_destroyConnection,
    LinuxConnMgr_setWaitTime,
    LinuxConnMgr_setBreakTimeCallback,
};

const TConnectionOps kConnectionOps = {
    TObject_incRef,
    TObject_decRef,
    LinuxTConnection_setup,
    LinuxTConnection_send,
    LinuxTConnection_sendTo,
    LinuxTConnection_setRecvCallback,
    LinuxTConnection_setErrorCallback,
    LinuxTConnection_getState,
    LinuxTConnection_getLocalAddress,
    LinuxTConnection_setTTL,
    LinuxTConnection_setOption,
    LinuxTConnection_getOption,
    LinuxTConnection_holdPartial,
};

}  // namespace

// A transfer's datagrams arrive a fraction of a millisecond apart, and a thread that waits for
// each is woken for each: on both ends that cost more than the rest of the work (and each wake
// also wakes the channel's reader or lets a few packets go). So a busy thread pauses before it
// waits again: once two wakes in a row brought data less than kBusyGapUs more apart than the
// pause between them, it sleeps long enough for about kWakeReads datagrams to come at the rate
// of the last gap, from kModerationUs (a fast transfer) to kMaxModerationUs (a slower one, where
// a millisecond brings only one or two), and the next wake reads what came meanwhile, several
// to a wake, answered together (see the cork in tconnection.cpp). Datagrams that come slower
// still are no transfer to batch but an exchange, whose every turn a longer pause would hold
// up: they get kModerationUs. That holds a busy transfer's packets back by at most
// kMaxModerationUs (RDX's window leaves room for it on both ends: RdxPathWindow.cpp); a thread
// whose sockets bring data now and then waits as before, and one whose socket had more than a
// wake reads goes on at once.
uint64_t moderationPauseUs(uint64_t gapUs, uint32_t reads, uint64_t lastPauseUs, bool capped) {
    constexpr uint64_t kModerationUs = 1000;
    constexpr uint64_t kMaxModerationUs = 4000;
    constexpr uint64_t kWakeReads = 8;
    constexpr uint64_t kBusyGapUs = 2000;
    if (reads == 0 || capped || gapUs >= lastPauseUs + kBusyGapUs) {
        return 0;
    }
    const uint64_t forReads = gapUs * kWakeReads / reads;
    return forReads > 2 * kMaxModerationUs ? kModerationUs
                                           : std::clamp(forReads, kModerationUs, kMaxModerationUs);
}

void managerPost(LinuxConnMgr* manager, LinuxTConnection* c, PendingEvent event, int32_t kind) {
    {
        std::lock_guard<std::mutex> guard(manager->lock);
        c->pending = event;
        c->pendingKind = kind;
    }
    manager->wake.signal();
}

}  // namespace netc

using netc::LinuxConnMgr;
using netc::LinuxTConnection;

extern "C" {

const TConnManagerOps* TConnManager_ops(const TConnManager* /*manager*/) {
    return &netc::kManagerOps;
}

const TConnectionOps* TConnection_ops(const TConnection* /*connection*/) {
    return &netc::kConnectionOps;
}

TERROR TConnManager_create(TConnManager** out) {
    if (out == nullptr) {
        return TERROR_INVALID_ARGUMENT;
    }
    std::lock_guard<std::mutex> guard(netc::gManagerLock);
    if (netc::gconnMgr != nullptr) {
        // Share the live manager unless its last reference is being dropped right now.
        uint32_t count = __atomic_load_n(&netc::gconnMgr->object.refCount, __ATOMIC_ACQUIRE);
        while (count != 0) {
            if (__atomic_compare_exchange_n(&netc::gconnMgr->object.refCount, &count, count + 1,
                                            false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
                *out = netc::gconnMgr;
                return TERROR_OK;
            }
        }
    }
    auto* m = new (std::nothrow) LinuxConnMgr();
    if (m == nullptr) {
        return TERROR_NO_MEMORY;
    }
    if (!m->wake.valid()) {
        TERROR rc = tos_convert_error(errno);
        delete m;
        return rc;
    }
    m->object.ops = &netc::kManagerOps;
    m->object.refCount = 1;
    m->object.release = netc::release;
    int rc = pthread_create(&m->thread, nullptr, netc::connectionHandlerThread, m);
    if (rc != 0) {
        delete m;
        return tos_convert_error(rc);
    }
    netc::gconnMgr = m;
    *out = m;
    return TERROR_OK;
}

TERROR LinuxConnMgr_createConnection(TConnManager* manager, int32_t type, int32_t role,
                                     int32_t options, TConnection** out) {
    if (manager == nullptr || out == nullptr) {
        return TERROR_INVALID_ARGUMENT;
    }
    if (type != TCONN_TYPE_TCP && type != TCONN_TYPE_UDP) {
        return TERROR_BAD_CONNECTION_TYPE;
    }
    LinuxConnMgr* m = netc::impl(manager);
    std::lock_guard<std::mutex> guard(m->lock);
    if (m->connections.size() >= TCONN_MAX_CONNECTIONS) {
        return TERROR_CONNECTION_LIMIT;
    }
    LinuxTConnection* c = netc::connectionNew(m, type, role, options);
    if (c == nullptr) {
        return TERROR_NO_MEMORY;
    }
    try {
        m->connections.push_back(c);
    } catch (...) {
        delete c;
        return TERROR_NO_MEMORY;
    }
    c->object.refCount = 2;  // the caller's and the list's
    *out = c;
    return TERROR_OK;
}

TERROR LinuxConnMgr_destroyConnection(TConnManager* manager, TConnection* connection) {
    if (manager == nullptr || connection == nullptr) {
        return TERROR_INVALID_ARGUMENT;
    }
    LinuxConnMgr* m = netc::impl(manager);
    auto* c = static_cast<LinuxTConnection*>(connection);
    bool dropped = false;
    {
        std::lock_guard<std::mutex> guard(m->lock);
        for (LinuxTConnection* listed : m->connections) {
            if (listed == c && c->entryState == netc::EntryState::Active) {
                c->entryState = netc::EntryState::Destroyed;
                c->pending = netc::PendingEvent::None;
                dropped = true;
                break;
            }
        }
    }
    if (dropped) {
        TObject_decRef(c);  // the caller's reference; the list's goes at the thread's next pass
        m->wake.signal();
    }
    return TERROR_OK;
}

TERROR LinuxConnMgr_setWaitTime(TConnManager* manager, uint32_t ms) {
    if (manager == nullptr) {
        return TERROR_INVALID_ARGUMENT;
    }
    netc::impl(manager)->waitMs.store(ms > 0x7fffffffu ? 0x7fffffffu : ms);
    return TERROR_OK;
}

TERROR LinuxConnMgr_getWaitTime(TConnManager* manager, int64_t* seconds, int32_t* microseconds) {
    if (manager == nullptr || seconds == nullptr || microseconds == nullptr) {
        return TERROR_INVALID_ARGUMENT;
    }
    const uint32_t ms = netc::impl(manager)->waitMs.load();
    *seconds = ms / 1000;
    *microseconds = static_cast<int32_t>(ms % 1000) * 1000;
    return TERROR_OK;
}

TERROR LinuxConnMgr_setBreakTimeCallback(TConnManager* manager, TConnBreakTimeCallback callback,
                                         void* user) {
    if (manager == nullptr) {
        return TERROR_INVALID_ARGUMENT;
    }
    LinuxConnMgr* m = netc::impl(manager);
    std::lock_guard<std::mutex> guard(m->lock);
    m->breakCallback = callback;
    m->breakUser = user;
    return TERROR_OK;
}

}  // extern "C"
