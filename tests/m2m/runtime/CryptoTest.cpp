// Key-exchange arithmetic: modular power, primes, MD5, both sides of the exchange, key and IV.
#include <gtest/gtest.h>

#include <openssl/bn.h>

#include <cstring>
#include <memory>
#include <string>

#include "Config.h"
#include "DrmCrypto.h"
#include "HexUtil.h"
#include "SecureRandom.h"

namespace {

// base^exponent mod modulus with OpenSSL's big numbers (an independent reference).
long long bnPowMod(long long base, unsigned long long exponent, long long modulus) {
    // BN_set_word takes an unsigned word, so callers must pass values that are not negative. The
    // result is below the modulus and therefore fits one word again.
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* b = BN_new();
    BIGNUM* e = BN_new();
    BIGNUM* m = BN_new();
    BIGNUM* r = BN_new();
    BN_set_word(b, static_cast<BN_ULONG>(base));
    BN_set_word(e, static_cast<BN_ULONG>(exponent));
    BN_set_word(m, static_cast<BN_ULONG>(modulus));
    BN_mod_exp(r, b, e, m, ctx);
    const auto result = static_cast<long long>(BN_get_word(r));
    BN_free(b);
    BN_free(e);
    BN_free(m);
    BN_free(r);
    BN_CTX_free(ctx);
    return result;
}

bool bnIsPrime(long long n) {
    BIGNUM* b = BN_new();
    BN_set_word(b, static_cast<BN_ULONG>(n));
    // BN_check_prime returns 1 for a prime, 0 for a composite and -1 on error; comparing with 1
    // keeps an error from counting as prime. The null arguments mean no caller-supplied context
    // and no progress callback.
    const int prime = BN_check_prime(b, nullptr, nullptr);
    BN_free(b);
    return prime == 1;
}

std::string md5Hex(const std::string& text) {
    unsigned char digest[16];
    // The copy provides writable bytes for the call and leaves the caller's string alone.
    std::string copy = text;
    MD5(reinterpret_cast<unsigned char*>(copy.data()), static_cast<int>(copy.size()), digest);
    return toHex(digest, 16);
}

// Each side's results are kept apart, so the tests can compare two separately computed values.
struct Exchange {
    long long G, P, A, B, hostShared, clientShared;
    unsigned char hostKey[16], clientKey[16], hostIv[16], clientIv[16];
};

// Both roles as the tunnel runs them, from the fixed values the configuration holds.
Exchange runExchange() {
    Exchange x{};
    long long g = 0, p = 0, a = 0;
    Config::Host::GetFixedKey(g, p, a);
    CDrmCrypto host;
    // Zero stands for "draw at random". G and P are used only as a pair, while a and b are each
    // decided alone.
    if (g != 0 && p != 0) {
        host.CreateFixedKeys(x.G, x.P, g, p);
    } else {
        host.CreateKeys(x.G, x.P);
    }
    // G and P must be in place first, since A is G^a mod P; without them the call returns -1.
    EXPECT_EQ(a != 0 ? host.CreateFixedSenderInterKey(x.A, a) : host.CreateSenderInterKey(x.A), 0);

    EXPECT_TRUE(CDrmCrypto::IsValidKeyRequest(x.P, x.G, x.A));
    // The client object receives only G, P and A, and the host later only B, so neither side sees
    // the other's secret.
    CDrmCrypto client;
    const long long b = Config::Client::GetInt64b();
    EXPECT_EQ(b != 0 ? client.CreateFixedRecipientInterKey(x.B, x.G, x.P, b)
                     : client.CreateRecipientInterKey(x.B, x.G, x.P),
              0);
    // The client computes A^b mod P with the b stored by the step before, and the host computes
    // B^a mod P below. Both equal G^(a*b) mod P.
    x.clientShared = client.CreateRecipientEncryptionKey(x.A);
    CDrmCrypto::MakeTunnelKey(x.clientShared, x.clientKey);
    // The IV is derived from the key, so the key has to be filled first.
    CDrmCrypto::MakeTunnelIV(x.clientKey, x.clientIv);

    EXPECT_TRUE(CDrmCrypto::IsValidKeyAnswer(x.B, x.P));
    x.hostShared = host.CreateSenderEncryptionKey(x.B);
    CDrmCrypto::MakeTunnelKey(x.hostShared, x.hostKey);
    CDrmCrypto::MakeTunnelIV(x.hostKey, x.hostIv);
    return x;
}

class M2MKeyExchange : public testing::Test {
  protected:
    // The random test relies on this reset: with no fixed values loaded, runExchange draws every
    // number itself.
    void SetUp() override { Config::ResetForTesting(); }
    void TearDown() override { Config::ResetForTesting(); }
};

}  // namespace

TEST(M2MDrmCrypto, PowModTable) {
    struct Case {
        long long base, exponent, modulus, result;
    };
    // 3^5 is 243 = 34*7 + 5, hence 5. Exponent 0 gives 1, except for modulus 1, where the only
    // remainder is 0. A negative base is brought into range first, so -3 mod 7 counts as 4.
    // Negative exponents and moduli of zero or less give 0. In the last row the base is -1 modulo
    // 2147483647, and an even power of it is 1.
    const Case cases[] = {
        {3, 5, 7, 5},  {2, 10, 1000, 24}, {10, 1, 7, 3}, {5, 0, 7, 1},
        {5, 0, 1, 0},  {-3, 1, 7, 4},     {2, -1, 7, 0}, {2, 5, 0, 0},
        {2, 5, -7, 0}, {0, 0, 7, 1},      {7, 3, 7, 0},  {2147483646, 2147483646, 2147483647, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DrmPowMod(c.base, c.exponent, c.modulus), c.result)
            << c.base << "^" << c.exponent << " mod " << c.modulus;
    }
    // Values at and above 2^31 (a peer may send them) stay exact.
    for (int i = 0; i < 200; ++i) {
        // The modulus stays below 2^62 and is odd, so it is never zero. Products of two such
        // values need far more than 64 bits, so a plain 64-bit multiplication would overflow here.
        const long long m = static_cast<long long>(SecureRandom64() >> 2) | 1;
        const long long b = static_cast<long long>(SecureRandom64() >> 1) % m;
        const long long e = static_cast<long long>(SecureRandom64() >> 1);
        ASSERT_EQ(DrmPowMod(b, e, m), bnPowMod(b, static_cast<unsigned long long>(e), m));
    }
}

TEST(M2MDrmCrypto, PrimalityIsExact) {
    // 561 and 1105 are Carmichael numbers, which fool a simple Fermat test, and 3215031751 passes
    // Miller-Rabin for the bases 2, 3, 5 and 7. The entries around 2^31 and 2^32 check that
    // nothing is cut to 32 bits.
    const std::pair<long long, bool> table[] = {
        {0, false},         {1, false},          {2, true},          {3, true},
        {4, false},         {5, true},           {561, false},       {1105, false},
        {2147483647, true}, {2147483649, false}, {1000000007, true}, {3215031751, false},
        {4294967291, true}, {-7, false},
    };
    for (const auto& [n, prime] : table)
        EXPECT_EQ(DrmIsPrime(n), prime) << n;
    for (int i = 0; i < 2000; ++i) {
        // The mask keeps 31 bits and the low bit is set, so only odd numbers below 2^31 are
        // compared and no draws go to even ones.
        const long long n = static_cast<long long>(SecureRandom32() & 0x7FFFFFFF) | 1;
        ASSERT_EQ(DrmIsPrime(n), bnIsPrime(n)) << n;
    }
}

TEST(M2MDrmCrypto, Md5Rfc1321Suite) {
    // The lengths matter as well as the texts: 62 bytes leave no room for the padding and length
    // in the first 64-byte block, and 80 bytes already spill into a second block.
    const std::pair<const char*, const char*> suite[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
         "0",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& [text, digest] : suite)
        EXPECT_EQ(md5Hex(text), digest) << text;
}

TEST(M2MDrmCrypto, KeysArePrimesInOrder) {
    for (int i = 0; i < 20; ++i) {
        CDrmCrypto c;
        long long G = 0, P = 0;
        c.CreateKeys(G, P);
        ASSERT_TRUE(bnIsPrime(G)) << G;
        ASSERT_TRUE(bnIsPrime(P)) << P;
        ASSERT_LE(G, P);
        ASSERT_LT(P, CDrmCrypto::kLimit);
        // Starting from zero shows that the second call fills in the stored pair rather than
        // leaving its arguments alone.
        long long G2 = 0, P2 = 0;
        c.CreateKeys(G2, P2);  // the stored pair is kept
        ASSERT_EQ(G2, G);
        ASSERT_EQ(P2, P);
    }
}

TEST(M2MDrmCrypto, FixedValuesAndTheirRange) {
    CDrmCrypto c;
    long long G = 0, P = 0, out = -5;
    c.CreateFixedKeys(G, P, 23, 5);  // swapped: the larger is the modulus
    EXPECT_EQ(G, 5);
    EXPECT_EQ(P, 23);
    c.GetValue(out, CDrmCrypto::kModulus);
    EXPECT_EQ(out, 23);

    long long A = 0;
    c.CreateFixedSenderInterKey(A, 1LL << 40);  // out of range: drawn at random instead
    // The drawn secret is not returned, so it is read back from the object. Recomputing A from it
    // with G = 5 and P = 23 shows that the stored secret is the one A was made with.
    c.GetValue(out, CDrmCrypto::kSenderSecret);
    EXPECT_GE(out, 1);
    EXPECT_LT(out, CDrmCrypto::kLimit);
    EXPECT_EQ(A, DrmPowMod(5, out, 23));

    CDrmCrypto bad;
    bad.CreateFixedKeys(G, P, 7, 7);  // not a usable pair: random primes
    EXPECT_TRUE(bnIsPrime(G));
    EXPECT_TRUE(bnIsPrime(P));

    // The order of the two numbers does not matter, since the larger becomes the modulus. That
    // modulus must be above 2, so 1 and 2 fail while 1 and 3 pass, and it must stay below 2^31.
    // Equal, zero and negative numbers are refused.
    const struct {
        long long g, p;
        bool valid;
    } pairs[] = {{5, 23, true}, {23, 5, true}, {0, 23, false}, {5, 1LL << 31, false},
                 {7, 7, false}, {1, 2, false}, {1, 3, true},   {-5, 23, false}};
    for (const auto& pr : pairs)
        EXPECT_EQ(CDrmCrypto::IsValidFixedPair(pr.g, pr.p), pr.valid);
    // The accepted secrets run from 1 to 2^31 - 1, and both ends are tested from each side.
    EXPECT_FALSE(CDrmCrypto::IsValidFixedSecret(0));
    EXPECT_TRUE(CDrmCrypto::IsValidFixedSecret(1));
    EXPECT_TRUE(CDrmCrypto::IsValidFixedSecret((1LL << 31) - 1));
    EXPECT_FALSE(CDrmCrypto::IsValidFixedSecret(1LL << 31));
    EXPECT_FALSE(CDrmCrypto::IsValidFixedSecret(-1));
}

TEST(M2MDrmCrypto, PeerValuesAreValidated) {
    // Each refused row breaks a rule: a modulus of 2 or below zero, a generator of 0, or an A
    // outside 0 to P - 1. With P = 7, an A of 7 is already too large.
    const struct {
        long long P, G, A;
        bool valid;
    } requests[] = {{7, 3, 2, true},  {2, 1, 0, false},  {7, 0, 1, false},
                    {7, 3, 7, false}, {7, 3, -1, false}, {-7, 3, 1, false}};
    for (const auto& r : requests) {
        EXPECT_EQ(CDrmCrypto::IsValidKeyRequest(r.P, r.G, r.A), r.valid) << r.P << r.G << r.A;
    }
    // The answer B follows the same range, and 0 is still accepted.
    EXPECT_TRUE(CDrmCrypto::IsValidKeyAnswer(0, 7));
    EXPECT_FALSE(CDrmCrypto::IsValidKeyAnswer(7, 7));
    EXPECT_FALSE(CDrmCrypto::IsValidKeyAnswer(-1, 7));

    CDrmCrypto client;
    // The refused calls must leave B at -1 and store nothing, which KeyExist confirms.
    long long B = -1;
    EXPECT_EQ(client.CreateRecipientInterKey(B, 0, 7), -1);
    EXPECT_EQ(client.CreateRecipientInterKey(B, 3, 2), -1);
    EXPECT_EQ(B, -1);
    EXPECT_FALSE(client.KeyExist());
    // This call must succeed first: with G, P and the secret in place, the two -1 results below
    // can only come from the range of A.
    ASSERT_EQ(client.CreateRecipientInterKey(B, 5, 23), 0);
    EXPECT_EQ(client.CreateRecipientEncryptionKey(23), -1);  // A must lie below P
    EXPECT_EQ(client.CreateRecipientEncryptionKey(-2), -1);

    CDrmCrypto host;
    long long G, P, A;
    host.CreateFixedKeys(G, P, 5, 23);
    host.CreateSenderInterKey(A);
    EXPECT_EQ(host.CreateSenderEncryptionKey(23), -1);
    // The odd start value proves that GetValue wrote the 0, so the refused B left no shared value
    // behind.
    long long shared = -9;
    host.GetValue(shared, CDrmCrypto::kSharedValue);
    EXPECT_EQ(shared, 0);
    CDrmCrypto empty;
    EXPECT_EQ(empty.CreateSenderInterKey(A), -1);  // no G and P yet
}

TEST(M2MDrmCrypto, CleanMemAndGetValue) {
    CDrmCrypto c;
    long long G, P, A;
    c.CreateFixedKeys(G, P, 5, 23);
    c.CreateFixedSenderInterKey(A, 6);
    // With secret 6 this is 8^6 mod 23: 8^2 is 18, 8^4 is 2, and 18*2 = 36 leaves 13.
    const long long shared = c.CreateSenderEncryptionKey(8);
    EXPECT_EQ(shared, DrmPowMod(8, 6, 23));
    long long out = 77;
    // An unknown selector is no error: the call returns 0 and leaves the output as it was.
    EXPECT_EQ(c.GetValue(out, 9), 0);
    EXPECT_EQ(out, 77);
    // Mode 2 clears the generator but keeps the shared value, while mode 0 further down clears
    // that too. KeyExist is already false after mode 2, so it does not depend on the shared value.
    c.CleanMem(2);
    c.GetValue(out, CDrmCrypto::kSharedValue);
    EXPECT_EQ(out, shared);
    c.GetValue(out, CDrmCrypto::kGenerator);
    EXPECT_EQ(out, 0);
    EXPECT_FALSE(c.KeyExist());
    c.CleanMem(0);
    c.GetValue(out, CDrmCrypto::kSharedValue);
    EXPECT_EQ(out, 0);
}

TEST(M2MDrmCrypto, IvBytesAreSumsModulo256) {
    // The iv array starts uninitialised, so the comparison also shows that MakeTunnelIV writes all
    // sixteen bytes, including the zeros.
    unsigned char key[16], iv[16];
    for (int i = 0; i < 16; ++i)
        key[i] = static_cast<unsigned char>(0xF0 + i);
    CDrmCrypto::MakeTunnelIV(key, iv);
    unsigned char expected[16] = {};
    // Each nonzero byte is the sum of two key bytes, here key[0] and key[15]: 0xF0 + 0xFF = 495,
    // less 256 gives 0xEF. The key bytes are this high so that every sum wraps.
    expected[2] = static_cast<unsigned char>((0xF0 + 0xFF) - 256);
    expected[5] = static_cast<unsigned char>((0xF1 + 0xFD) - 256);
    expected[8] = static_cast<unsigned char>((0xFE + 0xFF) - 256);
    expected[12] = static_cast<unsigned char>((0xFB + 0xFC) - 256);
    expected[14] = static_cast<unsigned char>((0xF3 + 0xF9) - 256);
    EXPECT_EQ(std::memcmp(iv, expected, 16), 0) << toHex(iv, 16);
    unsigned char tunnelKey[16];
    CDrmCrypto::MakeTunnelKey(1234567, tunnelKey);
    // The key is the MD5 of the shared value written as decimal text, not of its binary form.
    EXPECT_EQ(toHex(tunnelKey, 16), md5Hex("1234567"));
}

TEST_F(M2MKeyExchange, FixedValuesGiveBothSidesTheSameKeyOnEveryRun) {
    Json::Value host;
    host["P2PProxy"]["G"] = "2147483647";  // larger than P: swapped into the modulus
    host["P2PProxy"]["P"] = "16807";
    host["P2PProxy"]["a"] = "123456789";
    host["P2PProxy"]["P2PConnectionTypeConfig"] = "15";
    Json::Value client;
    client["ConnClient"] = "T";
    client["P2PProxy"]["b"] = "987654321";
    client["P2PProxy"]["P2PConnectionTypeConfig"] = "15";
    ASSERT_TRUE(Config::Host::parseJSONObject(host));
    ASSERT_TRUE(Config::Client::parseJSONObject(client));

    // The reference takes one power with the product of both secrets, since (G^a)^b = G^(a*b). The
    // product is about 1.2 * 10^17 and fits 64 bits. G and P already stand in their swapped order
    // here.
    const long long expectedShared = bnPowMod(16807, 123456789ULL * 987654321ULL, 2147483647);
    std::string firstKey;
    for (int run = 0; run < 3; ++run) {
        // Each run builds new objects from the same loaded configuration, so equal keys come from
        // the fixed values and not from leftover state.
        const Exchange x = runExchange();
        EXPECT_EQ(x.G, 16807);
        EXPECT_EQ(x.P, 2147483647);
        EXPECT_EQ(x.hostShared, expectedShared);
        EXPECT_EQ(x.clientShared, expectedShared);
        EXPECT_EQ(std::memcmp(x.hostKey, x.clientKey, 16), 0);
        EXPECT_EQ(std::memcmp(x.hostIv, x.clientIv, 16), 0);
        EXPECT_EQ(toHex(x.hostKey, 16), md5Hex(std::to_string(expectedShared)));
        if (run == 0)
            firstKey = toHex(x.hostKey, 16);
        EXPECT_EQ(toHex(x.hostKey, 16), firstKey);
    }
}

TEST_F(M2MKeyExchange, RandomExchangesAgreeAndDiffer) {
    const Exchange x = runExchange();
    const Exchange y = runExchange();
    EXPECT_EQ(x.hostShared, x.clientShared);
    EXPECT_EQ(std::memcmp(x.hostKey, x.clientKey, 16), 0);
    EXPECT_EQ(y.hostShared, y.clientShared);
    EXPECT_TRUE(x.A != y.A || x.P != y.P);  // fresh secrets each time
}
