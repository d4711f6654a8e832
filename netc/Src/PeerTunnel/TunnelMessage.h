// Tunnel messages on a session's RDX stream: a 4-byte header {type, slot, u16 length LE} and the
// payload. Pure codec, no I/O.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ptnl {

enum MessageType : uint8_t {
    kOpen = 1,
    kData = 2,
    kEof = 3,
    kClose = 4,
    kPause = 5,
    kResume = 6,
    kLogin = 7,  // also CREDIT on an open slot after the login
    kCredit = 7,
    kLoginOk = 8,
    kLoginRefused = 9,
    kProbe = 10,
    kProbeReply = 11,
};

constexpr size_t kHeaderSize = 4;
constexpr size_t kMaxData = 8192;        // bytes of one DATA message
constexpr size_t kPayloadBuffer = 8208;  // the dispatcher's payload buffer
constexpr size_t kOpenPayload = 16;      // sockaddr_in
constexpr size_t kProbePayload = 8;
constexpr size_t kProbeReplySize = 12;  // header + token + u16 0 + u16 port... see below

struct Header {
    uint8_t type = 0;
    uint8_t slot = 0;
    uint16_t length = 0;
};

void putHeader(uint8_t* out, const Header& h);
Header getHeader(const uint8_t* in);
uint32_t getU32(const uint8_t* in);
void putU32(uint8_t* out, uint32_t v);
uint16_t getU16(const uint8_t* in);
void putU16(uint8_t* out, uint16_t v);

// The probe chain: 91 for x <= 100, else x - 10.
uint32_t chain(uint32_t x);

// A header-only message (EOF, CLOSE, PAUSE, RESUME, CREDIT).
std::vector<uint8_t> bare(uint8_t type, uint8_t slot);
// OPEN for slot: target 127.0.0.1-style sockaddr_in (port and address in network order).
std::vector<uint8_t> openMessage(uint8_t slot, uint32_t addressNet, uint16_t portNet);
// The 16-byte OPEN payload as a socket address; the family is forced to AF_INET.
sockaddr_in openTarget(const uint8_t* payload);
// DATA header for n bytes (n <= kMaxData) followed by the bytes.
std::vector<uint8_t> dataMessage(uint8_t slot, const uint8_t* bytes, size_t n);
// LOGIN {version, length, data}; length <= 1000.
std::vector<uint8_t> login(uint32_t version, const void* data, uint32_t length);
// The device's answer: LOGIN_OK without payload, or OK / REFUSED carrying a result word.
std::vector<uint8_t> loginReply(bool withResult, int32_t result);
std::vector<uint8_t> probe(uint32_t token);
// 12 bytes: header {11, 0, 8}, u32 token, u16 0, u16 port (host order, little-endian).
std::vector<uint8_t> probeReply(uint32_t token, uint16_t port);

}  // namespace ptnl
