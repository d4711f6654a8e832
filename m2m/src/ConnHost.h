#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "BaseReliableClient.h"
#include "ConnControlRecords.h"
#include "ConnInstanceParam.h"
#include "ConnTunnelBase.h"
#include "ConnTunnelClient.h"
#include "ConnTunnelPath.h"
#include "P2PProxy.h"
#include "P2PProxyResultStruct.h"
#include "P2PResultValue.h"
#include "SessionLoop.h"
#include "TCPClient.h"
#include "Timer.h"
#include "TunnelInfo.h"

// The host-role session: keeps a device reachable under its session ID. It registers at the
// TaT control server (100), keeps the registration alive (118), answers each client's NIC
// record (121 -> 122) and, for every connect notice (106), races the tunnel paths towards that
// client (ConnTunnelClient); each tunnel made gets its own CP2PProxy, so any number of clients
// are served at once.
//
// Threads: one thread with its own loop (SessionLoop). StartConnHost blocks its caller until
// the registration result (at most time-out + 5 s). Stop, the port mappings,
// StopClinetConnection and ConnectionNum may be called from any thread; they are handed to the
// loop thread and answer at once once the loop has ended. Both callbacks run on the session
// thread: the tunnel-info callback for each client whose tunnel was made, the message callback
// with JSON texts ({"SID", "Msg"}) when the server is lost or a client goes.
class CConnHost {
  public:
    using TunnelInfoCallback = std::function<void(const TunnelInfo&)>;
    using MessageCallback = std::function<void(const std::string&)>;

    // Fixed durations of the session; the kit's defaults. Process-wide, read at start.
    struct Timings {
        uint64_t keepAliveMs = 30000;      // 118 every this
        uint64_t silenceLimitMs = 90000;   // no echo for longer: the server is lost
        uint64_t livenessExtraMs = 10000;  // first liveness check at time-out + this
        uint64_t livenessRepeatMs = 3000;  // then every this
        uint64_t startWaitExtraMs = 5000;  // StartConnHost waits at most time-out + this
    };
    static void SetTimings(const Timings& timings);
    static Timings GetTimings();

    // Stored NIC records waiting for their connect notice (oldest dropped beyond this).
    static constexpr size_t kMaxStoredNics = 64;

    CConnHost(const CConnInstanceParam& params, TunnelInfoCallback onTunnelInfo,
              MessageCallback onMessage);
    ~CConnHost();  // stops the loop when it still runs, then joins its thread
    CConnHost(const CConnHost&) = delete;
    CConnHost& operator=(const CConnHost&) = delete;

    // 0 once registered (101); 2001 when the registration timed out (the session ends); 2002
    // when refused (102) or when nothing came within time-out + 5 s. Once only.
    P2PResultValue StartConnHost(int timeoutMs);
    void Stop();
    P2PResultValue AddPortMapping(const std::string& connId, uint16_t localPort,
                                  uint16_t remotePort, uint16_t* boundPort = nullptr);
    P2PResultValue DeletePortMapping(const std::string& connId, uint16_t localPort);
    // Ends the tunnels of the client with that server ID (posted; returns at once).
    void StopClinetConnection(const std::string& connId);
    // The number of tunnels held (0 once the session has ended).
    int ConnectionNum() const;
    bool hasEnded() const { return loop_.ended(); }

    // Reads a connect notice (106) into tunnel parameters as the session does (client ID =
    // the notice's ConnClientID + "_p2pclient", the five slots, the session's TaT server, the
    // notice's relay); false (nothing filled) when it is shorter than its layout.
    static bool ParseConnNotice(const char* data, int length, const CConnInstanceParam& session,
                                CP2PProxyInstanceParam& out, std::string& connClientId);

  private:
    void bgStartConnHost();
    void cleanUp();
    void OnConnected(BaseReliableClient* stream);
    void DealWithCCBasePacket(const BaseReliableClient* stream, const CBasePacket& packet);
    void ParseClientNIC(const CBasePacket& packet);
    void HandleConnNotifyHost(const CBasePacket& packet);
    void StartP2PClient(const CP2PProxyInstanceParam& params);
    void SendConnNotifyRspPacket(int commandId, const P2P_PROXY_RESULT_STRUCT& record);
    void OnProxyLost(const BaseReliableClient* stream);
    void ServerDisconnect();
    void NotifyMessage(const std::string& msg);
    void SetResult(int code);
    void RemoveProxiesOf(const std::string& connId);
    CP2PProxy* FindProxy(const std::string& connId) const;

    mutable SessionLoop loop_;
    std::list<std::unique_ptr<ConnTunnelClient>> pending_;
    std::vector<std::unique_ptr<CP2PProxy>> proxies_;
    int timeoutMs_ = 0;
    std::unique_ptr<Timer> keepAliveTimer_;
    std::unique_ptr<Timer> regTimer_;
    std::unique_ptr<Timer> livenessTimer_;
    std::chrono::steady_clock::time_point lastAlive_;
    CConnInstanceParam params_;
    TunnelInfoCallback onTunnelInfo_;
    MessageCallback onMessage_;
    std::unique_ptr<CTCPClient> ctrlLink_;
    std::promise<P2PResultValue> result_;
    bool resultSet_ = false;
    std::list<CONN_NIC_STRUCT> nics_;
    Timings timings_;
    ConnTunnelBase::Timings establishmentTimings_;
    ConnTunnelPathFactory factory_;
    bool started_ = false;
    bool serverLost_ = false;
};
