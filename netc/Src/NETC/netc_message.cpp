// Sending NETC messages and the UDP and TCP receive paths that hand them to the dispatcher.
#include "netc/Include/netc_message.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "netc/Src/NETC/NetcTcpFramer.h"

namespace netc {
namespace {

// Scrambles outgoing messages onto a connection, and turns received UDP datagrams and TCP stream
// bytes back into messages for one registered handler. Both receive callbacks describe the sender
// and transport in a Delivery on their own stack. The UDP path then calls dispatch itself, while
// the TCP path passes dispatch to the stream framer. The handler pointer is atomic, so it can be
// set while receive callbacks run.
std::atomic<NETCPacketHandler> gPacketHandler{nullptr};

struct Delivery {
    const char* address;
    uint16_t port;
    TConnection* connection;
    int32_t transport;
};

void dispatch(const uint8_t* message, void* context) {
    const auto* d = static_cast<const Delivery*>(context);
    // Loaded once, so the null test and the call see the same pointer even if the handler is
    // replaced in between.
    NETCPacketHandler handler = gPacketHandler.load();
    if (handler != nullptr) {
        handler(message, d->address, d->port, d->connection, d->transport);
    }
}

}  // namespace
}  // namespace netc

extern "C" {

void netc_Set_Packet_Handler(NETCPacketHandler handler) {
    netc::gPacketHandler.store(handler);
}

// length counts the header as well as the body. A rejected argument and a failed send both return
// 0.
int32_t netc_SendMessage(TConnection* connection, void* message, int32_t length,
                         const char* address, uint16_t port) {
    if (connection == nullptr || message == nullptr || address == nullptr ||
        length < NETC_HEADER_SIZE || length > NETC_SEND_BUFFER) {
        return 0;
    }
    auto* header = static_cast<uint8_t*>(message);
    const bool partial = (header[3] & NETC_FLAG_PARTIAL) != 0;
    // Set in the caller's own buffer, so the message stays marked after the call, even when the
    // send fails.
    header[3] |= NETC_FLAG_SCRAMBLED;
    uint8_t buffer[NETC_SEND_BUFFER] = {};
    const auto n = static_cast<uint16_t>(length);
    _NETC_Scramble(message, buffer, n, partial ? NETC_PARTIAL_SPAN : n);
    uint32_t sent = n;
    if (LinuxTConnection_sendTo(connection, address, port, buffer, &sent) != TERROR_OK) {
        return 0;
    }
    return static_cast<int32_t>(sent);
}

void _NETC_UdpRecvCB(TConnection* connection, const char* address, uint16_t port,
                     const uint8_t* data, int32_t length, void* /*user*/) {
    if (data == nullptr || length < NETC_HEADER_SIZE || length > NETC_MAX_MESSAGE) {
        return;
    }
    uint8_t message[NETC_MAX_MESSAGE] = {};
    // The header is unscrambled alone first, because the body length and the partial flag needed
    // for the rest are inside it.
    _NETC_Unscramble(data, message, NETC_HEADER_SIZE, NETC_HEADER_SIZE);
    NETCMessageHeader header;
    std::memcpy(&header, message, sizeof header);
    // Since length is at most NETC_MAX_MESSAGE, this also keeps the body inside the local buffer.
    // Bytes beyond the announced body are ignored.
    if (NETC_HEADER_SIZE + header.bodyLength > length) {
        return;  // announces more than arrived
    }
    const uint16_t span =
        (header.flags & NETC_FLAG_PARTIAL) != 0 ? NETC_PARTIAL_BODY_SPAN : header.bodyLength;
    _NETC_Unscramble(data + NETC_HEADER_SIZE, message + NETC_HEADER_SIZE, header.bodyLength, span);
    netc::Delivery d{address, port, connection, NETC_TRANSPORT_UDP};
    netc::dispatch(message, &d);
}

void _NETC_TcpRecvCB(TConnection* connection, const char* address, uint16_t port,
                     const uint8_t* data, int32_t length, void* /*user*/) {
    if (connection == nullptr || data == nullptr || length <= 0) {
        return;
    }
    netc::Delivery d{address, port, connection, NETC_TRANSPORT_TCP};
    const netc::TcpFrameResult r = netc::frameTcpStream(data, length, netc::dispatch, &d);
    uint32_t next = static_cast<uint32_t>(r.nextRead);
    // With 100 bytes received and 80 consumed by the framer, a tail of 20 is held on the
    // connection.
    const int32_t tail = length - r.consumed;
    if (tail > 0 && LinuxTConnection_holdTail(connection, tail) != TERROR_OK) {
        next = NETC_HEADER_SIZE;  // cannot happen for tails below a whole message
    }
    // Set after every read, with or without a tail, so the receive size follows what the framer
    // asks for next.
    LinuxTConnection_setOption(connection, TCONN_OPTION_RECEIVE_SIZE, &next);
}

void _NoopConnectedCB(TConnection* /*connection*/, void* /*user*/) {}

void _NoopErrorCB(TConnection* /*connection*/, int32_t /*kind*/, void* /*user*/) {}

void _NETC_Packet_Handler_V6(const uint8_t* message) {
    if (message == nullptr) {
        return;
    }
    NETCMessageHeader header;
    // Copied rather than cast, because a byte pointer promises no alignment for the header's
    // fields.
    std::memcpy(&header, message, sizeof header);
    if (header.type == NETC_MSG_QUERY_DEVICE6_R) {
        std::printf("NETC_Handler_MSG_QUERY_DEVICE6_R\n");
    }
}

}  // extern "C"
