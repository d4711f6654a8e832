#pragma once

#include <uv.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ConnTunnelPath.h"
#include "StunTcpRecords.h"

class CTCPClient;
class CTCPNATDetectClient;
class CTCPShuntClient;
class Timer;

// The STUN-over-TCP path (type bit 2). For every pair of a local IPv4 address and a peer
// interface it measures the NAT mapping of one local port (CTCPNATDetectClient), announces the
// mappings at the shunt server and receives the peer's (CTCPShuntClient), then connects from
// each measured local port to the paired peer endpoint while the peer does the same (a
// simultaneous open through both NATs). Each completed connection is handed to the
// establishment. Registration starts when every detection has reported or after 2000 ms, and
// then tells the establishment it is ready (emitInitFinsihSignal).
//
// Everything on the establishment's loop thread; destroyed by the establishment when its
// STUN-TCP window ends. Nothing is sent on destruction.
class CSTUNTCPEx : public ConnTunnelPath {
  public:
    static constexpr uint64_t kRegisterAfterMs = 2000;

    CSTUNTCPEx(uv_loop_t* loop, ConnTunnelBase* owner);
    ~CSTUNTCPEx() override;

    void XListen(const CP2PProxyInstanceParam& params, HandOver handOver) override;
    void XConnect(const CP2PProxyInstanceParam& params, HandOver handOver) override;
    void XInit(const std::string& serverIp1, const std::string& serverIp2,
               const std::string& shuntIp, const std::string& ownId, const std::string& peerId);
    void XUninit();

    void NotifyNATResult(bool ok, CTCPNATDetectClient* client);
    void tryConnect(const InetAddress& remote, const InetAddress& local, int);

    const std::vector<STUNTCPAddrInfo>& records() const { return addrInfos; }
    uint16_t perAddressCount() const { return perAddress; }
    size_t detectClientCount() const { return detectClients.size(); }
    bool registering() const { return bShunt; }
    const CTCPShuntClient& shunt() const { return *shuntClient; }

  private:
    void SendInfoToShunt();
    void OnSTUNTTCPConnect(BaseReliableClient* stream);

    std::string ownId;
    std::string shuntIp;
    std::string peerId;
    std::vector<std::unique_ptr<CTCPNATDetectClient>> detectClients;
    std::vector<bool> reported;  // parallel to detectClients
    uv_loop_t* loop;
    std::unique_ptr<Timer> registerTimer;
    ConnTunnelBase* owner;
    HandOver handOver;
    std::unique_ptr<CTCPShuntClient> shuntClient;
    int resultCount = 0;
    std::vector<std::unique_ptr<CTCPClient>> pendingConnects;
    bool bShunt = false;
    std::vector<STUNTCPAddrInfo> addrInfos;
    uint16_t perAddress = 1;
    uint16_t peerNicCount = 0;
};
