/*
 * Walks a byte buffer from the front, unscrambling each header to learn the body's length and
 * passing whole messages to the callback in stream order. Nothing is kept between calls, so the
 * caller must present the unconsumed tail again, followed by newly read bytes.
 */
#include "NetcTcpFramer.h"

#include <cstring>

#include "netc/Include/netc_message.h"

namespace netc {

TcpFrameResult frameTcpStream(const uint8_t* data, int32_t length, TcpFrameEmit emit,
                              void* context) {
    int32_t offset = 0;
    for (;;) {
        const int32_t available = length - offset;
        if (available < NETC_HEADER_SIZE) {
            return {offset, NETC_HEADER_SIZE - available};
        }
        uint8_t message[NETC_MAX_MESSAGE];
        _NETC_Unscramble(data + offset, message, NETC_HEADER_SIZE, NETC_HEADER_SIZE);
        NETCMessageHeader header;
        std::memcpy(&header, message, sizeof header);
        if (header.magic != NETC_MAGIC || header.bodyLength > NETC_MAX_BODY) {
            // Not a header: slide by one byte, so that a stream that lost its alignment finds
            // the next real header wherever it starts.
            offset += 1;
            continue;
        }
        const int32_t total = NETC_HEADER_SIZE + header.bodyLength;
        if (available < total) {
            // The offset stays at the header, which is unscrambled again next time. With 40 bytes
            // available and a 100-byte body, total is 116 and nextRead 76.
            return {offset, total - available};
        }
        std::memset(message + NETC_HEADER_SIZE, 0, sizeof message - NETC_HEADER_SIZE);
        const uint16_t span =
            (header.flags & NETC_FLAG_PARTIAL) != 0 ? NETC_PARTIAL_BODY_SPAN : header.bodyLength;
        _NETC_Unscramble(data + offset + NETC_HEADER_SIZE, message + NETC_HEADER_SIZE,
                         header.bodyLength, span);
        // The buffer is local to this pass, so emit must copy whatever it keeps.
        emit(message, context);
        offset += total;
    }
}

}  // namespace netc
