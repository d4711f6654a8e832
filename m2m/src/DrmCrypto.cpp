/*
 * Does the number work of a Diffie-Hellman exchange and derives the tunnel key and IV from its
 * result. The sender calls CreateKeys or CreateFixedKeys, then a sender inter-key method, and
 * passes G, P and A on; the recipient stores G and P while making B, and each side then computes
 * the shared value from the other's public value. The members carry state between these calls,
 * with 0 meaning not set, so the order matters. With G = 5, P = 23, a = 6 and b = 15, A is 8, B is
 * 19 and both sides reach 2.
 */
#include "DrmCrypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <string>

#include "SecureRandom.h"
#include "Utils.h"

namespace {

using u128 = unsigned __int128;

// The product of two 64-bit values needs up to 128 bits, so it is widened before the reduction.
uint64_t mulMod(uint64_t a, uint64_t b, uint64_t m) {
    return static_cast<uint64_t>((static_cast<u128>(a) * b) % m);
}

// Square and multiply: each exponent bit squares the base, and a set bit also multiplies it into
// the result. For 3^5 mod 7 the result becomes 3, the base goes 3, 2, 4, and the last bit gives 3
// * 4 mod 7 = 5. Starting from 1 % modulus makes modulus 1 yield 0.
uint64_t powModU(uint64_t base, uint64_t exponent, uint64_t modulus) {
    uint64_t result = 1 % modulus;
    base %= modulus;
    while (exponent > 0) {
        if (exponent & 1) {
            result = mulMod(result, base, modulus);
        }
        base = mulMod(base, base, modulus);
        exponent >>= 1;
    }
    return result;
}

}  // namespace

long long DrmRandom() {
    return static_cast<long long>(SecureRandom64());
}

long long DrmPowMod(long long base, long long exponent, long long modulus) {
    if (modulus < 1 || exponent < 0) {
        return 0;
    }
    const auto m = static_cast<uint64_t>(modulus);
    long long reduced = base % modulus;  // in (-m, m)
    // The remainder takes the sign of the base, and a negative one would become a huge unsigned
    // number. For -3 mod 7 the remainder -3 becomes 4.
    if (reduced < 0) {
        reduced += modulus;
    }
    return static_cast<long long>(
        powModU(static_cast<uint64_t>(reduced), static_cast<uint64_t>(exponent), m));
}

bool DrmIsPrime(long long n) {
    if (n < 2) {
        return false;
    }
    static const uint64_t bases[] = {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37};
    const auto v = static_cast<uint64_t>(n);
    // Trial division settles small and even numbers, so the rounds below see only odd values above
    // 37, for which no base is a multiple of v.
    for (uint64_t p : bases) {
        if (v == p) {
            return true;
        }
        if (v % p == 0) {
            return false;
        }
    }
    // Splits v - 1 into d * 2^s with d odd. For 41 this is 5 * 2^3; base 2 gives 32, whose square
    // is 40 mod 41, that is v - 1, so the base passes.
    uint64_t d = v - 1;
    int s = 0;
    while ((d & 1) == 0) {
        d >>= 1;
        ++s;
    }
    for (uint64_t a : bases) {
        uint64_t x = powModU(a, d, v);
        if (x == 1 || x == v - 1) {
            continue;
        }
        bool composite = true;
        for (int r = 1; r < s && composite; ++r) {
            x = mulMod(x, x, v);
            if (x == v - 1) {
                composite = false;
            }
        }
        if (composite) {
            return false;
        }
    }
    return true;
}

void MD5(unsigned char* data, int length, unsigned char* digest16) {
    if (digest16 == nullptr || length < 0 || (data == nullptr && length > 0)) {
        return;
    }
    unsigned int size = 0;
    // Stands in for a null data pointer when the length is 0, so the digest of empty input is
    // still produced.
    static const unsigned char empty = 0;
    EVP_Digest(length > 0 ? data : &empty, static_cast<size_t>(length), digest16, &size, EVP_md5(),
               nullptr);
}

CDrmCrypto::~CDrmCrypto() {
    // OPENSSL_cleanse is used because plain zero writes to an object about to die may be optimised
    // away.
    OPENSSL_cleanse(&generator, sizeof generator);
    OPENSSL_cleanse(&modulus, sizeof modulus);
    OPENSSL_cleanse(&senderSecret, sizeof senderSecret);
    OPENSSL_cleanse(&recipientSecret, sizeof recipientSecret);
    OPENSSL_cleanse(&senderValue, sizeof senderValue);
    OPENSSL_cleanse(&recipientValue, sizeof recipientValue);
    OPENSSL_cleanse(&sharedValue, sizeof sharedValue);
}

// Type 2 drops the exchange values but keeps the shared one. KeyExist is false afterwards, so the
// next CreateKeys draws a new pair.
void CDrmCrypto::CleanMem(unsigned long type) {
    generator = modulus = senderSecret = recipientSecret = senderValue = recipientValue = 0;
    if (type != 2) {
        sharedValue = 0;
    }
}

bool CDrmCrypto::KeyExist() const {
    return generator != 0 && modulus != 0;
}

long long CDrmCrypto::randomSecret() {
    // Uniform in [1, 2^31).
    return 1 + static_cast<long long>(SecureRandomBelow(static_cast<uint32_t>(kLimit - 1)));
}

long long CDrmCrypto::makePrime() {
    const auto r = static_cast<uint32_t>(DrmRandom());
    // The mask keeps 31 bits and even values move up by one, so only odd candidates are tested. A
    // draw of 8 becomes 9, which fails, and then 11, which is returned. A draw of 0 or 1 ends at
    // 3.
    long long candidate = static_cast<long long>(r & 0x7FFFFFFFu);
    if ((r & 1u) == 0) {
        candidate += 1;  // odd, at most 2^31 - 1
    }
    // Prime gaps below 2^31 are under 300, so this ends long before its cap; 2^31 - 1 is prime.
    for (int step = 0; step < 100000 && candidate < kLimit; ++step, candidate += 2) {
        if (DrmIsPrime(candidate)) {
            return candidate;
        }
    }
    return kLimit - 1;
}

int CDrmCrypto::CreateKeys(long long& G, long long& P) {
    // A stored pair is kept, so repeated calls return the same values.
    if (!KeyExist()) {
        const long long first = makePrime();
        const long long second = makePrime();
        generator = first < second ? first : second;
        modulus = first < second ? second : first;
    }
    G = generator;
    P = modulus;
    return 0;
}

int CDrmCrypto::CreateFixedKeys(long long& G, long long& P, long long g, long long p) {
    if (IsValidFixedPair(g, p)) {
        generator = g < p ? g : p;
        modulus = g < p ? p : g;
    } else {
        // Without this reset CreateKeys would find the old pair and return it. A valid pair is
        // only put in order: g = 23 and p = 5 are stored as G = 5 and P = 23.
        generator = modulus = 0;
        CreateKeys(G, P);
    }
    G = generator;
    P = modulus;
    return 0;
}

int CDrmCrypto::CreateSenderInterKey(long long& A) {
    // 0 is outside the range of a fixed secret, so it selects a random one.
    return CreateFixedSenderInterKey(A, 0);
}

int CDrmCrypto::CreateFixedSenderInterKey(long long& A, long long a) {
    if (modulus < 3 || generator < 1) {
        return -1;
    }
    senderSecret = IsValidFixedSecret(a) ? a : randomSecret();
    senderValue = DrmPowMod(generator, senderSecret, modulus);
    A = senderValue;
    return 0;
}

int CDrmCrypto::CreateRecipientInterKey(long long& B, long long g, long long p) {
    return CreateFixedRecipientInterKey(B, g, p, 0);
}

int CDrmCrypto::CreateFixedRecipientInterKey(long long& B, long long g, long long p, long long b) {
    if (p < 3 || g < 1) {
        return -1;
    }
    generator = g;
    modulus = p;
    recipientSecret = IsValidFixedSecret(b) ? b : randomSecret();
    recipientValue = DrmPowMod(g, recipientSecret, p);
    B = recipientValue;
    return 0;
}

long long CDrmCrypto::CreateSenderEncryptionKey(long long B) {
    // The check on B also refuses a modulus below 3, so this fails until a pair is stored and a
    // secret made. The error value -1 cannot be mistaken for a shared value, which is at least 0.
    if (!IsValidKeyAnswer(B, modulus) || senderSecret == 0) {
        return -1;
    }
    recipientValue = B;
    sharedValue = DrmPowMod(B, senderSecret, modulus);
    return sharedValue;
}

long long CDrmCrypto::CreateRecipientEncryptionKey(long long A) {
    if (modulus < 3 || A < 0 || A >= modulus || recipientSecret == 0) {
        return -1;
    }
    senderValue = A;
    sharedValue = DrmPowMod(A, recipientSecret, modulus);
    return sharedValue;
}

int CDrmCrypto::GetValue(long long& out, unsigned long type) const {
    switch (type) {
        case kModulus:
            out = modulus;
            break;
        case kGenerator:
            out = generator;
            break;
        case kSenderSecret:
            out = senderSecret;
            break;
        case kRecipientSecret:
            out = recipientSecret;
            break;
        case kSenderValue:
            out = senderValue;
            break;
        case kRecipientValue:
            out = recipientValue;
            break;
        case kSharedValue:
            out = sharedValue;
            break;
        default:
            break;
    }
    // An unknown type also returns 0, so callers should set out beforehand.
    return 0;
}

bool CDrmCrypto::IsValidKeyRequest(long long P, long long G, long long A) {
    return P >= 3 && G >= 1 && A >= 0 && A < P;
}

bool CDrmCrypto::IsValidKeyAnswer(long long B, long long P) {
    return P >= 3 && B >= 0 && B < P;
}

bool CDrmCrypto::IsValidFixedPair(long long g, long long p) {
    if (g < 1 || p < 1 || g >= kLimit || p >= kLimit || g == p) {
        return false;
    }
    // Rejects 1 and 2, whose modulus the inter-key methods would refuse.
    return (g > p ? g : p) >= 3;
}

bool CDrmCrypto::IsValidFixedSecret(long long x) {
    return x >= 1 && x < kLimit;
}

void CDrmCrypto::MakeTunnelKey(long long shared, unsigned char key[16]) {
    std::string text = CUtils::StringHelper::Int64ToString(shared);
    MD5(reinterpret_cast<unsigned char*>(text.data()), static_cast<int>(text.size()), key);
}

void CDrmCrypto::MakeTunnelIV(const unsigned char key[16], unsigned char iv[16]) {
    for (int i = 0; i < 16; ++i) {
        iv[i] = 0;
    }
    // Each sum is computed as int and cut to its low byte: 200 + 100 = 300 is stored as 44. The IV
    // depends on the key alone, so equal keys give equal IVs.
    iv[2] = static_cast<unsigned char>(key[0] + key[15]);
    iv[5] = static_cast<unsigned char>(key[1] + key[13]);
    iv[8] = static_cast<unsigned char>(key[14] + key[15]);
    iv[12] = static_cast<unsigned char>(key[11] + key[12]);
    iv[14] = static_cast<unsigned char>(key[3] + key[9]);
}
