#pragma once

#include <uv.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ConnTunnelPath.h"
#include "InetAddress.h"
#include "StunUdpRecords.h"

class CSTUNUDP;
class CUDPClient;
class LWTCPClient;
class Timer;

// Which end of the tunnel a STUN-over-UDP path is: the host waits for the peer (XListen), the
// client asks the shunt server for the host and connects (XConnect).
enum class STUNUDPRole { Listening, Connecting };

// Learns the public endpoint of one of the path's UDP sockets from the UDP NAT-probe servers:
// the basic detection (command 1) to server 1's basic port; when the answer says the socket is
// behind a NAT, the record to both probe ports of both servers and the query (command 0) to
// server 1, asked again every 100 ms while the answer's nNATType is -1. Only 420-byte answers
// from the configured servers count, and records go only to the configured servers. Each
// completed answer goes to the path's continueAfterNATDetect.
class CUDPNATDetectClient {
  public:
    static constexpr uint64_t kRequeryMs = 100;

    explicit CUDPNATDetectClient(uv_loop_t* loop);
    ~CUDPNATDetectClient();
    CUDPNATDetectClient(const CUDPNATDetectClient&) = delete;
    CUDPNATDetectClient& operator=(const CUDPNATDetectClient&) = delete;

    void Init(CSTUNUDP* owner, const std::string& serverIp1, const std::string& serverIp2,
              const std::string& id, CUDPClient* socket, int recordIndex);
    void SendBasicDetectNetwork();
    void OnReceiveData(const char* data, unsigned long length, const InetAddress& source);

  private:
    // The basic detection is out; once its answer says the socket is behind a NAT, the
    // records went to the probe ports and the query is out.
    enum class Stage { Basic, Query };

    void sendTo(const std::string& ip, uint16_t port);

    CSTUNUDP* owner = nullptr;
    Stage stage = Stage::Basic;
    Client_Info current;
    CUDPClient* socket = nullptr;
    std::string serverIp1, serverIp2, detectId;
    int recordIndex = 0;
    uv_loop_t* loop;
    std::unique_ptr<Timer> requeryTimer;
};

// One local socket of the STUN-over-UDP path with its measured mapping.
struct STUNUDPAddrInfo {
    char localIp[32] = {};
    char publicIp[32] = {};
    uint16_t localPort = 0;
    uint16_t publicPort = 0;
    int32_t natType = 0;
    std::unique_ptr<CUDPClient> socket;  // empty once punching took it
    std::unique_ptr<CUDPNATDetectClient> detect;
};

// Registers at the UDP shunt server from the socket of the path's first valid record, learns
// the peer's endpoints (the connecting side asks for the peer, 503 means ask again in 100 ms;
// the listening side waits for the server's notification) and punches: five cycles one second
// apart of volleys to every peer endpoint from every socket; the socket the peer's datagram
// arrives on is kept, and on the peer string (A answered with B by the listening side, B on
// either side) it goes to the path. Only 848-byte answers from the shunt server count; a
// refused registration is sent again after 100 ms. It never sends through a socket the punching
// took.
class CUDPShuntClient {
  public:
    static constexpr uint64_t kRetryMs = 100;
    static constexpr uint64_t kCycleMs = 1000;
    static constexpr int kCycles = 5;

    // Idle until Init; Registering until the server accepts; then the connecting side asks for
    // the peer (AskingPeer) and the listening side waits for the server's notification
    // (AwaitingPeer); Punching from the first volley; Punched once the peer string came back.
    enum class State { Idle, Registering, AskingPeer, AwaitingPeer, Punching, Punched };

    CUDPShuntClient();
    ~CUDPShuntClient();
    CUDPShuntClient(const CUDPShuntClient&) = delete;
    CUDPShuntClient& operator=(const CUDPShuntClient&) = delete;

    // 0, or -1 (nothing sent later) when the path has no valid record.
    int Init(CSTUNUDP* owner, const std::string& shuntIp, const std::string& ownId,
             STUNUDPRole role, uv_loop_t* loop);
    void SendShuntInfoToServer(int delayMs);
    void setXConnectPeerString(const std::string& peer) { connectPeerId = peer; }
    void DeRegShuntServer();

    State state() const { return state_; }
    // Punching has begun (or is over): the registration is settled.
    bool punchingBegun() const { return state_ == State::Punching || state_ == State::Punched; }
    // The socket punching chose and still holds (null before and after).
    const CUDPClient* chosenSocket() const { return chosen.get(); }
    int retries() const { return retryCount; }
    const std::vector<InetAddress>& peers() const { return peerEndpoints; }
    const _Shunt_Struct& registration() const { return regRecord; }
    const _Shunt_Struct& deregistration() const { return deregRecord; }

  private:
    void OnReceiveData(const char* data, unsigned long length, const InetAddress& source);
    void send(const _Shunt_Struct& record);
    void ParsePeerAddrs(const _Shunt_Struct& answer);
    void PingPeer();
    void onCycle();
    void OnPrePingPeerRecv(CUDPClient* socket, const InetAddress& own, const InetAddress& source);
    void OnPingPeerRecv(CUDPClient* socket, const char* data, unsigned long length,
                        const InetAddress& source);

    State state_ = State::Idle;
    CUDPClient* shuntSocket = nullptr;
    std::string publicIp;
    std::unique_ptr<CUDPClient> chosen;
    InetAddress shuntServer;
    std::string ownId, peerId, connectPeerId;
    std::unique_ptr<Timer> sendTimer;
    STUNUDPRole role = STUNUDPRole::Listening;
    CSTUNUDP* owner = nullptr;
    uv_loop_t* loop = nullptr;
    int retryCount = 0;
    int cycleCount = 0;
    std::unique_ptr<Timer> cycleTimer;
    _Shunt_Struct regRecord;
    _Shunt_Struct deregRecord;
    std::vector<InetAddress> peerEndpoints;
};

// The STUN-over-UDP path (type bit 4): one UDP socket per local IPv4 address, its NAT mapping
// measured (CUDPNATDetectClient), registration and punching (CUDPShuntClient), then the kit's
// TCP over the punched socket (LWTCPClient: the connecting side connects, the listening side
// listens); the established stream goes to the hand-over with type 4 and reading disabled.
//
// The volleys keep their order and spacing (TTL 3, 4, 5 50 ms apart; 200 ms then TTL 64) on
// timers, so the loop and every other tunnel on it go on meanwhile. Everything on the
// establishment's loop thread; destroyed with the establishment; nothing sent on destruction.
class CSTUNUDP : public ConnTunnelPath {
  public:
    static constexpr uint64_t kDetectMs = 400;
    static constexpr char kScout[6] = {'S', 'C', 'O', 'U', 'T', '\0'};
    static const std::string& PeerStringA();
    static const std::string& PeerStringB();

    CSTUNUDP(uv_loop_t* loop, ConnTunnelBase* owner);
    ~CSTUNUDP() override;

    void XListen(const CP2PProxyInstanceParam& params, HandOver handOver) override;
    void XConnect(const CP2PProxyInstanceParam& params, HandOver handOver) override;
    void XInit(const std::string& serverIp1, const std::string& serverIp2,
               const std::string& shuntIp, const std::string& ownId);
    // Withdraws the registration at the shunt server (504); nothing before one was started.
    // The establishment ends a path by destroying it and never calls this.
    void XUnInit();

    void continueAfterNATDetect(const std::string& publicIp, uint16_t publicPort, int natType,
                                int index);
    const STUNUDPAddrInfo* findFirstValidPeer() const;
    bool ownsSocket(const CUDPClient* socket) const;
    std::unique_ptr<CUDPClient> releaseUDPOwnership(const CUDPClient* socket);
    void fillShuntInfo(_Shunt_Struct& record) const;
    void setPeerCallback(
        const std::function<void(CUDPClient*, const InetAddress&, const InetAddress&)>& pre,
        const std::function<void(CUDPClient*, const char*, unsigned long, const InetAddress&)>&
            receive);
    // Queues one volley to the endpoint from every socket still owned (sent in order, spaced
    // by timers).
    void adjustUDPTTL(const InetAddress& peer, bool lowTtl, const char* data, size_t length);
    void continueAfterPingPeert(const InetAddress& peer, CUDPClient* socket);

    bool connectedFlag() const { return connected; }
    const std::vector<std::unique_ptr<STUNUDPAddrInfo>>& records() const { return addrInfos; }
    const CUDPShuntClient& shunt() const { return shuntClient; }

  private:
    struct VolleyStep {
        uint64_t waitMs = 0;  // a pause, when no socket is named
        const CUDPClient* socket = nullptr;
        int ttl = 0;
        InetAddress to;
        std::string data;
    };
    void OnNatDetectTmrCB();
    void runVolleys();
    void OnStream(BaseReliableClient* stream);

    std::string ownId, peerId;
    std::string serverIp1, serverIp2, shuntIp;
    uv_loop_t* loop;
    CUDPShuntClient shuntClient;
    std::unique_ptr<LWTCPClient> stream;
    STUNUDPRole role = STUNUDPRole::Listening;
    bool connected = false;
    std::vector<std::unique_ptr<STUNUDPAddrInfo>> addrInfos;
    int resultCount = 0;
    std::unique_ptr<Timer> detectTimer;
    HandOver handOver;
    std::deque<VolleyStep> volleys;
    std::unique_ptr<Timer> volleyTimer;
    bool volleyWaiting = false;
};
