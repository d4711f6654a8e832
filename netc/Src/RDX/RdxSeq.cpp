/*
 * Orders and advances two-word sequence numbers and converts them to and from a plain 64-bit
 * position.
 */
#include "netc/Src/RDX/RdxSeq.h"

RdxSeq U64_zero() {
    return RdxSeq{};
}

RdxSeq U64_copy(RdxSeq value) {
    return value;
}

int U64_compare(RdxSeq a, RdxSeq b) {
    if (a.high != b.high) {
        return a.high > b.high ? 1 : -1;
    }
    if (a.low != b.low) {
        return a.low > b.low ? 1 : -1;
    }
    return 0;
}

RdxSeq U64_add(RdxSeq value) {
    if (value.low < kRdxSeqLowMax) {
        ++value.low;
    } else {
        value.low = 0;
        ++value.high;
    }
    return value;
}

bool rdxSeqToIndex(RdxSeq value, uint64_t* index) {
    // Without this test, low 0xF0000001 with high 0 would share its index with low 0 and high 1.
    if (value.low > kRdxSeqLowMax) {
        return false;
    }
    const unsigned __int128 wide =
        static_cast<unsigned __int128>(value.high) * kRdxSeqLowSpan + value.low;
    if (wide > UINT64_MAX) {
        return false;
    }
    *index = static_cast<uint64_t>(wide);
    return true;
}

RdxSeq rdxSeqFromIndex(uint64_t index) {
    RdxSeq out;
    out.high = static_cast<uint32_t>(index / kRdxSeqLowSpan);
    // Index 0xF0000001 gives high 1 and low 0, just what U64_add makes of low 0xF0000000 and high
    // 0.
    out.low = static_cast<uint32_t>(index % kRdxSeqLowSpan);
    return out;
}
