#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "BaseReliableClient.h"
#include "ConnInstanceParam.h"
#include "ConnTunnelBase.h"
#include "ConnTunnelPath.h"
#include "ConnTunnelServer.h"
#include "P2PProxy.h"
#include "P2PProxyInstanceParam.h"
#include "P2PResultValue.h"
#include "SessionLoop.h"
#include "TCPClient.h"
#include "Timer.h"
#include "TunnelInfo.h"

// One client-role session: registers at the TaT control server under its server ID, swaps NIC
// records with the host through it, asks it for a connect and races the tunnel paths
// (ConnTunnelServer); the winning stream becomes a ConnTunnel under a CP2PProxy that maps local
// ports on 127.0.0.1 to ports of the host.
//
// Threads: the session runs one thread with its own loop (SessionLoop). StartConnClient blocks
// its caller until the session's first result. Stop, the port mappings and GetTunnelInfomation
// may be called from any thread: they are handed to the loop thread and, once the loop has
// ended, answer at once (3005, an empty record). Both callbacks run on the session thread: the
// tunnel-info callback once, when the tunnel's stream is lost (the session then ends); the
// message callback is kept and never called by this role.
class CConnClient {
  public:
    using TunnelInfoCallback = std::function<void(const TunnelInfo&)>;
    using MessageCallback = std::function<void(const std::string&)>;

    // Fixed durations of the session; the defaults are the kit's. Process-wide, read when a
    // session starts; tests shorten them.
    struct Timings {
        uint64_t guardExtraMs = 10000;  // the guard fires at time-out + this
        uint64_t guardRepeatMs = 1000;  // and then repeats
    };
    static void SetTimings(const Timings& timings);
    static Timings GetTimings();

    explicit CConnClient(const CConnInstanceParam& params);
    ~CConnClient();  // stops the loop when it still runs, then joins its thread
    CConnClient(const CConnClient&) = delete;
    CConnClient& operator=(const CConnClient&) = delete;

    // Starts the session thread and waits for its first result: 0 on the server's connect
    // answer (108); 3002 on a refusal (109, 123); 3001 when no path connected by the time-out
    // or nothing was accepted by time-out + 10 s. Any code but 0 ends the session. Once only.
    P2PResultValue StartConnClient(int timeoutMs, TunnelInfoCallback onTunnelInfo,
                                   MessageCallback onMessage);
    void Stop();
    TunnelInfo GetTunnelInfomation() const;
    // The proxy's result; 3005 while (or once) there is no tunnel. With localPort 0 the system
    // picks the port, given back in boundPort.
    P2PResultValue AddClientPortMapping(uint16_t localPort, uint16_t remotePort,
                                        uint16_t* boundPort = nullptr);
    P2PResultValue DeleteClientPortMapping(uint16_t localPort);

    // The parameters the session's tunnel was made with (empty without a tunnel).
    CP2PProxyInstanceParam GetTunnelParams() const;

    // Fills tunnel parameters from a registration answer (104) as the session does: the five
    // server slots, the session's TaT and relay servers, peer NIC count 1. A payload shorter
    // than the layout is read bounded (missing slots are empty); false then.
    static bool ParseServerList(const char* data, int length, const CConnInstanceParam& session,
                                CP2PProxyInstanceParam& out);

    // Whether the session's loop has ended (after a failure, a lost tunnel or Stop).
    bool hasEnded() const { return loop_.ended(); }
    const CConnInstanceParam& getParams() const { return params_; }

  private:
    void bgStarConnClient();
    void cleanUp();
    void InitCtrlClient(const InetAddress& tat);
    void OnConnected(BaseReliableClient* stream);
    void DealWithCCBasePacket(const BaseReliableClient* stream, const CBasePacket& packet);
    void ParseP2PServerUtil(const CBasePacket& packet);
    void ReqHostNIC();
    void HandleHostNic(const CBasePacket& packet);
    void SendConnHostReq();
    void StartP2PServer();
    void OnTunnelLost();
    void SetResult(int code);
    void SendText(int commandId, const std::string& text, bool withNul);

    mutable SessionLoop loop_;
    TunnelInfoCallback onTunnelInfo_;
    MessageCallback onMessage_;
    std::unique_ptr<ConnTunnelServer> establishment_;
    std::unique_ptr<CP2PProxy> proxy_;
    bool connected_ = false;
    std::unique_ptr<Timer> guardTimer_;
    int timeoutMs_ = 0;
    CConnInstanceParam params_;
    std::unique_ptr<CTCPClient> ctrlLink_;
    std::vector<std::unique_ptr<CTCPClient>> retiredLinks_;  // released on the next loop turn
    std::unique_ptr<Timer> reapTimer_;
    std::promise<P2PResultValue> result_;
    bool resultSet_ = false;
    CP2PProxyInstanceParam tunnelParams_;
    Timings timings_;
    ConnTunnelBase::Timings establishmentTimings_;
    ConnTunnelPathFactory factory_;
    bool started_ = false;
};
