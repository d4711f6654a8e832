#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "netc/Include/NETCAPIs.h"
#include "tests/support/Bytes.h"

namespace netctest {

// The bytes of message `index` of a numbered stream: repeatable from (seed, index), different
// for every message, so a receiver can check order and content.
inline std::vector<uint8_t> patternMessage(uint32_t seed, int index, int size) {
    std::vector<uint8_t> out(static_cast<size_t>(size));
    uint64_t x = 0x9E3779B97F4A7C15ull *
                 (static_cast<uint64_t>(seed) * 1000003u + static_cast<uint64_t>(index) + 1);
    for (size_t i = 0; i < out.size(); ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        out[i] = static_cast<uint8_t>(x);
    }
    if (size >= 4) {
        out[0] = static_cast<uint8_t>(index);
        out[1] = static_cast<uint8_t>(index >> 8);
    }
    return out;
}

// Byte `offset` of the byte stream `seed`: any stretch of it can be checked on its own.
inline uint8_t streamByte(uint32_t seed, uint64_t offset) {
    uint64_t x = (static_cast<uint64_t>(seed) << 40) ^ (offset >> 3) ^ 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    x ^= x >> 31;
    return static_cast<uint8_t>(x >> (8 * (offset & 7)));
}

// Lower-case hex of bytes.
inline std::string hexOf(const uint8_t* data, size_t n) {
    return vbtest::toHex(data, n);
}

// Queues `count` numbered reliable messages on a session channel, waiting out a full queue (a
// minute at most). "rc 0 <count>", or "rc <error> <index>".
inline std::string sendReliableStream(int sid, int channel, int count, int size, uint32_t seed) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int i = 0; i < count; ++i) {
        const std::vector<uint8_t> m = patternMessage(seed, i, size);
        int rc;
        while ((rc = NETC_Session_Write_Reliable_NB(sid, reinterpret_cast<const char*>(m.data()),
                                                    size, static_cast<uint8_t>(channel))) ==
                   NETC_ER_RELIABLE_QUEUE_FULL &&
               std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (rc != 0) {
            return "rc " + std::to_string(rc) + " " + std::to_string(i);
        }
    }
    return "rc 0 " + std::to_string(count);
}

// Reads `count` messages and checks each against the numbered stream, in order. "rc 0
// <count>", "rc <read error> <index>", or "rc -1000 <index>" for a wrong message.
inline std::string receiveReliableStream(int sid, int channel, int count, int size, uint32_t seed,
                                         int timeoutMs) {
    std::vector<uint8_t> buffer(static_cast<size_t>(size) + 16);
    for (int i = 0; i < count; ++i) {
        const int rc = NETC_Session_Read(sid, buffer.data(), static_cast<int>(buffer.size()),
                                         timeoutMs, static_cast<uint8_t>(channel));
        if (rc < 0) {
            return "rc " + std::to_string(rc) + " " + std::to_string(i);
        }
        const std::vector<uint8_t> expected = patternMessage(seed, i, size);
        if (rc != size || !std::equal(expected.begin(), expected.end(), buffer.begin())) {
            return "rc -1000 " + std::to_string(i);
        }
    }
    return "rc 0 " + std::to_string(count);
}

}  // namespace netctest
