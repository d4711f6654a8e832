#pragma once
// Byte helpers the test trees share: hex text, SHA-256 digests and a reproducible byte stream.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vbtest {

// Lower-case hex of n bytes.
std::string toHex(const void* data, size_t n);
inline std::string toHex(const std::vector<uint8_t>& bytes) {
    return toHex(bytes.data(), bytes.size());
}

// The bytes of hex text; characters that are no hex digit (spaces between groups) are skipped.
std::vector<uint8_t> fromHex(const std::string& text);

// SHA-256 of n bytes, as lower-case hex.
std::string sha256Hex(const void* data, size_t n);
inline std::string sha256Hex(const std::vector<uint8_t>& bytes) {
    return sha256Hex(bytes.data(), bytes.size());
}

// Incremental SHA-256 (hex digest).
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(const void* data, size_t n);
    std::string hex();  // ends the digest

  private:
    struct Ctx;
    std::unique_ptr<Ctx> ctx_;
};

// A reproducible byte stream (xorshift64, eight bytes a step, low byte first); the same state
// gives the same bytes on both ends of a transfer.
class XorShiftBytes {
  public:
    explicit XorShiftBytes(uint64_t state) : state_(state) {}
    void fill(void* out, size_t n) {
        auto* p = static_cast<uint8_t*>(out);
        for (size_t i = 0; i < n; ++i) {
            if (left_ == 0) {
                state_ ^= state_ << 13;
                state_ ^= state_ >> 7;
                state_ ^= state_ << 17;
                word_ = state_;
                left_ = 8;
            }
            p[i] = static_cast<uint8_t>(word_);
            word_ >>= 8;
            --left_;
        }
    }

  private:
    uint64_t state_;
    uint64_t word_ = 0;
    int left_ = 0;
};

}  // namespace vbtest
