/*
 * Converts the tunnel packet header between memory and its 16 wire bytes one byte at a time, so
 * the result depends on neither the host's byte order nor the alignment of the buffer.
 */
#include "ReqInfoHeader.h"

namespace {

void put16(unsigned char* p, uint16_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

// Negative close codes survive the unsigned trip: -4 is 0xFFFFFFFC, goes out as FC FF FF FF, and
// the cast in readFrom turns it back into -4.
void put32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

uint16_t get16(const unsigned char* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t get32(const unsigned char* p) {
    // Each byte is widened before its shift, since p[3] << 24 on a promoted int would reach the
    // sign bit.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

void ReqInfoHeader::writeTo(unsigned char* out) const {
    put32(out, static_cast<uint32_t>(reqId));
    put32(out + 4, static_cast<uint32_t>(seq));
    put16(out + 8, type);
    put16(out + 10, ownPort);
    put16(out + 12, peerPort);
    put16(out + 14, reserved);
}

ReqInfoHeader ReqInfoHeader::readFrom(const unsigned char* in) {
    ReqInfoHeader h;
    h.reqId = static_cast<int32_t>(get32(in));
    h.seq = static_cast<int32_t>(get32(in + 4));
    h.type = get16(in + 8);
    h.ownPort = get16(in + 10);
    h.peerPort = get16(in + 12);
    h.reserved = get16(in + 14);
    return h;
}

void translateToNetwork(ReqInfoHeader&) {}

void translateFromNetwork(ReqInfoHeader&) {}
