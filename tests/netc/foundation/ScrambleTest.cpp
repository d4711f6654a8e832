// The fixed-key scrambling against golden bytes, its inverse, spans and tails.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "netc/Include/netc_message.h"
#include "tests/netc/foundation/GoldenVectors.h"

namespace {

// Checks the scrambling from several sides: known output bytes, the layout of tails, round trips,
// and split or partial messages. Inputs come from a deterministic byte pattern, and expected
// outputs from literals, hex vectors or a second call. Nearly all work passes through two wrappers
// that also catch a write past the output's end. Fixed bytes matter beside the round trips, since
// an error made alike in both directions would cancel out there.
std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = static_cast<uint8_t>(i * 37 + 11);
    }
    return v;
}

// Reads two digits at a time, so "0b30" gives 0x0B, 0x30. An odd last digit is dropped, and
// std::stoi throws on a pair that does not start with a hex digit.
std::vector<uint8_t> fromHex(const char* hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; hex[i] != '\0' && hex[i + 1] != '\0'; i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
    }
    return out;
}

// The length is cast to 16 bits, so inputs must stay within 65,535 bytes. The guard byte is
// removed before returning, which lets callers compare whole vectors.
std::vector<uint8_t> scramble(const std::vector<uint8_t>& in, uint16_t span) {
    std::vector<uint8_t> out(in.size() + 1, 0xEE);  // one guard byte past the end
    _NETC_Scramble(in.data(), out.data(), static_cast<uint16_t>(in.size()), span);
    EXPECT_EQ(out.back(), 0xEE) << "wrote past the length";
    out.pop_back();
    return out;
}

std::vector<uint8_t> unscramble(const std::vector<uint8_t>& in, uint16_t span) {
    std::vector<uint8_t> out(in.size() + 1, 0xEE);
    _NETC_Unscramble(in.data(), out.data(), static_cast<uint16_t>(in.size()), span);
    EXPECT_EQ(out.back(), 0xEE) << "wrote past the length";
    out.pop_back();
    return out;
}

// The tail checks index this from 0 at the tail's first byte, not from the tail's offset in the
// message.
const char kKey[] = "Marble owls guard quiet lakes 7?";

TEST(Scramble, ZeroBlockMatchesTheHandWorkedBytes) {
    const std::vector<uint8_t> zero(16, 0);
    const std::vector<uint8_t> expect = {0x84, 0xED, 0x4E, 0x0E, 0xE6, 0xCE, 0xC2, 0xEA,
                                         0xAC, 0xAC, 0x49, 0x2E, 0xDE, 0xC4, 0x40, 0xD8};
    EXPECT_EQ(scramble(zero, 16), expect);
    EXPECT_EQ(unscramble(expect, 16), zero);
}

TEST(Scramble, GoldenVectorsForEveryTailAndTheSpans) {
    for (const golden::Vector& v : golden::kVectors) {
        const std::vector<uint8_t> in = pattern(v.length);
        const std::vector<uint8_t> expect = fromHex(v.hex);
        // Stops the test at a vector whose hex text does not match its stated length, before any
        // bytes are compared.
        ASSERT_EQ(expect.size(), v.length);
        EXPECT_EQ(scramble(in, v.span), expect) << "length " << v.length << " span " << v.span;
        EXPECT_EQ(unscramble(expect, v.span), in) << "length " << v.length;
    }
}

TEST(Scramble, TailsAreXoredWithTheKeyThenPermuted) {
    // 16 + 38 bytes: a 6-byte tail, only XORed. 16 + 40: an 8-byte tail, XORed and permuted.
    const std::vector<uint8_t> in54 = pattern(54);
    const std::vector<uint8_t> out54 = scramble(in54, 54);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(out54[48 + i], in54[48 + i] ^ static_cast<uint8_t>(kKey[i]));
    }
    const std::vector<uint8_t> in56 = pattern(56);
    const std::vector<uint8_t> out56 = scramble(in56, 56);
    // The swaps are 0-7, 1-4, 2-3 and 5-6, so the table is its own inverse. The key index is
    // permuted too because the XOR comes first: out56[48] is in56[55] ^ kKey[7].
    const int p8[8] = {7, 4, 3, 2, 1, 6, 5, 0};
    for (int j = 0; j < 8; ++j) {
        EXPECT_EQ(out56[48 + j], in56[48 + p8[j]] ^ static_cast<uint8_t>(kKey[p8[j]]));
    }
    // 16 + 32: no tail at all, and the blocks do not depend on what follows.
    EXPECT_EQ(std::vector<uint8_t>(out54.begin(), out54.begin() + 48), scramble(pattern(48), 48));

    // The permutations undo themselves; other lengths are copied.
    for (uint16_t t : {2, 4, 8, 3, 6}) {
        const std::vector<uint8_t> in = pattern(t);
        std::vector<uint8_t> once(t);
        std::vector<uint8_t> twice(t);
        _NETC_ScrambleTail(in.data(), once.data(), t);
        _NETC_ScrambleTail(once.data(), twice.data(), t);
        EXPECT_EQ(twice, in) << t;
        if (t == 3 || t == 6) {
            EXPECT_EQ(once, in);
        } else {
            // The pattern's first 256 bytes are all different, so moving any of them shows up
            // here.
            EXPECT_NE(once, in);
        }
    }
}

TEST(Scramble, RoundTripsEveryLengthAndSpan) {
    for (uint16_t length = 0; length <= 1404; ++length) {
        const std::vector<uint8_t> in = pattern(length);
        // Span 0 and spans beyond the message, such as length + 1, must round-trip too. Both
        // directions need the same span.
        for (uint16_t span : {length, uint16_t(0), uint16_t(16), uint16_t(48), uint16_t(64),
                              uint16_t(length + 1)}) {
            ASSERT_EQ(unscramble(scramble(in, span), span), in)
                << "length " << length << " span " << span;
        }
    }
}

// Receivers unscramble the header alone (span 16), then the body alone; that must give the
// same bytes as the message scrambled in one piece, whole or over its first 64 bytes.
TEST(Scramble, HeaderThenBodyReadsWhatWasScrambledWhole) {
    for (uint16_t length = 16; length <= 1416; ++length) {
        const std::vector<uint8_t> in = pattern(length);
        const uint16_t body = length - 16;
        for (bool partial : {false, true}) {
            const std::vector<uint8_t> wire = scramble(in, partial ? 64 : length);
            std::vector<uint8_t> out(length);
            _NETC_Unscramble(wire.data(), out.data(), 16, 16);
            // Splitting works because the header is exactly one 16-byte block, so the body starts
            // on a block boundary and keeps the same tail: 54 bytes leave a body of 38, two blocks
            // and the same 6-byte tail. The partial span drops from 64 to 48 for the 16 header
            // bytes already done.
            _NETC_Unscramble(wire.data() + 16, out.data() + 16, body, partial ? 48 : body);
            ASSERT_EQ(out, in) << "length " << length << " partial " << partial;
        }
    }
}

TEST(Scramble, PartialSpanLeavesTheRestPlain) {
    const std::vector<uint8_t> big = pattern(16 + 1000);
    const std::vector<uint8_t> wire = scramble(big, 64);
    EXPECT_TRUE(std::equal(wire.begin() + 64, wire.end(), big.begin() + 64));
    // Shows only that something in the first 64 bytes changed, not that each byte did.
    EXPECT_NE(std::vector<uint8_t>(wire.begin(), wire.begin() + 64),
              std::vector<uint8_t>(big.begin(), big.begin() + 64));
    // A message shorter than the span is scrambled whole.
    const std::vector<uint8_t> small = pattern(16 + 40);
    EXPECT_EQ(scramble(small, 64), scramble(small, 56));
}

TEST(Scramble, PrivateEntryPointsNeedTheMagic) {
    const std::vector<uint8_t> in = pattern(40);
    // The fill makes a refused call visible: with a wrong magic, zero included, the output must
    // keep every 0x5A.
    std::vector<uint8_t> out(40, 0x5A);
    Luffy(in.data(), out.data(), 40, 40, 0x12345678);
    EXPECT_EQ(out, std::vector<uint8_t>(40, 0x5A));
    Zoro(in.data(), out.data(), 40, 40, 0);
    EXPECT_EQ(out, std::vector<uint8_t>(40, 0x5A));
    Luffy(in.data(), out.data(), 40, 40, NETC_PRIVATE_MAGIC);
    EXPECT_EQ(out, scramble(in, 40));
    std::vector<uint8_t> back(40);
    Zoro(out.data(), back.data(), 40, 40, NETC_PRIVATE_MAGIC);
    EXPECT_EQ(back, in);
}

}  // namespace
