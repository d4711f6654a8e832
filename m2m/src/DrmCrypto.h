#pragma once

#include <cstdint>

// Arithmetic of the tunnel's Diffie-Hellman key exchange over primes below 2^31, and the key and
// IV derivation. The exchange itself (packets on the stream) belongs to the tunnel.
//
// Values received from the peer must pass IsValidKeyRequest / IsValidKeyAnswer before use; the
// Create... operations that take peer values refuse invalid ones (result -1, nothing stored).
// Fixed values from the configuration that are out of range are ignored and drawn at random.
// An object is used by one thread; the static helpers are thread-safe.
class CDrmCrypto {
  public:
    // GetValue types.
    enum ValueType : unsigned long {
        kModulus = 1,          // P
        kGenerator = 2,        // G
        kSenderSecret = 3,     // a
        kRecipientSecret = 4,  // b
        kSenderValue = 5,      // A = G^a mod P
        kRecipientValue = 6,   // B = G^b mod P
        kSharedValue = 7,      // G^(ab) mod P
    };

    // Exclusive upper bound of every prime and secret made here.
    static constexpr long long kLimit = 1LL << 31;

    CDrmCrypto() = default;
    ~CDrmCrypto();

    // Sets the first six members to 0, and the shared value too unless type is 2.
    void CleanMem(unsigned long type);
    // G and P both non-zero.
    bool KeyExist() const;

    // The stored pair, or two new random primes (smaller as G, larger as P). Returns 0.
    int CreateKeys(long long& G, long long& P);
    // g and p when they form a valid pair (see IsValidFixedPair; swapped so that G < P),
    // otherwise two random primes. Returns 0.
    int CreateFixedKeys(long long& G, long long& P, long long g, long long p);

    // Sender (host role): a random secret a in [1, 2^31), A = G^a mod P. Returns 0; -1 when no
    // valid G and P are stored.
    int CreateSenderInterKey(long long& A);
    // The same with a fixed secret; an out-of-range a (see IsValidFixedSecret) is drawn at
    // random instead.
    int CreateFixedSenderInterKey(long long& A, long long a);

    // Recipient (client role) from the peer's request: stores G = g, P = p, a random secret b,
    // B = g^b mod p. -1 (nothing stored) when g and p fail the peer checks.
    int CreateRecipientInterKey(long long& B, long long g, long long p);
    int CreateFixedRecipientInterKey(long long& B, long long g, long long p, long long b);

    // Sender: stores B, returns the shared value B^a mod P; -1 when B is not in [0, P) or no
    // key is set.
    long long CreateSenderEncryptionKey(long long B);
    // Recipient: stores A, returns the shared value A^b mod P; -1 when A is not in [0, P) or no
    // key is set.
    long long CreateRecipientEncryptionKey(long long A);

    // Copies the member of that type into out; other types leave out unchanged. Returns 0.
    int GetValue(long long& out, unsigned long type) const;

    // --- Validation ---
    // A key request from the peer: 3 <= P, 1 <= G, 0 <= A < P.
    static bool IsValidKeyRequest(long long P, long long G, long long A);
    // A key answer from the peer for modulus P: 0 <= B < P.
    static bool IsValidKeyAnswer(long long B, long long P);
    // Configured G and P: both in [1, 2^31), different, the larger at least 3.
    static bool IsValidFixedPair(long long g, long long p);
    // Configured secret exponent: in [1, 2^31).
    static bool IsValidFixedSecret(long long x);

    // --- Key and IV derivation ---
    // The tunnel key: MD5 of the shared value's decimal text.
    static void MakeTunnelKey(long long shared, unsigned char key[16]);
    // The IV: zero except byte 2 = k0 + k15, 5 = k1 + k13, 8 = k14 + k15, 12 = k11 + k12,
    // 14 = k3 + k9 (sums modulo 256).
    static void MakeTunnelIV(const unsigned char key[16], unsigned char iv[16]);

  private:
    static long long makePrime();
    static long long randomSecret();

    long long generator = 0;
    long long modulus = 0;
    long long senderSecret = 0;
    long long recipientSecret = 0;
    long long senderValue = 0;
    long long recipientValue = 0;
    long long sharedValue = 0;
};

// 64 random bits from the system's secure source (thread-safe).
long long DrmRandom();
// base^exponent mod modulus, iterative, exact for any 64-bit operands (128-bit products). The
// result lies in [0, modulus). 0 for a modulus below 1 or a negative exponent; exponent 0 gives
// 1 mod modulus.
long long DrmPowMod(long long base, long long exponent, long long modulus);
// Deterministic primality for any 64-bit n (Miller-Rabin with the first twelve primes as
// bases); false for n < 2.
bool DrmIsPrime(long long n);

// MD5 (RFC 1321) of length bytes; digest16 receives the 16-byte digest. Nothing for a null
// digest or a negative length.
void MD5(unsigned char* data, int length, unsigned char* digest16);
