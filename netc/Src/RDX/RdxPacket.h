#pragma once

#include <cstddef>
#include <cstdint>

#include "netc/Src/RDX/RdxSeq.h"

// The 20-byte header in front of every RDX packet (all fields little-endian), the packet types and
// the limits of the wire format. One RDX packet travels as one NETC channel message.
struct RdxHeader {
    uint32_t magic = 0;
    uint8_t type = 0;
    uint8_t version = 0;
    uint16_t length = 0;  // payload bytes after the header
    RdxSeq seq;
    uint8_t reserved0 = 0;  // acknowledgements copy it from the packet they acknowledge
    uint8_t channelId = 0;
    uint16_t reserved1 = 0;
};

constexpr uint32_t kRdxMagic = 0xF1C2975Au;
constexpr uint8_t kRdxVersion = 5;
constexpr size_t kRdxHeaderSize = 20;
constexpr size_t kRdxMaxPayload = 1280;
constexpr size_t kRdxSackPayload = 72;  // u32 0, u32 range count, four {from, to} ranges
constexpr size_t kRdxSackMaxRanges = 4;
constexpr size_t kRdxMaxPacket = kRdxHeaderSize + kRdxMaxPayload;

enum RdxType : uint8_t {
    RDX_MSG_HEARTBIT = 1,
    RDX_MSG_DATA = 2,
    RDX_MSG_FIN = 3,
    RDX_MSG_QUIT = 4,
    RDX_MSG_URGENT = 16,
    RDX_MSG_ABORT = 32,
    RDX_MSG_CREATE_EXIT = 112,
    RDX_MSG_HEARTBIT_ACK = 65,
    RDX_MSG_DATA_ACK = 66,
    RDX_MSG_FIN_ACK = 67,
    RDX_MSG_URGENT_ACK = 80,
    RDX_MSG_ABORT_ACK = 96,
    RDX_MSG_DATA_ACK2 = 70,
    RDX_MSG_DATA_SACK2 = 69,
};

// The FIN's sequence: all ones.
constexpr RdxSeq kRdxFinSeq{0xFFFFFFFFu, 0xFFFFFFFFu};

void rdxEncodeHeader(const RdxHeader& header, uint8_t* out);
RdxHeader rdxDecodeHeader(const uint8_t* in);

// The per-packet acknowledgement type of a packet type (1 -> 65, 2 -> 66, 3 -> 67, 16 -> 80,
// 32 -> 96), or 0 when the type is not acknowledged per packet.
uint8_t rdxAckTypeFor(uint8_t type);

void rdxPutU32(uint8_t* out, uint32_t value);
uint32_t rdxGetU32(const uint8_t* in);
