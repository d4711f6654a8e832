#include "SecureRandom.h"

#include <sys/random.h>

#include <cerrno>
#include <random>

void SecureRandomBytes(void* out, size_t length) {
    auto* p = static_cast<unsigned char*>(out);
    size_t done = 0;
    // getrandom returns at most 32 MiB per call and may be interrupted; both are bounded.
    for (int attempts = 0; done < length && attempts < 64; ++attempts) {
        const ssize_t n = getrandom(p + done, length - done, 0);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            break;
        }
    }
    if (done < length) {
        // Only reached when the kernel lacks getrandom; random_device reads /dev/urandom.
        std::random_device device;
        for (; done < length; ++done) {
            p[done] = static_cast<unsigned char>(device());
        }
    }
}

uint32_t SecureRandom32() {
    uint32_t v = 0;
    SecureRandomBytes(&v, sizeof v);
    return v;
}

uint64_t SecureRandom64() {
    uint64_t v = 0;
    SecureRandomBytes(&v, sizeof v);
    return v;
}

uint32_t SecureRandomBelow(uint32_t bound) {
    if (bound == 0) {
        return 0;
    }
    // Reject the top partial range so every value is equally likely; each draw passes with
    // probability above 1/2, so the loop is bounded in practice; the cap keeps it bounded always.
    const uint32_t limit = UINT32_MAX - UINT32_MAX % bound;
    uint32_t v = SecureRandom32();
    for (int i = 0; i < 64 && v >= limit; ++i) {
        v = SecureRandom32();
    }
    return v % bound;
}
