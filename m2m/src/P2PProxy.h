#pragma once

#include <uv.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "BasePacket.h"
#include "ConnTunnel.h"
#include "P2PResultValue.h"
#include "ReqInfo.h"
#include "ReqInfoHeader.h"
#include "TCPListener.h"
#include "Timer.h"

// The port-mapping proxy of one tunnel, on each peer. It plays two roles at once:
//  - listening side: for every mapping (local port -> remote port) it listens on
//    127.0.0.1:<local port> only; each accepted connection becomes a proxied connection
//    (CReqInfo type 1) and the peer is told with PACKET_CMD_ONACCESS;
//  - service side (host role only): for every connection the peer announces it connects to
//    127.0.0.1:<remote port> on this machine (CReqInfo type 2). In the client role such
//    requests are refused: the peer's connection is closed through the close handshake.
// Payload travels as tunnel data packets; the proxy routes each received one to its connection
// by request id.
//
// Flow control: when the tunnel stream's write queue reaches its high mark, connections that
// forwarded more than their share of the stream's send buffer since the last resume stop
// reading their local sockets; at the low mark all resume. In the other direction, while any
// connection's local socket cannot take more, the tunnel's reading pauses.
//
// Ownership: the session creates the proxy when the tunnel is ready, hands it the ConnTunnel
// (owned from then on) and destroys it when the tunnel or the session ends. Destroying it closes
// the tunnel, every listener and every local socket, and sends nothing to the peer.
//
// Threading: no locks; everything (accepts, tunnel handlers, water-mark hooks, connection
// callbacks, CreatePortMapping and DeletePortMapping) runs on the session's loop thread.
// onTunnelDisconnect runs there, once, when the tunnel stream ends; the proxy may be destroyed
// inside it.
class CP2PProxy {
  public:
    CP2PProxy(uv_loop_t* loop, ConnTunnel* tunnel,
              std::function<void(const BaseReliableClient*)> onTunnelDisconnect);
    ~CP2PProxy();
    CP2PProxy(const CP2PProxy&) = delete;
    CP2PProxy& operator=(const CP2PProxy&) = delete;

    // Listens on 127.0.0.1:localPort for connections to the peer's 127.0.0.1:remotePort.
    // Code 0, or 2006 when the port is mapped already or cannot be listened on. With localPort
    // 0 the system picks the port; boundPort (when given) receives the port listened on.
    P2PResultValue CreatePortMapping(uint16_t localPort, uint16_t remotePort,
                                     uint16_t* boundPort = nullptr);
    // Code 0, 2007 (not mapped) or 2008 (mapped without a listener). Connections accepted
    // earlier on the port live on until their own close handshake.
    P2PResultValue DeletePortMapping(uint16_t localPort);

    void OnListenerAccess(std::unique_ptr<CTCPClient> client, uint16_t localPort);
    void SendTunnelOnAccess(uint16_t localPort, uint16_t remotePort, int32_t reqId);
    void OnRemoteListenerAccess(const CBasePacket& packet);
    void DealRcvPacketCMD(const ReqInfoHeader& header, const uint8_t* data, size_t length);
    void DisableRegReading();
    void EnablleRegReading();
    // Removes one proxied connection at the end of its handshake; its local socket closes once
    // it has taken the data already written to it. A pointer in neither list changes nothing.
    void RemoveRegInfo(CReqInfo* info);

    // --- Used by CReqInfo ---
    void SendByTunnel(const ReqInfoHeader& header, const char* data, int length);
    // Up to eight data packets at once (ConnTunnel::SendByTunnel).
    void SendByTunnel(const ReqInfoHeader* headers, const char* const* data, const int* lengths,
                      int n);
    // A connection starts (true) or stops (false) asking to pause the tunnel's reading.
    void OnConnectionBlocked(bool blocked);

    // A connection whose local socket takes nothing for this long while it holds the tunnel
    // paused is reset, so one stuck reader never stops the tunnel for good.
    static constexpr uint64_t kDefaultStallLimitMs = 15000;
    void setStallLimitMs(uint64_t ms) { stallLimitMs = ms; }

    // Test hook of the host side: a connection the peer asks to open to 127.0.0.1:from goes to
    // 127.0.0.1:to instead (a simulated host serves on other ports than the real one). Applies
    // to every proxy of the process from the next opened connection; an empty map clears it.
    static void setServicePortMap(const std::vector<std::pair<uint16_t, uint16_t>>& map);

    // --- Inspection ---
    ConnTunnel* getTunnel() const { return tunnel.get(); }
    size_t serviceSideCount() const { return serviceSide.size(); }
    size_t listeningSideCount() const { return listeningSide.size(); }
    // Connections removed from the lists whose local sockets are still draining.
    size_t retiringCount() const { return retiring.size(); }
    const std::vector<std::unique_ptr<CReqInfo>>& getServiceSide() const { return serviceSide; }
    const std::vector<std::unique_ptr<CReqInfo>>& getListeningSide() const { return listeningSide; }
    bool isMapped(uint16_t localPort) const { return mappings.count(localPort) != 0; }
    // Whether this side refuses the peer's requests to open connections (the client role).
    bool refusesRemoteAccess() const { return !tunnel->isHostRole(); }

  private:
    CReqInfo* findIn(const std::vector<std::unique_ptr<CReqInfo>>& list, int32_t reqId) const;
    CReqInfo* openServiceConnection(int32_t reqId, uint16_t servicePort, uint16_t peerPort);
    // The local port a connection to servicePort goes to (see setServicePortMap).
    static uint16_t mappedServicePort(uint16_t servicePort);
    // Answers a close code for a connection this side does not (or no longer) hold, so the
    // peer's half of it finishes its handshake; never opens anything.
    void answerUnknownClose(const ReqInfoHeader& header);
    // Refuses a connection the peer asked this side to open: sends it a close.
    void refuseRemote(int32_t reqId, uint16_t servicePort, uint16_t peerPort);
    void retire(std::unique_ptr<CReqInfo> info);
    // Resets the connections that hold the tunnel paused without progress.
    void checkStalls();

    uv_loop_t* loop;
    std::vector<std::unique_ptr<CReqInfo>> serviceSide;
    std::unordered_map<uint16_t, uint16_t> mappings;
    std::vector<std::unique_ptr<CReqInfo>> listeningSide;
    std::vector<std::unique_ptr<CTCPListener>> listeners;
    int32_t nextRequestId = 0;
    std::unique_ptr<ConnTunnel> tunnel;

    // Highest request id the peer has announced or sent for; ids are never reused, so an
    // unknown id at or below it belongs to a connection that has already ended.
    int32_t highestRemoteId = -1;
    int blockedConnections = 0;
    uint64_t stallLimitMs = kDefaultStallLimitMs;
    std::unique_ptr<Timer> stallWatch;
    bool destroying = false;
    std::vector<std::unique_ptr<CReqInfo>> retiring;
    std::vector<std::unique_ptr<CReqInfo>> graveyard;
    std::unique_ptr<Timer> reapTimer;
};
