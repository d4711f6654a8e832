/*
 * Imitates a peer tunnel SDK with plain loopback sockets. The function table from sdk() forwards
 * to a single instance, which a test scripts first; the code under test then initialises, connects
 * to get a session ID and maps ports on that session. Each mapping runs one accepting thread plus
 * one thread per connection, which copies bytes to the target port. One mutex guards the script,
 * sessions and mappings, and cv_ links hanging connects with the calls that release or await them.
 * reset returns the instance to its starting state between uses.
 */
#include "tests/connect/fakes/FakePeerTunnel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

namespace vbfake {

namespace {

// SDK result codes.
constexpr int32_t kNotInitialised = -30000;
constexpr int32_t kNoFreeSlot = -30001;
constexpr int32_t kCannotBind = -30002;
constexpr int32_t kAlreadyInitialised = -30007;
constexpr int32_t kBadUid = -30011;
constexpr int32_t kConnectFailed = -30012;
constexpr int32_t kBadArgument = -30021;
constexpr int32_t kNoConnectRunning = -30023;

// Returns a connected loopback socket that the caller must close, or -1 with nothing left open.
int connectTo(uint16_t port) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
        return s;
    if (s >= 0)
        ::close(s);
    return -1;
}

// Copies bytes both ways until either side ends or `wake` is signalled.
void pump(int a, int b, int wake) {
    char buf[16384];
    for (;;) {
        pollfd fds[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {wake, POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // The wake descriptor is never read, so it stays readable after one write and ends every
        // thread that polls it, not just the first to notice.
        if (fds[2].revents)
            return;
        for (int i = 0; i < 2; ++i) {
            // Error and hang-up events count as well as data: recv then returns 0 or less, and the
            // pump ends.
            if (!fds[i].revents)
                continue;
            ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
            if (n <= 0)
                return;
            int to = i == 0 ? b : a;
            // send may accept only part of the data: with 10000 of 16384 bytes taken, the next
            // round sends 6384 from offset 10000. MSG_NOSIGNAL turns a write to a closed peer into
            // an error instead of a SIGPIPE that would kill the process.
            for (ssize_t off = 0; off < n;) {
                ssize_t w = ::send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
                if (w <= 0)
                    return;
                off += w;
            }
        }
    }
}

}  // namespace

// One listening port and its threads. There is no destructor, so stop must be called once to end
// the threads and close both descriptors.
struct FakePeerTunnel::Mapping {
    int listenFd = -1;
    int wake = -1;
    uint16_t localPort = 0;
    uint16_t target = 0;  // 0: close accepted connections
    std::thread thread;
    std::mutex mu;
    // Threads of finished connections stay here until stop joins them.
    std::vector<std::thread> conns;

    void run() {
        pthread_setname_np(pthread_self(), "tnl_map");
        for (;;) {
            pollfd fds[2] = {{listenFd, POLLIN, 0}, {wake, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (fds[1].revents)
                return;
            int c = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            // Without a target, or when nothing listens on it, the client's connect succeeds and
            // the connection is then closed at once.
            int t = target ? connectTo(target) : -1;
            if (t < 0) {
                ::close(c);
                continue;
            }
            std::lock_guard lock(mu);
            // The descriptors are captured by value, so a pump does not touch the Mapping itself.
            conns.emplace_back([c, t, w = wake] {
                pump(c, t, w);
                ::close(c);
                ::close(t);
            });
        }
    }
    // The order matters. The accepting thread is joined first, so no connection can be added after
    // the list is taken; the descriptors are closed last, because the threads poll them until they
    // end.
    void stop() {
        uint64_t one = 1;
        (void)!::write(wake, &one, sizeof one);
        if (thread.joinable())
            thread.join();
        std::vector<std::thread> cs;
        {
            std::lock_guard lock(mu);
            cs.swap(conns);
        }
        for (auto& t : cs)
            t.join();
        ::close(listenFd);
        ::close(wake);
    }
};

FakePeerTunnel& FakePeerTunnel::instance() {
    static FakePeerTunnel* fake = new FakePeerTunnel();  // lives for the process, like the SDK
    return *fake;
}

// The lambdas capture nothing and go through instance(), so every table handed out drives the same
// state.
VBTunnelSdk FakePeerTunnel::sdk() {
    VBTunnelSdk t;
    t.PeerTunnelAgentInitialize = [](int32_t n) { return instance().initialize(n); };
    // The timeout is accepted and ignored.
    t.NETC_Setup_Session_Alive_Timeout = [](int32_t) -> int32_t { return 0; };
    t.PeerTunnelAgent_Connect = [](const char* uid, const void* login, int32_t len, int32_t* dev) {
        return instance().connect(uid, login, len, dev);
    };
    t.NETC_Session_Check_Ex = [](int32_t sid, NETCSessionInfo* i) {
        return instance().check(sid, i);
    };
    t.PeerTunnelServer_GetStatus = [](PeerTunnelStatusCallback cb, void* user) {
        return instance().getStatus(cb, user);
    };
    t.PeerTunnelAgent_PortMapping = [](int32_t sid, uint16_t l, uint16_t d) {
        return instance().portMapping(sid, l, d);
    };
    t.PeerTunnelAgent_StopPortMapping = [](int32_t i) { return instance().stopPortMapping(i); };
    t.PeerTunnelAgent_Connect_Stop = [](const char* uid) { return instance().connectStop(uid); };
    t.PeerTunnelAgent_Abort = [](int32_t sid) { return instance().abort(sid); };
    return t;
}

// Fails the hanging connects, stops the mappings, and clears the state only once those connects
// have left. Session IDs start from 0 again afterwards.
void FakePeerTunnel::reset() {
    std::map<int32_t, std::shared_ptr<Mapping>> maps;
    {
        std::lock_guard lock(mu_);
        for (auto& [uid, b] : blocked_) {
            b->done = true;
            b->result = kConnectFailed;
        }
        cv_.notify_all();
        maps.swap(mappings_);
    }
    // Done without the lock, since stop waits for threads to end and other calls need mu_
    // meanwhile.
    for (auto& [i, m] : maps)
        m->stop();
    std::unique_lock lock(mu_);
    // A connect removes its entry and keeps the lock until it returns, so an empty map means it is
    // done with the shared state. After 10 s the reset goes on regardless.
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return blocked_.empty(); });
    initialised_ = false;
    plans_.clear();
    targets_.clear();
    failing_.clear();
    sessions_.clear();
    nextSession_ = 0;
    callback_ = nullptr;
    callbackUser_ = nullptr;
    stats_ = Stats{};
}

void FakePeerTunnel::pushConnect(ConnectPlan plan) {
    std::lock_guard lock(mu_);
    plans_.push_back(plan);
}

// The target is read when a mapping is made, so set it before portMapping; existing mappings keep
// theirs.
void FakePeerTunnel::setForwardTarget(uint16_t devicePort, uint16_t targetPort) {
    std::lock_guard lock(mu_);
    targets_[devicePort] = targetPort;
}

void FakePeerTunnel::failMappingsOf(uint16_t devicePort) {
    std::lock_guard lock(mu_);
    failing_.push_back(devicePort);
}

// Returns false when no connect hangs for this ID, so wait with waitUntilBlocked first. A result
// of 0 or more only means success: the connect returns the next session number, not this value.
bool FakePeerTunnel::release(const std::string& uid, int32_t result) {
    std::lock_guard lock(mu_);
    auto it = blocked_.find(uid);
    if (it == blocked_.end())
        return false;
    it->second->done = true;
    it->second->result = result;
    cv_.notify_all();
    return true;
}

void FakePeerTunnel::emitStatus(int32_t code, int32_t sessionId) {
    PeerTunnelStatusCallback cb;
    void* user;
    {
        std::lock_guard lock(mu_);
        cb = callback_;
        user = callbackUser_;
    }
    if (!cb)
        return;
    // The callback runs on its own thread without mu_, so it may call the SDK functions. The join
    // means it has finished when emitStatus returns; a caller holding a lock the callback needs
    // would therefore deadlock.
    std::thread t([=] {
        pthread_setname_np(pthread_self(), "tnl_sessionstat");
        cb(code, sessionId, user);
    });
    t.join();
}

FakePeerTunnel::Stats FakePeerTunnel::stats() {
    std::lock_guard lock(mu_);
    return stats_;
}

int FakePeerTunnel::blockedConnects() {
    std::lock_guard lock(mu_);
    return static_cast<int>(blocked_.size());
}

std::map<int32_t, uint16_t> FakePeerTunnel::activeMappings() {
    std::lock_guard lock(mu_);
    std::map<int32_t, uint16_t> out;
    for (auto& [i, m] : mappings_)
        out[i] = m->localPort;
    return out;
}

// Returns true as soon as n connects hang together, false if the time runs out first.
bool FakePeerTunnel::waitUntilBlocked(int n, double seconds) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::duration<double>(seconds),
                        [&] { return static_cast<int>(blocked_.size()) >= n; });
}

// Only the first call after a reset succeeds; the argument is not used.
int32_t FakePeerTunnel::initialize(int32_t) {
    std::lock_guard lock(mu_);
    ++stats_.initCalls;
    if (initialised_)
        return kAlreadyInitialised;
    initialised_ = true;
    return 0;
}

int32_t FakePeerTunnel::connect(const char* uid, const void* login, int32_t length,
                                int32_t* deviceResult) {
    std::unique_lock lock(mu_);
    ++stats_.connectCalls;
    if (!initialised_)
        return kNotInitialised;
    // The ID must be exactly 20 characters long; strnlen stops at 64 if no terminator comes
    // earlier.
    if (!uid || strnlen(uid, 64) != 20)
        return kBadUid;
    if (!login || length <= 0 || length > 1000)
        return kBadArgument;
    std::string id(uid);
    stats_.uids.push_back(id);
    // The login block is read as two 64-byte text fields, at offsets 0 and 64. strnlen bounds
    // each, so a field filled to the end needs no terminator. Shorter blocks are accepted but
    // leave lastLogin as it was.
    if (length >= 128) {
        const char* p = static_cast<const char*>(login);
        stats_.lastLogin =
            std::string(p, strnlen(p, 64)) + ":" + std::string(p + 64, strnlen(p + 64, 64));
    }
    ConnectPlan plan;
    if (!plans_.empty()) {
        plan = plans_.front();
        plans_.erase(plans_.begin());
    }
    int32_t result = plan.result;
    if (plan.hang) {
        auto b = std::make_shared<Blocked>();
        b->ignoreStop = plan.ignoreStop;
        blocked_[id] = b;
        cv_.notify_all();
        // Waiting gives up mu_, which lets release, connectStop and reset in. The notify before it
        // wakes waitUntilBlocked, and the one after the erase wakes reset.
        cv_.wait(lock, [&] { return b->done; });
        blocked_.erase(id);
        cv_.notify_all();
        result = b->result;
    }
    if (deviceResult)
        *deviceResult = plan.deviceResult;
    if (result >= 0) {
        // Any result of 0 or more is replaced by a running number, so the first session is 0, a
        // valid ID.
        result = nextSession_++;
        sessions_[result] = plan.mode;
    }
    return result;
}

int32_t FakePeerTunnel::check(int32_t sid, NETCSessionInfo* info) {
    std::lock_guard lock(mu_);
    if (!info || info->size != NETC_SESSION_INFO_SIZE)
        return -46;
    if (!initialised_)
        return -12;
    auto it = sessions_.find(sid);
    // The caller's size field is both the version check above and part of the struct being
    // cleared, so it is saved over the memset and put back.
    const int32_t size = info->size;
    std::memset(info, 0, sizeof *info);
    info->size = size;
    if (it == sessions_.end()) {
        info->mode = NETC_MODE_NONE;
        return NETC_ER_INVALID_SESSION;
    }
    info->mode = it->second;
    return 0;
}

// Only stores the callback, replacing an earlier one; emitStatus is what calls it.
int32_t FakePeerTunnel::getStatus(PeerTunnelStatusCallback cb, void* user) {
    std::lock_guard lock(mu_);
    callback_ = cb;
    callbackUser_ = user;
    return 0;
}

int32_t FakePeerTunnel::portMapping(int32_t sid, uint16_t localPort, uint16_t devicePort) {
    std::unique_lock lock(mu_);
    ++stats_.mappingCalls;
    if (!sessions_.count(sid))
        return kBadArgument;
    if (std::find(failing_.begin(), failing_.end(), devicePort) != failing_.end()) {
        return kCannotBind;
    }
    int32_t index = -1;
    // Picks the lowest free index from 0 to 255: with 0, 1 and 3 in use the new mapping gets 2,
    // and a stopped mapping's index is used again.
    for (int32_t i = 0; i < 256; ++i) {
        if (!mappings_.count(i)) {
            index = i;
            break;
        }
    }
    if (index < 0)
        return kNoFreeSlot;
    auto m = std::make_shared<Mapping>();
    m->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Lets the same local port be bound again soon after a mapping was stopped, while old
    // connections are still in TIME_WAIT.
    int yes = 1;
    ::setsockopt(m->listenFd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(localPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (m->listenFd < 0 || ::bind(m->listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(m->listenFd, 64) != 0) {
        if (m->listenFd >= 0)
            ::close(m->listenFd);
        return kCannotBind;
    }
    m->wake = ::eventfd(0, EFD_CLOEXEC);
    m->localPort = localPort;
    auto t = targets_.find(devicePort);
    m->target = t == targets_.end() ? 0 : t->second;
    // The socket already listens, so clients may connect as soon as this call returns. The thread
    // holds its own reference, which keeps the Mapping alive after it leaves the table.
    m->thread = std::thread([m] { m->run(); });
    mappings_[index] = m;
    return index;
}

int32_t FakePeerTunnel::stopPortMapping(int32_t index) {
    std::shared_ptr<Mapping> m;
    {
        std::lock_guard lock(mu_);
        ++stats_.stopMappingCalls;
        auto it = mappings_.find(index);
        if (it == mappings_.end())
            return kBadArgument;
        m = it->second;
        // Removed under the lock before it is stopped, so a second call with this index gets
        // kBadArgument and no mapping is stopped twice. The joins in stop then run without mu_.
        mappings_.erase(it);
    }
    m->stop();
    return 0;
}

int32_t FakePeerTunnel::connectStop(const char* uid) {
    std::lock_guard lock(mu_);
    ++stats_.connectStopCalls;
    auto it = uid ? blocked_.find(uid) : blocked_.end();
    if (it == blocked_.end())
        return kNoConnectRunning;
    // Reports success but leaves the connect hanging, so only release or reset can end it.
    if (it->second->ignoreStop)
        return 0;
    it->second->done = true;
    it->second->result = kConnectFailed;
    cv_.notify_all();
    return 0;
}

// Succeeds for unknown sessions too. Later checks and mappings on the ID fail, but mappings
// already made keep running until stopPortMapping or reset.
int32_t FakePeerTunnel::abort(int32_t sid) {
    std::lock_guard lock(mu_);
    ++stats_.abortCalls;
    stats_.aborted.push_back(sid);
    sessions_.erase(sid);
    return 0;
}

}  // namespace vbfake
