#pragma once

#include <uv.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "BasePacket.h"
#include "BaseReliableClient.h"
#include "ConnTunnelCodec.h"
#include "P2PProxyInstanceParam.h"
#include "ReqInfoHeader.h"
#include "Timer.h"
#include "TunnelInfo.h"

class ConnTunnelBase;

// Command ids of CBasePacket frames on a tunnel stream.
enum TunnelCommand : int {
    PACKET_CMD_DATA = 0,       // ReqInfoHeader + AES-128-CBC ciphertext
    PACKET_CMD_KEEPALIVE = 1,  // no payload
    PACKET_CMD_KEY = 3,        // key exchange, handled by the establishment
    PACKET_CMD_ONACCESS = 7,   // 8 bytes: a connection was accepted on a mapped port
};

// The established tunnel: it takes the winning stream and the keyed cipher from the
// establishment, keeps the stream alive and carries the proxied connections' bytes as
// encrypted data packets. Only data packets are encrypted.
//
// Ownership: the session creates it right after the key exchange and hands it to the
// port-mapping proxy (CP2PProxy), which owns it from then on and installs its two handlers and
// the stream's disconnect and flow-control hooks.
//
// Threading: everything runs on the session's loop thread; the handlers are called from the
// stream's read callbacks (and once from a timer, for frames that arrived during the exchange).
class ConnTunnel {
  public:
    // One connection's received data (length plain-text bytes, valid during the call only).
    using DataHandler =
        std::function<void(ReqInfoHeader const&, const unsigned char* data, size_t length)>;
    using OnAccessHandler = std::function<void(CBasePacket const&)>;

    // Takes the cipher, the winning stream and the frames held during the exchange out of the
    // establishment, copies its tunnel info, send buffer size and parameters, starts the
    // keep-alive (2000 ms, then every 8000 ms) and resumes reading on the stream.
    ConnTunnel(uv_loop_t* loop, ConnTunnelBase* establishment);
    ~ConnTunnel();
    ConnTunnel(const ConnTunnel&) = delete;
    ConnTunnel& operator=(const ConnTunnel&) = delete;

    // Sends command 1 without payload.
    void SendTunnelKeepAlive();
    // Sends one data packet: the header, then the PKCS#7-padded data encrypted. data may be
    // null when length is 0. Returns whether the stream's write queue has reached its high mark
    // (see sendOnStream).
    bool SendByTunnel(ReqInfoHeader const& header, const char* data, int length);
    // Sends up to eight data packets at once, encrypted side by side, in one write.
    bool SendByTunnel(const ReqInfoHeader* headers, const char* const* data, const int* lengths,
                      int n);
    // Writes a frame of another command on the stream, unencrypted (the proxy's on-access).
    void SendPlain(int commandId, const char* payload, unsigned long length);

    // Dispatch of one received frame by the command table.
    void DealWithCBasePacket(const BaseReliableClient* stream, CBasePacket const& packet);
    // A frame as the stream delivers it (payload still masked): a data packet is decrypted
    // straight from it; any other command goes through DealWithCBasePacket.
    void DealWithFrame(int commandId, const char* maskedPayload, int length);
    // Command 0: decrypts the data (a broken packet is dropped) for the data handler, at once.
    //
    // Data frames read from the stream are not handed on one by one: those of one connection
    // that follow each other in one read go together, one call with their plain texts back to
    // back and the last one's header, when the read has been handled (or before anything else
    // arrives), so that the local socket gets one write instead of one per packet. Close codes,
    // empty packets and anything of another connection or command keep their own call, in
    // arrival order.
    void DealRcvPacketCMD(CBasePacket const& packet);
    static void AddPadding(unsigned char* at, int count) { ConnTunnelCodec::AddPadding(at, count); }
    static int RemovePadding(const unsigned char* plain, int length,
                             std::vector<unsigned char>& data) {
        return ConnTunnelCodec::RemovePadding(plain, length, data);
    }

    // Handlers installed by the proxy; skipped while empty.
    DataHandler dataHandler;
    OnAccessHandler onAccessHandler;

    // Installs the stream's disconnect callback (the tunnel's end); it runs once.
    void setDisconnectHandler(std::function<void(const BaseReliableClient*)> handler);
    // Receive-side back-pressure: the proxy stops the stream's reading while a local socket
    // cannot take more, and resumes it afterwards. Nothing once the stream has ended.
    void pauseReceiving();
    void resumeReceiving();
    bool isReceivingPaused() const { return receivePaused_; }
    bool hasEnded() const { return ended_; }

    BaseReliableClient* getStream() const { return stream_.get(); }
    TunnelInfo const& getTunnelInfo() const { return tunnelInfo_; }
    int getSendBufferSize() const { return sendBufferSize_; }
    // Overrides the recorded send buffer size (the proxy's per-connection quota is a share of
    // it).
    void setSendBufferSize(int size) { sendBufferSize_ = size; }
    CP2PProxyInstanceParam const& getParams() const { return params_; }
    // True when this side established the tunnel in the host role.
    bool isHostRole() const { return hostRole_; }
    // Replaces the keep-alive schedule (first expiry, then the period).
    void setKeepAliveTimings(uint64_t firstMs, uint64_t repeatMs);

  private:
    void replayHeld();
    // Decrypts one data packet behind the pending run's text; joins it to the run or hands the
    // run on and starts a new one. False when handing a run on destroyed this tunnel.
    bool takeData(const char* payload, int length, bool masked);
    // Hands the pending run to the data handler. False when that destroyed this tunnel.
    bool flushRun();

    uv_loop_t* loop_;
    ConnTunnelCodec codec_;
    std::unique_ptr<Timer> keepAliveTimer_;
    std::unique_ptr<BaseReliableClient> stream_;
    TunnelInfo tunnelInfo_;
    int sendBufferSize_ = 0;
    CP2PProxyInstanceParam params_;
    bool hostRole_ = false;
    bool receivePaused_ = false;
    bool ended_ = false;
    std::vector<CBasePacket> held_;
    std::unique_ptr<Timer> replayTimer_;
    // Plain texts of the pending run ([runStart_, runStart_ + runLength_)); grows to the
    // largest read, never shrinks.
    std::vector<unsigned char> plain_;
    bool runOpen_ = false;
    ReqInfoHeader runHeader_;
    size_t runStart_ = 0;
    size_t runLength_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
