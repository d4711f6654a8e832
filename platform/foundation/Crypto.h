#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Digests, random bytes and base64, over OpenSSL.
namespace plat {

// MD5 of the bytes, as 32 lower-case hexadecimal digits.
std::string md5Hex(std::string_view bytes);

// Incremental MD5 for data that arrives in pieces (files).
class Md5 {
  public:
    Md5();
    ~Md5();
    Md5(const Md5&) = delete;
    Md5& operator=(const Md5&) = delete;
    void update(const void* data, size_t size);
    void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
    // The digest as 32 lower-case hexadecimal digits; the object is spent afterwards.
    std::string hexDigest();

  private:
    void* ctx_;
};

// Fills `out` with `size` bytes from the system's secure random generator; false when the
// generator fails (nothing usable is in `out` then).
bool secureRandomBytes(void* out, size_t size);
// `size` secure random bytes, or nothing when the generator fails.
std::optional<std::vector<uint8_t>> secureRandomBytes(size_t size);

std::string base64Encode(const void* data, size_t size);
// Standard base64 with padding; nothing when the text is not valid base64.
std::optional<std::vector<uint8_t>> base64Decode(std::string_view text);

}  // namespace plat
