#pragma once

#include <uv.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "BasePacket.h"
#include "BaseReliableClient.h"
#include "InetAddress.h"
#include "StunTcpRecords.h"

class CSTUNTCPEx;
class CTCPClient;
class Timer;

// Measures, for one local IPv4 address, the public endpoint the NAT gives to TCP connections
// from one local port: 600 on a control connection to probe server 1; when the answer (601)
// says the client is behind a NAT, four probe connections from one new local port (server 1
// probe ports 1 and 2, then server 2's), one at a time, then the query 615 whose answer (616)
// is the result. The result goes to the owner's NotifyNATResult once per client: success on
// 601 with nBehind 0 or on 616; failure on an answer shorter than the record or any other
// command. Everything on the loop thread.
class CTCPNATDetectClient {
  public:
    explicit CTCPNATDetectClient(uv_loop_t* loop);
    ~CTCPNATDetectClient();
    CTCPNATDetectClient(const CTCPNATDetectClient&) = delete;
    CTCPNATDetectClient& operator=(const CTCPNATDetectClient&) = delete;

    void Init(CSTUNTCPEx* owner, const std::string& serverIp1, const std::string& serverIp2,
              const std::string& detectId, const std::string& localIp);
    void Uninit() {}

    uint16_t GetLocalBindPort() const { return localBindPort; }
    const TCPNATDetectInfo& lastAnswer() const { return answer; }
    // How many probe connections were opened (0 to 4).
    int probeIndex() const { return probeIdx; }

  private:
    void OnConnected();
    void DealWithCCBasePacket(const BaseReliableClient* from, const CBasePacket& packet);
    bool ProcessNatDetectInfo(const CBasePacket& packet);
    void SendNextPacket();
    void OnSendCleintConnected();
    void CloseCLient();
    void afterProbeRead();
    void report(bool ok);

    TCPNATDetectInfo answer;
    std::string localIp;
    std::string serverIp1, serverIp2;
    std::string detectId;
    uint16_t localBindPort = 0;
    int probeIdx = 0;
    uv_loop_t* loop;
    std::unique_ptr<CTCPClient> control;
    std::unique_ptr<CTCPClient> probe;
    InetAddress bindAddress;
    CSTUNTCPEx* owner = nullptr;
    bool ackPending = false;
    bool reported = false;
};

// Registers the measured endpoints at the TCP shunt server (700 every 100 ms until 701) and
// pairs the peer's endpoints of each 701 with the owner's records for connect attempts.
class CTCPShuntClient {
  public:
    static constexpr uint64_t kRepeatMs = 100;

    CTCPShuntClient(uv_loop_t* loop, CSTUNTCPEx* owner);
    ~CTCPShuntClient();
    CTCPShuntClient(const CTCPShuntClient&) = delete;
    CTCPShuntClient& operator=(const CTCPShuntClient&) = delete;

    void Init(const std::string& shuntIp, const std::string& ownId, const std::string& peerId);
    void RegShuntServer();
    void DeRegShuntServer();
    void Uninit() {}

    const std::string& regText() const { return strRegReq; }
    int refusals() const { return refusalCount; }

  private:
    void OnConnected();
    void ComposeRegShuntPacket();
    void DealWithCCBasePacket(const BaseReliableClient* from, const CBasePacket& packet);
    void PingPeer();

    uv_loop_t* loop;
    std::string shuntIp;
    std::string ownId;
    std::string peerId;
    uint32_t hasPeer = 0;
    int refusalCount = 0;
    std::string response;
    CSTUNTCPEx* owner;
    std::unique_ptr<CTCPClient> shunt;
    std::string strRegReq;
    std::unique_ptr<Timer> repeatTimer;
};
