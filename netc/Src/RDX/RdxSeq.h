#pragma once

#include <cstdint>

// RDX sequence number as carried on the wire: a pair of 32-bit words. The low word runs from 0 to
// 0xF0000000 and then carries into the high word, so a sequence also has a plain position
// ("index"): high * 0xF0000001 + low. Comparison is by high word, then low word, unsigned.
struct RdxSeq {
    uint32_t low = 0;
    uint32_t high = 0;
};

constexpr uint32_t kRdxSeqLowMax = 0xF0000000u;
constexpr uint64_t kRdxSeqLowSpan = 0xF0000001ull;

// {0, 0}.
RdxSeq U64_zero();
// A copy of the value (kept for the protocol's vocabulary).
RdxSeq U64_copy(RdxSeq value);
// 1 when a > b, 0 when equal, -1 when a < b.
int U64_compare(RdxSeq a, RdxSeq b);
// The next sequence: low + 1 below 0xF0000000, else low 0 and high + 1.
RdxSeq U64_add(RdxSeq value);

// The position of a sequence, or false when the value cannot be produced by U64_add from {0, 0}
// (a low word above 0xF0000000) or the position does not fit in 64 bits.
bool rdxSeqToIndex(RdxSeq value, uint64_t* index);
RdxSeq rdxSeqFromIndex(uint64_t index);
