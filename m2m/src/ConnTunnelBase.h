#pragma once

#include <uv.h>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "AESCipher.h"
#include "BasePacket.h"
#include "BaseReliableClient.h"
#include "ConnTunnelPath.h"
#include "P2PProxyInstanceParam.h"
#include "Timer.h"
#include "TunnelInfo.h"

// Tunnel establishment: races the traversal paths of one session towards its peer and keeps
// the first stream on which the key exchange completes. The two roles are the subclasses:
// ConnTunnelServer (client role: its paths listen, it answers the key exchange) and
// ConnTunnelClient (host role: its paths connect, it starts the key exchange on every stream).
//
// Ownership: the object owns its four path objects (made by the factory given to the
// constructor), the streams that have connected but not finished the key exchange (up to
// kMaxPendingPerType per type bit), the winning stream and the keyed cipher until the tunnel takes
// them (ConnTunnel's constructor), and its timers. The session owns the object and destroys it
// after its success or failure callback, which may happen inside that callback.
//
// Threading: everything runs on the session's loop thread. The success and failure callbacks run
// from timer callbacks on that thread, never inside tryListen / tryConnect and never inside a
// stream's own callback.
//
// Once a stream wins, its reading pauses until the tunnel takes it; frames that were already
// received on it (up to one read) are held and handed to the tunnel with the stream, so nothing
// the peer sends right after the exchange is lost.
class ConnTunnelBase {
  public:
    enum PathType : int {
        kTypeDirect = 1,
        kTypeStunTcp = 2,
        kTypeStunUdp = 4,
        kTypeRelay = 8,
    };
    static constexpr int kCommandKey = 3;  // PACKET_CMD_KEY
    // Streams of one type bit that may wait for the key exchange at once; more are refused.
    static constexpr size_t kMaxPendingPerType = 8;

    // Durations of the race; the defaults are the kit's. Tests shorten them.
    struct Timings {
        uint64_t stunTcpWindowMs = 4000;  // the STUN-over-TCP path runs alone this long
        uint64_t readyMs = 2000;          // client role: the ready signal at the latest
    };

    virtual ~ConnTunnelBase();
    ConnTunnelBase(const ConnTunnelBase&) = delete;
    ConnTunnelBase& operator=(const ConnTunnelBase&) = delete;

    // Client role: runs the ready callback once. Nothing in the base and the host role.
    virtual void emitInitFinsihSignal() {}

    // A path hands over a connected stream of its type bit. False when a stream has already
    // won or kMaxPendingPerType of this type are pending; the stream has then been destroyed.
    virtual bool TryCreateTunnel(std::unique_ptr<BaseReliableClient> stream, int type) = 0;

    // Keys the cipher with the exchanged key and the IV derived from it.
    void InitAES();

    // Replaces the durations; call before the race starts.
    virtual void setTimings(const Timings& timings) { timings_ = timings; }

    // --- What the tunnel takes over (ConnTunnel's constructor) ---
    std::unique_ptr<TAESCipher> takeCipher() { return std::move(cipher_); }
    std::unique_ptr<BaseReliableClient> takeWinningStream() { return std::move(winner_); }
    // Frames received on the winning stream after its key packet, in arrival order.
    std::vector<CBasePacket> takeHeldPackets() { return std::move(held_); }

    const TunnelInfo& getTunnelInfo() const { return tunnelInfo_; }
    int getSendBufferSize() const { return sendBufferSize_; }
    const CP2PProxyInstanceParam& getParams() const { return params_; }
    // The 16-byte tunnel key (zero until the exchange has finished).
    const unsigned char* getKey() const { return key_; }
    bool isHostRole() const { return hostRole_; }
    uv_loop_t* getLoop() const { return loop_; }
    bool hasWinner() const { return winnerPicked_; }
    size_t pendingCount() const { return pending_.size(); }
    // The path object of one type bit (null once destroyed, or when the factory made none).
    ConnTunnelPath* getPath(int type) const;

  protected:
    ConnTunnelBase(uv_loop_t* loop, const CP2PProxyInstanceParam& params,
                   ConnTunnelPathFactory factory, bool hostRole);

    // Starts the race: the deadline, then the STUN-over-TCP window or the other paths.
    void startRace(int timeoutMs);
    // The mask of paths both sides enable.
    int currentMask() const;
    // End of the STUN-over-TCP window.
    void checkSTUNTCPConnected();
    // Starts the direct, STUN-over-UDP and relay paths whose bits are set.
    void startRemainingPaths(int mask);
    // The shared body of TryCreateTunnel.
    bool takePendingStream(std::unique_ptr<BaseReliableClient> stream, int type);
    // Prepares a pending stream: flow-control marks, this object's callbacks, reading.
    void handleConnectEstiblished(BaseReliableClient* stream);
    // Every frame of every pending stream and of the winner before the tunnel takes it.
    void DealWithCBasePacket(const BaseReliableClient* stream, const CBasePacket& packet);
    // The deadline.
    void handleConnect();

    // Sends the key request or answer of this role on a stream (8-byte words, little-endian).
    static void sendKeyPacket(BaseReliableClient* stream, const long long* words, int count);
    // Reads word index of a key packet; false when the payload is too short.
    static bool readKeyWord(const CBasePacket& packet, int index, long long& out);

    // --- Role hooks ---
    // A new pending stream (host role: send the key request).
    virtual void onStreamPending(BaseReliableClient*) {}
    // Whether a key packet is well-formed and acceptable for this role; a stream whose key
    // packet is refused is dropped from the race.
    virtual bool acceptKeyPacket(const CBasePacket& packet) = 0;
    // The key packet of the stream that has just won: finish this role's side of the exchange
    // and call finishWithSuccess().
    virtual void onWinningKeyPacket(const CBasePacket& packet) = 0;
    // Run the role's success or failure callback (from a timer; may destroy this object).
    virtual void runSuccess() = 0;
    virtual void runFailure() = 0;

    // Derives key and IV from the shared value, keys the cipher and schedules runSuccess on
    // the next pass of the loop (runFailure instead when the winner has gone meanwhile).
    void finishWithSuccess(long long shared);
    // Schedules runFailure on the next pass of the loop (the winner could not be keyed).
    void finishWithFailure();

    uv_loop_t* loop_;
    TunnelInfo tunnelInfo_;
    CP2PProxyInstanceParam params_;
    Timings timings_;
    int sendBufferSize_ = 0;
    unsigned char key_[16] = {};
    std::unique_ptr<TAESCipher> cipher_;
    std::unique_ptr<BaseReliableClient> winner_;

  private:
    std::unique_ptr<ConnTunnelPath>& pathSlot(int type);
    ConnTunnelPath::HandOver makeHandOver();
    // Takes a stream out of the race; it is destroyed on the next loop pass (it may be inside
    // one of its own callbacks now).
    void dropStream(const BaseReliableClient* stream);
    void onStreamDisconnect(const BaseReliableClient* stream);
    void scheduleFinish();

    const bool hostRole_;
    ConnTunnelPathFactory factory_;
    // Owned paths, made in the order STUN-TCP, STUN-UDP, relay, direct.
    std::unique_ptr<ConnTunnelPath> stunTcpPath_;
    std::unique_ptr<ConnTunnelPath> stunUdpPath_;
    std::unique_ptr<ConnTunnelPath> relayPath_;
    std::unique_ptr<ConnTunnelPath> directPath_;

    // Connected streams before the key exchange, in arrival order, with their type bits.
    std::vector<std::pair<int32_t, std::unique_ptr<BaseReliableClient>>> pending_;
    std::vector<std::unique_ptr<BaseReliableClient>> dropped_;  // destroyed by reapTimer_
    std::vector<CBasePacket> held_;
    size_t heldBytes_ = 0;
    bool winnerPicked_ = false;
    bool winnerLost_ = false;
    bool raceStarted_ = false;

    std::unique_ptr<Timer> deadlineTimer_;
    std::unique_ptr<Timer> stunTcpWindowTimer_;
    std::unique_ptr<Timer> finishTimer_;
    std::unique_ptr<Timer> reapTimer_;
};
