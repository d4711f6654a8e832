#pragma once

#include <functional>
#include <memory>

#include "ConnTunnelBase.h"

class CBasePacket;

// Tunnel establishment in the client role (the role the program uses): its paths listen or
// register for the peer, it answers the first key request that arrives and picks that stream.
//
// Callbacks run on the session's loop thread, from timer callbacks, never inside the call that
// set them: the ready callback once (at the earliest of readyMs after construction and the
// STUN-over-TCP path's shunt registration); onSuccess once the key exchange has finished (the
// session then builds the tunnel from this object and destroys it); onFail at the deadline
// without a stream. Either may destroy this object.
class ConnTunnelServer : public ConnTunnelBase {
  public:
    // factory makes the path objects (see ConnTunnelPath); an empty one makes none.
    ConnTunnelServer(uv_loop_t* loop, const CP2PProxyInstanceParam& params,
                     std::function<void()> ready, ConnTunnelPathFactory factory = {});
    ~ConnTunnelServer() override;

    // Starts the race with a deadline of timeoutMs.
    void tryListen(int timeoutMs, std::function<void(ConnTunnelServer*)> onSuccess,
                   std::function<void(ConnTunnelServer*)> onFail);

    void emitInitFinsihSignal() override;
    bool TryCreateTunnel(std::unique_ptr<BaseReliableClient> stream, int type) override;
    void setTimings(const Timings& timings) override;

    // Starts the direct, STUN-over-UDP and relay paths whose bits are set in mask.
    void tryRemainListen(int mask) { startRemainingPaths(mask); }

    // Answers the key request of the winning stream and keys the cipher.
    void processKeyPacket(const CBasePacket& request);
    // Sends the 16-byte answer {B, 0} on the winning stream.
    void SendKeyRespoonse(long long B);

    bool isReadySignalled() const { return readySignalled_; }

  protected:
    bool acceptKeyPacket(const CBasePacket& packet) override;
    void onWinningKeyPacket(const CBasePacket& packet) override { processKeyPacket(packet); }
    void runSuccess() override;
    void runFailure() override;

  private:
    bool readySignalled_ = false;
    std::unique_ptr<Timer> readyTimer_;
    std::function<void()> ready_;
    std::function<void(ConnTunnelServer*)> onSuccess_;
    std::function<void(ConnTunnelServer*)> onFail_;
};
