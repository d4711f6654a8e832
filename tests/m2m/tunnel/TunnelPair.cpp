/*
 * Runs one or both ends of a test tunnel, each on its own loop thread, and lets the test thread
 * wait for the outcome. A side goes through prepare, start and waitDone in that order: prepare
 * builds the establishment, start races it, and the callbacks hand the outcome over through
 * finish. Success replaces the establishment with a proxy, while failure leaves neither. The
 * outcome flags and the captured info and key are written under the mutex, whereas the
 * establishment and proxy are changed only on the loop thread.
 */
#include "TunnelPair.h"

#include <chrono>
#include <cstdio>

#include "ConnUtils.h"

TunnelSide::TunnelSide(bool hostRole) : hostRole_(hostRole) {}

TunnelSide::~TunnelSide() {
    thread_.call([this] {
        proxy_.reset();
        establishment_.reset();
    });
}

void TunnelSide::prepare(std::map<int, TestPathPlan> plans, int peerMask,
                         ConnTunnelBase::Timings timings) {
    thread_.call([&] {
        CP2PProxyInstanceParam params;
        const std::string serverId = "SID_ctok_TOKEN#001";
        // The roles cross over here: the host side runs ConnTunnelClient and connects, while the
        // other side runs ConnTunnelServer and listens.
        if (hostRole_) {
            params.SetP2PClientParam(CConnUtils::GenP2PClientID(serverId), serverId, "", "", "", "",
                                     "", "", "127.0.0.1", 443, "127.0.0.1", 443);
        } else {
            params.SetP2PServerParam(serverId, "", "", "", "", "", "", "127.0.0.1", 443,
                                     "127.0.0.1", 443);
        }
        params.peerNicCount = 1;
        params.peerTypeMask = peerMask;
        auto factory = makeTestPathFactory(std::move(plans), log_);
        if (hostRole_) {
            establishment_ = std::make_unique<ConnTunnelClient>(loop(), params, factory);
        } else {
            establishment_ = std::make_unique<ConnTunnelServer>(loop(), params, nullptr, factory);
        }
        establishment_->setTimings(timings);
    });
}

void TunnelSide::start(int timeoutMs) {
    thread_.call([&] {
        if (hostRole_) {
            // The unchecked cast holds because prepare chose the type from the same hostRole_;
            // without a prior prepare the pointer would be null.
            auto* est = static_cast<ConnTunnelClient*>(establishment_.get());
            est->tryConnect(
                timeoutMs,
                [this](ConnTunnelClient*, P2P_PROXY_RESULT_STRUCT const& result) {
                    resultServerId_ = CConnUtils::GetFieldString(result.tunnelServerId);
                    onSuccess();
                },
                [this](ConnTunnelClient*, P2P_PROXY_RESULT_STRUCT const& result) {
                    resultServerId_ = CConnUtils::GetFieldString(result.tunnelServerId);
                    establishment_.reset();
                    finish(false);
                });
        } else {
            auto* est = static_cast<ConnTunnelServer*>(establishment_.get());
            est->tryListen(
                timeoutMs, [this](ConnTunnelServer*) { onSuccess(); },
                [this](ConnTunnelServer*) {
                    establishment_.reset();
                    finish(false);
                });
        }
    });
}

void TunnelSide::onSuccess() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Info and key are copied out now because the establishment is destroyed before this
        // method returns.
        info_ = establishment_->getTunnelInfo();
        keyHex_.clear();
        // Two digits and the terminator per byte: a byte of 10 gives "0a", so 16 bytes give 32
        // characters.
        char hex[3];
        for (int i = 0; i < 16; ++i) {
            std::snprintf(hex, sizeof hex, "%02x", establishment_->getKey()[i]);
            keyHex_ += hex;
        }
    }
    // The tunnel is built from the live establishment, so this must come before the reset below.
    auto* tunnel = new ConnTunnel(loop(), establishment_.get());
    proxy_ = std::make_unique<CP2PProxy>(
        loop(), tunnel, [this](const BaseReliableClient*) { tunnelEnded_ = true; });
    // Destroyed inside its own callback, as the sessions do.
    establishment_.reset();
    // Signalled last, so a waiter that sees success finds the proxy already in place.
    finish(true);
}

void TunnelSide::finish(bool ok) {
    std::lock_guard<std::mutex> lock(mutex_);
    (ok ? succeeded_ : failed_) = true;
    done_ = true;
    cv_.notify_all();
}

bool TunnelSide::waitDone(int limitMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate covers a race that ended before this wait began; on a timeout succeeded_ is
    // still false.
    cv_.wait_for(lock, std::chrono::milliseconds(limitMs), [this] { return done_; });
    return succeeded_;
}

TunnelInfo TunnelSide::info() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return info_;
}

std::string TunnelSide::keyHex() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return keyHex_;
}

std::string TunnelSide::resultServerId() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return resultServerId_;
}

void TunnelSide::dropProxy() {
    thread_.call([this] { proxy_.reset(); });
}

void TunnelSide::dropEstablishment() {
    thread_.call([this] { establishment_.reset(); });
}

bool TunnelPair::establishDirect(int timeoutMs) {
    SocketPair sockets;
    TestPathPlan clientPlan;
    clientPlan.fd = sockets.releaseA();
    TestPathPlan hostPlan;
    hostPlan.fd = sockets.releaseB();
    client.prepare({{ConnTunnelBase::kTypeDirect, clientPlan}}, ConnTunnelBase::kTypeDirect);
    host.prepare({{ConnTunnelBase::kTypeDirect, hostPlan}}, ConnTunnelBase::kTypeDirect);
    // Both sides start before either wait, since each needs its peer to make progress. A failed
    // client wait skips the host's, and each wait has its own default limit of 20000 ms, apart
    // from timeoutMs.
    client.start(timeoutMs);
    host.start(timeoutMs);
    return client.waitDone() && host.waitDone();
}

uint16_t TunnelPair::mapPort(uint16_t remotePort) {
    return client.call([&]() -> uint16_t {
        uint16_t bound = 0;
        // A missing proxy and a refused mapping both give 0.
        if (!client.proxy() || client.proxy()->CreatePortMapping(0, remotePort, &bound).code != 0)
            return 0;
        return bound;
    });
}
