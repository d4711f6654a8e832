#include "BaseReliableClient.h"

#include <cstdlib>
#include <cstring>

#include "UVUtils.h"
#include "WriteLog.h"

BaseReliableClient::BaseReliableClient()
    : alive(std::make_shared<bool>(true)), receiveBuffer(kInitialSize, 0) {}

BaseReliableClient::~BaseReliableClient() {
    *alive = false;
}

int BaseReliableClient::EnableReading() {
    readingEnabled = true;
    return EnableReadingImpl();
}

int BaseReliableClient::DisableReading() {
    readingEnabled = false;
    return DisableReadingImpl();
}

void BaseReliableClient::SendBasePacket(int commandId, unsigned long length, const char* payload) {
    if (length > static_cast<unsigned long>(CBasePacket::MaxPayloadLength)) {
        WriteLog(0, "[BaseReliableClient][SendBasePacket] cmd=%d length=%lu too long, dropped",
                 commandId, length);
        return;
    }
    CBasePacket packet(commandId, static_cast<int>(length), payload);
    SendUVImpl(const_cast<char*>(packet.getRawPacketPtr()), packet.getRawPacketLength());
}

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
    brokenStream = true;
    readIndex = writeIndex = kHeadRoom;
    receiveBuffer.assign(kInitialSize, 0);
    receiveBuffer.shrink_to_fit();
    readingEnabled = false;
    DisableReadingImpl();
    notifyDisconnect();
}

void BaseReliableClient::dealwithIncomingData(const BaseReliableClient* self, const char* data,
                                              unsigned long length) {
    if (brokenStream || data == nullptr || length == 0) {
        return;
    }
    appendToBuffer(data, length);
    receivedBytes += length;

    auto token = alive;
    while (readable() >= static_cast<size_t>(CBasePacket::HeaderSize)) {
        int commandId = 0;
        int payloadLength = 0;
        CBasePacket::getHeaderInfo(receiveBuffer.data() + readIndex, readable(), commandId,
                                   payloadLength);
        if (payloadLength < 0 || payloadLength > CBasePacket::MaxPayloadLength) {
            failBrokenFrame(commandId, payloadLength);
            return;
        }
        const size_t frameLength = static_cast<size_t>(payloadLength) + CBasePacket::HeaderSize;
        if (readable() < frameLength) {
            break;
        }

        // The constructor removes the mask from the copy it makes.
        CBasePacket packet(commandId, payloadLength,
                           receiveBuffer.data() + readIndex + CBasePacket::HeaderSize);
        readIndex += frameLength;
        if (readIndex == writeIndex) {
            readIndex = writeIndex = kHeadRoom;
            if (receiveBuffer.size() > kShrinkAbove) {
                receiveBuffer.assign(kInitialSize, 0);
                receiveBuffer.shrink_to_fit();
            }
        }
        if (packetCallback) {
            auto callback = packetCallback;  // the callback may destroy this stream
            callback(self, packet);
            if (!*token) {
                return;
            }
        }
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
