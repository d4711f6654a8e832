/*
 * Turns the byte stream of a libuv connection into framed packets and sends packets as single
 * frames. UVReadCB hands each read either to a raw callback or to dealwithIncomingData, which
 * completes a frame left over from earlier reads, then takes whole frames straight from the read
 * and buffers an unfinished tail. deliverFrames calls the frame or packet callback. A callback may
 * destroy the stream, so code that goes on after one holds a copy of the shared alive flag and
 * checks it before touching a member.
 */
#include "BaseReliableClient.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "UVUtils.h"
#include "WriteLog.h"

BaseReliableClient::BaseReliableClient()
    : alive(std::make_shared<bool>(true)), receiveBuffer(kInitialSize, 0) {}

// Copies of the flag held by calls still on the stack outlive the object, so they can read false
// here after it is gone.
BaseReliableClient::~BaseReliableClient() {
    *alive = false;
}

// The flag is set before EnableReadingImpl runs and keeps its value whatever that returns; the
// result goes to the caller.
int BaseReliableClient::EnableReading() {
    readingEnabled = true;
    return EnableReadingImpl();
}

int BaseReliableClient::DisableReading() {
    readingEnabled = false;
    return DisableReadingImpl();
}

void BaseReliableClient::SendBasePacket(int commandId, unsigned long length, const char* payload) {
    // Checked before the cast to int below: 16777216 bytes still pass, one more is logged and
    // dropped, and the caller gets no result.
    if (length > static_cast<unsigned long>(CBasePacket::MaxPayloadLength)) {
        WriteLog(0, "[BaseReliableClient][SendBasePacket] cmd=%d length=%lu too long, dropped",
                 commandId, length);
        return;
    }
    CBasePacket packet(commandId, static_cast<int>(length), payload);
    // The frame is a local, so the pointer passed here is valid no longer than this method runs.
    SendUVImpl(const_cast<char*>(packet.getRawPacketPtr()), packet.getRawPacketLength());
}

// Returns false when the callback destroyed this stream; the caller must then touch no member.
bool BaseReliableClient::notifyDisconnect() {
    if (!disconnectCallback) {
        return true;
    }
    auto token = alive;
    auto callback = disconnectCallback;  // the callback may destroy this stream
    callback(this);
    return *token;
}

void BaseReliableClient::appendToBuffer(const char* data, size_t length) {
    const size_t writable = receiveBuffer.size() - writeIndex;
    if (writable < length) {
        // Moving the unread bytes down to kHeadRoom frees readIndex - kHeadRoom bytes. If that
        // plus the writable tail is still too small the buffer grows; otherwise the bytes are
        // moved, with memmove because the two ranges may overlap.
        if (writable + readIndex < length + kHeadRoom) {
            receiveBuffer.resize(writeIndex + length);
        } else {
            const size_t unread = readable();
            std::memmove(receiveBuffer.data() + kHeadRoom, receiveBuffer.data() + readIndex,
                         unread);
            readIndex = kHeadRoom;
            writeIndex = kHeadRoom + unread;
        }
    }
    std::memcpy(receiveBuffer.data() + writeIndex, data, length);
    writeIndex += length;
}

void BaseReliableClient::failBrokenFrame(int commandId, int length) {
    WriteLog(0, "[BaseReliableClient][dealwithIncomingData] bad frame cmd=%d length=%d, closing",
             commandId, length);
    // All state is settled before notifyDisconnect, which comes last because its callback may
    // destroy the stream. The flag makes dealwithIncomingData ignore later data.
    brokenStream = true;
    readIndex = writeIndex = kHeadRoom;
    receiveBuffer.assign(kInitialSize, 0);
    receiveBuffer.shrink_to_fit();
    readingEnabled = false;
    DisableReadingImpl();
    notifyDisconnect();
}

// Returns the number of bytes used by whole frames. With 30 bytes holding a 12-byte payload and
// then a header announcing 5, the first frame ends at 20, the second needs 13 of the 10 left, and
// 20 is returned. When ended is set the stream is broken or destroyed, and the caller must return
// at once.
size_t BaseReliableClient::deliverFrames(const BaseReliableClient* self, const char* bytes,
                                         size_t size, bool& ended) {
    ended = false;
    auto token = alive;
    size_t at = 0;
    while (size - at >= static_cast<size_t>(CBasePacket::HeaderSize)) {
        int commandId = 0;
        int payloadLength = 0;
        CBasePacket::getHeaderInfo(bytes + at, size - at, commandId, payloadLength);
        // Tested before the length is widened to size_t, where a negative value would become huge.
        // Frames ahead of the bad one have already been delivered.
        if (payloadLength < 0 || payloadLength > CBasePacket::MaxPayloadLength) {
            failBrokenFrame(commandId, payloadLength);
            ended = true;
            return at;
        }
        const size_t frameLength = static_cast<size_t>(payloadLength) + CBasePacket::HeaderSize;
        if (size - at < frameLength) {
            break;
        }
        const char* payload = bytes + at + CBasePacket::HeaderSize;
        at += frameLength;
        framesDelivered = true;
        // The frame callback takes precedence and gets the payload still masked, as a pointer into
        // the received bytes; the packet callback gets an unmasked copy. With neither set, the
        // frame is skipped.
        if (frameCallback) {
            auto callback = frameCallback;  // the callback may destroy this stream
            callback(self, commandId, payload, payloadLength);
            if (!*token) {
                ended = true;
                return at;
            }
        } else if (packetCallback) {
            // The constructor removes the mask from the copy it makes.
            CBasePacket packet(commandId, payloadLength, payload);
            auto callback = packetCallback;  // the callback may destroy this stream
            callback(self, packet);
            if (!*token) {
                ended = true;
                return at;
            }
        }
    }
    return at;
}

void BaseReliableClient::dealwithIncomingData(const BaseReliableClient* self, const char* data,
                                              unsigned long length) {
    if (brokenStream || data == nullptr || length == 0) {
        return;
    }
    receivedBytes += length;
    framesDelivered = false;
    bool ended = false;
    // A frame begun by an earlier read is completed first: only its missing bytes are added to
    // the buffer (its header's first, then the rest of it).
    while (readable() > 0 && length > 0) {
        size_t take = length;
        // With 3 bytes waiting, 5 are taken to complete the header. If it announces 12 bytes the
        // frame is 20 long, so the next round takes up to 12 more. Stopping at the frame's end
        // lets the following frames be read without buffering.
        if (readable() < static_cast<size_t>(CBasePacket::HeaderSize)) {
            take = std::min<size_t>(length, CBasePacket::HeaderSize - readable());
        } else {
            int commandId = 0;
            int payloadLength = 0;
            CBasePacket::getHeaderInfo(receiveBuffer.data() + readIndex, readable(), commandId,
                                       payloadLength);
            if (payloadLength >= 0 && payloadLength <= CBasePacket::MaxPayloadLength) {
                const size_t frameLength =
                    static_cast<size_t>(payloadLength) + CBasePacket::HeaderSize;
                take = std::min<size_t>(length, frameLength - readable());
            }  // else deliverFrames ends the stream
        }
        appendToBuffer(data, take);
        data += take;
        length -= take;
        // The callbacks cannot add to the buffer (reads do not nest), so the frame stays put.
        const size_t used =
            deliverFrames(self, receiveBuffer.data() + readIndex, readable(), ended);
        if (ended) {
            return;
        }
        readIndex += used;
        if (readIndex == writeIndex) {
            readIndex = writeIndex = kHeadRoom;
            // A buffer that grew for a large frame goes back to its initial size once it is empty;
            // assign alone would keep the capacity.
            if (receiveBuffer.size() > kShrinkAbove) {
                receiveBuffer.assign(kInitialSize, 0);
                receiveBuffer.shrink_to_fit();
            }
        }
    }
    if (length > 0) {
        // Nothing is waiting for the rest of a frame: the whole frames are taken from the read
        // itself and only an unfinished last one is kept.
        const size_t used = deliverFrames(self, data, length, ended);
        if (ended) {
            return;
        }
        if (used < length) {
            appendToBuffer(data + used, length - used);
        }
    }
    // Runs at most once per call, after the last whole frame, and not when the data merely
    // extended an unfinished one.
    if (framesDelivered && framesDoneCallback) {
        auto callback = framesDoneCallback;  // the callback may destroy this stream
        callback();
    }
}

void BaseReliableClient::UVReadCB(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) {
    auto* self =
        static_cast<BaseReliableClient*>(getCustomData(reinterpret_cast<uv_handle_t*>(stream)));
    if (self != nullptr && nread > 0) {
        auto token = self->alive;
        const auto count = static_cast<unsigned long>(nread);
        if (self->rawDataCallback) {
            auto callback = self->rawDataCallback;
            callback(self, buf->base, count);
        } else {
            self->dealwithIncomingData(self, buf->base, count);
        }
        // Also runs after a broken frame, provided the disconnect callback left the stream alive.
        if (*token && self->afterReadCallback) {
            auto callback = self->afterReadCallback;
            callback();
        }
    } else if (self != nullptr && nread < 0) {
        self->readingEnabled = false;
        self->DisableReadingImpl();
        self->notifyDisconnect();
    }
    // buf is the loop thread's shared read buffer (CTCPClient::AllocCB): nothing to free.
}

namespace {

// The owner of a stream handle and one of its mark callbacks, called when both exist.
void callMark(uv_stream_t* stream, std::function<void()> BaseReliableClient::*member) {
    auto* self =
        static_cast<BaseReliableClient*>(getCustomData(reinterpret_cast<uv_handle_t*>(stream)));
    if (self == nullptr || !(self->*member)) {
        return;
    }
    auto callback = self->*member;  // the callback may destroy the stream
    callback();
}

}  // namespace

void BaseReliableClient::dealWithHighWaterMark(uv_stream_t* stream) {
    callMark(stream, &BaseReliableClient::highWaterMarkCallback);
}

void BaseReliableClient::dealWitLowWaterMark(uv_stream_t* stream) {
    callMark(stream, &BaseReliableClient::lowWaterMarkCallback);
}
