#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct TunnelInfo;

namespace plat {
class AppContext;
}

// The host role of the M2M kit: registers the process under a session ID with the rendezvous
// and TaT servers through the core's host session and adds, for every client whose tunnel comes
// up, a host port mapping from the client's 8554 to the local port given. Each connect call
// starts a waiting thread that ends (printing "break host") when the host is stopped.
//
// A failed start is tried again with a growing pause (0.5 s doubling up to 8 s) until it works
// or stopConnectHost() is called. A stop asked for by the core's message (the TaT link lost)
// runs off the session's loop thread. One host manager per application context; destroying it
// stops the host and joins its threads.
class NXM2MHostManager {
  public:
    static NXM2MHostManager& defaultManager();
    explicit NXM2MHostManager(std::string rendezvousHost);
    ~NXM2MHostManager();
    NXM2MHostManager(const NXM2MHostManager&) = delete;
    NXM2MHostManager& operator=(const NXM2MHostManager&) = delete;

    // Blocks the caller while the core registers the host.
    void connectHostWithSID(const std::string& sid, uint16_t localPort);
    void stopConnectHost();
    // The body of the waiting threads.
    void startHost();

    std::string rendezvousServerDomainName() const { return rendezvousHost_; }
    uint16_t localPort() const { return localPort_.load(); }
    uint16_t remotePort() const { return remotePort_.load(); }
    std::string sessionID() const;
    int32_t reconnectFlag() const { return reconnectFlag_.load(); }

    // Pauses between failed starts (tests shorten them).
    void setRetryPauses(int firstMs, int maxMs);

    // The callbacks handed to the core (they act on the context's host manager).
    static void NXM2MHostTunnelInfoCallback(const TunnelInfo& info);
    static void NXM2MHostMessageCallback(const std::string& message);

  private:
    friend class plat::AppContext;
    NXM2MHostManager();
    void onTunnel(const TunnelInfo& info);
    void onMessage(const std::string& message);

    const std::string rendezvousHost_;
    std::atomic<int32_t> reconnectFlag_{1};
    std::atomic<uint16_t> localPort_{0};
    std::atomic<uint16_t> remotePort_{0};
    mutable std::mutex mu_;  // guards sessionID_, threads_, pauses; with flagChanged_
    std::condition_variable flagChanged_;
    std::string sessionID_;
    std::vector<std::thread> threads_;
    int firstPauseMs_ = 500, maxPauseMs_ = 8000;
};
