#pragma once

#include <uv.h>

#include <memory>
#include <string>
#include <vector>

#include "BasePacket.h"
#include "BaseReliableClient.h"
#include "ConnTunnelPath.h"
#include "InetAddress.h"
#include "Timer.h"

// The TCP relay path (type bit 8): both peers connect to the relay server and name themselves
// (the client role listens under its server ID with 300, the host role connects with 303
// "own ID;server ID", repeated every 200 ms until 304); once the relay has answered (301 or
// 304) it splices the two connections, and the connection itself becomes the tunnel's stream.
// The path never hands its stream over: it marks itself connected and the establishment
// collects the stream with getReliableClient when its deadline passes without a winner.
//
// Reading stops at the relay's answer. Frames of the peer that arrived in the same read as the
// answer are kept (takeHeldPackets) and go to the establishment with the stream.
//
// Everything runs on the establishment's loop thread. Destroying the object closes a stream it
// still holds and sends nothing.
class CTcpRelayConnection : public ConnTunnelPath {
  public:
    enum Command : int {
        CMD_CONN_HOSTRELAY_XLISTEN = 300,
        CMD_CONN_HOSTRELAY_XLISTEN_RSP = 301,
        CMD_CONN_HOSTRELAY_XCONNECT = 303,
        CMD_CONN_HOSTRELAY_XCONNECT_RSP = 304,
        CMD_CONN_HOSTRELAY_XCONNECT_FAIL_RSP = 305,
        CMD_CONN_HOSTRELAY_DEREG = 306,
    };
    static constexpr uint64_t kResendMs = 200;

    explicit CTcpRelayConnection(uv_loop_t* loop);
    ~CTcpRelayConnection() override;

    void XListen(const InetAddress& relay, const std::string& p2pId, HandOver callback);
    void XConnect(const InetAddress& relay, const std::string& p2pId, const std::string& peerId,
                  HandOver callback);
    // The establishment's entry points: the relay server of the parameters; the client role
    // listens under the server ID, the host role connects with its own ID to the server ID.
    void XListen(const CP2PProxyInstanceParam& params, HandOver handOver) override;
    void XConnect(const CP2PProxyInstanceParam& params, HandOver handOver) override;

    bool isConnected() const override { return connected_; }
    std::unique_ptr<BaseReliableClient> getReliableClient() override;
    std::vector<CBasePacket> takeHeldPackets() override { return std::move(held_); }
    // Sends 306 with the own ID; nothing once the stream has been given away.
    void XUnInit();

    void OnConnectedSendXListenReq(BaseReliableClient* stream);
    void OnConnectedSendXConnectReq(BaseReliableClient* stream);
    void DealWithCBasePacket(const BaseReliableClient* stream, const CBasePacket& packet);

  private:
    std::string m_strP2PID;
    std::string m_strPeerID;
    uv_loop_t* loop_;
    std::unique_ptr<BaseReliableClient> relayStream_;
    bool connected_ = false;
    std::unique_ptr<Timer> resendTimer_;
    HandOver callback_;
    std::vector<CBasePacket> held_;
    size_t heldBytes_ = 0;
};
