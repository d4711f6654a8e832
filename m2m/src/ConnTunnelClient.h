#pragma once

#include <functional>
#include <memory>

#include "ConnTunnelBase.h"
#include "DrmCrypto.h"
#include "P2PProxyResultStruct.h"

class CBasePacket;

// Tunnel establishment in the host role: its paths connect to the peer, it sends a key request
// on every stream that connects (the same P, G and A on all of them) and picks the first stream
// on which an answer arrives.
//
// Callbacks run on the session's loop thread, from timer callbacks, never inside tryConnect:
// onSuccess once the key exchange has finished, onFail at the deadline without a stream; both
// receive a result record holding the server ID at offset 0. Either may destroy this object.
class ConnTunnelClient : public ConnTunnelBase {
  public:
    using Callback = std::function<void(ConnTunnelClient*, P2P_PROXY_RESULT_STRUCT const&)>;

    // factory makes the path objects (see ConnTunnelPath); an empty one makes none.
    ConnTunnelClient(uv_loop_t* loop, const CP2PProxyInstanceParam& params,
                     ConnTunnelPathFactory factory = {});
    ~ConnTunnelClient() override;

    // Starts the race with a deadline of timeoutMs.
    void tryConnect(int timeoutMs, Callback onSuccess, Callback onFail);

    bool TryCreateTunnel(std::unique_ptr<BaseReliableClient> stream, int type) override;

    // Starts the direct, STUN-over-UDP and relay paths whose bits are set in mask.
    void tryRemainConnect(int mask) { startRemainingPaths(mask); }

    // Sends the key request on a stream.
    void beginKeyExchange(BaseReliableClient* stream);
    // Finishes the exchange with the peer's answer B and keys the cipher.
    void continueAfterRecvKeyResponse(long long B);

  protected:
    void onStreamPending(BaseReliableClient* stream) override { beginKeyExchange(stream); }
    bool acceptKeyPacket(const CBasePacket& packet) override;
    void onWinningKeyPacket(const CBasePacket& packet) override;
    void runSuccess() override;
    void runFailure() override;

  private:
    P2P_PROXY_RESULT_STRUCT makeResult() const;

    CDrmCrypto keyGenerator_;
    Callback onSuccess_;
    Callback onFail_;
};
