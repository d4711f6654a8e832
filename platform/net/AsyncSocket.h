#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Error.h"
#include "platform/net/IoLoop.h"

namespace plat {

// Errors of AsyncSocket itself (system errors come in kPOSIXErrorDomain).
inline constexpr const char* kAsyncSocketErrorDomain = "AsyncSocketErrorDomain";
namespace socketerror {
inline constexpr long kBadParam = 2;
inline constexpr long kConnectTimeout = 3;
inline constexpr long kReadTimeout = 4;
inline constexpr long kWriteTimeout = 5;
inline constexpr long kClosed = 7;  // the peer closed the connection
}  // namespace socketerror

// A TCP client connection on the IO loop with queued, tagged reads and writes, each with its
// own time-out. One read and one write are served at a time, in the order they were queued;
// bytes that arrive with no read queued wait (up to 4 MiB, then the socket stops reading).
//
// Callbacks run on the socket's queue (the main queue unless given), never inside the call that
// caused them, in the order the events happened; no callback runs after the socket is
// destroyed. Every connection that was asked for ends with exactly one onDisconnected, which
// tells why: the peer closed it (error kClosed), an error or time-out (the error), or
// disconnect() (no error). Methods may be called from any thread.
class AsyncSocket {
  public:
    struct Callbacks {
        std::function<void()> onConnected{};
        std::function<void(long tag)> onWritten{};  // every byte of that write went out
        std::function<void(std::string data, long tag)> onRead{};
        std::function<void(std::optional<Error> error)> onDisconnected{};
    };

    explicit AsyncSocket(Callbacks callbacks, DispatchQueue queue = mainQueue(),
                         IoLoop& loop = IoLoop::shared());
    ~AsyncSocket();
    AsyncSocket(const AsyncSocket&) = delete;
    AsyncSocket& operator=(const AsyncSocket&) = delete;

    // Connects to `host` (an address or a name) and `port`. timeout <= 0: no limit. One
    // connection per socket object.
    void connect(std::string host, uint16_t port, double timeoutSeconds = 0);
    // Queues bytes to send. The time-out counts from when this write starts. False (nothing
    // queued) when 64 MiB already wait.
    bool write(std::string data, double timeoutSeconds, long tag);
    // Queues a read of whatever has arrived: at least one byte, at most maxBytes.
    void readAvailable(double timeoutSeconds, long tag, size_t maxBytes = 1 << 20);
    // Queues a read of exactly `length` bytes (at most 64 MiB).
    void readExactly(size_t length, double timeoutSeconds, long tag);
    // Ends the connection; queued reads and writes are dropped.
    void disconnect();

    bool isConnected() const;
    static constexpr size_t kMaxQueuedWrite = 64u << 20;

    struct Core;

  private:
    std::shared_ptr<Core> core_;
};

}  // namespace plat
