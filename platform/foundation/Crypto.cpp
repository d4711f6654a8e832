/*
 * Wraps OpenSSL for MD5 hex digests, secure random bytes and Base64. A digest is made either in
 * one call with md5Hex, which reuses a context per thread, or piecewise through an Md5 object that
 * owns its context. Random and decoding failures reach the caller as false or nullopt.
 */
#include "platform/foundation/Crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>

namespace plat {

namespace {
// Writes the high half of each byte first, so 0xa7 becomes "a7".
std::string hex(const unsigned char* d, unsigned n) {
    static const char digits[] = "0123456789abcdef";
    std::string out(size_t(n) * 2, '0');
    for (unsigned i = 0; i < n; ++i) {
        out[2 * i] = digits[d[i] >> 4];
        out[2 * i + 1] = digits[d[i] & 15];
    }
    return out;
}

// The MD5 implementation, fetched from the provider once for the process: looking it up again
// for each digest costs more than digesting a short key.
const EVP_MD* md5Method() {
    // Initialised once even when threads race, and kept until the process ends. If the fetch
    // fails, EVP_md5() serves instead.
    static EVP_MD* const method = EVP_MD_fetch(nullptr, "MD5", nullptr);
    return method ? method : EVP_md5();
}

// One context per thread for one-shot digests; it is initialised again for each of them.
struct ThreadContext {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~ThreadContext() { EVP_MD_CTX_free(ctx); }
};
}  // namespace

std::string md5Hex(std::string_view bytes) {
    thread_local ThreadContext context;
    EVP_MD_CTX* ctx = context.ctx;
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    // Initialising again discards whatever an earlier digest left in the context. If any step
    // fails, the digest is started afresh with an Md5 object and its own context.
    if (!ctx || EVP_DigestInit_ex2(ctx, md5Method(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx, bytes.data(), bytes.size()) != 1 ||
        EVP_DigestFinal_ex(ctx, d, &n) != 1) {
        Md5 m;
        m.update(bytes);
        return m.hexDigest();
    }
    return hex(d, n);
}

Md5::Md5() : ctx_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), md5Method(), nullptr);
}

Md5::~Md5() {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
}

void Md5::update(const void* data, size_t size) {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, size);
}

// Finalises the context, so call it once, after the last update.
std::string Md5::hexDigest() {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), d, &n);
    return hex(d, n);
}

bool secureRandomBytes(void* out, size_t size) {
    auto* p = static_cast<unsigned char*>(out);
    while (size > 0) {
        // RAND_bytes takes an int count, so larger requests are split: 3 GiB is filled as
        // 2147483647 bytes and then 1073741825.
        int chunk = size > size_t(INT_MAX) ? INT_MAX : int(size);
        if (RAND_bytes(p, chunk) != 1) {
            // Earlier chunks may already be written, so after false the caller must not use the
            // buffer.
            return false;
        }
        p += chunk;
        size -= size_t(chunk);
    }
    return true;
}

std::optional<std::vector<uint8_t>> secureRandomBytes(size_t size) {
    std::vector<uint8_t> v(size);
    if (!secureRandomBytes(v.data(), size)) {
        return std::nullopt;
    }
    return v;
}

std::string base64Encode(const void* data, size_t size) {
    // EVP_EncodeBlock also writes a closing NUL, hence the extra byte. For 4 input bytes the
    // buffer has 4 * 2 + 1 = 9 bytes, and the resize leaves 8 characters.
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            static_cast<const unsigned char*>(data), int(size));
    out.resize(size_t(n));
    return out;
}

std::optional<std::vector<uint8_t>> base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::vector<uint8_t> out(text.size() / 4 * 3 + 1);
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                            int(text.size()));
    if (n < 0) {
        return std::nullopt;
    }
    // EVP_DecodeBlock counts the padding as zero bytes; take them off.
    size_t pad = 0;
    // For "QQ==" the decoder reports 3 bytes; two padding signs take off 2 and leave the single
    // byte 0x41.
    if (!text.empty() && text.back() == '=') {
        pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    }
    out.resize(size_t(n) - pad);
    return out;
}

}  // namespace plat
