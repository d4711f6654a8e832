// Throughput of the kit's cipher as the tunnel uses it: TAESCipher in mode 1 (AES-128-CBC),
// one Encrypt or Decrypt call per buffer, each call restarting from the stored IV.
// Prints one machine-readable line per case: "+F:<direction>:<bytes>:<bytes per second>".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "AESCipher.h"

namespace {

double measure(TAESCipher& cipher, bool encrypt, size_t size, double seconds) {
    std::vector<unsigned char> in(size), out(size);
    for (size_t i = 0; i < size; ++i)
        in[i] = static_cast<unsigned char>(i * 7);
    using Clock = std::chrono::steady_clock;
    // Warm up, then run whole rounds until the time is spent.
    for (int i = 0; i < 16; ++i)
        cipher.Encrypt(in.data(), out.data(), static_cast<long>(size));
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    uint64_t bytes = 0;
    unsigned sink = 0;
    while (Clock::now() < end) {
        for (int i = 0; i < 64; ++i) {
            const int rc = encrypt ? cipher.Encrypt(in.data(), out.data(), static_cast<long>(size))
                                   : cipher.Decrypt(in.data(), out.data(), static_cast<long>(size));
            if (rc != 0)
                std::abort();
            bytes += size;
        }
        sink += out[size / 2];
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (sink == 0xFFFFFFFFu)
        std::puts("");  // keeps the output live
    return static_cast<double>(bytes) / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    unsigned char key[16], iv[16];
    for (int i = 0; i < 16; ++i) {
        key[i] = static_cast<unsigned char>(0x2b + i);
        iv[i] = static_cast<unsigned char>(i);
    }
    TAESCipher cipher(AES_MODE_CBC128);
    cipher.SetCipherKey(key, AES_KEY_128);
    cipher.SetIniVector(iv);
    for (bool encrypt : {true, false}) {
        for (size_t size : {size_t{16384}, size_t{65536}}) {
            std::printf("+F:%s:%zu:%.0f\n", encrypt ? "encrypt" : "decrypt", size,
                        measure(cipher, encrypt, size, seconds));
            std::fflush(stdout);
        }
    }
    return 0;
}
