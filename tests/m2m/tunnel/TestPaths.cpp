/*
 * Makes connected loopback sockets and runs test paths that turn one end into a kit stream.
 * Starting a path logs its type and arms a one-shot timer on the loop; when that fires, the
 * descriptor is wrapped and either handed over or kept for later collection. The descriptor has
 * one owner at a time: the plan, then the stream. Log vectors and the result map are written under
 * the log's mutex, since the test thread reads them.
 */
#include "TestPaths.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "ConnTunnelBase.h"
#include "UVUtils.h"

namespace {

sockaddr_in loopbackAddress(uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

}  // namespace

SocketPair::SocketPair() {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopbackAddress(0);
    socklen_t length = sizeof addr;
    // Binding to port 0 lets the kernel pick a free port; getsockname writes it back into addr,
    // which the connect below then uses.
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
        if (listener >= 0)
            ::close(listener);
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    a = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (a < 0 || ::connect(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(listener);
        throw std::runtime_error("cannot connect on 127.0.0.1");
    }
    // One thread can do both ends: the kernel completes the handshake from the listen backlog, so
    // the blocking connect returns before accept is called.
    b = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    if (b < 0)
        throw std::runtime_error("cannot accept on 127.0.0.1");
}

SocketPair::~SocketPair() {
    if (a >= 0)
        ::close(a);
    if (b >= 0)
        ::close(b);
}

int SocketPair::releaseA() {
    const int fd = a;
    a = -1;
    return fd;
}

int SocketPair::releaseB() {
    const int fd = b;
    b = -1;
    return fd;
}

// Takes over fd in every case: on failure it is closed here, so the caller must not close it
// again.
std::unique_ptr<CTCPClient> wrapSocket(uv_loop_t* loop, int fd) {
    std::unique_ptr<CTCPClient> client(createNewTCPClientRaw(loop));
    if (!client || uv_tcp_open(client->handle(), fd) != 0) {
        ::close(fd);
        return nullptr;
    }
    return client;
}

TestPath::TestPath(uv_loop_t* loop, ConnTunnelBase* owner, int type, TestPathPlan plan,
                   std::shared_ptr<TestPathLog> log)
    : loop_(loop), owner_(owner), type_(type), plan_(plan), log_(std::move(log)) {}

TestPath::~TestPath() {
    // The timer's callback captures this, so it goes before the rest of the path.
    timer_.reset();
    relayStream_.reset();
    if (plan_.fd >= 0)
        ::close(plan_.fd);  // never made into a stream
    marker_ = 0;
    std::lock_guard<std::mutex> lock(log_->mutex);
    log_->destroyed.push_back(type_);
}

void TestPath::XListen(const CP2PProxyInstanceParam&, HandOver handOver) {
    start(handOver);
}

void TestPath::XConnect(const CP2PProxyInstanceParam&, HandOver handOver) {
    start(handOver);
}

void TestPath::start(HandOver handOver) {
    {
        std::lock_guard<std::mutex> lock(log_->mutex);
        log_->started.push_back(type_);
    }
    handOver_ = std::move(handOver);
    // Without a timer nothing is ever produced, and a descriptor still in the plan is closed by
    // the destructor.
    if (plan_.mode == TestPathPlan::kIdle || plan_.fd < 0)
        return;
    timer_ = std::make_unique<Timer>(loop_);
    timer_->onExpire = [this] { produce(); };
    timer_->start(plan_.delayMs, 0);
}

void TestPath::produce() {
    const int fd = plan_.fd;
    // Cleared before wrapping, because wrapSocket now owns the descriptor and the destructor would
    // otherwise close it a second time.
    plan_.fd = -1;
    std::unique_ptr<CTCPClient> stream = wrapSocket(loop_, fd);
    if (!stream)
        return;
    if (plan_.hostileCallbacks) {
        // A call while the marker is intact adds 1; one that finds it changed, as after the
        // destructor zeroes it, adds 1000, so the two stand apart in the total.
        auto hostile = [this] { log_->hostileCalls += marker_ == 0x7E57 ? 1 : 1000; };
        stream->packetCallback = [hostile](const BaseReliableClient*, const CBasePacket&) {
            hostile();
        };
        stream->rawDataCallback = [hostile](const BaseReliableClient*, const char*, unsigned long) {
            hostile();
        };
        stream->disconnectCallback = [hostile](const BaseReliableClient*) { hostile(); };
        stream->afterReadCallback = hostile;
        stream->highWaterMarkCallback = hostile;
        stream->lowWaterMarkCallback = hostile;
        stream->connectedCallback = [hostile](BaseReliableClient*) { hostile(); };
    }
    if (plan_.mode == TestPathPlan::kRelay) {
        // Holding the stream is what makes isConnected() true; no hand-over result is logged in
        // this mode.
        relayStream_ = std::move(stream);
        return;
    }
    bool taken = false;
    if (type_ == ConnTunnelBase::kTypeStunTcp) {
        // The STUN-over-TCP path reports to its owner directly.
        owner_->emitInitFinsihSignal();
        taken = owner_->TryCreateTunnel(std::move(stream), type_);
    } else {
        taken = handOver_(std::move(stream), type_);
    }
    // Locked only after the hand-over returns, so the owner's code never runs with the log mutex
    // held by this function.
    std::lock_guard<std::mutex> lock(log_->mutex);
    log_->handOverResult[type_] = taken;
}

std::unique_ptr<BaseReliableClient> TestPath::getReliableClient() {
    // Moving the stream out makes isConnected() false again, and a second call returns null.
    return std::move(relayStream_);
}

ConnTunnelPathFactory makeTestPathFactory(std::map<int, TestPathPlan> plans,
                                          std::shared_ptr<TestPathLog> log) {
    // The plans are captured by value, so each path gets its own copy, but the descriptor number
    // in it is the same. Ask for each type once per factory, or two paths would own one socket.
    return [plans, log](uv_loop_t* loop, ConnTunnelBase* owner,
                        int type) -> std::unique_ptr<ConnTunnelPath> {
        auto it = plans.find(type);
        if (it == plans.end())
            return nullptr;
        return std::make_unique<TestPath>(loop, owner, type, it->second, log);
    };
}
