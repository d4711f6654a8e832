/*
 * Moves proxied bytes over one established stream. Outgoing data is framed by the codec and
 * written at once. Incoming frames pass through DealWithFrame into takeData, which decrypts them
 * into the shared buffer plain_ and gathers consecutive packets of one connection into a run that
 * flushRun gives to dataHandler. That handler may destroy the tunnel, so takeData and flushRun
 * then return false and the caller must leave without touching a member. Frames held over from the
 * establishment are replayed before newer ones.
 */
#include "ConnTunnel.h"

#include "ConnTunnelBase.h"
#include "ConnTunnelWrite.h"
#include "WriteLog.h"

namespace {
constexpr uint64_t kKeepAliveFirstMs = 2000;
constexpr uint64_t kKeepAliveRepeatMs = 8000;
// A run's plain text is handed on before it would grow beyond this (a read is 512 KiB).
constexpr size_t kMaxRunBytes = 1024 * 1024;

// seq is left out on purpose: it differs between packets of one connection, and takeData checks
// its sign separately.
bool sameConnection(const ReqInfoHeader& a, const ReqInfoHeader& b) {
    return a.reqId == b.reqId && a.type == b.type && a.ownPort == b.ownPort &&
           a.peerPort == b.peerPort;
}
}  // namespace

// The initialisers empty the establishment, so it can feed one tunnel only; a second one built
// from it would get a null stream and start out ended.
ConnTunnel::ConnTunnel(uv_loop_t* loop, ConnTunnelBase* establishment)
    : loop_(loop),
      codec_(establishment->takeCipher()),
      stream_(establishment->takeWinningStream()),
      tunnelInfo_(establishment->getTunnelInfo()),
      sendBufferSize_(establishment->getSendBufferSize()),
      params_(establishment->getParams()),
      hostRole_(establishment->isHostRole()),
      held_(establishment->takeHeldPackets()) {
    keepAliveTimer_ = std::make_unique<Timer>(loop_);
    keepAliveTimer_->onExpire = [this] { SendTunnelKeepAlive(); };
    keepAliveTimer_->start(kKeepAliveFirstMs, kKeepAliveRepeatMs);
    replayTimer_ = std::make_unique<Timer>(loop_);
    replayTimer_->onExpire = [this] { replayHeld(); };
    if (!stream_) {
        ended_ = true;
        return;
    }
    // The callbacks set so far capture the establishment, which does not live as long as the
    // stream. They must be replaced before reading resumes.
    stream_->packetCallback = nullptr;
    stream_->frameCallback = [this](const BaseReliableClient*, int commandId,
                                    const char* maskedPayload, int length) {
        DealWithFrame(commandId, maskedPayload, length);
    };
    stream_->framesDoneCallback = [this] { flushRun(); };
    stream_->disconnectCallback = [this](const BaseReliableClient*) { ended_ = true; };
    // Replaying right here would lose data, because dataHandler is not installed yet and takeData
    // discards packets without it. The zero-delay timer gives the creator time to install the
    // handlers.
    if (!held_.empty()) {
        replayTimer_->start(0, 0);
    }
    stream_->EnableReading();  // paused by the establishment when the stream won
}

ConnTunnel::~ConnTunnel() {
    *alive_ = false;
    replayTimer_.reset();
    stream_.reset();
    keepAliveTimer_.reset();
}

void ConnTunnel::setKeepAliveTimings(uint64_t firstMs, uint64_t repeatMs) {
    keepAliveTimer_->start(firstMs, repeatMs);
}

void ConnTunnel::SendTunnelKeepAlive() {
    if (stream_) {
        stream_->SendBasePacket(PACKET_CMD_KEEPALIVE, 0, nullptr);
    }
}

// The result speaks of back-pressure only. False is also returned without a stream or after a
// failed encryption, so it says nothing about delivery.
bool ConnTunnel::SendByTunnel(ReqInfoHeader const& header, const char* data, int length) {
    if (!stream_) {
        return false;
    }
    size_t frameLength = 0;
    const char* frame = codec_.encodeDataFrame(header, data, length, frameLength);
    if (frame == nullptr) {
        WriteLog(0, "[ConnTunnel][SendByTunnel] cannot encrypt %d bytes, dropped", length);
        return false;
    }
    // Whatever cannot be written at once is copied by the stream, so the codec's buffer is free
    // again when this returns.
    return sendOnStream(stream_.get(), frame, static_cast<int>(frameLength));
}

bool ConnTunnel::SendByTunnel(const ReqInfoHeader* headers, const char* const* data,
                              const int* lengths, int n) {
    if (!stream_) {
        return false;
    }
    size_t frameLength = 0;
    // Encoding succeeds or fails for the batch as a whole: a null result drops all n packets.
    const char* frames = codec_.encodeDataFrames(headers, data, lengths, n, frameLength);
    if (frames == nullptr) {
        WriteLog(0, "[ConnTunnel][SendByTunnel] cannot encrypt %d packets, dropped", n);
        return false;
    }
    return sendOnStream(stream_.get(), frames, static_cast<int>(frameLength));
}

void ConnTunnel::SendPlain(int commandId, const char* payload, unsigned long length) {
    if (stream_) {
        stream_->SendBasePacket(commandId, length, payload);
    }
}

// Replaces the constructor's callback. If the stream has already ended, the handler is not called,
// so hasEnded() has to be checked as well.
void ConnTunnel::setDisconnectHandler(std::function<void(const BaseReliableClient*)> handler) {
    if (!stream_) {
        return;
    }
    stream_->disconnectCallback = [this,
                                   handler = std::move(handler)](const BaseReliableClient* s) {
        if (ended_) {
            return;
        }
        // Set before the flush, so that a pause or resume requested by dataHandler leaves the
        // ended stream alone.
        ended_ = true;
        // Data that arrived before the end goes first.
        if (!flushRun()) {
            return;
        }
        if (handler) {
            handler(s);
        }
    };
}

// Stops further reads only; frames already read and the pending run still reach dataHandler.
void ConnTunnel::pauseReceiving() {
    if (receivePaused_) {
        return;
    }
    receivePaused_ = true;
    if (stream_ && !ended_) {
        stream_->DisableReading();
    }
}

void ConnTunnel::resumeReceiving() {
    if (!receivePaused_) {
        return;
    }
    receivePaused_ = false;
    if (stream_ && !ended_) {
        stream_->EnableReading();
    }
}

void ConnTunnel::replayHeld() {
    if (held_.empty()) {
        return;
    }
    // Moved to a local first: DealWithCBasePacket calls back here while held_ is not empty, and
    // the local list outlives a tunnel destroyed by a handler.
    std::vector<CBasePacket> held = std::move(held_);
    held_.clear();
    auto token = alive_;
    for (CBasePacket const& packet : held) {
        DealWithCBasePacket(stream_.get(), packet);
        if (!*token) {
            return;
        }
    }
}

void ConnTunnel::DealWithCBasePacket(const BaseReliableClient*, CBasePacket const& packet) {
    // Frames held during the exchange come before anything read later.
    if (!held_.empty()) {
        replayHeld();
    }
    // Data that came before a frame of another command is delivered before that frame is handled.
    if (packet.GetCommandID() != PACKET_CMD_DATA && !flushRun()) {
        return;
    }
    switch (packet.GetCommandID()) {
        case PACKET_CMD_DATA:
            DealRcvPacketCMD(packet);
            break;
        case PACKET_CMD_ONACCESS:
            WriteLog(3, "[ConnTunnel][CheckP2PSocket] On access");
            if (onAccessHandler) {
                onAccessHandler(packet);
            }
            break;
        case PACKET_CMD_KEEPALIVE:
            WriteLog(3, "[ConnTunnel][CheckP2PSocket] P2P socket recv alive packet");
            break;
        default:
            WriteLog(1, "[ConnTunnel][CheckP2PSocket] P2P socket recv unknown packet");
            break;
    }
}

void ConnTunnel::DealWithFrame(int commandId, const char* maskedPayload, int length) {
    if (commandId != PACKET_CMD_DATA) {
        DealWithCBasePacket(stream_.get(), CBasePacket(commandId, length, maskedPayload));
        return;
    }
    if (!held_.empty()) {
        auto token = alive_;
        replayHeld();
        if (!*token) {
            return;
        }
    }
    takeData(maskedPayload, length, true);
}

void ConnTunnel::DealRcvPacketCMD(CBasePacket const& packet) {
    // A packet that does not come from a read is handed on at once.
    if (takeData(packet.GetData(), packet.GetLength(), false)) {
        flushRun();
    }
}

bool ConnTunnel::takeData(const char* payload, int length, bool masked) {
    if (!dataHandler) {
        return true;  // nobody to take it: not even decrypted
    }
    constexpr int kHeader = static_cast<int>(ReqInfoHeader::kWireSize);
    const size_t room = length > kHeader ? static_cast<size_t>(length - kHeader) : 0;
    // The text is decrypted right behind the open run, so joining needs no copy: with runStart_ 0
    // and runLength_ 3000 it lands at 3000.
    size_t at = runOpen_ ? runStart_ + runLength_ : 0;
    // For example, a run of 1000000 bytes plus room for 60000 exceeds 1048576, so the run is
    // handed on and the buffer is filled from 0 again.
    if (at + room > kMaxRunBytes && runOpen_) {
        if (!flushRun()) {
            return false;
        }
        at = 0;
    }
    // This may move the buffer, which is why a run is kept as offsets and not as pointers.
    if (plain_.size() < at + room) {
        plain_.resize(at + room);
    }
    ReqInfoHeader header;
    const int plain = codec_.openDataPacket(payload, length, masked, header, plain_.data() + at);
    // A broken packet leaves the open run as it was; true only means that the tunnel still exists.
    if (plain < 0) {
        WriteLog(0, "[ConnTunnel][CheckP2PSocket] DePacketizeData error");
        return true;
    }
    // Packets of 100 and 200 bytes with seq 5 and 6 become one call with 300 bytes and seq 6. An
    // empty packet or a negative seq on either side prevents joining.
    if (runOpen_ && plain > 0 && runLength_ > 0 && header.seq >= 0 && runHeader_.seq >= 0 &&
        sameConnection(header, runHeader_)) {
        runLength_ += static_cast<size_t>(plain);
        runHeader_.seq = header.seq;
        return true;
    }
    // This packet's text lies right behind the run's: the run goes first.
    if (!flushRun()) {
        return false;
    }
    runOpen_ = true;
    runHeader_ = header;
    // Not always 0: behind a flushed run of 3000 bytes the new one starts at 3000. Once no run is
    // open, filling begins at 0 again.
    runStart_ = at;
    runLength_ = static_cast<size_t>(plain);
    return true;
}

bool ConnTunnel::flushRun() {
    if (!runOpen_) {
        return true;
    }
    // Closed before the call, so a nested flush cannot deliver the same run twice. The token and
    // header are local copies because the handler may destroy this object.
    runOpen_ = false;
    if (!dataHandler) {
        return true;
    }
    auto token = alive_;
    const ReqInfoHeader header = runHeader_;
    dataHandler(header, plain_.data() + runStart_, runLength_);
    return *token;
}
