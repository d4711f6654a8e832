#pragma once

#include <uv.h>

#include <functional>
#include <memory>

#include "InetAddress.h"

// A bound UDP socket on one loop; receiving from construction. Used only on its loop's thread;
// the callbacks run there, in the order the datagrams arrive, never inside a call of this class.
// A callback may destroy the CUDPClient.
//
// Datagrams are read several at a time (recvmmsg, up to kReceiveBatch per system call, where the
// system has it) and handed over one by one; batchEndCallback follows the last of each such read.
class CUDPClient {
  public:
    static constexpr int kSocketBufferBytes = 102400;
    static constexpr size_t kReceiveBufferBytes = 65536;  // per datagram of a read
    static constexpr size_t kReceiveBatch = 16;

    // Binds to local (port 0: the system picks one; see getLocalAddress) with send and receive
    // buffers of 102,400 bytes, and starts receiving. A failed bind is kept in bindResult().
    CUDPClient(uv_loop_t* loop, InetAddress const& local);
    ~CUDPClient();
    CUDPClient(const CUDPClient&) = delete;
    CUDPClient& operator=(const CUDPClient&) = delete;

    // Sends one datagram of a private copy of the bytes. libuv's result of uv_udp_send (the
    // copy is released on completion, or at once when the send is refused).
    int SendUV(InetAddress const& to, char* data, unsigned long length);

    int EnableReading();
    int DisableReading();
    // Reads what is waiting in the socket now, without the loop (while reading is disabled, for
    // an owner that reads on its own schedule), at most `most` datagrams: each goes to the
    // callbacks as a received one would, batchEndCallback after the last. The number read.
    size_t ReadWaiting(size_t most);

    // libuv's result of binding the socket (0: bound).
    int bindResult() const { return bindStatus; }
    // The address the socket was asked to bind to.
    const InetAddress& getRequestedAddress() const { return localAddress; }
    // The address the socket is bound to (the real port after binding port 0).
    InetAddress getLocalAddress() const;

    uv_udp_t* handle() const { return uvHandle; }

    // Each received datagram of one or more bytes: bytes (valid during the call only), length,
    // sender. Zero-length datagrams and receive errors reach no callback.
    std::function<void(char const*, unsigned long, sockaddr const*)> receiveCallback;
    // Called before receiveCallback for each datagram: this socket, its local address (built
    // from the requested address's text and port) and the sender.
    std::function<void(CUDPClient const*, InetAddress, InetAddress)> preReceiveCallback;
    // After the last datagram of a read of several (their callbacks ran; skipped while empty).
    std::function<void()> batchEndCallback;
    // True inside receiveCallback when batchEndCallback follows this datagram.
    bool inBatch() const { return inBatch_; }

  private:
    static void AllocCB(uv_handle_t* handle, size_t suggested, uv_buf_t* buf);
    static void RecvCB(uv_udp_t* handle, ssize_t nread, const uv_buf_t* buf, const sockaddr* addr,
                       unsigned flags);
    static void SendCB(uv_udp_send_t* req, int status);

    InetAddress localAddress;
    uv_udp_t* uvHandle = nullptr;
    int bindStatus = 0;
    bool inBatch_ = false;
    std::shared_ptr<bool> alive;
};
