#pragma once

#include <uv.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "BasePacket.h"
#include "InetAddress.h"

// The abstract byte stream under every kit link: CTCPClient (a libuv TCP handle) and
// LWTCPClient (a connection of the user-space TCP engine). It owns the receive buffer, cuts the
// incoming bytes into CBasePacket frames and sends frames through the concrete stream.
//
// Ownership: a stream has one owner that holds it as an owning pointer and deletes it through
// this base (the destructor closes the transport). A stream handed to a callback passes with its
// ownership.
//
// Threading: a stream belongs to one event loop; every call, and every callback below, runs on
// that loop's thread. Callbacks are set by the owner after construction, are skipped while empty,
// and never run inside the call that set them. A callback may destroy the stream; the stream then
// touches nothing of itself after the callback returns.
class BaseReliableClient {
  public:
    BaseReliableClient();
    virtual ~BaseReliableClient();
    BaseReliableClient(const BaseReliableClient&) = delete;
    BaseReliableClient& operator=(const BaseReliableClient&) = delete;

    // Start / stop delivering received bytes. Return the concrete stream's result (0: done).
    virtual int EnableReadingImpl() = 0;
    virtual int DisableReadingImpl() = 0;
    // Queues length bytes for writing; the stream copies them, so data may be reused at once.
    // Adds length to sentBytes. A failed write is dropped without a report.
    virtual void SendUVImpl(char* data, int length) = 0;
    // The transport's send buffer size in bytes; 0 when unknown.
    virtual int getSendBufferSize() = 0;
    // Installs the write-queue marks for a send buffer of size bytes: highWaterMarkCallback
    // once the bytes waiting to be written reach size*3/4, lowWaterMarkCallback once they fall
    // to size/4 (see StreamWatermark for the exact rules).
    virtual void EnableFlowControl(int size) = 0;
    virtual InetAddress getPeerAddress() const = 0;

    // readingEnabled = true, then EnableReadingImpl().
    int EnableReading();
    // readingEnabled = false, then DisableReadingImpl().
    int DisableReading();
    bool isReadingEnabled() const { return readingEnabled; }

    // Frames payload as one CBasePacket and hands its wire bytes (length + 8) to SendUVImpl.
    // A payload above CBasePacket::MaxPayloadLength is dropped (logged at level 0).
    void SendBasePacket(int commandId, unsigned long length, const char* payload);

    // Appends received bytes and delivers every complete frame, in order, to frameCallback or
    // packetCallback
    // (all complete frames of one call, even if a callback stops the reading meanwhile). A frame
    // header with a negative length or one above CBasePacket::MaxPayloadLength ends the stream:
    // reading is disabled, the buffer dropped, disconnectCallback called, and every later byte
    // ignored. LWTCPClient calls this directly with its received bytes.
    void dealwithIncomingData(const BaseReliableClient* self, const char* data,
                              unsigned long length);

    // The read callback that libuv streams install. The owner is getCustomData(stream).
    //  nread > 0: the bytes go to rawDataCallback when set, else to dealwithIncomingData;
    //             then afterReadCallback runs when set.
    //  nread < 0: (error or end of stream) readingEnabled cleared, DisableReadingImpl(), then
    //             disconnectCallback.
    //  The bytes are valid during the call only: the read buffer belongs to the stream's
    //  allocation callback (CTCPClient shares one per loop thread), so nothing here frees it.
    static void UVReadCB(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf);

    // The write-queue mark hooks of CTCPClient::EnableFlowControl: each finds the owner through
    // getCustomData(stream) and calls its highWaterMarkCallback / lowWaterMarkCallback.
    static void dealWithHighWaterMark(uv_stream_t* stream);
    static void dealWitLowWaterMark(uv_stream_t* stream);

    uint64_t getSentBytes() const { return sentBytes; }
    uint64_t getReceivedBytes() const { return receivedBytes; }

    // --- Callbacks (owner-set, loop thread) ---
    // Reading failed or the peer closed; or the peer sent a broken frame header.
    std::function<void(const BaseReliableClient*)> disconnectCallback;
    // One complete frame; the packet is valid during the call only.
    std::function<void(const BaseReliableClient*, const CBasePacket&)> packetCallback;
    // When set, complete frames come here instead of to packetCallback, without a CBasePacket:
    // the command id and the payload as it arrived (still masked; length bytes), valid during
    // the call only. For an owner that reads a frame's payload once, straight from the receive
    // buffer, instead of having it copied and unmasked first.
    std::function<void(const BaseReliableClient*, int commandId, const char* maskedPayload,
                       int length)>
        frameCallback;
    // After a chunk of received bytes that completed frames has been handled: the frames of
    // one chunk (one read) have all been delivered. Skipped when the stream ended meanwhile.
    std::function<void()> framesDoneCallback;
    // When set, received bytes bypass the framing and come here unframed.
    std::function<void(const BaseReliableClient*, const char*, unsigned long)> rawDataCallback;
    // After every received chunk has been handled.
    std::function<void()> afterReadCallback;
    // The bytes waiting to be written reached the high mark (may repeat; see StreamWatermark).
    std::function<void()> highWaterMarkCallback;
    // The bytes waiting to be written fell to the low mark (may repeat).
    std::function<void()> lowWaterMarkCallback;
    // An outgoing connect completed; reading is already enabled. A failed connect calls nothing.
    std::function<void(BaseReliableClient*)> connectedCallback;

  protected:
    // Calls disconnectCallback (if set). Returns false when the callback destroyed the stream.
    bool notifyDisconnect();

    bool readingEnabled = false;
    uint64_t sentBytes = 0;
    uint64_t receivedBytes = 0;

    // Shared with callers that may outlive this object during a callback: false once destroyed.
    std::shared_ptr<bool> alive;

  private:
    static constexpr size_t kHeadRoom = 8;
    static constexpr size_t kInitialSize = 1032;
    // A buffer grown beyond this for a big frame shrinks back once it is empty again.
    static constexpr size_t kShrinkAbove = 256 * 1024;

    void appendToBuffer(const char* data, size_t length);
    size_t readable() const { return writeIndex - readIndex; }
    void failBrokenFrame(int commandId, int length);
    // Hands the whole frames at the front of bytes to packetCallback; returns the bytes they
    // took. ended is set when a broken header ended the stream or a callback destroyed it:
    // nothing of this object may be touched then.
    size_t deliverFrames(const BaseReliableClient* self, const char* bytes, size_t size,
                         bool& ended);

    std::vector<char> receiveBuffer;
    size_t readIndex = kHeadRoom;
    size_t writeIndex = kHeadRoom;
    bool brokenStream = false;     // a broken frame header was seen: later bytes are ignored
    bool framesDelivered = false;  // in the current dealwithIncomingData call
};
