#include "BasePacket.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

void putLE32(char* p, uint32_t v) {
    p[0] = static_cast<char>(v & 0xFF);
    p[1] = static_cast<char>((v >> 8) & 0xFF);
    p[2] = static_cast<char>((v >> 16) & 0xFF);
    p[3] = static_cast<char>((v >> 24) & 0xFF);
}

uint32_t getLE32(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return static_cast<uint32_t>(u[0]) | (static_cast<uint32_t>(u[1]) << 8) |
           (static_cast<uint32_t>(u[2]) << 16) | (static_cast<uint32_t>(u[3]) << 24);
}

}  // namespace

CBasePacket::CBasePacket(int commandId_, int length_, const char* data)
    : commandId(commandId_), length(length_ > 0 ? length_ : 0) {
    const size_t total = static_cast<size_t>(length) + HeaderSize;
    // Every received frame is built here: the payload is written once, masked as it is copied,
    // and zero-filled only when there are no bytes to copy.
    const bool copied = length > 0 && data != nullptr;
    raw.reset(copied ? new char[total] : new char[total]());
    putLE32(raw.get(), static_cast<uint32_t>(commandId));
    putLE32(raw.get() + 4, static_cast<uint32_t>(length));
    if (copied) {
        CopyThruMask(raw.get() + HeaderSize, data, length);
    }
}

CBasePacket::CBasePacket(const CBasePacket& other)
    : commandId(other.commandId), length(other.length) {
    const size_t total = static_cast<size_t>(length) + HeaderSize;
    raw.reset(new char[total]);
    std::memcpy(raw.get(), other.raw.get(), total);
}

CBasePacket& CBasePacket::operator=(const CBasePacket& other) {
    if (this != &other) {
        *this = CBasePacket(other);
    }
    return *this;
}

bool CBasePacket::getHeaderInfo(const char* bytes, unsigned long size, int& commandId_,
                                int& length_) {
    if (bytes == nullptr || size < static_cast<unsigned long>(HeaderSize)) {
        return false;
    }
    commandId_ = static_cast<int>(getLE32(bytes));
    length_ = static_cast<int>(getLE32(bytes + 4));
    return true;
}

void CBasePacket::GetDataThruMask(char* data, int length_) {
    if (data != nullptr) {
        CopyThruMask(data, data, length_);
    }
}

void CBasePacket::CopyThruMask(char* to, const char* from, int length_) {
    if (length_ <= 0) {
        return;
    }
    // ceil(L / 4) - 1 groups are masked; only the low two bytes of each group's mask are
    // non-zero. Every byte a tunnel forwards passes through here twice, so the groups are
    // masked 32 bytes (eight groups) at a time; the last group is copied as it is. Each word
    // is read before it is written, so to may be from.
    const size_t size = static_cast<size_t>(length_);
    const size_t masked = length_ <= 4 ? 0 : (size + 3) / 4 * 4 - 4;
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i wide = _mm_set1_epi32(0x6C2E);
    for (; i + 32 <= masked; i += 32) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 16));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), _mm_xor_si128(a, wide));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i + 16), _mm_xor_si128(b, wide));
    }
#endif
    static constexpr unsigned char kPattern[8] = {0x2E, 0x6C, 0, 0, 0x2E, 0x6C, 0, 0};
    uint64_t mask = 0;
    std::memcpy(&mask, kPattern, sizeof mask);
    for (; i + 8 <= masked; i += 8) {
        uint64_t word = 0;
        std::memcpy(&word, from + i, sizeof word);
        word ^= mask;
        std::memcpy(to + i, &word, sizeof word);
    }
    for (; i < masked; i += 4) {
        to[i] = static_cast<char>(from[i] ^ 0x2E);
        to[i + 1] = static_cast<char>(from[i + 1] ^ 0x6C);
        to[i + 2] = from[i + 2];
        to[i + 3] = from[i + 3];
    }
    if (to != from) {
        std::memcpy(to + masked, from + masked, size - masked);
    }
}
