/*
 * Encrypts and decrypts with Rijndael for blocks and keys of 128, 192 or 256 bits, in CBC, CFB or
 * ECB. The constructor's mode fixes the chaining and the block size; SetCipherKey() must succeed
 * before data is processed, and each call starts again from the stored IV. run() sends CBC and ECB
 * with 16-byte blocks to OpenSSL and the rest to the table code here. The batched and masked calls
 * use the CPU's AES instructions for AES-128-CBC where it has them, and otherwise fall back on
 * Encrypt() and Decrypt(). No padding is added, so CBC and ECB take whole blocks only.
 */
#include "AESCipher.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include <openssl/crypto.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace {

// --- Rijndael tables, made once ---

uint8_t xtime(uint8_t x) {
    // Doubles x in GF(2^8): when the top bit is shifted out, the field polynomial is subtracted by
    // XOR with 0x1B. So 0x57 gives 0xAE, and 0xAE gives 0x5C ^ 0x1B = 0x47.
    return static_cast<uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1B : 0));
}

// Multiplies in GF(2^8) by shift and add: a is doubled for each bit of b and added (XOR) where the
// bit is set. For gmul(0x80, 3) the product goes to 0x80, a becomes 0x1B, and the result is 0x9B.
uint8_t gmul(uint8_t a, uint8_t b) {
    uint8_t product = 0;
    while (b != 0) {
        if (b & 1) {
            product ^= a;
        }
        a = xtime(a);
        b >>= 1;
    }
    return product;
}

uint8_t rotl8(uint8_t x, int shift) {
    // Valid for shifts of 1 to 7; the table code uses 1 to 4. For example 0x81 rotated by 1 is
    // 0x03.
    return static_cast<uint8_t>((x << shift) | (x >> (8 - shift)));
}

struct Tables {
    uint8_t sbox[256];
    uint8_t inverse[256];
    Tables() {
        // Walks the multiplicative group with generator 3: p runs over all non-zero bytes and q
        // is its inverse; the S-box is the affine map of the inverse.
        uint8_t p = 1;
        uint8_t q = 1;
        do {
            // Multiplies p by 3, as p + 2p. The lines below divide q by 3, so p * q stays 1. In
            // the first pass p becomes 3 and q goes 1, 3, 0x0F, 0xFF and, with the 0x09
            // correction, 0xF6, the inverse of 3.
            p = static_cast<uint8_t>(p ^ xtime(p));
            q ^= static_cast<uint8_t>(q << 1);
            q ^= static_cast<uint8_t>(q << 2);
            q ^= static_cast<uint8_t>(q << 4);
            if (q & 0x80) {
                q ^= 0x09;
            }
            sbox[p] = static_cast<uint8_t>(q ^ rotl8(q, 1) ^ rotl8(q, 2) ^ rotl8(q, 3) ^
                                           rotl8(q, 4) ^ 0x63);
        } while (p != 1);
        // Zero has no inverse and the walk does not reach it, so its entry is set by hand to the
        // affine constant alone.
        sbox[0] = 0x63;
        for (int i = 0; i < 256; ++i) {
            inverse[sbox[i]] = static_cast<uint8_t>(i);
        }
    }
};

const Tables& tables() {
    // A function-local static is built once even when several threads arrive together, and is
    // read-only afterwards.
    static const Tables t;
    return t;
}

// Row shifts of Rijndael: (1, 2, 3) for 4 and 6 columns, (1, 3, 4) for 8.
int rowShift(int row, int nb) {
    if (row == 0) {
        return 0;
    }
    if (nb == 8) {
        return row == 1 ? 1 : row + 1;
    }
    return row;
}

void addRoundKey(uint8_t* state, const uint8_t* key, int nb) {
    for (int i = 0; i < 4 * nb; ++i) {
        state[i] ^= key[i];
    }
}

void shiftRows(uint8_t* state, int nb, bool inverse) {
    // The state is stored column by column, row r of column c at r + 4 * c. The copy is needed
    // because shifted bytes would otherwise overwrite ones still to be read; 32 bytes hold the
    // largest block.
    uint8_t copy[32];
    std::memcpy(copy, state, static_cast<size_t>(4 * nb));
    for (int r = 1; r < 4; ++r) {
        const int s = rowShift(r, nb);
        for (int c = 0; c < nb; ++c) {
            // Adding nb keeps the dividend from going negative: with nb = 4, column 0 and a shift
            // of 1, the inverse reads column 3. Forward, column 3 reads column 0.
            const int from = inverse ? (c - s + nb) % nb : (c + s) % nb;
            state[r + 4 * c] = copy[r + 4 * from];
        }
    }
}

void mixColumns(uint8_t* state, int nb) {
    for (int c = 0; c < nb; ++c) {
        uint8_t* col = state + 4 * c;
        // All four bytes are saved first, since each output byte depends on the whole old column.
        // The factors are 2, 3, 1, 1, rotated per row, with 3x formed as xtime(x) ^ x.
        const uint8_t a0 = col[0], a1 = col[1], a2 = col[2], a3 = col[3];
        col[0] = static_cast<uint8_t>(xtime(a0) ^ (xtime(a1) ^ a1) ^ a2 ^ a3);
        col[1] = static_cast<uint8_t>(a0 ^ xtime(a1) ^ (xtime(a2) ^ a2) ^ a3);
        col[2] = static_cast<uint8_t>(a0 ^ a1 ^ xtime(a2) ^ (xtime(a3) ^ a3));
        col[3] = static_cast<uint8_t>((xtime(a0) ^ a0) ^ a1 ^ a2 ^ xtime(a3));
    }
}

// Multiplies each column by the inverse matrix (14, 11, 13, 9, rotated per row), which undoes
// mixColumns().
void invMixColumns(uint8_t* state, int nb) {
    for (int c = 0; c < nb; ++c) {
        uint8_t* col = state + 4 * c;
        const uint8_t a0 = col[0], a1 = col[1], a2 = col[2], a3 = col[3];
        col[0] = gmul(a0, 14) ^ gmul(a1, 11) ^ gmul(a2, 13) ^ gmul(a3, 9);
        col[1] = gmul(a0, 9) ^ gmul(a1, 14) ^ gmul(a2, 11) ^ gmul(a3, 13);
        col[2] = gmul(a0, 13) ^ gmul(a1, 9) ^ gmul(a2, 14) ^ gmul(a3, 11);
        col[3] = gmul(a0, 11) ^ gmul(a1, 13) ^ gmul(a2, 9) ^ gmul(a3, 14);
    }
}

const EVP_CIPHER* evpCipher(bool cbc, int keyBits) {
    switch (keyBits) {
        case 128:
            return cbc ? EVP_aes_128_cbc() : EVP_aes_128_ecb();
        case 192:
            return cbc ? EVP_aes_192_cbc() : EVP_aes_192_ecb();
        case 256:
            return cbc ? EVP_aes_256_cbc() : EVP_aes_256_ecb();
        default:
            return nullptr;
    }
}

}  // namespace

// The mode number carries two choices: mode / 16 selects CBC (0), CFB (1) or ECB (2), and mode %
// 16 the block size (1, 2, 3 for 4, 6, 8 words). Mode 18, for example, is CFB with 24-byte blocks.
// Any other number leaves the object Invalid, and checkCall() then refuses its data.
TAESCipher::TAESCipher(_AES_MODE_ mode_) : mode(mode_) {
    std::memset(roundKeys, 0, sizeof roundKeys);
    const int units = mode % 16;
    const int tens = mode / 16;
    chaining = Chaining::Invalid;
    if (mode > 0 && units >= 1 && units <= 3) {
        if (tens == 0) {
            chaining = Chaining::CBC;
        }
        if (tens == 1) {
            chaining = Chaining::CFB;
        }
        if (tens == 2) {
            chaining = Chaining::ECB;
        }
    }
    nb = chaining == Chaining::Invalid ? 4 : 2 + 2 * units;  // 4, 6, 8 words
    tables();  // build the tables before any use from this object
}

TAESCipher::~TAESCipher() {
    // OPENSSL_cleanse is used because the compiler may drop a plain memset on memory that is about
    // to die.
    OPENSSL_cleanse(iv, sizeof iv);
    OPENSSL_cleanse(roundKeys, sizeof roundKeys);
    // Freeing a null context does nothing, so objects that made none need no test.
    EVP_CIPHER_CTX_free(encCtx);  // the contexts cleanse their key schedules
    EVP_CIPHER_CTX_free(decCtx);
}

// Returns 0, or -1 for a null key or another key size, in which case an earlier key stays in
// force. Calling it again replaces the key and reuses the OpenSSL contexts.
int TAESCipher::SetCipherKey(unsigned char* key, _KEYSIZE_ bits) {
    if (key == nullptr || (bits != 128 && bits != 192 && bits != 256)) {
        return -1;
    }
    nk = bits / 32;
    // The larger of block and key sets the round count: 4 and 4 words give 10 rounds, an 8-word
    // block with a 4-word key gives 14.
    rounds = std::max(nb, nk) + 6;
    // The schedule is expanded even when OpenSSL will do the work, because the paths using AES
    // instructions read roundKeys directly.
    expandKey(key);
    keyed = true;
    if (nb == 4 && (chaining == Chaining::CBC || chaining == Chaining::ECB)) {
        const EVP_CIPHER* cipher = evpCipher(chaining == Chaining::CBC, bits);
        if (encCtx == nullptr) {
            encCtx = EVP_CIPHER_CTX_new();
        }
        if (decCtx == nullptr) {
            decCtx = EVP_CIPHER_CTX_new();
        }
        if (encCtx == nullptr || decCtx == nullptr ||
            EVP_EncryptInit_ex(encCtx, cipher, nullptr, key, iv) != 1 ||
            EVP_DecryptInit_ex(decCtx, cipher, nullptr, key, iv) != 1) {
            // The new schedule is already in place but the contexts may not match it, so the
            // object counts as having no key until a later call succeeds.
            keyed = false;
            return -1;
        }
        // With padding off the output is exactly as long as the input. Left on, decryption would
        // hold back the last block until a final call, which runEvp() does not make.
        EVP_CIPHER_CTX_set_padding(encCtx, 0);
        EVP_CIPHER_CTX_set_padding(decCtx, 0);
    }
    return 0;
}

int TAESCipher::SetIniVector(unsigned char* newIv) {
    if (newIv == nullptr) {
        return -1;
    }
    // Copies one whole block, so the caller's buffer must hold 16, 24 or 32 bytes according to the
    // mode. The new IV counts from the next call.
    std::memcpy(iv, newIv, static_cast<size_t>(blockBytes()));
    return 0;
}

// The segment size is in bytes, not bits, from 1 up to the block size. It is only used in CFB
// mode.
int TAESCipher::SetCFBSize(long bytes) {
    if (bytes < 1 || bytes > blockBytes()) {
        return -1;
    }
    cfbSegment = bytes;
    return 0;
}

void TAESCipher::expandKey(const unsigned char* key) {
    const Tables& t = tables();
    // One block of key for the start and one for each round: AES-128 needs 4 * 11 = 44 words (176
    // bytes), the largest case 8 * 15 = 120 words (480 bytes).
    const int totalWords = nb * (rounds + 1);
    uint8_t* w = roundKeys;
    std::memcpy(w, key, static_cast<size_t>(4 * nk));
    uint8_t rcon = 1;
    for (int i = nk; i < totalWords; ++i) {
        uint8_t temp[4];
        std::memcpy(temp, w + 4 * (i - 1), 4);
        if (i % nk == 0) {
            // The word is rotated by one byte and sent through the S-box in one go. The first byte
            // is kept because temp[0] is overwritten before temp[3] needs it.
            const uint8_t first = temp[0];
            temp[0] = static_cast<uint8_t>(t.sbox[temp[1]] ^ rcon);
            temp[1] = t.sbox[temp[2]];
            temp[2] = t.sbox[temp[3]];
            temp[3] = t.sbox[first];
            // The round constant doubles in the field at each use: 1, 2, 4 and so on to 0x80, then
            // 0x1B.
            rcon = xtime(rcon);
        } else if (nk > 6 && i % nk == 4) {
            // Reached only with 8-word keys: the word halfway through each group gets an extra
            // substitution, without rotation or round constant.
            for (uint8_t& b : temp) {
                b = t.sbox[b];
            }
        }
        for (int j = 0; j < 4; ++j) {
            w[4 * i + j] = w[4 * (i - nk) + j] ^ temp[j];
        }
    }
}

void TAESCipher::encryptBlock(const uint8_t* in, uint8_t* out) const {
    const Tables& t = tables();
    const int bytes = 4 * nb;
    // Working on a local copy lets in and out be the same buffer.
    uint8_t state[32];
    std::memcpy(state, in, static_cast<size_t>(bytes));
    addRoundKey(state, roundKeys, nb);
    for (int round = 1; round <= rounds; ++round) {
        for (int i = 0; i < bytes; ++i) {
            state[i] = t.sbox[state[i]];
        }
        shiftRows(state, nb, false);
        // The last round has no column mixing, which is why decryptBlock() begins without undoing
        // one.
        if (round != rounds) {
            mixColumns(state, nb);
        }
        addRoundKey(state, roundKeys + round * bytes, nb);
    }
    std::memcpy(out, state, static_cast<size_t>(bytes));
}

void TAESCipher::decryptBlock(const uint8_t* in, uint8_t* out) const {
    const Tables& t = tables();
    const int bytes = 4 * nb;
    uint8_t state[32];
    std::memcpy(state, in, static_cast<size_t>(bytes));
    addRoundKey(state, roundKeys + rounds * bytes, nb);
    // Undoes the rounds from last to first. Row shift and byte substitution may be undone in
    // either order, since one only moves bytes and the other treats each alike. The key is removed
    // before the columns are unmixed, so the encryption round keys serve unchanged.
    for (int round = rounds - 1; round >= 0; --round) {
        shiftRows(state, nb, true);
        for (int i = 0; i < bytes; ++i) {
            state[i] = t.inverse[state[i]];
        }
        addRoundKey(state, roundKeys + round * bytes, nb);
        // Round 0 was only a key addition, with no column mixing before it to undo.
        if (round != 0) {
            invMixColumns(state, nb);
        }
    }
    std::memcpy(out, state, static_cast<size_t>(bytes));
}

// The common gate of the data calls: 0 when the call may go on, -1 otherwise. Null buffers are
// allowed for a length of 0, and CFB takes any length while the other modes need whole blocks.
int TAESCipher::checkCall(const unsigned char* input, const unsigned char* output,
                          long length) const {
    if (chaining == Chaining::Invalid || !keyed || length < 0) {
        return -1;
    }
    if (length > 0 && (input == nullptr || output == nullptr)) {
        return -1;
    }
    if (chaining != Chaining::CFB && length % blockBytes() != 0) {
        return -1;
    }
    return 0;
}

int TAESCipher::runEvp(EVP_CIPHER_CTX* ctx, bool encrypt, const unsigned char* in,
                       unsigned char* out, long length) {
    // Restart from the stored IV at every call (ECB ignores it).
    if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, encrypt ? 1 : 0) != 1) {
        return -1;
    }
    // EVP_CipherUpdate takes an int length, so long inputs go in parts: 2.5 GiB is done as 1, 1
    // and 0.5 GiB. The context carries the chain from one part to the next, as the IV is set only
    // once above.
    constexpr long kChunk = 1L << 30;  // a whole number of blocks below INT_MAX
    long done = 0;
    while (done < length) {
        const int part = static_cast<int>(std::min(kChunk, length - done));
        int written = 0;
        if (EVP_CipherUpdate(ctx, out + done, &written, in + done, part) != 1) {
            return -1;
        }
        done += part;
    }
    return 0;
}

void TAESCipher::cbcEncrypt(const uint8_t* in, uint8_t* out, long length) const {
    const int bytes = blockBytes();
    // The chain is a local copy, so the stored IV survives and the next call starts from it again.
    uint8_t chain[32];
    std::memcpy(chain, iv, static_cast<size_t>(bytes));
    for (long off = 0; off < length; off += bytes) {
        uint8_t block[32];
        for (int i = 0; i < bytes; ++i) {
            block[i] = in[off + i] ^ chain[i];
        }
        encryptBlock(block, out + off);
        std::memcpy(chain, out + off, static_cast<size_t>(bytes));
    }
}

void TAESCipher::cbcDecrypt(const uint8_t* in, uint8_t* out, long length) const {
    const int bytes = blockBytes();
    uint8_t previous[32];
    std::memcpy(previous, iv, static_cast<size_t>(bytes));
    for (long off = 0; off < length; off += bytes) {
        uint8_t cipherBlock[32];  // kept before out (which may be in) is written
        std::memcpy(cipherBlock, in + off, static_cast<size_t>(bytes));
        decryptBlock(cipherBlock, out + off);
        for (int i = 0; i < bytes; ++i) {
            out[off + i] ^= previous[i];
        }
        std::memcpy(previous, cipherBlock, static_cast<size_t>(bytes));
    }
}

// Both directions encrypt the shift register and XOR the result onto the data; decryptBlock() is
// not used. Each segment costs one block encryption, so a 1-byte segment with 16-byte blocks needs
// sixteen times the work of a 16-byte one.
void TAESCipher::cfb(const uint8_t* in, uint8_t* out, long length, bool encrypt) const {
    const int bytes = blockBytes();
    const long s = cfbSegment;
    uint8_t shiftRegister[32];
    std::memcpy(shiftRegister, iv, static_cast<size_t>(bytes));
    uint8_t keystream[32];
    long off = 0;
    for (; off + s <= length; off += s) {
        encryptBlock(shiftRegister, keystream);
        uint8_t cipherSegment[32];
        for (long i = 0; i < s; ++i) {
            // The register is fed with cipher text: the result when encrypting, the input when
            // decrypting. It is picked before out is written, because out may be the same buffer
            // as in.
            const uint8_t c =
                encrypt ? static_cast<uint8_t>(in[off + i] ^ keystream[i]) : in[off + i];
            out[off + i] = static_cast<uint8_t>(in[off + i] ^ keystream[i]);
            cipherSegment[i] = c;
        }
        // Drops the oldest s bytes and appends the new cipher segment. With s equal to the block
        // size nothing is moved and the whole register is replaced.
        std::memmove(shiftRegister, shiftRegister + s, static_cast<size_t>(bytes - s));
        std::memcpy(shiftRegister + (bytes - s), cipherSegment, static_cast<size_t>(s));
    }
    // A last piece shorter than a segment uses only the start of the keystream. With 8-byte
    // segments and a length of 20, two full segments leave 4 bytes here; the register is not
    // updated, as nothing follows.
    if (off < length) {
        encryptBlock(shiftRegister, keystream);
        for (long i = 0; off + i < length; ++i) {
            out[off + i] = static_cast<uint8_t>(in[off + i] ^ keystream[i]);
        }
    }
    OPENSSL_cleanse(keystream, sizeof keystream);
}

int TAESCipher::run(bool encrypt, unsigned char* input, unsigned char* output, long length) {
    if (checkCall(input, output, length) != 0) {
        return -1;
    }
    if (length == 0) {
        return 0;
    }
    // SetCipherKey() makes contexts only for 16-byte blocks in CBC or ECB, so a null one sends the
    // call to the table code.
    EVP_CIPHER_CTX* ctx = encrypt ? encCtx : decCtx;
    if (ctx != nullptr) {
        return runEvp(ctx, encrypt, input, output, length);
    }
    switch (chaining) {
        case Chaining::CBC:
            if (encrypt) {
                cbcEncrypt(input, output, length);
            } else {
                cbcDecrypt(input, output, length);
            }
            break;
        case Chaining::ECB:
            for (long off = 0; off < length; off += blockBytes()) {
                if (encrypt) {
                    encryptBlock(input + off, output + off);
                } else {
                    decryptBlock(input + off, output + off);
                }
            }
            break;
        case Chaining::CFB:
            cfb(input, output, length, encrypt);
            break;
        case Chaining::Invalid:
            return -1;
    }
    return 0;
}

int TAESCipher::Encrypt(unsigned char* input, unsigned char* output, long length) {
    return run(true, input, output, length);
}

namespace {

#if defined(__x86_64__) || defined(__i386__)
bool aesInstructions() {
    static const bool has = __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse2");
    return has;
}

// Up to kWide AES-128-CBC chains at once (whole blocks; each from the same IV) into data[l].
// Block k of lane l is read from from[l] while k < fromBlocks[l], else from data[l] itself (in
// place). The FIPS-197 key schedule in byte order is what the AES instructions take as round
// keys. A CBC chain waits for each block's last round before its next block can start; eight
// chains side by side keep two AES units busy (four keep one).
constexpr int kWide = 8;

// Borrowed pointers only; the arrays must outlive the call and hold an entry per lane. fromBlocks
// counts 16-byte blocks, while lengths counts bytes.
struct Lanes {
    const uint8_t* roundKeys;
    const uint8_t* iv;
    const unsigned char* const* from;
    const long* fromBlocks;
    unsigned char* const* data;
    const long* lengths;
    const uint8_t* outputMask;  // 16 bytes XORed into every stored block; null for none
};

// Blocks [0, common) of lanes [0, L), L chains interleaved round by round.
template <int L>
__attribute__((target("aes,sse2"))) void cbc128Interleaved(const Lanes& in, const __m128i* rk,
                                                           __m128i mask, __m128i* chain,
                                                           long common) {
    // common must not exceed the block count of any of the L lanes. On return each chain holds the
    // lane's last cipher block, from which cbc128Lanes() carries on.
    for (long b = 0; b < common; ++b) {
        __m128i x[L];
        for (int l = 0; l < L; ++l) {
            const unsigned char* source = (b < in.fromBlocks[l] ? in.from[l] : in.data[l]) + 16 * b;
            x[l] = _mm_xor_si128(
                _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(source)), chain[l]),
                rk[0]);
        }
        for (int r = 1; r < 10; ++r) {
            for (int l = 0; l < L; ++l) {
                x[l] = _mm_aesenc_si128(x[l], rk[r]);
            }
        }
        for (int l = 0; l < L; ++l) {
            x[l] = _mm_aesenclast_si128(x[l], rk[10]);
            // The mask goes only into the stored bytes. The chain keeps the unmasked cipher block,
            // or every later block of the lane would change.
            _mm_storeu_si128(reinterpret_cast<__m128i*>(in.data[l] + 16 * b),
                             _mm_xor_si128(x[l], mask));
            chain[l] = x[l];
        }
    }
}

__attribute__((target("aes,sse2"))) void cbc128Lanes(const Lanes& in, int lanes) {
    __m128i rk[11];
    for (int r = 0; r < 11; ++r) {
        rk[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in.roundKeys + 16 * r));
    }
    const __m128i start = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in.iv));
    const __m128i mask = in.outputMask != nullptr
                             ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(in.outputMask))
                             : _mm_setzero_si128();
    __m128i chain[kWide];
    long blocks[kWide];
    for (int l = 0; l < lanes; ++l) {
        chain[l] = start;
        blocks[l] = in.lengths[l] / 16;
    }
    // The blocks the first eight or four lanes all have, side by side; then what is left of
    // each lane (all of it for a lane outside the group), block by block.
    long done[kWide] = {};
    // With six lanes of 4, 4, 3, 5, 2 and 2 blocks the first four run together for 3 blocks. The
    // single loop then does the remaining 1, 1, 0 and 2, and all of the last two lanes.
    const int grouped = lanes == kWide ? kWide : (lanes >= 4 ? 4 : 0);
    if (grouped > 0) {
        const long common = *std::min_element(blocks, blocks + grouped);
        if (grouped == kWide) {
            cbc128Interleaved<kWide>(in, rk, mask, chain, common);
        } else {
            cbc128Interleaved<4>(in, rk, mask, chain, common);
        }
        std::fill(done, done + grouped, common);
    }
    for (int l = 0; l < lanes; ++l) {
        for (long k = done[l]; k < blocks[l]; ++k) {
            const unsigned char* source = (k < in.fromBlocks[l] ? in.from[l] : in.data[l]) + 16 * k;
            __m128i x = _mm_xor_si128(
                _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(source)), chain[l]),
                rk[0]);
            for (int r = 1; r < 10; ++r) {
                x = _mm_aesenc_si128(x, rk[r]);
            }
            x = _mm_aesenclast_si128(x, rk[10]);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(in.data[l] + 16 * k),
                             _mm_xor_si128(x, mask));
            chain[l] = x;
        }
    }
}

// AES-128-CBC decryption of blocks whole blocks, each cipher block XORed with the block mask as
// it is read while it lies wholly below maskedBytes (byte by byte for the one that straddles it;
// none after). The decryption round keys are the encryption ones in reverse order, the inner
// ones through InvMixColumns, as the AES instructions take them. Eight blocks at a time: each
// block's plain text needs only its own decryption and the cipher block before it.
__attribute__((target("aes,sse2"))) void cbc128DecryptMasked(
    const uint8_t* roundKeys, const uint8_t* iv, const unsigned char* in, unsigned char* out,
    long blocks, const unsigned char* inputMask, long maskedBytes) {
    __m128i dk[11];
    // Byte 160 is where the last of the eleven 16-byte round keys starts. The first and last keys
    // are taken as they are; only the nine between pass through InvMixColumns.
    dk[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(roundKeys + 160));
    for (int r = 1; r < 10; ++r) {
        dk[r] = _mm_aesimc_si128(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(roundKeys + 16 * (10 - r))));
    }
    dk[10] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(roundKeys));
    const __m128i mask = inputMask != nullptr
                             ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(inputMask))
                             : _mm_setzero_si128();
    __m128i previous = _mm_loadu_si128(reinterpret_cast<const __m128i*>(iv));
    // Counts the blocks that take the full mask. With maskedBytes = 40 that is 2, and in the third
    // block only the first 8 bytes are unmasked.
    const long whole = std::min(blocks, maskedBytes / 16);
    long b = 0;
    // Every block is loaded before any is stored, so out may be in.
    for (; b + kWide <= whole; b += kWide) {
        __m128i c[kWide];
        __m128i x[kWide];
        for (int l = 0; l < kWide; ++l) {
            c[l] = _mm_xor_si128(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * (b + l))), mask);
            x[l] = _mm_xor_si128(c[l], dk[0]);
        }
        for (int r = 1; r < 10; ++r) {
            for (int l = 0; l < kWide; ++l) {
                x[l] = _mm_aesdec_si128(x[l], dk[r]);
            }
        }
        for (int l = 0; l < kWide; ++l) {
            x[l] = _mm_aesdeclast_si128(x[l], dk[10]);
        }
        // The first block of a group is chained to the last cipher block of the group before it,
        // the other seven to their neighbours in c. These are unmasked cipher blocks, as the
        // chaining needs.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * b), _mm_xor_si128(x[0], previous));
        for (int l = 1; l < kWide; ++l) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * (b + l)),
                             _mm_xor_si128(x[l], c[l - 1]));
        }
        previous = c[kWide - 1];
    }
    // Does the blocks left over from the groups of eight, then the straddling block and those
    // beyond the mask, one at a time.
    for (; b < blocks; ++b) {
        __m128i blockMask = _mm_setzero_si128();
        if (b < whole) {
            blockMask = mask;
        } else if (16 * b < maskedBytes) {
            // The zero fill leaves the bytes past maskedBytes unchanged by the XOR.
            alignas(16) unsigned char part[16] = {};
            for (long j = 0; 16 * b + j < maskedBytes; ++j) {
                part[j] = inputMask[j];
            }
            blockMask = _mm_load_si128(reinterpret_cast<const __m128i*>(part));
        }
        const __m128i c = _mm_xor_si128(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * b)), blockMask);
        __m128i x = _mm_xor_si128(c, dk[0]);
        for (int r = 1; r < 10; ++r) {
            x = _mm_aesdec_si128(x, dk[r]);
        }
        x = _mm_aesdeclast_si128(x, dk[10]);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * b), _mm_xor_si128(x, previous));
        previous = c;
    }
}
#endif

}  // namespace

int TAESCipher::EncryptMany(unsigned char* const* data, const long* lengths, int n) {
    return EncryptManyFrom(nullptr, nullptr, data, lengths, n);
}

// Encrypts n separate buffers, each from the same stored IV, with the result in data[i]. The first
// fromLengths[i] bytes of plain text come from from[i], and the rest must already lie in data[i]
// at its final place. from and fromLengths are given together or not at all.
int TAESCipher::EncryptManyFrom(const unsigned char* const* from, const long* fromLengths,
                                unsigned char* const* data, const long* lengths, int n,
                                const unsigned char* outputMask) {
    if (n < 0 || (n > 0 && (data == nullptr || lengths == nullptr))) {
        return -1;
    }
    if ((from == nullptr) != (fromLengths == nullptr)) {
        return -1;
    }
    const long block = blockBytes();
    // All buffers are checked before any is written, so a call refused here has changed nothing.
    for (int i = 0; i < n; ++i) {
        if (checkCall(data[i], data[i], lengths[i]) != 0) {
            return -1;
        }
        // The prefix must be whole blocks because the lane code chooses its source once per block.
        // A null from[i] is accepted when its length is 0.
        if (from != nullptr &&
            (fromLengths[i] < 0 || fromLengths[i] > lengths[i] || fromLengths[i] % block != 0 ||
             (fromLengths[i] > 0 && from[i] == nullptr))) {
            return -1;
        }
    }
#if defined(__x86_64__) || defined(__i386__)
    const bool lanes = aesInstructions() && keyed && chaining == Chaining::CBC && nb == 4 &&
                       nk == 4 && rounds == 10;
    if (lanes) {
        // Twenty buffers, for example, are done in groups of 8, 8 and 4.
        for (int i = 0; i < n; i += kWide) {
            const int count = std::min(kWide, n - i);
            const unsigned char* sources[kWide];
            long sourceBlocks[kWide];
            for (int l = 0; l < count; ++l) {
                sources[l] = from != nullptr ? from[i + l] : data[i + l];
                // A count of 0 makes the lane code read every block from data, which is plain
                // in-place encryption.
                sourceBlocks[l] = from != nullptr ? fromLengths[i + l] / 16 : 0;
            }
            cbc128Lanes({roundKeys, iv, sources, sourceBlocks, data + i, lengths + i, outputMask},
                        count);
        }
        return 0;
    }
#endif
    for (int i = 0; i < n; ++i) {
        // memmove allows the source to overlap the destination. The rest of data[i] stays as the
        // caller left it.
        if (from != nullptr && fromLengths[i] > 0 && from[i] != data[i]) {
            std::memmove(data[i], from[i], static_cast<size_t>(fromLengths[i]));
        }
        if (Encrypt(data[i], data[i], lengths[i]) != 0) {
            return -1;
        }
        // Applied after the whole buffer is encrypted, so the chaining does not see the mask, just
        // as in the lane code. The mask repeats every block and must be one block long.
        for (long at = 0; outputMask != nullptr && at < lengths[i]; ++at) {
            data[i][at] ^= outputMask[at % block];
        }
    }
    return 0;
}

int TAESCipher::Decrypt(unsigned char* input, unsigned char* output, long length) {
    return run(false, input, output, length);
}

// Decrypts data whose first maskedBytes bytes were XORed with a mask that repeats every block.
// Input and output may be the same buffer; the result is 0, or -1 for a refused call.
int TAESCipher::DecryptMasked(const unsigned char* input, unsigned char* output, long length,
                              const unsigned char* inputMask, long maskedBytes) {
    if (checkCall(input, output, length) != 0 || maskedBytes < 0) {
        return -1;
    }
    // A masked count beyond the data is cut to its length, so a mask is required only when at
    // least one byte really uses it.
    maskedBytes = std::min(maskedBytes, length);
    if (maskedBytes > 0 && inputMask == nullptr) {
        return -1;
    }
    if (length == 0) {
        return 0;
    }
#if defined(__x86_64__) || defined(__i386__)
    // There is no test of keyed here because checkCall() has already made it.
    if (aesInstructions() && chaining == Chaining::CBC && nb == 4 && nk == 4 && rounds == 10) {
        cbc128DecryptMasked(roundKeys, iv, input, output, length / 16, inputMask, maskedBytes);
        return 0;
    }
#endif
    // Unmasked into the output, then decrypted there.
    const long block = blockBytes();
    // Each byte is read before the same position is written, so this also works in place.
    // Decrypt() then applies whatever mode and block size the object has.
    for (long at = 0; at < length; ++at) {
        output[at] = static_cast<unsigned char>(at < maskedBytes ? input[at] ^ inputMask[at % block]
                                                                 : input[at]);
    }
    return Decrypt(output, output, length);
}
