#pragma once

#include <cstdint>

namespace netc {

// The fixed scrambling key. The block transform uses its first 16 bytes as four little-endian
// words; the tail transform uses its bytes from the start. Bytes 16 to 31 take part in nothing.
inline constexpr char kScrambleKey[33] = "Marble owls guard quiet lakes 7?";

constexpr uint32_t keyWord(int i) {
    return static_cast<uint32_t>(static_cast<uint8_t>(kScrambleKey[4 * i])) |
           static_cast<uint32_t>(static_cast<uint8_t>(kScrambleKey[4 * i + 1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(kScrambleKey[4 * i + 2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(kScrambleKey[4 * i + 3])) << 24;
}

inline constexpr uint32_t kScrambleWords[4] = {keyWord(0), keyWord(1), keyWord(2), keyWord(3)};

}  // namespace netc
