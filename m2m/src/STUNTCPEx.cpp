/*
 * Runs the TCP path from NAT detection to a connection that is handed over. XInit builds three
 * parallel vectors (addrInfos, reported, detectClients) and starts the detections. NotifyNATResult
 * fills the records; the last report or the register timer, whichever comes first, leads to
 * SendInfoToShunt, and bShunt keeps that to one run per XInit. tryConnect parks each connecting
 * client in pendingConnects, from where OnSTUNTTCPConnect takes it once it is connected.
 */
#include "STUNTCPEx.h"

#include <algorithm>
#include <cstring>

#include "ConnTunnelBase.h"
#include "ConnUtils.h"
#include "NetworkUtil.h"
#include "StunTcpClients.h"
#include "TCPClient.h"
#include "Timer.h"
#include "WriteLog.h"

CSTUNTCPEx::CSTUNTCPEx(uv_loop_t* l, ConnTunnelBase* o)
    : loop(l),
      registerTimer(std::make_unique<Timer>(l)),
      owner(o),
      shuntClient(std::make_unique<CTCPShuntClient>(l, this)) {}

CSTUNTCPEx::~CSTUNTCPEx() {
    // Connections and timers close with their owners; nothing is sent.
    pendingConnects.clear();
    shuntClient.reset();
    registerTimer.reset();
    detectClients.clear();
}

void CSTUNTCPEx::XListen(const CP2PProxyInstanceParam& params, HandOver h) {
    handOver = std::move(h);
    peerNicCount = params.peerNicCount;
    // The empty peer ID marks the listening side; XUninit tests it to decide whether to withdraw a
    // registration.
    XInit(params.stunTcpIp1, params.stunTcpIp2, params.stunTcpShuntIp, params.serverId, "");
}

void CSTUNTCPEx::XConnect(const CP2PProxyInstanceParam& params, HandOver h) {
    handOver = std::move(h);
    peerNicCount = params.peerNicCount;
    XInit(params.stunTcpIp1, params.stunTcpIp2, params.stunTcpShuntIp, params.ownId,
          params.serverId);
}

void CSTUNTCPEx::XInit(const std::string& ip1, const std::string& ip2, const std::string& shunt,
                       const std::string& own, const std::string& peer) {
    ownId = own;
    shuntIp = shunt;
    peerId = peer;
    const auto locals = NetworkUtil::GetFilterLocalIPList(3);
    if (locals.empty()) {
        WriteLog(1, "[CSTUNTCPEx][XInit] no local IPv4 address");
        return;
    }
    // A peer interface count of 0 still gives one record per local address. With 2 local addresses
    // and a count of 3 the loops make 6 records, and record k belongs to i = k / 3, j = k % 3.
    perAddress = peerNicCount == 0 ? 1 : peerNicCount;
    resultCount = 0;
    bShunt = false;
    for (size_t i = 0; i < locals.size(); ++i) {
        for (uint16_t j = 0; j < perAddress; ++j) {
            WriteLog(3, "[CSTUNTCPEx][XInit] ipindex=%zu ip=%s", i, locals[i].c_str());
            const std::string id = ownId + "_" + std::to_string(i) + std::to_string(j);
            STUNTCPAddrInfo info;
            CConnUtils::SetIPString(info.localIp, locals[i]);
            CConnUtils::SetUUIDString(info.id, id);
            addrInfos.push_back(info);
            reported.push_back(false);
            detectClients.push_back(std::make_unique<CTCPNATDetectClient>(loop));
        }
    }
    // Started after every record exists: a result may arrive only on a later loop turn, but
    // the records must be complete before any of them is looked up.
    size_t k = 0;
    for (size_t i = 0; i < locals.size(); ++i) {
        for (uint16_t j = 0; j < perAddress; ++j, ++k) {
            detectClients[k]->Init(this, ip1, ip2, addrInfos[k].id, locals[i]);
        }
    }
    // One-shot, so a silent detection cannot hold up the registration. Nothing stops this timer
    // when all results come early, hence the test of bShunt.
    registerTimer->onExpire = [this] {
        if (!bShunt) {
            SendInfoToShunt();
        }
    };
    registerTimer->start(kRegisterAfterMs, 0);
}

void CSTUNTCPEx::XUninit() {
    if (peerId.empty()) {
        shuntClient->DeRegShuntServer();
    }
    shuntClient->Uninit();
}

void CSTUNTCPEx::NotifyNATResult(bool ok, CTCPNATDetectClient* client) {
    // The result belongs to the client that reports it (an ID such as "_110" would be read
    // ambiguously), and each client counts once.
    const auto it = std::find_if(detectClients.begin(), detectClients.end(),
                                 [client](const auto& c) { return c.get() == client; });
    if (it == detectClients.end()) {
        return;
    }
    const size_t k = static_cast<size_t>(it - detectClients.begin());
    if (reported[k]) {
        return;
    }
    reported[k] = true;
    // Failed detections count too; otherwise a single failure would make the registration wait for
    // the timer. Their records keep the public endpoint they had.
    ++resultCount;
    WriteLog(6, "NatResultReturn: %d, pDetectClient:%zu", resultCount, detectClients.size());
    if (ok) {
        const TCPNATDetectInfo& answer = client->lastAnswer();
        STUNTCPAddrInfo& info = addrInfos[k];
        CConnUtils::SetIPString(info.publicIp, answer.publicIp);
        info.localPort = client->GetLocalBindPort();
        info.publicPort = answer.publicPort;
        info.natType = answer.nNATType;
    }
    // A result that arrives after the timer has registered still updates its record but starts no
    // second registration.
    if (resultCount == static_cast<int>(detectClients.size()) && !bShunt) {
        SendInfoToShunt();
    }
}

void CSTUNTCPEx::SendInfoToShunt() {
    WriteLog(3, "[CSTUNTCPEx][XInit] SendInfoToShunt, bShunt:%d", bShunt ? 1 : 0);
    bShunt = true;
    shuntClient->Init(shuntIp, ownId, peerId);
    shuntClient->RegShuntServer();
    if (owner) {
        owner->emitInitFinsihSignal();
    }
}

void CSTUNTCPEx::tryConnect(const InetAddress& remote, const InetAddress& local, int) {
    std::unique_ptr<CTCPClient> client(createNewTCPClient(loop, true));
    if (!client) {
        WriteLog(1, "[CSTUNTCPEx][tryConnect] no socket for %s", remote.printIPAddress());
        return;
    }
    WriteLog(6, "client: 0x%08lx bind to %s, connect to %s",
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(client.get())),
             local.printIPAddress(), remote.printIPAddress());
    // The connect has to leave from the given local endpoint, because the NAT mapping announced to
    // the peer belongs to that port.
    client->BindUV(local);
    client->connectedCallback = [this](BaseReliableClient* s) { OnSTUNTTCPConnect(s); };
    if (client->ConnectUV(remote) != 0) {
        return;
    }
    // The list owns the client while it connects. OnSTUNTTCPConnect finds it by pointer and
    // ignores a stream that is not in the list.
    pendingConnects.push_back(std::move(client));
}

void CSTUNTCPEx::OnSTUNTTCPConnect(BaseReliableClient* stream) {
    for (auto& entry : pendingConnects) {
        if (entry.get() != stream) {
            continue;
        }
        // Releasing leaves an empty entry behind instead of erasing it, so the loop's iterators
        // stay valid; later searches pass over it.
        std::unique_ptr<BaseReliableClient> taken(entry.release());
        // The callback captures this object, and the client may outlive it with its new owner.
        taken->connectedCallback = nullptr;
        if (handOver) {
            handOver(std::move(taken), ConnTunnelBase::kTypeStunTcp);  // false: already closed
        } else if (owner) {
            owner->TryCreateTunnel(std::move(taken), ConnTunnelBase::kTypeStunTcp);
        }
        return;
    }
}
