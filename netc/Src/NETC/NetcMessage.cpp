/*
 * Fills in a message's header and writes body values at offsets the caller picks; writing never
 * moves the body length, which is set separately.
 */
#include "netc/Src/NETC/NetcMessage.h"

namespace netc {

NetcMessage::NetcMessage(uint16_t type, uint8_t route) {
    NETCMessageHeader& h = header();
    h.magic = NETC_MAGIC;
    h.protoVersion = NETC_PROTOCOL_VERSION;
    h.type = type;
    h.route = route;
}

bool NetcMessage::setBodyLength(uint16_t length) {
    if (length > NETC_SEND_BUFFER - NETC_HEADER_SIZE) {
        return false;
    }
    // length() uses this copy, so it and the header field change together, or neither on refusal.
    bodyLength_ = length;
    header().bodyLength = length;
    return true;
}

void NetcMessage::putU16(uint16_t offset, uint16_t v) {
    body()[offset] = static_cast<uint8_t>(v);
    body()[offset + 1] = static_cast<uint8_t>(v >> 8);
}

void NetcMessage::putU32(uint16_t offset, uint32_t v) {
    // 0x11223344 becomes 44 33 22 11 on any host.
    for (int i = 0; i < 4; ++i) {
        body()[offset + i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

void NetcMessage::putBytes(uint16_t offset, const void* data, uint16_t length) {
    // Lets data be null when length is 0, which memcpy does not allow.
    if (length > 0) {
        std::memcpy(body() + offset, data, length);
    }
}

}  // namespace netc
