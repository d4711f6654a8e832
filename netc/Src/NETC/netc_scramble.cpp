// The fixed-key scrambling of NETC messages: 16-byte blocks of per-word rotations, an XOR with
// the key and a byte shuffle, and a short tail XORed with the key and permuted.
#include <cstring>

#include "netc/Include/netc_message.h"
#include "netc/Src/NETC/NetcScrambleKey.h"

namespace netc {
namespace {

// Turns message bytes into their scrambled form and back with a fixed key. The extern C entry
// points all end in one template, transform, which copies what lies past the span, runs whole
// 16-byte blocks through the block functions and hands the remainder to _NETC_ScrambleTail. Each
// direction undoes the other step by step, so a rotation count, the key order or a permutation can
// only be changed for both at once.
inline uint32_t rotr(uint32_t v, unsigned n) {
    return (v >> n) | (v << (32u - n));
}

// n must stay between 1 and 31, here and in rotr: a count of 0 would shift a 32-bit value by 32,
// which C++ leaves undefined.
inline uint32_t rotl(uint32_t v, unsigned n) {
    return (v << n) | (v >> (32u - n));
}

inline uint32_t load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);  // little-endian host (checked in netc_message.h)
    return v;
}

inline void store32(uint8_t* p, uint32_t v) {
    std::memcpy(p, &v, 4);
}

inline uint32_t byteOf(uint32_t v, unsigned i) {
    return (v >> (8u * i)) & 0xffu;
}

inline uint32_t word(uint32_t b0, uint32_t b1, uint32_t b2, uint32_t b3) {
    return b0 | (b1 << 8) | (b2 << 16) | (b3 << 24);
}

// The byte shuffle between the two rotation stages. It is its own inverse, so both directions
// use it.
inline void shuffle(const uint32_t a[4], uint32_t x[4]) {
    x[0] = word(byteOf(a[2], 3), byteOf(a[2], 1), byteOf(a[2], 0), byteOf(a[3], 3));
    x[1] = word(byteOf(a[3], 1), byteOf(a[2], 2), byteOf(a[3], 0), byteOf(a[3], 2));
    x[2] = word(byteOf(a[0], 2), byteOf(a[0], 1), byteOf(a[1], 1), byteOf(a[0], 0));
    x[3] = word(byteOf(a[1], 2), byteOf(a[1], 0), byteOf(a[1], 3), byteOf(a[0], 3));
}

void scrambleBlock(const uint8_t* in, uint8_t* out) {
    // All four words are loaded before the first store, so a block may be written over itself.
    uint32_t a[4];
    a[0] = rotr(load32(in), 1) ^ kScrambleWords[0];
    a[1] = rotr(load32(in + 4), 5) ^ kScrambleWords[1];
    a[2] = rotr(load32(in + 8), 9) ^ kScrambleWords[2];
    a[3] = rotr(load32(in + 12), 13) ^ kScrambleWords[3];
    uint32_t x[4];
    shuffle(a, x);
    store32(out, rotr(x[0], 3));
    store32(out + 4, rotr(x[1], 7));
    store32(out + 8, rotr(x[2], 11));
    store32(out + 12, rotr(x[3], 15));
}

void unscrambleBlock(const uint8_t* in, uint8_t* out) {
    uint32_t x[4];
    x[0] = rotl(load32(in), 3);
    x[1] = rotl(load32(in + 4), 7);
    x[2] = rotl(load32(in + 8), 11);
    x[3] = rotl(load32(in + 12), 15);
    uint32_t a[4];
    shuffle(x, a);
    // The key comes off before the rotation, the reverse of the order in scrambleBlock.
    store32(out, rotl(a[0] ^ kScrambleWords[0], 1));
    store32(out + 4, rotl(a[1] ^ kScrambleWords[1], 5));
    store32(out + 8, rotl(a[2] ^ kScrambleWords[2], 9));
    store32(out + 12, rotl(a[3] ^ kScrambleWords[3], 13));
}

template <bool Scramble>
void transform(const void* source, void* destination, uint16_t length, uint16_t span) {
    const auto* in = static_cast<const uint8_t*>(source);
    auto* out = static_cast<uint8_t*>(destination);
    // A span beyond the length is cut to it. With length 100 and span 40, n is 40: bytes 40 to 99
    // are copied as they are, two blocks cover 0 to 31, and the tail is 8 bytes.
    const size_t n = span < length ? span : length;
    if (n < length) {
        std::memcpy(out + n, in + n, length - n);
    }
    const size_t blocks = n - n % 16;
    for (size_t i = 0; i < blocks; i += 16) {
        if constexpr (Scramble) {
            scrambleBlock(in + i, out + i);
        } else {
            unscrambleBlock(in + i, out + i);
        }
    }
    const uint16_t t = static_cast<uint16_t>(n % 16);
    if (t == 0) {
        return;
    }
    uint8_t u[16];
    if constexpr (Scramble) {
        for (uint16_t i = 0; i < t; ++i) {
            u[i] = in[blocks + i] ^ static_cast<uint8_t>(kScrambleKey[i]);
        }
        _NETC_ScrambleTail(u, out + blocks, t);
    } else {
        // The permutation is undone first and the XOR second, since scrambling did the XOR first.
        _NETC_ScrambleTail(in + blocks, u, t);
        for (uint16_t i = 0; i < t; ++i) {
            out[blocks + i] = u[i] ^ static_cast<uint8_t>(kScrambleKey[i]);
        }
    }
}

}  // namespace
}  // namespace netc

extern "C" {

// Only tails of 2, 4 or 8 bytes are permuted; other lengths pass through with their order kept.
// Each table is its own inverse (in p8, 1 maps to 4 and 4 to 1), so both directions call this.
void _NETC_ScrambleTail(const void* source, void* destination, uint16_t length) {
    static const uint8_t p2[2] = {1, 0};
    static const uint8_t p4[4] = {2, 3, 0, 1};
    static const uint8_t p8[8] = {7, 4, 3, 2, 1, 6, 5, 0};
    const auto* in = static_cast<const uint8_t*>(source);
    auto* out = static_cast<uint8_t*>(destination);
    const uint8_t* p = length == 2 ? p2 : length == 4 ? p4 : length == 8 ? p8 : nullptr;
    if (p == nullptr) {
        if (length > 0 && out != in) {
            std::memmove(out, in, length);
        }
        return;
    }
    // The copy keeps the source bytes readable when source and destination are the same.
    uint8_t copy[8];
    std::memcpy(copy, in, length);
    for (uint16_t j = 0; j < length; ++j) {
        out[j] = copy[p[j]];
    }
}

void _NETC_Scramble(const void* source, void* destination, uint16_t length, uint16_t span) {
    netc::transform<true>(source, destination, length, span);
}

void _NETC_Unscramble(const void* source, void* destination, uint16_t length, uint16_t span) {
    netc::transform<false>(source, destination, length, span);
}

// With any other magic the destination is left unwritten.
void Luffy(const void* source, void* destination, uint16_t length, uint16_t span, uint32_t magic) {
    if (magic == NETC_PRIVATE_MAGIC) {
        _NETC_Scramble(source, destination, length, span);
    }
}

void Zoro(const void* source, void* destination, uint16_t length, uint16_t span, uint32_t magic) {
    if (magic == NETC_PRIVATE_MAGIC) {
        _NETC_Unscramble(source, destination, length, span);
    }
}

}  // extern "C"
