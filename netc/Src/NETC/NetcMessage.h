// A NETC message being built: a header (magic 0x0204, protocol version 18) and a body, in one
// zeroed buffer large enough for any message the layer sends. Builds bytes only; sending is the
// caller's (netc::sendMessage). Multi-byte fields are little-endian.
#pragma once

#include <cstdint>
#include <cstring>

#include "netc/Include/netc_message.h"

namespace netc {

class NetcMessage {
  public:
    NetcMessage(uint16_t type, uint8_t route);

    NETCMessageHeader& header() { return *reinterpret_cast<NETCMessageHeader*>(bytes_); }
    uint8_t* body() { return bytes_ + NETC_HEADER_SIZE; }
    uint8_t* data() { return bytes_; }
    // Header and body.
    int32_t length() const { return NETC_HEADER_SIZE + bodyLength_; }
    uint16_t bodyLength() const { return bodyLength_; }
    // Sets the body length (the bytes are already in place); false beyond the buffer.
    bool setBodyLength(uint16_t length);

    void putU8(uint16_t offset, uint8_t v) { body()[offset] = v; }
    void putU16(uint16_t offset, uint16_t v);
    void putU32(uint16_t offset, uint32_t v);
    void putBytes(uint16_t offset, const void* data, uint16_t length);

  private:
    alignas(4) uint8_t bytes_[NETC_SEND_BUFFER] = {};
    uint16_t bodyLength_ = 0;
};

// Little-endian readers of a received body.
inline uint16_t readU16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t readU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline NETCMessageHeader readHeader(const uint8_t* message) {
    NETCMessageHeader h;
    std::memcpy(&h, message, sizeof h);
    return h;
}

}  // namespace netc
