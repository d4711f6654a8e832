/*
 * Runs the requesting side of the tunnel's key exchange. Each stream that becomes pending is sent
 * a request, an answer B is checked against the P of that request, and the answer on the winning
 * stream yields the shared value passed to finishWithSuccess. keyGenerator_ carries the values
 * from step to step, so a request must have been made before an answer can be checked.
 */
#include "ConnTunnelClient.h"

#include <cstring>

#include "Config.h"
#include "ConnUtils.h"
#include "WriteLog.h"

ConnTunnelClient::ConnTunnelClient(uv_loop_t* loop, const CP2PProxyInstanceParam& params,
                                   ConnTunnelPathFactory factory)
    : ConnTunnelBase(loop, params, std::move(factory), true) {
    tunnelInfo_.clientId = params_.ownId;
    tunnelInfo_.serverId = params_.serverId;
}

ConnTunnelClient::~ConnTunnelClient() = default;

void ConnTunnelClient::tryConnect(int timeoutMs, Callback onSuccess, Callback onFail) {
    onSuccess_ = std::move(onSuccess);
    onFail_ = std::move(onFail);
    startRace(timeoutMs);
}

bool ConnTunnelClient::TryCreateTunnel(std::unique_ptr<BaseReliableClient> stream, int type) {
    return takePendingStream(std::move(stream), type);
}

void ConnTunnelClient::beginKeyExchange(BaseReliableClient* stream) {
    long long P = 0, G = 0, A = 0;
    if (keyGenerator_.KeyExist()) {
        // An earlier stream of this race made the request: every stream carries the same one.
        keyGenerator_.GetValue(P, CDrmCrypto::kModulus);
        keyGenerator_.GetValue(G, CDrmCrypto::kGenerator);
        keyGenerator_.GetValue(A, CDrmCrypto::kSenderValue);
    } else {
        long long fixedG = 0, fixedP = 0, fixedA = 0;
        Config::Host::GetFixedKey(fixedG, fixedP, fixedA);
        // Fixed values replace G and P only as a pair: with a fixed G of 5 and a fixed P of 0,
        // both come from CreateKeys. A is decided separately below.
        if (fixedG != 0 && fixedP != 0) {
            keyGenerator_.CreateFixedKeys(G, P, fixedG, fixedP);
        } else {
            keyGenerator_.CreateKeys(G, P);
        }
        if (fixedA != 0) {
            keyGenerator_.CreateFixedSenderInterKey(A, fixedA);
        } else {
            keyGenerator_.CreateSenderInterKey(A);
        }
    }
    WriteLog(3, "[CP2PProxy][KeyExchange] P=%lld G=%lld A=%lld", P, G, A);
    // The order on the wire is P, G, A, which ConnTunnelServer reads back as words 0, 1 and 2; the
    // key generator's calls above take G before P.
    const long long request[3] = {P, G, A};
    sendKeyPacket(stream, request, 3);
}

bool ConnTunnelClient::acceptKeyPacket(const CBasePacket& packet) {
    long long B = 0, P = 0;
    keyGenerator_.GetValue(P, CDrmCrypto::kModulus);
    return readKeyWord(packet, 0, B) && CDrmCrypto::IsValidKeyAnswer(B, P);
}

void ConnTunnelClient::onWinningKeyPacket(const CBasePacket& packet) {
    long long B = 0;
    readKeyWord(packet, 0, B);
    continueAfterRecvKeyResponse(B);
}

void ConnTunnelClient::continueAfterRecvKeyResponse(long long B) {
    WriteLog(3, "[ConnTunnelClient][KeyExchange] B=%lld", B);
    const long long shared = keyGenerator_.CreateSenderEncryptionKey(B);
    if (shared < 0) {
        WriteLog(0, "[ConnTunnelClient][KeyExchange] key answer refused");
        finishWithFailure();
        return;
    }
    finishWithSuccess(shared);
}

P2P_PROXY_RESULT_STRUCT ConnTunnelClient::makeResult() const {
    P2P_PROXY_RESULT_STRUCT result;
    std::memset(&result, 0, sizeof result);
    CConnUtils::SetIPString(result.tunnelServerId, params_.serverId);
    return result;
}

void ConnTunnelClient::runSuccess() {
    if (onSuccess_) {
        // The callback may destroy this object and onSuccess_ with it, so a local copy runs and
        // stays alive until the call returns.
        auto callback = onSuccess_;
        callback(this, makeResult());
    }
}

void ConnTunnelClient::runFailure() {
    if (onFail_) {
        auto callback = onFail_;
        callback(this, makeResult());
    }
}
