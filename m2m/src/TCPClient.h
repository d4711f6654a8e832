#pragma once

#include <uv.h>

#include "BaseReliableClient.h"
#include "InetAddress.h"
#include "StreamWatermark.h"

// The kit's TCP stream: a BaseReliableClient over a libuv TCP handle. Used only on its loop's
// thread; every callback of the base runs there.
//
// Lifecycle: created unconnected (readingEnabled set, reading not started) → ConnectUV →
// connected (isConnected(), reading started, connectedCallback) → reading stops on a read error
// or end of stream (disconnectCallback) → destroyed by its owner. A client accepted by a
// CTCPListener arrives connected at the socket level with isConnected() false; reading starts
// when its owner calls EnableReading().
class CTCPClient : public BaseReliableClient {
  public:
    // Takes ownership of an initialised TCP handle (from uv_alloc_handle) and binds it to this
    // object.
    CTCPClient(uv_loop_t* loop, uv_tcp_t* handle);
    ~CTCPClient() override;

    // Binds to a local address before connecting. libuv's result.
    int BindUV(InetAddress const& local);
    // Starts connecting. A refusal at once is logged at level 2 "Cannot connect to %s, error =
    // %d" and returned; a failed completion is logged at level 2 "Connect  error = %d" and
    // otherwise silent (the owner learns of it through its own timers). On success: connected,
    // reading enabled, then connectedCallback.
    int ConnectUV(InetAddress const& remote);
    bool isConnected() const { return connectionEstablished; }

    int EnableReadingImpl() override;
    int DisableReadingImpl() override;
    // Copies the bytes into a WriteBuffer and queues one write; the write-queue marks are
    // tested around it (their callbacks run on a later loop turn, never inside this call).
    void SendUVImpl(char* data, int length) override;
    // SO_SNDBUF as libuv reads it; 0 when it cannot be read.
    int getSendBufferSize() override;
    // High mark size*3/4, low mark size/4 (integer arithmetic).
    void EnableFlowControl(int size) override;
    InetAddress getPeerAddress() const override;
    // The local address of the socket (useful after binding port 0).
    InetAddress getLocalAddress() const;

    // The bytes accepted for writing and not yet written to the socket.
    size_t getWriteQueueSize() const;
    // Whether flow control is on and those bytes have reached the high mark (a writer that must
    // not wait a loop turn for highWaterMarkCallback checks this after writing).
    bool atHighWaterMark() const;
    const StreamWatermark& watermark() const { return marks; }

    uv_tcp_t* handle() const { return uvHandle; }
    uv_loop_t* loop() const { return uvLoop; }

  private:
    static void ConnectCB(uv_connect_t* req, int status);
    static void WriteCB(uv_write_t* req, int status);
    static void AllocCB(uv_handle_t* handle, size_t suggested, uv_buf_t* buf);

    uv_loop_t* uvLoop;
    uv_tcp_t* uvHandle;
    bool connectionEstablished = false;
    StreamWatermark marks;
};

// A new unconnected client on a fresh handle; null (nothing left behind) when the handle cannot
// be initialised.
CTCPClient* createNewTCPClientRaw(uv_loop_t* loop);

// A new unconnected client over a socket of its own (AF_INET, non-blocking; SO_REUSEADDR when
// reuseAddress, so several sockets can bind one local port for simultaneous connects); null when
// the socket, the option or the hand-over to libuv fails.
CTCPClient* createNewTCPClient(uv_loop_t* loop, bool reuseAddress);
