#pragma once
// The bulk transfer both M2M tunnel benchmarks measure: the client sends an 8-byte length, then
// that many bytes; the sink reads them all and answers one byte.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "LocalServices.h"

namespace m2mbench {

constexpr size_t kChunk = 256 * 1024;

// The sink: reads an 8-byte length, then that many bytes, then answers one byte.
inline void sink(int fd) {
    uint64_t total = 0;
    if (!recvAll(fd, &total, sizeof total))
        return;
    std::vector<char> buffer(kChunk);
    uint64_t got = 0;
    while (got < total) {
        const ssize_t n =
            ::recv(fd, buffer.data(), std::min<uint64_t>(buffer.size(), total - got), 0);
        if (n <= 0)
            return;
        got += static_cast<uint64_t>(n);
    }
    sendAll(fd, "k", 1);
}

// Bytes per second of one bulk transfer over a connected socket (the length, the bytes, then
// the sink's answer); 0 when it fails.
inline double sendTimed(int fd, uint64_t total) {
    using Clock = std::chrono::steady_clock;
    std::vector<char> data(kChunk);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 131 + 7);
    const auto start = Clock::now();
    bool ok = sendAll(fd, &total, sizeof total);
    for (uint64_t sent = 0; ok && sent < total; sent += kChunk) {
        ok = sendAll(fd, data.data(), std::min<uint64_t>(kChunk, total - sent));
    }
    char ack = 0;
    ok = ok && recvAll(fd, &ack, 1);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return ok ? static_cast<double>(total) / seconds : 0;
}

// Bytes per second of runs bulk transfers through port, one connection each, in run order; empty
// when one fails. after(i) runs right after transfer i (a reference measured beside it).
template <typename After>
std::vector<double> transferRates(uint16_t port, uint64_t total, int runs, After&& after) {
    std::vector<double> rates;
    for (int r = 0; r < runs; ++r) {
        const int fd = connectLoopback(port);
        if (fd < 0)
            return {};
        const double rate = sendTimed(fd, total);
        ::close(fd);
        if (rate == 0)
            return {};
        rates.push_back(rate);
        after(r);
    }
    return rates;
}

// The middle value (the mean of the two middle ones for an even count); 0 for none. One slow or
// fast transfer on a loaded machine moves it less than the best or the mean.
inline double median(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Bytes per second of a bulk transfer through port: the median of runs; 0 when one fails.
inline double throughput(uint16_t port, uint64_t total, int runs) {
    return median(transferRates(port, total, runs, [](int) {}));
}

}  // namespace m2mbench
