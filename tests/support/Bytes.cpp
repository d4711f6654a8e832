/*
 * Turns bytes into hex text and back, and computes SHA-256 digests in one call or piece by piece.
 * Both digest paths end in toHex(), so the same bytes give the same lower-case text however they
 * were split. A Sha256 object sets up its context on construction, takes data through update() and
 * is finished by hex(), after which it takes no more data.
 */
#include "tests/support/Bytes.h"

#include <openssl/evp.h>

namespace vbtest {

std::string toHex(const void* data, size_t n) {
    static const char* digits = "0123456789abcdef";
    const auto* p = static_cast<const uint8_t*>(data);
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

std::vector<uint8_t> fromHex(const std::string& text) {
    std::vector<uint8_t> out;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    // The first digit of a pair waits here, -1 meaning none does. Skipped characters leave it
    // alone, so "4 a" still gives 0x4a, while a lone last digit is dropped.
    int high = -1;
    for (char c : text) {
        const int n = nibble(c);
        if (n < 0)
            continue;
        if (high < 0) {
            high = n;
        } else {
            out.push_back(static_cast<uint8_t>(high * 16 + n));
            high = -1;
        }
    }
    return out;
}

std::string sha256Hex(const void* data, size_t n) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data, n, digest, &length, EVP_sha256(), nullptr);
    return toHex(digest, length);
}

struct Sha256::Ctx {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    ~Ctx() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {
    EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr);
}

Sha256::~Sha256() = default;

void Sha256::update(const void* data, size_t n) {
    EVP_DigestUpdate(ctx_->md, data, n);
}

std::string Sha256::hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx_->md, digest, &length);
    return toHex(digest, length);
}

}  // namespace vbtest
