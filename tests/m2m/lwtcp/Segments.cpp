/*
 * Converts between segment fields and flat byte vectors with a 16-byte header, options and data.
 * One summing routine serves both directions: building stores the complement of the sum, and
 * checking sums again with the stored field included. makeSegment() is a shorthand over
 * buildSegment(), and feed() hands the resulting bytes to the engine.
 */
#include "tests/m2m/lwtcp/Segments.h"

namespace lwtcp_test {

namespace {

// Adds big-endian 16-bit words; an odd last byte becomes the high half of a word. The bytes 12 34
// 56 (hex) give 0x1234 + 0x5600, plus 6 and the length 3: 0x683D.
uint32_t sumWords(const std::vector<uint8_t>& seg, bool skipChecksum) {
    uint32_t acc = 0;
    for (size_t i = 0; i < seg.size(); i += 2) {
        if (skipChecksum && i == 12)
            continue;
        const uint32_t hi = seg[i];
        const uint32_t lo = i + 1 < seg.size() ? seg[i + 1] : 0;
        acc += (hi << 8) | lo;
    }
    acc += 6;  // protocol
    acc += static_cast<uint32_t>(seg.size());
    // One fold can carry again, hence the loop: 0x1FFFF becomes 0x10000, then 1.
    while (acc >> 16)
        acc = (acc & 0xFFFF) + (acc >> 16);
    return acc;
}

}  // namespace

uint16_t segmentChecksum(const std::vector<uint8_t>& seg) {
    return static_cast<uint16_t>(~sumWords(seg, true));
}

bool checksumValid(const std::vector<uint8_t>& seg) {
    if (seg.size() < 16)
        return false;
    // The stored field is the complement of the sum of everything else, so adding it back gives
    // all ones.
    return sumWords(seg, false) == 0xFFFF;
}

std::vector<uint8_t> buildSegment(const SegmentSpec& spec) {
    std::vector<uint8_t> opts = spec.options;
    while (opts.size() % 4 != 0)
        opts.push_back(0);
    std::vector<uint8_t> seg(16 + opts.size() + spec.data.size(), 0);
    auto put32 = [&](size_t at, uint32_t v) {
        seg[at] = static_cast<uint8_t>(v >> 24);
        seg[at + 1] = static_cast<uint8_t>(v >> 16);
        seg[at + 2] = static_cast<uint8_t>(v >> 8);
        seg[at + 3] = static_cast<uint8_t>(v);
    };
    put32(0, spec.seq);
    put32(4, spec.ack);
    // The header length sits in the upper four bits in units of 4 bytes: 8 bytes of options give
    // 24 / 4 = 6, stored as 0x60. Four bits hold at most 15, so options may take up to 44 bytes.
    seg[8] = static_cast<uint8_t>(((16 + opts.size()) / 4) << 4);
    seg[9] = spec.flags;
    seg[10] = static_cast<uint8_t>(spec.wnd >> 8);
    seg[11] = static_cast<uint8_t>(spec.wnd);
    std::copy(opts.begin(), opts.end(), seg.begin() + 16);
    std::copy(spec.data.begin(), spec.data.end(),
              seg.begin() + 16 + static_cast<long>(opts.size()));
    // The checksum covers all other bytes, so it comes last.
    const uint16_t ck = segmentChecksum(seg);
    seg[12] = static_cast<uint8_t>(ck >> 8);
    seg[13] = static_cast<uint8_t>(ck);
    return seg;
}

std::vector<uint8_t> makeSegment(uint32_t seq, uint32_t ack, uint8_t flags, uint16_t wnd,
                                 std::vector<uint8_t> options, std::vector<uint8_t> data) {
    SegmentSpec spec;
    spec.seq = seq;
    spec.ack = ack;
    spec.flags = flags;
    spec.wnd = wnd;
    spec.options = std::move(options);
    spec.data = std::move(data);
    return buildSegment(spec);
}

ParsedSegment parseSegment(const std::vector<uint8_t>& seg) {
    ParsedSegment out;
    if (seg.size() < 16)
        return out;
    auto get32 = [&](size_t at) {
        return (uint32_t{seg[at]} << 24) | (uint32_t{seg[at + 1]} << 16) |
               (uint32_t{seg[at + 2]} << 8) | seg[at + 3];
    };
    out.seq = get32(0);
    out.ack = get32(4);
    out.flags = seg[9];
    out.wnd = static_cast<uint16_t>((seg[10] << 8) | seg[11]);
    // A byte of 0x60 gives 6 * 4 = 24: options are bytes 16 to 23 and data starts at 24.
    const size_t hdr = (seg[8] >> 4) * 4u;
    out.options.assign(seg.begin() + 16, seg.begin() + static_cast<long>(hdr));
    out.data.assign(seg.begin() + static_cast<long>(hdr), seg.end());
    return out;
}

void feed(lwtcp::tcp_pcb* pcb, const std::vector<uint8_t>& seg) {
    lwtcp::tcp_input(lwtcp::buf_from_bytes(seg.data(), seg.size()), pcb);
}

}  // namespace lwtcp_test
