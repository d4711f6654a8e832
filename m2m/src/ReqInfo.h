#pragma once

#include <uv.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "InetAddress.h"
#include "TCPClient.h"
#include "Timer.h"

class CP2PProxy;

// One TCP connection carried through the tunnel: a local socket on 127.0.0.1 here, its twin in
// the peer's proxy. Type 1 (listening side) wraps a connection a mapping's listener accepted;
// type 2 (service side) connects to 127.0.0.1:<port> because the peer announced the connection.
// Each read from the local socket becomes one tunnel data packet; data from the peer is written
// to the local socket. It ends with a three-step close handshake whose codes travel in the
// sequence field (-4 closed, -2 acknowledged, -3 final).
//
// Ownership: the proxy owns every CReqInfo and destroys it after the handshake (RemoveRegInfo),
// or with itself. A CReqInfo owns its local socket.
//
// Bounds: data held while connecting is limited; the local socket's write queue has marks, and
// while a connection is above its high mark (or holds too much while connecting) it asks the
// proxy to pause reading the tunnel, so a slow local reader slows the peer down instead of
// filling memory.
//
// Threading: everything runs on the proxy's loop thread; the callbacks are the local socket's.
class CReqInfo {
  public:
    enum State : int32_t {
        kOpen = 0,
        kClosing = 1,
        kConnecting = 2,
    };

    // Bytes a local socket may have waiting to be written: above 3/4 of it the connection
    // pauses the tunnel's reading, at 1/4 it lets it go on. Also the bound of the data held
    // while connecting.
    static constexpr int kLocalWriteBuffer = 1024 * 1024;
    // A connection still connecting gives up when a packet with this sequence number or a
    // later one arrives.
    static constexpr int32_t kGiveUpSequence = 101;
    // After its handshake, a connection waits at most this long for its local socket to take
    // the data already written to it before the socket is closed.
    static constexpr uint64_t kLingerMs = 30000;

    // Service side: connects to target (127.0.0.1:<port>) and holds the peer's data back until
    // the connect completes. A connect that fails is reported to the peer at once (-4); when no
    // socket can be made at all, getClient() is null and the object must not be kept.
    CReqInfo(int32_t reqId, uv_loop_t* loop, const InetAddress& target, uint16_t type,
             uint16_t ownPort, uint16_t peerPort, CP2PProxy* proxy);
    // Listening side: takes the accepted connection (never null) and starts reading it.
    CReqInfo(int32_t reqId, std::unique_ptr<CTCPClient> client, uint16_t type, uint16_t ownPort,
             uint16_t peerPort, CP2PProxy* proxy);
    // Closes the local socket; sends nothing and calls nothing of the proxy.
    ~CReqInfo();
    CReqInfo(const CReqInfo&) = delete;
    CReqInfo& operator=(const CReqInfo&) = delete;

    // --- Local socket callbacks ---
    void OnConnected(BaseReliableClient* client);
    void OnReceiveData(const BaseReliableClient* client, const char* data, unsigned long length);
    void OnDisconnect(const BaseReliableClient* client);

    // Data from the peer (sequence field and decrypted data, valid during the call only),
    // handed in by the proxy: one packet, or several of this connection with the last one's
    // sequence field.
    void DealWithDataInfo(int32_t seq, const uint8_t* data, size_t length);
    // Handles one packet when not connecting. False when it was a close code (the connection
    // is then closing, or removed from the proxy).
    bool DealWithDataInfoImpl(int32_t seq, const uint8_t* data, size_t length);
    // Sends one tunnel data packet with this connection's header and the given sequence field.
    void SendReqInfo(int32_t seq, const char* data, int32_t length);
    // Sends -4 and enters the closing state.
    void ForceDisconnect(const BaseReliableClient* client);

    // --- Flow control (the proxy) ---
    // Stops / resumes reading the local socket. Resuming also zeroes the byte counter and does
    // nothing for a socket that cannot read (still connecting, or ended).
    void pauseReading();
    void resumeReading();
    int32_t getByteCounter() const { return byteCounter; }
    bool isReading() const { return m_pClient->isReadingEnabled(); }
    // Whether this connection currently asks the proxy to pause the tunnel.
    bool isWriteBlocked() const { return writeBlocked; }
    // While it holds the tunnel paused: whether its local socket has taken nothing (and its
    // connect has not completed) for limitMs up to nowMs (the loop's clock).
    bool isStalled(uint64_t nowMs, uint64_t limitMs);
    // Gives up on a local socket that stopped taking data: the peer is told the connection is
    // closed, the local socket is reset (what waited to be written is discarded) and the proxy
    // removes the connection, so the tunnel goes on for the others.
    void abandon();

    // --- End of life (the proxy) ---
    // Detaches the connection from the proxy: no callback reaches it any more, reading stops,
    // a pause it asked for is released. Then waits until the local socket has taken what was
    // written to it (at most kLingerMs) and calls onDrained, on the loop thread, never inside
    // this call.
    void retire(std::function<void(CReqInfo*)> onDrained);

    int32_t getReqId() const { return requestId; }
    uint16_t getType() const { return type; }
    int32_t getState() const { return state; }
    uint16_t getOwnPort() const { return ownPort; }
    uint16_t getPeerPort() const { return peerPort; }
    size_t pendingCount() const { return pendingData.size(); }
    CTCPClient* getClient() const { return m_pClient.get(); }

  private:
    static void ConnectCB(uv_connect_t* req, int status);
    void startConnect(const InetAddress& target);
    void onConnectFailed();
    void installLocalHooks();
    void setWriteBlocked(bool blocked);
    void sendClose(int32_t code);
    // Bytes waiting for the local socket: its write queue and what is held while connecting.
    size_t backlog() const;

    std::unique_ptr<CTCPClient> m_pClient;
    CP2PProxy* proxy;
    std::vector<std::vector<uint8_t>> pendingData;
    std::vector<int32_t> pendingSeq;
    size_t pendingBytes = 0;
    int32_t state = kOpen;
    int32_t nextSequence = 0;
    int32_t requestId;
    uint16_t type;
    uint16_t ownPort;
    uint16_t peerPort;
    int32_t byteCounter = 0;

    bool connected = false;     // the local socket can read and write
    bool localEnded = false;    // the local socket reported its end (or never connected)
    bool writeBlocked = false;  // asking the proxy to pause the tunnel
    bool retired = false;
    bool resetLocal = false;      // close the local socket with a reset, discarding its queue
    size_t watchedBacklog = 0;    // backlog at the last stall check
    uint64_t stalledSinceMs = 0;  // when the backlog last shrank (or the pause began)
    std::function<void(CReqInfo*)> drained;
    std::unique_ptr<Timer> lingerTimer;
};
