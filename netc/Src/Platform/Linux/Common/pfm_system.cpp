// Threads, clocks, memory, randomness and text of the platform layer.
#include <arpa/inet.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "netc/Include/pfm_platform.h"

extern "C" {

// Sets error to 0 on success, -1 when no thread was made and -2 when it runs but could not be
// detached; the id is returned in that last case too.
rado_thread_t rado_platform_CreateTask(int32_t* error, void* (*start)(void*), void* argument,
                                       uint8_t detach, void* /*ignored*/) {
    pthread_t thread;
    if (start == nullptr || pthread_create(&thread, nullptr, start, argument) != 0) {
        if (error != nullptr) {
            *error = -1;
        }
        return RADO_INVALID_THREAD;
    }
    if (error != nullptr) {
        *error = 0;
    }
    // error is tested last so that the detach happens even when the caller passes none.
    if (detach != 0 && pthread_detach(thread) != 0 && error != nullptr) {
        *error = -2;
    }
    return thread;
}

// Only for threads that were not detached; their result is dropped.
int32_t rado_platform_WaitForTaskExit(rado_thread_t thread) {
    return pthread_join(thread, nullptr);
}

void rado_platform_set_thread_name(const char* name) {
    if (name == nullptr) {
        return;
    }
    // The kernel keeps 15 characters and the terminating zero.
    char cut[16];
    // pthread_setname_np refuses a longer name instead of cutting it.
    std::strncpy(cut, name, sizeof cut - 1);
    cut[sizeof cut - 1] = '\0';
    pthread_setname_np(pthread_self(), cut);
}

int32_t rado_platform_CreateMemPool(void) {
    return -1;
}

void rado_platform_srand(void) {
    std::srand(static_cast<unsigned>(std::time(nullptr)));
}

int32_t rado_platform_rand(void) {
    return std::rand();
}

// Returns the length the full text needs; a value of size or more means it was cut.
int32_t rado_platform_snprintf(char* buffer, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int rc = std::vsnprintf(buffer, size, format, args);
    va_end(args);
    return rc;
}

const char* rado_platform_inet_ntop(int family, const void* address, char* buffer, socklen_t size) {
    return inet_ntop(family, address, buffer, size);
}

// Wall-clock microseconds since 1970, which can jump when the clock is set. Failure returns errno.
int32_t pfm_get_current_time(uint64_t* out) {
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0) {
        return errno;
    }
    if (out != nullptr) {
        *out = static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
    }
    return 0;
}

// Microseconds for measuring intervals; unlike pfm_get_current_time it never steps back.
int32_t pfm_get_monotonic_time(uint64_t* out) {
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
        return errno;
    }
    if (out != nullptr) {
        *out =
            static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
    }
    return 0;
}

// Wraps after about 49.7 days, so compare by unsigned subtraction: 0x10 - 0xFFFFFFF0 is 32.
uint32_t pfm_monotonic_ms32(void) {
    uint64_t us = 0;
    pfm_get_monotonic_time(&us);
    return static_cast<uint32_t>(us / 1000u);
}

// malloc(0) may return null, which would look like a failure, so one byte is requested.
int32_t pfm_mem_alloc(size_t size, void** out) {
    if (out == nullptr) {
        return PFM_ERR_NO_MEMORY;
    }
    *out = std::malloc(size == 0 ? 1 : size);
    return *out == nullptr ? PFM_ERR_NO_MEMORY : 0;
}

// Clearing the caller's pointer makes a repeated call harmless.
int32_t pfm_mem_free(void** pointer) {
    if (pointer != nullptr) {
        std::free(*pointer);
        *pointer = nullptr;
    }
    return 0;
}

// Euclid's method: (12, 18) goes to (18, 12), (12, 6), (6, 0) and gives 6. With one argument 0 the
// other is returned.
uint32_t rado_gcd(uint32_t a, uint32_t b) {
    while (b != 0) {
        uint32_t r = a % b;
        a = b;
        b = r;
    }
    return a;
}

}  // extern "C"
