/*
 * Encodes and decodes the tunnel's messages as plain byte buffers. The integer helpers work byte
 * by byte, low byte first, so the wire format does not depend on the host's byte order; the header
 * functions build on them, and each message builder sizes a vector, writes the header and then
 * fills in the payload at fixed offsets. OPEN differs: its port and address are copied as they
 * stand, already in network order. Nothing here keeps state or checks buffer sizes, so callers
 * pass buffers and lengths that fit.
 */
#include "netc/Src/PeerTunnel/TunnelMessage.h"

#include <arpa/inet.h>

#include <cstring>

namespace ptnl {

void putU16(uint8_t* out, uint16_t v) {
    out[0] = static_cast<uint8_t>(v);
    out[1] = static_cast<uint8_t>(v >> 8);
}

uint16_t getU16(const uint8_t* in) {
    return static_cast<uint16_t>(in[0] | (in[1] << 8));
}

void putU32(uint8_t* out, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

uint32_t getU32(const uint8_t* in) {
    return static_cast<uint32_t>(in[0]) | (static_cast<uint32_t>(in[1]) << 8) |
           (static_cast<uint32_t>(in[2]) << 16) | (static_cast<uint32_t>(in[3]) << 24);
}

void putHeader(uint8_t* out, const Header& h) {
    out[0] = h.type;
    out[1] = h.slot;
    putU16(out + 2, h.length);
}

Header getHeader(const uint8_t* in) {
    return Header{in[0], in[1], getU16(in + 2)};
}

// The subtraction cannot wrap, as it is reached from 101 upwards: 101 gives 91 and 500 gives 490.
// Repeated steps from a small value stay at 91.
uint32_t chain(uint32_t x) {
    return x <= 100 ? 91u : x - 10u;
}

std::vector<uint8_t> bare(uint8_t type, uint8_t slot) {
    std::vector<uint8_t> m(kHeaderSize);
    putHeader(m.data(), Header{type, slot, 0});
    return m;
}

std::vector<uint8_t> openMessage(uint8_t slot, uint32_t addressNet, uint16_t portNet) {
    std::vector<uint8_t> m(kHeaderSize + kOpenPayload, 0);
    putHeader(m.data(), Header{kOpen, slot, static_cast<uint16_t>(kOpenPayload)});
    // The payload starts at m[4], so the family is its second byte and the first stays 0;
    // openTarget skips both. The port lands at payload offset 2 and the address at offset 4, and
    // the last eight bytes stay zero.
    m[5] = AF_INET;
    std::memcpy(&m[6], &portNet, 2);
    std::memcpy(&m[8], &addressNet, 4);
    return m;
}

sockaddr_in openTarget(const uint8_t* payload) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    std::memcpy(&a.sin_port, payload + 2, 2);
    std::memcpy(&a.sin_addr.s_addr, payload + 4, 4);
    return a;
}

std::vector<uint8_t> dataMessage(uint8_t slot, const uint8_t* bytes, size_t n) {
    std::vector<uint8_t> m(kHeaderSize + n);
    // The length field has 16 bits, so n must stay within the header's bound for DATA.
    putHeader(m.data(), Header{kData, slot, static_cast<uint16_t>(n)});
    if (n > 0) {
        std::memcpy(&m[kHeaderSize], bytes, n);
    }
    return m;
}

std::vector<uint8_t> login(uint32_t version, const void* bytes, uint32_t length) {
    std::vector<uint8_t> m(kHeaderSize + 8 + length, 0);
    // The length counts the version and length words too: 1000 bytes of data give 1008, in a
    // message of 1012 bytes.
    putHeader(m.data(), Header{kLogin, 0, static_cast<uint16_t>(length + 8)});
    putU32(&m[4], version);
    putU32(&m[8], length);
    // With a null pointer and a nonzero length the data bytes go out as zeros.
    if (length > 0 && bytes != nullptr) {
        std::memcpy(&m[12], bytes, length);
    }
    return m;
}

std::vector<uint8_t> loginReply(bool withResult, int32_t result) {
    if (!withResult) {
        return bare(kLoginOk, 0);
    }
    std::vector<uint8_t> m(kHeaderSize + 4);
    // The sign picks the type: -5 is sent as REFUSED, 0 and above as OK, and the word carries the
    // value in both cases.
    putHeader(m.data(), Header{result < 0 ? kLoginRefused : kLoginOk, 0, 4});
    putU32(&m[4], static_cast<uint32_t>(result));
    return m;
}

std::vector<uint8_t> probe(uint32_t token) {
    std::vector<uint8_t> m(kHeaderSize + kProbePayload, 0);
    putHeader(m.data(), Header{kProbe, 0, static_cast<uint16_t>(kProbePayload)});
    putU32(&m[4], token);
    return m;
}

std::vector<uint8_t> probeReply(uint32_t token, uint16_t port) {
    std::vector<uint8_t> m(12, 0);
    putHeader(m.data(), Header{kProbeReply, 0, 8});
    putU32(&m[4], token);
    // The port fills bytes 10 and 11; bytes 8 and 9 stay zero from the vector's initialisation.
    putU16(&m[10], port);
    return m;
}

}  // namespace ptnl
