// TAESCipher against the published AES and Rijndael vectors and against OpenSSL's own modes.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <vector>

#include "AESCipher.h"
#include "HexUtil.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Key, IV and plaintext shared by the AES-128 tests below. The plaintext is four 16-byte blocks
// with a space after the first and the third, so these tests rely on fromHex passing over spaces:
// the expected CBC and ECB outputs are 64 bytes long.
const char* kSp800Key = "2b7e151628aed2a6abf7158809cf4f3c";
const char* kSp800Iv = "000102030405060708090a0b0c0d0e0f";
const char* kSp800Plain =
    "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710";

// Does one encryption or decryption on a fresh TAESCipher, so no key, IV or segment size carries
// over from an earlier call. The key size follows from the key's length (16 bytes give 128, 24
// give 192); the mode's number is the block size, which is why AES_MODE_ECB128 also runs with 192-
// and 256-bit keys. An empty iv means none is set. Failures are reported with EXPECT because
// ASSERT needs a function returning void, so the output is returned even after a refused call.
Bytes run(_AES_MODE_ mode, const Bytes& key, const Bytes& iv, const Bytes& input, bool encrypt,
          long cfbSegment = 0) {
    TAESCipher c(mode);
    Bytes k = key;
    EXPECT_EQ(c.SetCipherKey(k.data(), static_cast<_KEYSIZE_>(key.size() * 8)), 0);
    if (!iv.empty()) {
        Bytes v = iv;
        // No length is passed with the IV, so the vector has to hold at least one block of the
        // chosen mode: 16 bytes for the 128 modes, 32 for the 256 ones.
        EXPECT_EQ(c.SetIniVector(v.data()), 0);
    }
    // With cfbSegment 0 the cipher's own default stays in force; the CFB8 vector below pins that
    // default to one byte.
    if (cfbSegment > 0) {
        EXPECT_EQ(c.SetCFBSize(cfbSegment), 0);
    }
    Bytes in = input;
    // The output is as long as the input because the cipher adds no padding. In ECB and CBC the
    // caller must therefore pass whole blocks.
    Bytes out(input.size());
    const int rc = encrypt ? c.Encrypt(in.data(), out.data(), static_cast<long>(in.size()))
                           : c.Decrypt(in.data(), out.data(), static_cast<long>(in.size()));
    EXPECT_EQ(rc, 0);
    return out;
}

// The reference result from OpenSSL, in the same argument order as run() so that the two calls can
// be compared directly. The EVP cipher has to match both the key length and the segment size, for
// instance EVP_aes_128_cfb8 for run()'s default segment.
Bytes evp(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& iv, const Bytes& input,
          bool encrypt) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data(),
                      encrypt ? 1 : 0);
    // Without this a block mode would append a padding block when encrypting and the lengths would
    // no longer match run()'s. It follows the init call, which sets up the context for the cipher.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    // The spare 32 bytes leave room for what an update or the final step may write beyond the
    // input length; the resize below cuts the vector back to the n + m bytes really produced.
    Bytes out(input.size() + 32);
    int n = 0, m = 0;
    EVP_CipherUpdate(ctx, out.data(), &n, input.data(), static_cast<int>(input.size()));
    EVP_CipherFinal_ex(ctx, out.data() + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n + m));
    return out;
}

// Repeatable test bytes: 5, 18, 31 and so on, wrapping at 256 (index 19 gives 252, index 20 gives
// 9). As 13 is odd, 256 consecutive bytes are all different, so a shifted or swapped block shows
// up in a comparison.
Bytes sample(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<unsigned char>(i * 13 + 5);
    return b;
}

// The sample key of the given size and the reversed sample as IV (the tables of EncryptMany).
// A block mask like the frames' (the first two bytes of each group), with two more bytes set so
// that every byte position of a block is tested both ways.
const unsigned char kBlockMask[16] = {0x2E, 0x6C, 0, 0, 0x2E, 0x6C, 0,    0,
                                      0x2E, 0x6C, 0, 0, 0x2E, 0x6C, 0x01, 0x80};

// Thirty-two bytes are enough for the longest key and the widest block; smaller sizes use the
// front part. The reversed IV thus starts with sample byte 31, which is 152, and differs from the
// key. Both vectors are gone on return, so the tests hold only if the cipher keeps its own copies.
// False means that the key or the IV was refused.
bool setSampleKey(TAESCipher& cipher, _KEYSIZE_ keySize) {
    Bytes key = sample(32), iv = sample(32);
    std::reverse(iv.begin(), iv.end());
    return cipher.SetCipherKey(key.data(), keySize) == 0 && cipher.SetIniVector(iv.data()) == 0;
}

}  // namespace

// One 16-byte block under each of the three key lengths. Decryption starts from the published
// ciphertext, not from the result of the encryption before it, so two errors that cancel each
// other out cannot pass.
TEST(M2MAESCipher, Fips197AppendixC) {
    struct Case {
        const char* key;
        const char* cipher;
    };
    const Case cases[] = {
        {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "8ea2b7ca516745bfeafc49904b496089"},
    };
    const Bytes plain = fromHex("00112233445566778899aabbccddeeff");
    for (const Case& c : cases) {
        const Bytes key = fromHex(c.key);
        EXPECT_EQ(toHex(run(AES_MODE_ECB128, key, {}, plain, true)), c.cipher) << c.key;
        EXPECT_EQ(run(AES_MODE_ECB128, key, {}, fromHex(c.cipher), false), plain) << c.key;
    }
}

// Four blocks show the chaining as well as the single block: in CBC each block after the first
// depends on the ciphertext before it, while the ECB run takes no IV and treats the blocks
// separately.
TEST(M2MAESCipher, Sp800_38aCbcAndEcbAes128) {
    const Bytes key = fromHex(kSp800Key), iv = fromHex(kSp800Iv), plain = fromHex(kSp800Plain);
    const char* cbc =
        "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
        "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7";
    const char* ecb =
        "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
        "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4";
    EXPECT_EQ(toHex(run(AES_MODE_CBC128, key, iv, plain, true)), cbc);
    EXPECT_EQ(run(AES_MODE_CBC128, key, iv, fromHex(cbc), false), plain);
    EXPECT_EQ(toHex(run(AES_MODE_ECB128, key, {}, plain, true)), ecb);
    EXPECT_EQ(run(AES_MODE_ECB128, key, {}, fromHex(ecb), false), plain);
}

TEST(M2MAESCipher, Sp800_38aCfb8AndCfb128Aes128) {
    const Bytes key = fromHex(kSp800Key), iv = fromHex(kSp800Iv), plain = fromHex(kSp800Plain);
    // Eighteen bytes go past one block. By the 17th byte the 16-byte shift register holds nothing
    // of the IV, just ciphertext, so both the start and the steady state of the register are
    // covered. It also shows that a length which is no multiple of 16 is accepted with one-byte
    // segments.
    const Bytes plain18(plain.begin(), plain.begin() + 18);
    const char* cfb8 = "3b79424c9c0dd436bace9e0ed4586a4f32b9";
    const char* cfb128 =
        "3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b"
        "26751f67a3cbb140b1808cf187a4f4dfc04b05357c5d1c0eeac4c66f9ff7f2e6";
    EXPECT_EQ(toHex(run(AES_MODE_CFB128, key, iv, plain18, true)), cfb8);  // segment 1 byte
    EXPECT_EQ(run(AES_MODE_CFB128, key, iv, fromHex(cfb8), false), plain18);
    // The segment size is counted in bytes, so 16 selects what the standard calls CFB128.
    EXPECT_EQ(toHex(run(AES_MODE_CFB128, key, iv, plain, true, 16)), cfb128);
    EXPECT_EQ(run(AES_MODE_CFB128, key, iv, fromHex(cfb128), false, 16), plain);
}

// Segment sizes 1 and 16 have a counterpart in OpenSSL and are compared with it. Size 5 has none
// there, so its expected bytes are built from the definition of CFB.
TEST(M2MAESCipher, CfbSegmentsMatchOpenSslAndTheDefinition) {
    const Bytes key = fromHex(kSp800Key), iv = fromHex(kSp800Iv);
    // Five 1-byte segments; one whole 16-byte segment plus a final partial one of 4 bytes.
    const Bytes five = sample(5), twenty = sample(20);
    EXPECT_EQ(run(AES_MODE_CFB128, key, iv, five, true),
              evp(EVP_aes_128_cfb8(), key, iv, five, true));
    EXPECT_EQ(run(AES_MODE_CFB128, key, iv, twenty, true, 16),
              evp(EVP_aes_128_cfb128(), key, iv, twenty, true));

    // A 5-byte segment, built by hand from single-block encryptions (mode 33).
    const Bytes plain = sample(23);
    Bytes expected(plain.size());
    // The shift register, 16 bytes long, starting as the IV. For each segment it is encrypted, the
    // first bytes of the result are XORed onto the plaintext, and the ciphertext made that way is
    // shifted in.
    Bytes reg = iv;
    for (size_t off = 0; off < plain.size(); off += 5) {
        const Bytes stream = run(AES_MODE_ECB128, key, {}, reg, true);
        // The 23 bytes split into segments at offsets 0, 5, 10, 15 and 20; the last one has 23 -
        // 20 = 3 bytes and uses just the first three bytes of its key stream.
        const size_t n = std::min<size_t>(5, plain.size() - off);
        for (size_t i = 0; i < n; ++i)
            expected[off + i] = plain[off + i] ^ stream[i];
        reg.erase(reg.begin(), reg.begin() + 5);
        // Five bytes leave at the front and the segment's five ciphertext bytes join at the back,
        // which keeps the register at 16. The last segment appends three (up to 20 + 3 = 23),
        // leaving 14, but the loop ends there and the short register is not encrypted again.
        reg.insert(
            reg.end(), expected.begin() + static_cast<long>(off),
            expected.begin() + static_cast<long>(off + 5 < plain.size() ? off + 5 : off + n));
    }
    EXPECT_EQ(run(AES_MODE_CFB128, key, iv, plain, true, 5), expected);
    EXPECT_EQ(run(AES_MODE_CFB128, key, iv, expected, false, 5), plain);
}

// Here the block width varies independently of the key length: the ECB192 mode works on 24-byte
// blocks and ECB256 on 32-byte ones, each with 128-, 192- and 256-bit keys.
TEST(M2MAESCipher, RijndaelWideBlocks) {
    // Rijndael with 192- and 256-bit blocks (Gladman's vectors), every key length.
    const char* key128 = "2b7e151628aed2a6abf7158809cf4f3c";
    const char* key192 = "2b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da5";
    const char* key256 = "2b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfe";
    struct Case {
        _AES_MODE_ mode;
        const char* key;
        const char* plain;
        const char* cipher;
    };
    const char* p24 = "3243f6a8885a308d313198a2e03707344a4093822299f31d";
    const char* p32 = "3243f6a8885a308d313198a2e03707344a4093822299f31d0082efa98ec4e6c8";
    const Case cases[] = {
        {AES_MODE_ECB192, key128, p24, "b24d275489e82bb8f7375e0d5fcdb1f481757c538b65148a"},
        {AES_MODE_ECB192, key192, p24, "725ae43b5f3161de806a7c93e0bca93c967ec1ae1b71e1cf"},
        {AES_MODE_ECB192, key256, p24, "0ebacf199e3315c2e34b24fcc7c46ef4388aa475d66c194c"},
        {AES_MODE_ECB256, key128, p32,
         "7d15479076b69a46ffb3b3beae97ad8313f622f67fedb487de9f06b9ed9c8f19"},
        {AES_MODE_ECB256, key192, p32,
         "5d7101727bb25781bf6715b0e6955282b9610e23a43c2eb062699f0ebf5887b2"},
        {AES_MODE_ECB256, key256, p32,
         "a49406115dfb30a40418aafa4869b7c6a886ff31602a7dd19c889dc64f7e4e7a"},
    };
    for (const Case& c : cases) {
        const Bytes key = fromHex(c.key);
        // ECB has no chaining, so the doubled plaintext must give the same ciphertext twice. A
        // loop stepping by 16 bytes instead of 24 or 32 would break the second half.
        Bytes two = fromHex(c.plain);  // two equal blocks: both are transformed
        const Bytes one = two;
        two.insert(two.end(), one.begin(), one.end());
        const std::string out = toHex(run(c.mode, key, {}, two, true));
        EXPECT_EQ(out, std::string(c.cipher) + c.cipher) << c.mode << " " << c.key;
        EXPECT_EQ(run(c.mode, key, {}, fromHex(c.cipher), false), one);
    }
    // CBC and CFB over the wide blocks decrypt what they encrypt.
    const Bytes key = fromHex(key256);
    for (_AES_MODE_ mode : {AES_MODE_CBC192, AES_MODE_CBC256, AES_MODE_CFB192, AES_MODE_CFB256}) {
        const Bytes iv = sample(32);
        // Ninety-six bytes are whole blocks at both widths: four of 24 or three of 32. The 32-byte
        // IV likewise covers both.
        const Bytes plain = sample(96);
        const Bytes enc = run(mode, key, iv, plain, true);
        // A round trip alone would also pass for a cipher that copies its input unchanged.
        EXPECT_NE(enc, plain);
        EXPECT_EQ(run(mode, key, iv, enc, false), plain) << mode;
    }
}

// The chaining value is not carried from one call to the next, so a CBC message has to be passed
// in a single call. Two calls of 16 bytes match one call of 32 in the first block but not in the
// second, which is then chained to the IV instead of to the first ciphertext block.
TEST(M2MAESCipher, EveryCallRestartsFromTheStoredIv) {
    const Bytes key = fromHex(kSp800Key), iv = fromHex(kSp800Iv), plain = sample(32);
    TAESCipher c(AES_MODE_CBC128);
    Bytes k = key, v = iv, in = plain;
    c.SetCipherKey(k.data(), AES_KEY_128);
    c.SetIniVector(v.data());
    Bytes whole(32), halves(32), again(32);
    c.Encrypt(in.data(), whole.data(), 32);
    c.Encrypt(in.data(), halves.data(), 16);
    c.Encrypt(in.data() + 16, halves.data() + 16, 16);
    c.Encrypt(in.data(), again.data(), 32);
    EXPECT_EQ(Bytes(whole.begin(), whole.begin() + 16), Bytes(halves.begin(), halves.begin() + 16));
    EXPECT_NE(Bytes(whole.begin() + 16, whole.end()), Bytes(halves.begin() + 16, halves.end()));
    // The calls in between left nothing behind: the same input gives the same output again.
    EXPECT_EQ(whole, again);
    // In place gives the same bytes.
    Bytes inPlace = plain;
    c.Encrypt(inPlace.data(), inPlace.data(), 32);
    EXPECT_EQ(inPlace, whole);
    // In-place CBC decryption needs each ciphertext block after it has been overwritten with
    // plaintext, since the next block is XORed with it. The cipher therefore has to save it first.
    c.Decrypt(inPlace.data(), inPlace.data(), 32);
    EXPECT_EQ(inPlace, plain);
    // The same in-place check with 32-byte blocks, two of them.
    Bytes wideInPlace = sample(64);
    TAESCipher wide(AES_MODE_CBC256);
    Bytes k32 = sample(32), iv32 = sample(32);
    wide.SetCipherKey(k32.data(), AES_KEY_256);
    wide.SetIniVector(iv32.data());
    Bytes wideOut(64);
    wide.Encrypt(wideInPlace.data(), wideOut.data(), 64);
    wide.Encrypt(wideInPlace.data(), wideInPlace.data(), 64);
    EXPECT_EQ(wideInPlace, wideOut);
    wide.Decrypt(wideInPlace.data(), wideInPlace.data(), 64);
    EXPECT_EQ(wideInPlace, sample(64));
}

TEST(M2MAESCipher, RefusesCallerErrorsWithoutWriting) {
    // 48 bytes are whole blocks at both 16 and 24 bytes, so one pair of buffers serves every
    // cipher here. The 0x55 filling reveals a write by a refused call.
    Bytes key = fromHex(kSp800Key), buf(48, 0xAA), out(48, 0x55);
    const Bytes untouched = out;

    TAESCipher noKey(AES_MODE_CBC128);
    EXPECT_EQ(noKey.Encrypt(buf.data(), out.data(), 16), -1);

    // A mode value outside the supported set can be constructed; the refusal is checked on the
    // calls that process data.
    TAESCipher badMode(static_cast<_AES_MODE_>(4));
    badMode.SetCipherKey(key.data(), AES_KEY_128);
    EXPECT_EQ(badMode.Encrypt(buf.data(), out.data(), 16), -1);
    EXPECT_EQ(badMode.Decrypt(buf.data(), out.data(), 16), -1);

    TAESCipher c(AES_MODE_CBC128);
    EXPECT_EQ(c.SetCipherKey(nullptr, AES_KEY_128), -1);
    EXPECT_EQ(c.SetCipherKey(key.data(), static_cast<_KEYSIZE_>(100)), -1);
    EXPECT_EQ(c.SetIniVector(nullptr), -1);
    EXPECT_EQ(c.SetCipherKey(key.data(), AES_KEY_128), 0);
    EXPECT_EQ(c.Encrypt(buf.data(), out.data(), 15), -1);
    // -16 divides evenly by the block size, so a remainder check alone would let it through.
    EXPECT_EQ(c.Encrypt(buf.data(), out.data(), -16), -1);
    EXPECT_EQ(c.Encrypt(nullptr, out.data(), 16), -1);
    // Zero and one more than the 16-byte block lie just outside the accepted segment range.
    EXPECT_EQ(c.SetCFBSize(0), -1);
    EXPECT_EQ(c.SetCFBSize(17), -1);
    // This comparison has to stay ahead of the successful 48-byte ECB192 call at the end, which
    // does write to out.
    EXPECT_EQ(out, untouched);
    // Zero length counts as success, not as a caller error.
    EXPECT_EQ(c.Encrypt(buf.data(), out.data(), 0), 0);

    // A null key leaves the old key in place.
    Bytes a(16), b(16);
    // No IV has been accepted by this cipher, so both encryptions start from whatever chaining
    // value it holds; what matters is that the refused key call between them changes nothing.
    c.Encrypt(buf.data(), a.data(), 16);
    c.SetCipherKey(nullptr, AES_KEY_128);
    c.Encrypt(buf.data(), b.data(), 16);
    EXPECT_EQ(a, b);

    TAESCipher ecb192(AES_MODE_ECB192);
    ecb192.SetCipherKey(key.data(), AES_KEY_128);
    EXPECT_EQ(ecb192.Encrypt(buf.data(), out.data(), 32), -1);  // not whole 24-byte blocks
    EXPECT_EQ(ecb192.Encrypt(buf.data(), out.data(), 48), 0);
}

// EncryptMany gives each buffer what Encrypt alone gives it, whatever the count (the eight- and
// four-wide paths and the remainder), the lengths (unequal, empty, long) and the mode (the wide
// paths are AES-128-CBC only; the others go one by one).
TEST(M2MAESCipher, EncryptManyEqualsEncryptBufferByBuffer) {
    struct Case {
        _AES_MODE_ mode;
        _KEYSIZE_ keySize;
        std::vector<long> lengths;
    };
    // Unequal lengths make buffers encrypted side by side end at different blocks: 65536 bytes are
    // 4096 blocks, 65520 are 4095 and 32 are two. A buffer that has ended must not be written
    // further while its neighbours go on.
    const Case cases[] = {
        {AES_MODE_CBC128, AES_KEY_128, {16}},
        {AES_MODE_CBC128, AES_KEY_128, {64, 64, 64, 64}},
        {AES_MODE_CBC128, AES_KEY_128, {0, 16, 65536, 48, 1024}},
        {AES_MODE_CBC128, AES_KEY_128, {65536, 65520, 32, 65536, 16, 0}},
        {AES_MODE_CBC128, AES_KEY_128, {160, 16, 16, 16, 4096, 4096, 4096, 4096, 32}},
        {AES_MODE_CBC128, AES_KEY_128, {64, 64, 64, 64, 64, 64, 64, 64}},
        {AES_MODE_CBC128,
         AES_KEY_128,
         {65536, 65520, 32, 65536, 16, 0, 4096, 4112, 48, 16, 16, 16, 16, 160}},
        {AES_MODE_CBC256, AES_KEY_256, {32, 4096, 0, 64, 96}},
        {AES_MODE_ECB128, AES_KEY_128, {16, 32, 48, 64, 80}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "mode " << c.mode << ", " << c.lengths.size() << " buffers");
        TAESCipher cipher(c.mode);
        ASSERT_TRUE(setSampleKey(cipher, c.keySize));
        std::vector<Bytes> many, one;
        for (size_t i = 0; i < c.lengths.size(); ++i) {
            Bytes b(static_cast<size_t>(c.lengths[i]));
            // The term with i gives each buffer its own bytes (buffer 0 starts with 1, buffer 1
            // with 32), so results stored in the wrong buffer are noticed.
            for (size_t j = 0; j < b.size(); ++j)
                b[j] = static_cast<unsigned char>(j * 7 + i * 31 + 1);
            many.push_back(b);
            one.push_back(b);
        }
        // An empty vector's data() may be null, so the zero-length entries can pass a null
        // pointer. That is accepted with length 0, unlike the null pointer with 64 bytes in the
        // refusal test further down.
        std::vector<unsigned char*> data;
        for (Bytes& b : many)
            data.push_back(b.data());
        ASSERT_EQ(cipher.EncryptMany(data.data(), c.lengths.data(), static_cast<int>(data.size())),
                  0);
        for (size_t i = 0; i < one.size(); ++i) {
            // The same cipher object can serve for the comparison because each call starts again
            // from the stored IV.
            ASSERT_EQ(cipher.Encrypt(one[i].data(), one[i].data(), c.lengths[i]), 0);
            EXPECT_EQ(many[i], one[i]) << "buffer " << i;
        }
    }
}

// EncryptManyFrom: the plaintext's first whole blocks come from elsewhere, the rest from the
// buffer; the result is what Encrypt gives on the plaintext assembled in one place, for the
// wide paths (AES-128-CBC) and the others, with none, some or all blocks read from elsewhere
// and with the source being the buffer itself. Refused calls touch nothing.
TEST(M2MAESCipher, EncryptManyFromEqualsEncryptOfTheAssembledPlaintext) {
    struct Case {
        _AES_MODE_ mode;
        _KEYSIZE_ keySize;
        // fromLengths[i] is how many leading bytes of buffer i's plaintext are read from the other
        // source. It has to be whole blocks and no more than lengths[i]; with {64} and {48}, three
        // blocks come from the source and the last one from the buffer.
        std::vector<long> lengths, fromLengths;
    };
    const Case cases[] = {
        {AES_MODE_CBC128, AES_KEY_128, {16}, {0}},
        {AES_MODE_CBC128, AES_KEY_128, {16}, {16}},
        {AES_MODE_CBC128, AES_KEY_128, {64, 64, 64, 64}, {48, 64, 0, 16}},
        {AES_MODE_CBC128,
         AES_KEY_128,
         {65536, 65520, 32, 65536, 16, 0},
         {65520, 65504, 32, 0, 0, 0}},
        {AES_MODE_CBC128, AES_KEY_128, {160, 4096, 16, 4096, 4096}, {144, 4080, 0, 4096, 16}},
        {AES_MODE_CBC128,
         AES_KEY_128,
         {4096, 4096, 4112, 4096, 65536, 32, 4096, 4096, 160, 64},
         {4080, 0, 4096, 4096, 65520, 16, 0, 4096, 144, 64}},
        {AES_MODE_CBC256, AES_KEY_256, {32, 4096, 0, 64}, {0, 4064, 0, 32}},
        {AES_MODE_ECB128, AES_KEY_128, {16, 32, 48, 64, 80}, {16, 16, 32, 0, 64}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "mode " << c.mode << ", " << c.lengths.size() << " buffers");
        TAESCipher cipher(c.mode);
        ASSERT_TRUE(setSampleKey(cipher, c.keySize));
        const size_t n = c.lengths.size();
        std::vector<Bytes> plain(n), buffers(n), sources(n);
        std::vector<unsigned char*> data(n);
        std::vector<const unsigned char*> from(n);
        for (size_t i = 0; i < n; ++i) {
            plain[i].resize(static_cast<size_t>(c.lengths[i]));
            // j * 7 repeats every 256 bytes; adding j / 300 breaks that period, so reading a long
            // buffer at an offset wrong by 256 does not go unnoticed.
            for (size_t j = 0; j < plain[i].size(); ++j)
                plain[i][j] = static_cast<unsigned char>(j * 7 + i * 31 + 1 + j / 300);
            // The buffer holds only the tail; the head lies in a separate source (odd buffers
            // read from themselves).
            buffers[i].assign(plain[i].size(), 0xEE);
            const auto head = static_cast<size_t>(c.fromLengths[i]);
            std::copy(plain[i].begin() + static_cast<long>(head), plain[i].end(),
                      buffers[i].begin() + static_cast<long>(head));
            if (i % 2 == 1) {
                std::copy(plain[i].begin(), plain[i].begin() + static_cast<long>(head),
                          buffers[i].begin());
                from[i] = buffers[i].data();
            } else {
                // With a head of 0 the source is empty and its pointer may be null, which has to
                // be accepted as no byte is read through it.
                sources[i].assign(plain[i].begin(), plain[i].begin() + static_cast<long>(head));
                from[i] = sources[i].data();
            }
            data[i] = buffers[i].data();
        }
        ASSERT_EQ(cipher.EncryptManyFrom(from.data(), c.fromLengths.data(), data.data(),
                                         c.lengths.data(), static_cast<int>(n)),
                  0);
        for (size_t i = 0; i < n; ++i) {
            Bytes expected = plain[i];
            ASSERT_EQ(cipher.Encrypt(expected.data(), expected.data(), c.lengths[i]), 0);
            EXPECT_EQ(buffers[i], expected) << "buffer " << i;
        }
    }
    TAESCipher c(AES_MODE_CBC128);
    Bytes key = sample(16), iv = sample(16);
    ASSERT_EQ(c.SetCipherKey(key.data(), AES_KEY_128), 0);
    ASSERT_EQ(c.SetIniVector(iv.data()), 0);
    Bytes a = sample(64), b = sample(64);
    const Bytes a0 = a, b0 = b;
    unsigned char* data[2] = {a.data(), b.data()};
    const unsigned char* from[2] = {b0.data(), nullptr};
    const long lengths[2] = {64, 64};
    // Each array carries one fault for buffers of 64 bytes: a part of a block, more than the
    // buffer holds, a negative length, and 16 bytes from a null source. The 0 in second place of
    // the first three is valid with from[1] null, so the refusal comes from the first entry.
    const long notWhole[2] = {8, 0}, tooLong[2] = {80, 0}, negative[2] = {-16, 0},
               nullWithBytes[2] = {16, 16};
    for (const long* f : {notWhole, tooLong, negative, nullWithBytes})
        EXPECT_EQ(c.EncryptManyFrom(from, f, data, lengths, 2), -1);
    EXPECT_EQ(c.EncryptManyFrom(from, nullptr, data, lengths, 2), -1);
    EXPECT_EQ(a, a0);
    EXPECT_EQ(b, b0);
}

// DecryptMasked gives what Decrypt gives on the input with the mask taken off its first
// maskedBytes bytes: lengths on both sides of the eight-block groups, a masked part that ends
// inside a block, before the last block, at 0 or beyond the end, in place or not, on the wide
// path (AES-128-CBC) and the one-by-one ones. The input is not written; refused calls write
// nothing.
TEST(M2MAESCipher, DecryptMaskedEqualsDecryptOfTheUnmaskedInput) {
    const unsigned char* mask = kBlockMask;
    const struct {
        _AES_MODE_ mode;
        _KEYSIZE_ keySize;
        // maskedBytes may end anywhere. With 144 and 140, blocks 0 to 7 are masked whole and block
        // 8 in its first 12 bytes; the mask's last four bytes are all non-zero, so unmasking too
        // far would spoil the result.
        long length, maskedBytes;
        bool inPlace;
    } cases[] = {
        {AES_MODE_CBC128, AES_KEY_128, 16, 12, false},
        {AES_MODE_CBC128, AES_KEY_128, 16, 16, true},
        {AES_MODE_CBC128, AES_KEY_128, 128, 124, false},
        {AES_MODE_CBC128, AES_KEY_128, 144, 140, true},
        {AES_MODE_CBC128, AES_KEY_128, 65536, 65532, false},
        {AES_MODE_CBC128, AES_KEY_128, 65552, 65548, true},
        {AES_MODE_CBC128, AES_KEY_128, 4096, 4000, false},
        {AES_MODE_CBC128, AES_KEY_128, 256, 0, false},
        {AES_MODE_CBC128, AES_KEY_128, 256, 1000, false},
        {AES_MODE_CBC128, AES_KEY_128, 0, 0, false},
        {AES_MODE_CBC128, AES_KEY_256, 160, 156, false},
        {AES_MODE_ECB128, AES_KEY_128, 160, 150, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "mode " << c.mode << ", key " << c.keySize << ", "
                                          << c.length << " bytes, " << c.maskedBytes << " masked");
        TAESCipher cipher(c.mode);
        ASSERT_TRUE(setSampleKey(cipher, c.keySize));
        Bytes plain(static_cast<size_t>(c.length));
        for (size_t j = 0; j < plain.size(); ++j)
            plain[j] = static_cast<unsigned char>(j * 11 + j / 251 + 7);
        Bytes sent = plain;
        ASSERT_EQ(cipher.Encrypt(sent.data(), sent.data(), c.length), 0);
        const long block = cipher.blockBytes();
        // Rebuilds what a sender would transmit: the plain ciphertext with the mask laid over its
        // first bytes, starting afresh at each block. The min covers a maskedBytes beyond the end,
        // such as 1000 for 256 bytes.
        Bytes masked = sent;
        for (long j = 0; j < std::min(c.maskedBytes, c.length); ++j)
            masked[static_cast<size_t>(j)] ^= mask[j % block];
        const Bytes arrived = masked;
        Bytes out(masked.size(), 0xEE);
        unsigned char* to = c.inPlace ? masked.data() : out.data();
        // In CBC the unmasked ciphertext block is also what the next block is XORed with, so a
        // mask left on it would damage two blocks of plaintext.
        ASSERT_EQ(cipher.DecryptMasked(masked.data(), to, c.length, mask, c.maskedBytes), 0);
        EXPECT_EQ(Bytes(to, to + c.length), plain);
        if (!c.inPlace) {
            EXPECT_EQ(masked, arrived);
        }
    }
    TAESCipher c(AES_MODE_CBC128);
    ASSERT_TRUE(setSampleKey(c, AES_KEY_128));
    Bytes in = sample(64), out(64, 0xEE);
    const Bytes untouched = out;
    EXPECT_EQ(c.DecryptMasked(in.data(), out.data(), 60, mask, 0), -1);   // not whole blocks
    EXPECT_EQ(c.DecryptMasked(in.data(), out.data(), 64, mask, -1), -1);  // negative mask length
    // A null mask is refused as soon as there are bytes to unmask; with 0 masked bytes, as in the
    // last check, it is allowed.
    EXPECT_EQ(c.DecryptMasked(in.data(), out.data(), 64, nullptr, 4), -1);
    EXPECT_EQ(out, untouched);
    EXPECT_EQ(c.DecryptMasked(in.data(), out.data(), 64, nullptr, 0), 0);
}

// With an output mask every stored block is the cipher block XORed with the mask, and the chain
// goes on from the unmasked block: Encrypt's result with the mask laid over it, on the wide
// paths and the one-by-one ones.
TEST(M2MAESCipher, EncryptManyFromMasksWhatItStores) {
    const unsigned char* mask = kBlockMask;
    const struct {
        _AES_MODE_ mode;
        int n;
    } cases[] = {
        {AES_MODE_CBC128, 8}, {AES_MODE_CBC128, 4}, {AES_MODE_CBC128, 11}, {AES_MODE_ECB128, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "mode " << c.mode << ", " << c.n << " buffers");
        TAESCipher cipher(c.mode);
        ASSERT_TRUE(setSampleKey(cipher, AES_KEY_128));
        std::vector<Bytes> plain, masked;
        std::vector<long> lengths, fromLengths;
        std::vector<unsigned char*> data;
        std::vector<const unsigned char*> from;
        for (int i = 0; i < c.n; ++i) {
            // Lengths run through 48, 64, 80, 96 and 112 bytes and then start again, so buffers
            // handled together end at different blocks.
            const long length = 16 * (3 + i % 5);
            Bytes b(static_cast<size_t>(length));
            for (size_t j = 0; j < b.size(); ++j)
                b[j] = static_cast<unsigned char>(j * 13 + static_cast<size_t>(i) * 7 + 3);
            plain.push_back(b);
            masked.push_back(Bytes(b.size(), 0xEE));
            lengths.push_back(length);
            // The whole plaintext comes from the separate source, so the 0xEE filling of the
            // output buffers must have no influence.
            fromLengths.push_back(length);
        }
        for (int i = 0; i < c.n; ++i) {
            data.push_back(masked[static_cast<size_t>(i)].data());
            from.push_back(plain[static_cast<size_t>(i)].data());
        }
        ASSERT_EQ(cipher.EncryptManyFrom(from.data(), fromLengths.data(), data.data(),
                                         lengths.data(), c.n, mask),
                  0);
        for (size_t i = 0; i < plain.size(); ++i) {
            Bytes expected = plain[i];
            ASSERT_EQ(cipher.Encrypt(expected.data(), expected.data(), lengths[i]), 0);
            // The mask goes on after the complete encryption. If the cipher chained from the
            // masked block instead, the results would differ from the second block on.
            for (size_t j = 0; j < expected.size(); ++j)
                expected[j] ^= mask[j % 16];
            EXPECT_EQ(masked[i], expected) << "buffer " << i;
        }
    }
}

TEST(M2MAESCipher, EncryptManyRefusesWithoutTouchingAnyBuffer) {
    Bytes key = fromHex(kSp800Key);
    TAESCipher c(AES_MODE_CBC128);
    ASSERT_EQ(c.SetCipherKey(key.data(), AES_KEY_128), 0);
    Bytes a(64, 0x11), b(64, 0x22), d(64, 0x33), e(64, 0x44);
    const Bytes a0 = a, b0 = b, d0 = d, e0 = e;
    unsigned char* data[4] = {a.data(), b.data(), d.data(), e.data()};
    // The fault sits in the last entry, so the lengths have to be checked before the first buffer
    // is encrypted; checking each one on its turn would already have changed the first three.
    const long notWhole[4] = {64, 64, 64, 63};
    EXPECT_EQ(c.EncryptMany(data, notWhole, 4), -1);
    const long negative[4] = {64, -16, 64, 64};
    EXPECT_EQ(c.EncryptMany(data, negative, 4), -1);
    unsigned char* withNull[4] = {a.data(), nullptr, d.data(), e.data()};
    const long whole[4] = {64, 64, 64, 64};
    EXPECT_EQ(c.EncryptMany(withNull, whole, 4), -1);
    EXPECT_EQ(c.EncryptMany(nullptr, whole, 4), -1);
    EXPECT_EQ(c.EncryptMany(data, whole, -1), -1);
    EXPECT_EQ(a, a0);
    EXPECT_EQ(b, b0);
    EXPECT_EQ(d, d0);
    EXPECT_EQ(e, e0);
    // A count of zero is valid and does nothing, whereas -1 above is refused.
    EXPECT_EQ(c.EncryptMany(data, whole, 0), 0);
    TAESCipher noKey(AES_MODE_CBC128);
    EXPECT_EQ(noKey.EncryptMany(data, whole, 4), -1);
    EXPECT_EQ(a, a0);
}
