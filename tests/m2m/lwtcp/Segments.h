#pragma once
// Building and reading segments of the user-space TCP engine independently of the engine:
// RFC 793 headers without ports, and the checksum over the segment plus a pseudo-header of the
// protocol number 6 and the segment length (RFC 1071 arithmetic on big-endian words).

#include "lwip/src/core/tcp.h"

#include <cstdint>
#include <vector>

namespace lwtcp_test {

struct SegmentSpec {
    uint32_t seq = 0;
    uint32_t ack = 0;
    uint8_t flags = lwtcp::HDR_ACK;
    uint16_t wnd = 3015;
    std::vector<uint8_t> options;  // padded with zeros to a multiple of 4
    std::vector<uint8_t> data;
};

// The checksum field value for a segment (with its checksum field taken as zero).
uint16_t segmentChecksum(const std::vector<uint8_t>& seg);
// True when the segment's checksum field is right.
bool checksumValid(const std::vector<uint8_t>& seg);
std::vector<uint8_t> buildSegment(const SegmentSpec& spec);
std::vector<uint8_t> makeSegment(uint32_t seq, uint32_t ack, uint8_t flags, uint16_t wnd,
                                 std::vector<uint8_t> options = {}, std::vector<uint8_t> data = {});

struct ParsedSegment {
    uint32_t seq = 0, ack = 0;
    uint8_t flags = 0;
    uint16_t wnd = 0;
    std::vector<uint8_t> options;
    std::vector<uint8_t> data;
};
ParsedSegment parseSegment(const std::vector<uint8_t>& seg);

// Feeds bytes to a connection as one datagram.
void feed(lwtcp::tcp_pcb* pcb, const std::vector<uint8_t>& seg);

}  // namespace lwtcp_test
