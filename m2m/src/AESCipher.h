#pragma once

#include <openssl/evp.h>

#include <cstdint>

// Chaining mode (tens) and block length (units) of a TAESCipher.
enum _AES_MODE_ : int {
    AES_MODE_CBC128 = 1,
    AES_MODE_CBC192 = 2,
    AES_MODE_CBC256 = 3,
    AES_MODE_CFB128 = 17,
    AES_MODE_CFB192 = 18,
    AES_MODE_CFB256 = 19,
    AES_MODE_ECB128 = 33,
    AES_MODE_ECB192 = 34,
    AES_MODE_ECB256 = 35,
};

// Key length in bits.
enum _KEYSIZE_ : int {
    AES_KEY_128 = 128,
    AES_KEY_192 = 192,
    AES_KEY_256 = 256,
};

// The kit's block cipher: Rijndael with a 128-, 192- or 256-bit block and key, in CBC, CFB or
// ECB mode, without padding (callers pad). With a 128-bit block it is AES (FIPS-197); CBC and
// ECB then run through OpenSSL's EVP (same bytes, hardware-accelerated). The tunnel uses mode 1
// (AES-128-CBC) with a 128-bit key.
//
// Every Encrypt/Decrypt call starts again from the stored initialisation vector: two calls
// with the same data give the same output. Input and output may be the same buffer.
// One object is used by one thread at a time. Destruction wipes the key schedule and the IV.
class TAESCipher {
  public:
    explicit TAESCipher(_AES_MODE_ mode);
    ~TAESCipher();
    TAESCipher(const TAESCipher&) = delete;
    TAESCipher& operator=(const TAESCipher&) = delete;

    // Expands the key. -1 (old key kept) for a null key or a length other than 128/192/256.
    int SetCipherKey(unsigned char* key, _KEYSIZE_ bits);
    // Stores one block of bytes as the IV. -1 for a null pointer.
    int SetIniVector(unsigned char* iv);
    // CFB segment length in bytes, 1 (the default) up to the block length; -1 otherwise.
    int SetCFBSize(long bytes);

    // 0 when done. -1, with nothing written, for a mode outside the table, no key set yet, a
    // null buffer, a negative length, or (CBC, ECB) a length that is not a whole number of
    // blocks. CFB takes any length.
    int Encrypt(unsigned char* input, unsigned char* output, long length);
    int Decrypt(unsigned char* input, unsigned char* output, long length);
    // Encrypts n buffers in place, each as one Encrypt call would (from the stored IV). With
    // AES-128-CBC on a processor with AES instructions, eight buffers (or four) go through the
    // rounds side by side: a CBC chain waits for each block's last round before the next block
    // can start, and eight chains keep two AES units busy meanwhile. Same results as Encrypt,
    // buffer by buffer; -1 and no buffer touched when Encrypt would refuse any one of them.
    int EncryptMany(unsigned char* const* data, const long* lengths, int n);
    // EncryptMany, with the first fromLengths[i] bytes (whole blocks) of buffer i's plaintext
    // read from from[i] instead of the buffer (the rest from the buffer itself): a caller whose
    // plaintext lies elsewhere copies only its last partial block and padding into place. Each
    // from[i] is either data[i] or does not overlap it. -1, nothing touched, also for a
    // fromLengths[i] that is negative, longer than lengths[i] or not whole blocks, or a null
    // from[i] with bytes to read.
    // With an outputMask (one block of bytes), every cipher block is stored XORed with it, while
    // the chain goes on from the block itself (a caller that masks its output saves a pass).
    int EncryptManyFrom(const unsigned char* const* from, const long* fromLengths,
                        unsigned char* const* data, const long* lengths, int n,
                        const unsigned char* outputMask = nullptr);

    // Decrypt, with the first maskedBytes bytes of the input XORed with inputMask (one block of
    // bytes: input byte i with inputMask[i % block]) as they are read, the chain going on from
    // the unmasked cipher text: a caller whose cipher text arrives masked saves the pass that
    // unmasks it. The input is only read; output may be the input, otherwise the two must not
    // overlap. maskedBytes beyond the length counts as the length. With AES-128-CBC on a
    // processor with AES instructions, eight blocks go through the rounds side by side (CBC
    // decryption does not wait for the previous block). -1, nothing written, where Decrypt would
    // refuse, for a negative maskedBytes or a null mask with bytes to unmask.
    int DecryptMasked(const unsigned char* input, unsigned char* output, long length,
                      const unsigned char* inputMask, long maskedBytes);

    int blockBytes() const { return nb * 4; }

  private:
    enum class Chaining { CBC, CFB, ECB, Invalid };

    void expandKey(const unsigned char* key);
    void encryptBlock(const uint8_t* in, uint8_t* out) const;
    void decryptBlock(const uint8_t* in, uint8_t* out) const;
    int run(bool encrypt, unsigned char* input, unsigned char* output, long length);
    int checkCall(const unsigned char* input, const unsigned char* output, long length) const;
    int runEvp(EVP_CIPHER_CTX* ctx, bool encrypt, const unsigned char* in, unsigned char* out,
               long length);
    void cbcEncrypt(const uint8_t* in, uint8_t* out, long length) const;
    void cbcDecrypt(const uint8_t* in, uint8_t* out, long length) const;
    void cfb(const uint8_t* in, uint8_t* out, long length, bool encrypt) const;

    int mode;
    Chaining chaining;
    int nb;      // block length in 32-bit words (4, 6, 8)
    int nk = 0;  // key length in 32-bit words (0 until a key is set)
    int rounds = 0;
    long cfbSegment = 1;     // bytes
    uint8_t iv[32] = {};     // one block
    uint8_t roundKeys[480];  // nb * (rounds + 1) words, at most 8 * 15 * 4 bytes
    bool keyed = false;
    EVP_CIPHER_CTX* encCtx = nullptr;  // 128-bit blocks in CBC / ECB only
    EVP_CIPHER_CTX* decCtx = nullptr;
};
