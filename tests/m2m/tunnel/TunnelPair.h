#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ConnTunnel.h"
#include "ConnTunnelBase.h"
#include "ConnTunnelClient.h"
#include "ConnTunnelServer.h"
#include "LoopThread.h"
#include "P2PProxy.h"
#include "TestPaths.h"
#include "TunnelInfo.h"

// One side of a tunnel as a session would hold it: on its own loop thread, the establishment
// while it races, then the tunnel's proxy. The success callback builds ConnTunnel and CP2PProxy
// and destroys the establishment inside the callback, as the sessions do.
class TunnelSide {
  public:
    explicit TunnelSide(bool hostRole);
    ~TunnelSide();  // destroys everything on the loop thread

    LoopThread& thread() { return thread_; }
    uv_loop_t* loop() { return thread_.loop(); }
    bool isHostRole() const { return hostRole_; }

    // Creates the establishment (on the loop) with a path plan per type bit; peerMask is the
    // peer type mask of the parameters.
    void prepare(std::map<int, TestPathPlan> plans, int peerMask,
                 ConnTunnelBase::Timings timings = {});
    // Starts the race with the given deadline.
    void start(int timeoutMs);

    // Waits (bounded) until the race has ended; true when it succeeded.
    bool waitDone(int limitMs = 20000);
    bool succeeded() const { return succeeded_; }
    bool failed() const { return failed_; }
    bool tunnelEnded() const { return tunnelEnded_; }

    // Results captured on success.
    TunnelInfo info() const;
    std::string keyHex() const;
    std::string resultServerId() const;  // host role: the result record's text at offset 0

    // The proxy (null until success); use only on the loop thread (through call()).
    CP2PProxy* proxy() { return proxy_.get(); }
    ConnTunnelBase* establishment() { return establishment_.get(); }
    std::shared_ptr<TestPathLog> pathLog() { return log_; }

    // Destroys the proxy (and tunnel) now, on the loop.
    void dropProxy();
    // Destroys the establishment now, on the loop (in the middle of its race).
    void dropEstablishment();

    // Runs fn on the loop thread and returns its result.
    template <class F>
    auto call(F&& fn) {
        return thread_.call(std::forward<F>(fn));
    }

  private:
    void onSuccess();
    void finish(bool ok);

    bool hostRole_;
    LoopThread thread_;
    std::shared_ptr<TestPathLog> log_ = std::make_shared<TestPathLog>();
    std::unique_ptr<ConnTunnelBase> establishment_;
    std::unique_ptr<CP2PProxy> proxy_;

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::atomic<bool> succeeded_{false};
    std::atomic<bool> failed_{false};
    std::atomic<bool> tunnelEnded_{false};
    TunnelInfo info_;
    std::string keyHex_;
    std::string resultServerId_;
};

// A client-role side (the application's) and a host-role side joined by test paths.
struct TunnelPair {
    TunnelSide client{false};
    TunnelSide host{true};

    // Establishes over one direct stream (mask 1 on both sides) and waits; true on success.
    bool establishDirect(int timeoutMs = 5000);
    // Maps 127.0.0.1:<ephemeral> on the client side to the host's 127.0.0.1:remotePort; returns
    // the local port (0 on failure).
    uint16_t mapPort(uint16_t remotePort);
};
