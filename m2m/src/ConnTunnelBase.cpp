/*
 * Races the connection paths of one session and settles on the first stream whose key packet is
 * accepted. startRace arms the deadline and gives STUN over TCP a head start before the other
 * paths. Connected streams wait in pending_; the winner moves to winner_, and frames that follow
 * its key packet collect in held_ for the tunnel. winnerPicked_ closes the race, while winnerLost_
 * can still turn the result into a failure until the finish timer runs. Streams dropped from the
 * race are parked in dropped_ and destroyed by a timer, as they may be inside their own callback.
 */
#include "ConnTunnelBase.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "Config.h"
#include "DrmCrypto.h"
#include "TCPClient.h"
#include "WriteLog.h"

namespace {

// Frames received on the winning stream before the tunnel takes it: at most what one read
// brings (reading pauses when the stream wins); anything beyond this bound is a broken peer.
constexpr size_t kMaxHeldBytes = 4 * 1024 * 1024;

// Writes the lowest byte first whatever the machine's byte order: 258 (0x0102) becomes 02 01
// followed by six zero bytes. The unsigned cast keeps the shifts well defined for negative values.
void putWord(unsigned char* out, long long value) {
    const auto v = static_cast<uint64_t>(value);
    for (int i = 0; i < 8; ++i) {
        out[i] = static_cast<unsigned char>(v >> (8 * i));
    }
}

// The reverse of putWord: starting at the highest byte, each step shifts the value up by eight
// bits, so 02 01 and six zero bytes give 258 again.
long long getWord(const unsigned char* in) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) {
        v = (v << 8) | in[i];
    }
    return static_cast<long long>(v);
}

}  // namespace

ConnTunnelBase::ConnTunnelBase(uv_loop_t* loop, const CP2PProxyInstanceParam& params,
                               ConnTunnelPathFactory factory, bool hostRole)
    : loop_(loop),
      params_(params),
      cipher_(std::make_unique<TAESCipher>(AES_MODE_CBC128)),
      hostRole_(hostRole),
      factory_(std::move(factory)) {
    // The factory receives this object before the subclass part exists, so a path may store the
    // pointer but must not call a virtual method such as TryCreateTunnel yet. With an empty
    // factory all four paths stay null and are skipped later.
    if (factory_) {
        stunTcpPath_ = factory_(loop_, this, kTypeStunTcp);
        stunUdpPath_ = factory_(loop_, this, kTypeStunUdp);
        relayPath_ = factory_(loop_, this, kTypeRelay);
        directPath_ = factory_(loop_, this, kTypeDirect);
    }
    finishTimer_ = std::make_unique<Timer>(loop_);
    reapTimer_ = std::make_unique<Timer>(loop_);
    reapTimer_->onExpire = [this] { dropped_.clear(); };
}

// The timers go first so that none can expire into a half-destroyed object, then the streams,
// whose callbacks point here, then the paths. OPENSSL_cleanse wipes the key in a way that
// optimisation does not remove.
ConnTunnelBase::~ConnTunnelBase() {
    deadlineTimer_.reset();
    stunTcpWindowTimer_.reset();
    finishTimer_.reset();
    reapTimer_.reset();
    pending_.clear();
    dropped_.clear();
    held_.clear();
    cipher_.reset();
    winner_.reset();
    directPath_.reset();
    relayPath_.reset();
    stunUdpPath_.reset();
    stunTcpPath_.reset();
    OPENSSL_cleanse(key_, sizeof key_);
}

// Expects exactly one type bit; any value other than the first three, a combined mask included,
// selects the relay slot.
std::unique_ptr<ConnTunnelPath>& ConnTunnelBase::pathSlot(int type) {
    switch (type) {
        case kTypeDirect:
            return directPath_;
        case kTypeStunTcp:
            return stunTcpPath_;
        case kTypeStunUdp:
            return stunUdpPath_;
        default:
            return relayPath_;
    }
}

ConnTunnelPath* ConnTunnelBase::getPath(int type) const {
    return const_cast<ConnTunnelBase*>(this)->pathSlot(type).get();
}

int ConnTunnelBase::currentMask() const {
    // With 15 configured here and 10 from the peer, 10 remains: STUN over TCP (2) and relay (8).
    // The setting is read anew on each call, so the paths started after the window use the value
    // of that moment.
    return Config::GetP2PConnectionTypeConfig() & params_.peerTypeMask;
}

ConnTunnelPath::HandOver ConnTunnelBase::makeHandOver() {
    // Goes through the virtual TryCreateTunnel, so the role's own version sees the stream first.
    // The closure holds a bare pointer to this object and must not be called after its
    // destruction.
    return [this](std::unique_ptr<BaseReliableClient> stream, int type) {
        return TryCreateTunnel(std::move(stream), type);
    };
}

void ConnTunnelBase::startRace(int timeoutMs) {
    if (raceStarted_) {
        return;
    }
    raceStarted_ = true;
    deadlineTimer_ = std::make_unique<Timer>(loop_);
    deadlineTimer_->onExpire = [this] { handleConnect(); };
    // Zero and negative timeouts both arm a deadline without delay.
    deadlineTimer_->start(timeoutMs > 0 ? static_cast<uint64_t>(timeoutMs) : 0, 0);

    const int mask = currentMask();
    if ((mask & kTypeStunTcp) != 0) {
        if (stunTcpPath_) {
            if (hostRole_) {
                stunTcpPath_->XConnect(params_, makeHandOver());
            } else {
                stunTcpPath_->XListen(params_, makeHandOver());
            }
        }
        // The window counts against the deadline: with a timeout of 10000 ms and the default 4000
        // ms window, the other paths have 6000 ms left. It also runs when the factory made no
        // STUN-over-TCP path.
        stunTcpWindowTimer_ = std::make_unique<Timer>(loop_);
        stunTcpWindowTimer_->onExpire = [this] { checkSTUNTCPConnected(); };
        stunTcpWindowTimer_->start(timings_.stunTcpWindowMs, 0);
    } else {
        startRemainingPaths(mask);
    }
}

void ConnTunnelBase::checkSTUNTCPConnected() {
    // A stream the path handed over stays in the race: it no longer depends on its path.
    stunTcpPath_.reset();
    // Only a completed key exchange keeps the other paths from starting; streams still waiting in
    // pending_ do not.
    if (winnerPicked_) {
        return;
    }
    startRemainingPaths(currentMask());
}

void ConnTunnelBase::startRemainingPaths(int mask) {
    if (!hostRole_) {
        WriteLog(2, "tryRemainListen");
    }
    for (int type : {kTypeDirect, kTypeStunUdp, kTypeRelay}) {
        auto& path = pathSlot(type);
        if ((mask & type) == 0 || !path) {
            continue;
        }
        if (hostRole_) {
            path->XConnect(params_, makeHandOver());
        } else {
            path->XListen(params_, makeHandOver());
        }
    }
}

// The stream is taken by value, so returning false destroys it.
bool ConnTunnelBase::takePendingStream(std::unique_ptr<BaseReliableClient> stream, int type) {
    if (!stream || winnerPicked_) {
        return false;
    }
    // Several streams of one type may race: on the direct path both sides dial each other, and
    // each side may keep a different connection first; refusing the other would leave both
    // sides waiting on streams their peer has closed.
    size_t sameType = 0;
    for (const auto& entry : pending_) {
        sameType += entry.first == type ? 1 : 0;
    }
    // Counted per type: with eight direct streams waiting, a ninth is refused, while a relay
    // stream still gets in.
    if (sameType >= kMaxPendingPerType) {
        return false;
    }
    WriteLog(6, "%s::TryCreateTunnel pClient: 0x%08x",
             hostRole_ ? "ConnTunnelClient" : "ConnTunnelServer",
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(stream.get())));
    // Fetched before the move empties the smart pointer. It stays valid when pending_ grows,
    // because only the owning pointers move, not the stream.
    BaseReliableClient* raw = stream.get();
    pending_.emplace_back(type, std::move(stream));
    handleConnectEstiblished(raw);
    return true;
}

void ConnTunnelBase::handleConnectEstiblished(BaseReliableClient* stream) {
    if (hostRole_) {
        WriteLog(3, "[HandleConnNotifyHost] p2p client setup ok");
    }
    // The tunnel's TCP stream carries every proxied connection: a socket buffer of 1 MiB keeps
    // a fast local service's bytes flowing while the last ones are written (the flow-control
    // marks below follow the buffer's size).
    if (auto* tcp = dynamic_cast<CTCPClient*>(stream)) {
        int size = 1 << 20;
        uv_send_buffer_size(reinterpret_cast<uv_handle_t*>(tcp->handle()), &size);
    }
    // Read after the buffer was resized, so the marks fit the new size. Each new pending stream
    // overwrites the member; the winner's size is stored again when it is picked.
    sendBufferSize_ = stream->getSendBufferSize();
    stream->EnableFlowControl(stream->getSendBufferSize());
    // Every callback the path may have set is replaced, so none points into the path.
    stream->rawDataCallback = nullptr;
    stream->afterReadCallback = nullptr;
    stream->connectedCallback = nullptr;
    stream->highWaterMarkCallback = nullptr;
    stream->lowWaterMarkCallback = nullptr;
    stream->packetCallback = [this](const BaseReliableClient* s, const CBasePacket& packet) {
        DealWithCBasePacket(s, packet);
    };
    stream->disconnectCallback = [this](const BaseReliableClient* s) { onStreamDisconnect(s); };
    // Reading starts only after the callbacks are in place, so no frame is delivered to a callback
    // of the path.
    stream->EnableReading();
    onStreamPending(stream);
}

void ConnTunnelBase::dropStream(const BaseReliableClient* stream) {
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (it->second.get() == stream) {
            it->second->DisableReading();
            // Ownership moves out before the erase, which would otherwise destroy the stream on
            // the spot. The iterator is invalid after the erase, hence the immediate return.
            dropped_.push_back(std::move(it->second));
            pending_.erase(it);
            reapTimer_->start(0, 0);
            return;
        }
    }
}

void ConnTunnelBase::onStreamDisconnect(const BaseReliableClient* stream) {
    if (winner_ && winner_.get() == stream) {
        winnerLost_ = true;  // the finish step reports the failure
        return;
    }
    // Losing a pending stream does not end the race; the remaining paths and the deadline decide
    // it.
    dropStream(stream);
}

void ConnTunnelBase::DealWithCBasePacket(const BaseReliableClient* stream,
                                         const CBasePacket& packet) {
    if (winnerPicked_) {
        // Frames that follow the key packet on the winner belong to the tunnel.
        if (winner_ && winner_.get() == stream && !winnerLost_) {
            // The sum covers whole raw packets. Exactly 4 MiB is still held; the first packet
            // beyond that discards everything held and marks the winner as lost, after which its
            // frames are ignored.
            heldBytes_ += static_cast<size_t>(packet.getRawPacketLength());
            if (heldBytes_ > kMaxHeldBytes) {
                WriteLog(0, "[%s][CheckP2PSocket] too much data before the tunnel, dropped",
                         hostRole_ ? "ConnTunnelClient" : "ConnTunnelServer");
                winnerLost_ = true;
                held_.clear();
                return;
            }
            held_.push_back(packet);
        }
        return;
    }
    // Such a frame is skipped, but its stream stays in the race and may still send its key packet.
    if (packet.GetCommandID() != kCommandKey) {
        WriteLog(1, "[%s][CheckP2PSocket] P2P socket recv unknown packet",
                 hostRole_ ? "ConnTunnelClient" : "ConnTunnelServer");
        return;
    }
    auto found = pending_.end();
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (it->second.get() == stream) {
            found = it;
        }
    }
    // A stream that was dropped earlier lives on until the reap timer runs; its frames end here.
    if (found == pending_.end()) {
        return;
    }
    if (!acceptKeyPacket(packet)) {
        WriteLog(0, "[%s][CheckP2PSocket] malformed PACKET_CMD_KEY, stream dropped",
                 hostRole_ ? "ConnTunnelClient" : "ConnTunnelServer");
        dropStream(stream);
        return;
    }

    // Decides the race: from here on new streams are refused, the window and deadline handlers
    // return early, and frames of the winner are held.
    winnerPicked_ = true;
    const int type = found->first;
    winner_ = std::move(found->second);
    pending_.erase(found);
    // Reading resumes when the tunnel takes the stream; the rest of this read is held.
    winner_->DisableReading();
    tunnelInfo_.type = type;
    tunnelInfo_.peerAddress = winner_->getPeerAddress().printIPAddress();
    sendBufferSize_ = winner_->getSendBufferSize();
    // The others are not inside a callback of their own: destroyed at once.
    pending_.clear();
    deadlineTimer_.reset();
    onWinningKeyPacket(packet);
}

void ConnTunnelBase::finishWithSuccess(long long shared) {
    // The order matters: InitAES derives the IV from key_ and keys the cipher with it, so key_
    // must be filled first.
    CDrmCrypto::MakeTunnelKey(shared, key_);
    InitAES();
    scheduleFinish();
}

void ConnTunnelBase::finishWithFailure() {
    winnerLost_ = true;
    scheduleFinish();
}

void ConnTunnelBase::scheduleFinish() {
    // The outcome is chosen when the timer fires, not when it is scheduled: a winner that
    // disconnects in between leads to runFailure even after a good exchange. Nothing may follow
    // these calls, since they can destroy this object.
    finishTimer_->onExpire = [this] {
        if (winnerLost_ || !winner_) {
            runFailure();
        } else {
            runSuccess();
        }
    };
    finishTimer_->start(0, 0);
}

// Must run before takeCipher(), which leaves cipher_ null. The local IV is wiped once the cipher
// has been given it.
void ConnTunnelBase::InitAES() {
    unsigned char iv[16];
    CDrmCrypto::MakeTunnelIV(key_, iv);
    cipher_->SetCipherKey(key_, AES_KEY_128);
    cipher_->SetIniVector(iv);
    OPENSSL_cleanse(iv, sizeof iv);
}

// At the deadline a connected relay is the last resort. Streams still waiting for their key packet
// do not count: without a relay stream the race fails even if some are pending.
void ConnTunnelBase::handleConnect() {
    if (winnerPicked_) {
        return;
    }
    if (relayPath_ && relayPath_->isConnected()) {
        std::printf("Use relay instead\n");
        std::fflush(stdout);
        std::unique_ptr<BaseReliableClient> stream = relayPath_->getReliableClient();
        std::vector<CBasePacket> early = relayPath_->takeHeldPackets();
        if (stream) {
            BaseReliableClient* raw = stream.get();
            // Replaces (and destroys) an earlier relay stream.
            pending_.erase(std::remove_if(pending_.begin(), pending_.end(),
                                          [](const auto& e) { return e.first == kTypeRelay; }),
                           pending_.end());
            pending_.emplace_back(kTypeRelay, std::move(stream));
            handleConnectEstiblished(raw);
            // Frames the peer sent right behind the relay's answer come first.
            for (const CBasePacket& packet : early) {
                DealWithCBasePacket(raw, packet);
            }
            return;
        }
    }
    runFailure();
}

// count must be 1 to 3, as the buffer holds three words. Two words make a payload of 16 bytes.
void ConnTunnelBase::sendKeyPacket(BaseReliableClient* stream, const long long* words, int count) {
    unsigned char payload[24];
    for (int i = 0; i < count && i < 3; ++i) {
        putWord(payload + 8 * i, words[i]);
    }
    stream->SendBasePacket(kCommandKey, static_cast<unsigned long>(8 * count),
                           reinterpret_cast<const char*>(payload));
}

bool ConnTunnelBase::readKeyWord(const CBasePacket& packet, int index, long long& out) {
    // index counts from 0: word 1 needs at least 16 bytes and is read from bytes 8 to 15. Extra
    // bytes are accepted, and out stays unchanged on failure.
    if (packet.GetLength() < 8 * (index + 1) || packet.GetData() == nullptr) {
        return false;
    }
    out = getWord(reinterpret_cast<const unsigned char*>(packet.GetData()) + 8 * index);
    return true;
}
