#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Bytes.h"

// Plain blocking-socket peers on 127.0.0.1 for the tunnel tests: the local applications at
// both ends of a mapped port. Every wait is bounded by socket time-outs.

// A TCP server on 127.0.0.1:<ephemeral> that runs handler(fd) on a thread per connection.
class LocalService {
  public:
    explicit LocalService(std::function<void(int fd)> handler);
    ~LocalService();  // stops accepting, shuts the open connections down and joins
    LocalService(const LocalService&) = delete;
    LocalService& operator=(const LocalService&) = delete;

    uint16_t port() const { return port_; }
    int accepted() const { return accepted_; }

    // Echoes everything until the peer closes.
    static void echo(int fd);

  private:
    void acceptLoop();

    std::function<void(int)> handler_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::mutex mutex_;
    std::vector<int> open_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

// Connects to ip:port (blocking, with send and receive time-outs); -1 on failure.
int connectTo(const char* ip, uint16_t port, int timeoutMs = 20000);
inline int connectLoopback(uint16_t port) {
    return connectTo("127.0.0.1", port);
}

bool sendAll(int fd, const void* data, size_t length);
// Reads exactly length bytes; false on end of stream, error or time-out.
bool recvAll(int fd, void* data, size_t length);
// Reads until end of stream; false on error or time-out.
bool recvToEnd(int fd, std::string& out, size_t limit = 1u << 30);
// Waits for the peer's end of stream (or a reset): true when it came.
bool waitForEnd(int fd);

// Deterministic pseudo-random bytes (xorshift) for a given seed.
class ByteStream : public vbtest::XorShiftBytes {
  public:
    explicit ByteStream(uint64_t seed) : XorShiftBytes(seed * 0x9E3779B97F4A7C15ull + 1) {}
};

using vbtest::Sha256;
using vbtest::sha256Hex;

// Sends total bytes of ByteStream(seed) over fd while reading the echo on another thread;
// returns the SHA-256 of what was sent and of what came back (both empty on failure).
struct EchoResult {
    bool ok = false;
    std::string sentSha;
    std::string receivedSha;
};
EchoResult echoThrough(int fd, uint64_t seed, size_t total, size_t chunk = 256 * 1024);
