#pragma once

#include <cstddef>
#include <cstdint>

// Random numbers from the operating system's secure source (getrandom). Thread-safe.
void SecureRandomBytes(void* out, size_t length);
uint32_t SecureRandom32();
uint64_t SecureRandom64();
// A value in [0, bound) without modulo bias; 0 when bound is 0.
uint32_t SecureRandomBelow(uint32_t bound);
