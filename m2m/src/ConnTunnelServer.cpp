/*
 * Runs the answering side of the tunnel's key exchange and signals readiness once. The ready
 * signal comes from a timer started in the constructor or from an earlier call of
 * emitInitFinsihSignal, with readySignalled_ shared between them. A key request is checked first,
 * then answered with B on winner_, and the shared value derived from A goes to finishWithSuccess.
 */
#include "ConnTunnelServer.h"

#include <string>

#include "Config.h"
#include "DrmCrypto.h"
#include "Utils.h"
#include "WriteLog.h"

ConnTunnelServer::ConnTunnelServer(uv_loop_t* loop, const CP2PProxyInstanceParam& params,
                                   std::function<void()> ready, ConnTunnelPathFactory factory)
    : ConnTunnelBase(loop, params, std::move(factory), false), ready_(std::move(ready)) {
    readyTimer_ = std::make_unique<Timer>(loop_);
    readyTimer_->onExpire = [this] { emitInitFinsihSignal(); };
    readyTimer_->start(timings_.readyMs, 0);
    tunnelInfo_.serverId = params_.serverId;
}

ConnTunnelServer::~ConnTunnelServer() = default;

void ConnTunnelServer::setTimings(const Timings& timings) {
    ConnTunnelBase::setTimings(timings);
    // The constructor has already started the timer with the earlier readyMs, so a new value needs
    // another start, and its wait counts from this call.
    if (!readySignalled_) {
        readyTimer_->start(timings_.readyMs, 0);
    }
}

void ConnTunnelServer::tryListen(int timeoutMs, std::function<void(ConnTunnelServer*)> onSuccess,
                                 std::function<void(ConnTunnelServer*)> onFail) {
    onSuccess_ = std::move(onSuccess);
    onFail_ = std::move(onFail);
    startRace(timeoutMs);
}

void ConnTunnelServer::emitInitFinsihSignal() {
    if (readySignalled_) {
        return;
    }
    // Set before ready runs, so a nested call returns at the check above. ready may destroy this
    // object, so no member is touched after it.
    readySignalled_ = true;
    readyTimer_->stop();
    if (ready_) {
        auto ready = ready_;
        ready();
    }
}

bool ConnTunnelServer::TryCreateTunnel(std::unique_ptr<BaseReliableClient> stream, int type) {
    return takePendingStream(std::move(stream), type);
}

bool ConnTunnelServer::acceptKeyPacket(const CBasePacket& packet) {
    long long P = 0, G = 0, A = 0;
    return readKeyWord(packet, 0, P) && readKeyWord(packet, 1, G) && readKeyWord(packet, 2, A) &&
           CDrmCrypto::IsValidKeyRequest(P, G, A);
}

void ConnTunnelServer::processKeyPacket(const CBasePacket& request) {
    WriteLog(1, "[ConnTunnelServer][CheckP2PSocket] [<--] PACKET_CMD_KEY");
    long long P = 0, G = 0, A = 0;
    readKeyWord(request, 0, P);
    readKeyWord(request, 1, G);
    readKeyWord(request, 2, A);
    WriteLog(3, "[ConnTunnelServer][RecvKeyReq] P=" + CUtils::StringHelper::Int64ToString(P) +
                    " G=" + CUtils::StringHelper::Int64ToString(G) +
                    " A=" + CUtils::StringHelper::Int64ToString(A));

    CDrmCrypto crypto;
    long long B = 0;
    const long long b = Config::Client::GetInt64b();
    const int rc = b != 0 ? crypto.CreateFixedRecipientInterKey(B, G, P, b)
                          : crypto.CreateRecipientInterKey(B, G, P);
    // A failed B skips the derivation and becomes -1, so the one check below covers both failures.
    const long long shared = rc == 0 ? crypto.CreateRecipientEncryptionKey(A) : -1;
    if (shared < 0) {
        // acceptKeyPacket has checked the values, so this does not happen; fail rather than
        // key the tunnel with nothing.
        WriteLog(0, "[ConnTunnelServer][KeyExchange] key request refused");
        finishWithFailure();
        return;
    }
    WriteLog(3, "[ConnTunnelServer][KeyExchange] B=%lld", B);
    // The peer can derive its key only from B, so the answer is sent before this side reports
    // success.
    SendKeyRespoonse(B);
    finishWithSuccess(shared);
}

void ConnTunnelServer::SendKeyRespoonse(long long B) {
    if (!winner_) {
        return;
    }
    // ConnTunnelClient reads only word 0; the second word is always 0 and fills the answer to 16
    // bytes.
    const long long answer[2] = {B, 0};
    sendKeyPacket(winner_.get(), answer, 2);
}

void ConnTunnelServer::runSuccess() {
    if (onSuccess_) {
        auto callback = onSuccess_;
        callback(this);
    }
}

void ConnTunnelServer::runFailure() {
    if (onFail_) {
        auto callback = onFail_;
        callback(this);
    }
}
