#pragma once

#include <uv.h>

#include <memory>
#include <string>
#include <vector>

#include "BasePacket.h"
#include "BaseReliableClient.h"
#include "ConnTunnelPath.h"
#include "InetAddress.h"
#include "TCPClient.h"
#include "TCPListener.h"
#include "Timer.h"

class ConnTunnelBase;

// The direct TCP path (type bit 1). Both peers listen on every usable local IPv4 address (one
// port for all) and swap their address lists through the TaT server on a link of their own:
// the client role registers "ID;ip:port;..." under its server ID (200), the host role asks for
// the server ID's list (203 "own ID;server ID;ip:port;...", every 200 ms until 205). Each side
// then dials every listed address of the other from each of its local addresses, bound to that
// address, while it waits for the other side's dials; the first connection, accepted or
// dialled, goes to the establishment with type 1. A dialled success closes the other dials.
//
// Accepts that arrive before XListen / XConnect set the hand-over are closed. A dial whose
// socket cannot be made is skipped.
//
// Everything runs on the establishment's loop thread; destroying the object closes the
// listeners, the dials and the TaT link and sends nothing.
class CDirectConnection : public ConnTunnelPath {
  public:
    enum Command : int {
        CMD_CONN_REG_ADDR = 200,
        CMD_CONN_REG_ADDR_RSP = 201,
        CMD_CONN_REG_ADDR_FAIL_RSP = 202,
        CMD_CONN_DIR_CONN = 203,
        CMD_CONN_DIR_CONN_FORWARD = 204,
        CMD_CONN_DIR_CONN_RSP = 205,
        CMD_CONN_DIR_CONN_FAIL_RSP = 206,
        CMD_CONN_DEREG_ADDR = 207,
    };
    static constexpr uint64_t kResendMs = 200;

    CDirectConnection(uv_loop_t* loop, ConnTunnelBase* tunnel);
    ~CDirectConnection() override;

    void XListen(const std::string& p2pId, const InetAddress& tatServer, HandOver callback);
    void XConnect(const std::string& p2pId, const std::string& peerId, const InetAddress& tatServer,
                  HandOver callback);
    // The establishment's entry points: the TaT server of the parameters; the client role
    // registers under the server ID, the host role asks for it with its own ID.
    void XListen(const CP2PProxyInstanceParam& params, HandOver handOver) override;
    void XConnect(const CP2PProxyInstanceParam& params, HandOver handOver) override;
    // Sends 207 with the own ID.
    void XUnInit();

    // "ip:port" of every listener in order, joined with ";".
    std::string GetIPPortList() const;

    void InitTCPListenerVector();
    void OnConnectedSendXListenReq(BaseReliableClient* stream);
    void OnConnectedSendXCoonectReq(BaseReliableClient* stream);
    void DealWithCCBasePacket(const BaseReliableClient* stream, const CBasePacket& packet);
    void HandleDirConnPacket(const CBasePacket& packet, int commandId);
    void InitTCPClientVector(size_t rows, size_t columns);
    void OnListenerAccept(std::unique_ptr<CTCPClient> client);
    void OnDirectTCPConnect(BaseReliableClient* client);

    // --- Inspection (tests) ---
    size_t listenerCount() const { return listeners_.size(); }
    // Dial attempts still held (connecting or connected and not handed over).
    size_t dialCount() const;

  private:
    std::string m_strP2PID;
    std::string m_strPeerID;
    std::vector<std::unique_ptr<CTCPListener>> listeners_;
    std::vector<std::vector<std::unique_ptr<CTCPClient>>> dials_;
    uv_loop_t* loop_;
    [[maybe_unused]] ConnTunnelBase* tunnel_;
    std::unique_ptr<CTCPClient> tatLink_;
    std::unique_ptr<Timer> resendTimer_;
    HandOver callback_;
};
