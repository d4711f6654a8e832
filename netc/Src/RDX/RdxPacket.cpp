/*
 * Converts packet headers between struct and wire bytes, one byte at a time, so neither the host's
 * byte order nor struct padding matters. Encoder and decoder share the same fixed offsets and must
 * change together.
 */
#include "netc/Src/RDX/RdxPacket.h"

void rdxPutU32(uint8_t* out, uint32_t value) {
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
    out[2] = static_cast<uint8_t>(value >> 16);
    out[3] = static_cast<uint8_t>(value >> 24);
}

uint32_t rdxGetU32(const uint8_t* in) {
    // Each byte is widened before its shift, since a promoted int could overflow at 24 bits.
    return static_cast<uint32_t>(in[0]) | (static_cast<uint32_t>(in[1]) << 8) |
           (static_cast<uint32_t>(in[2]) << 16) | (static_cast<uint32_t>(in[3]) << 24);
}

static void putU16(uint8_t* out, uint16_t value) {
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
}

static uint16_t getU16(const uint8_t* in) {
    return static_cast<uint16_t>(in[0] | (in[1] << 8));
}

// out must have room for kRdxHeaderSize bytes; the payload is not touched.
void rdxEncodeHeader(const RdxHeader& header, uint8_t* out) {
    rdxPutU32(out, header.magic);
    out[4] = header.type;
    out[5] = header.version;
    putU16(out + 6, header.length);
    rdxPutU32(out + 8, header.seq.low);
    rdxPutU32(out + 12, header.seq.high);
    out[16] = header.reserved0;
    out[17] = header.channelId;
    putU16(out + 18, header.reserved1);
}

// Needs 20 readable bytes. Fields come back as read, so judging magic, version and length is left
// to the caller.
RdxHeader rdxDecodeHeader(const uint8_t* in) {
    RdxHeader header;
    header.magic = rdxGetU32(in);
    header.type = in[4];
    header.version = in[5];
    header.length = getU16(in + 6);
    header.seq.low = rdxGetU32(in + 8);
    header.seq.high = rdxGetU32(in + 12);
    header.reserved0 = in[16];
    header.channelId = in[17];
    header.reserved1 = getU16(in + 18);
    return header;
}

uint8_t rdxAckTypeFor(uint8_t type) {
    switch (type) {
        case RDX_MSG_HEARTBIT:
            return RDX_MSG_HEARTBIT_ACK;
        case RDX_MSG_DATA:
            return RDX_MSG_DATA_ACK;
        case RDX_MSG_FIN:
            return RDX_MSG_FIN_ACK;
        case RDX_MSG_URGENT:
            return RDX_MSG_URGENT_ACK;
        case RDX_MSG_ABORT:
            return RDX_MSG_ABORT_ACK;
        default:
            // Acknowledgement types land here too, so an acknowledgement never asks for another.
            return 0;
    }
}
