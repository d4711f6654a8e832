/*
 * Runs small blocking TCP servers on loopback and gives the tests the client calls to drive them.
 * An accept thread hands each accepted connection to a worker thread of its own, which runs the
 * handler and then closes the socket. The list of open sockets, guarded by one mutex, lets the
 * destructor wake workers still blocked on their peer. The free functions work on plain
 * descriptors, and echoThrough combines them to hash a stream in both directions.
 */
#include "LocalServices.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace {

void setTimeouts(int fd, int ms) {
    timeval tv{};
    // Splits milliseconds into seconds and microseconds: 1500 gives 1 s and 500000 us.
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

LocalService::LocalService(std::function<void(int)> handler) : handler_(std::move(handler)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed port lets the kernel pick a free one, which getsockname reads back below.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 128) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

LocalService::~LocalService() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    // Once the acceptor has ended, no new worker or socket can appear, so the lists below are
    // complete.
    acceptor_.join();
    ::close(listener_);
    {
        // Workers take this lock to close their socket, so no descriptor listed here can be closed
        // and reused while it is being shut down. It is released before the joins because a
        // finishing worker needs it.
        std::lock_guard<std::mutex> lock(mutex_);
        for (int fd : open_)
            ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& worker : workers_)
        worker.join();
}

void LocalService::acceptLoop() {
    while (!stopping_) {
        // The 100 ms limit makes the loop look at stopping_ again even when nobody connects.
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        setTimeouts(fd, 30000);
        ++accepted_;
        std::lock_guard<std::mutex> lock(mutex_);
        open_.push_back(fd);
        workers_.emplace_back([this, fd] {
            handler_(fd);
            // Taken only after the handler has returned, so long connections do not hold up one
            // another.
            std::lock_guard<std::mutex> inner(mutex_);
            open_.erase(std::find(open_.begin(), open_.end(), fd));
            ::close(fd);
        });
    }
}

void LocalService::echo(int fd) {
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0)
            return;
        if (!sendAll(fd, buffer.data(), static_cast<size_t>(n)))
            return;
    }
}

int connectTo(const char* ip, uint16_t port, int timeoutMs) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // Set before connecting, since on Linux the send time-out also bounds connect().
    setTimeouts(fd, timeoutMs);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &addr.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Loops because send() may take only part of the data. MSG_NOSIGNAL turns a write to a closed peer
// into an error instead of a SIGPIPE.
bool sendAll(int fd, const void* data, size_t length) {
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        const ssize_t n = ::send(fd, p, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool recvAll(int fd, void* data, size_t length) {
    char* p = static_cast<char*>(data);
    while (length > 0) {
        const ssize_t n = ::recv(fd, p, length, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Appends to out without clearing it. The limit is checked after the append, so out can pass it by
// up to one 64 KiB buffer before the call gives up.
bool recvToEnd(int fd, std::string& out, size_t limit) {
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            return true;
        if (n < 0)
            return false;
        out.append(buffer, static_cast<size_t>(n));
        if (out.size() > limit)
            return false;
    }
}

// Discards whatever still arrives; a time-out yields false.
bool waitForEnd(int fd) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            return true;
        if (n < 0)
            return errno == ECONNRESET;
    }
}

EchoResult echoThrough(int fd, uint64_t seed, size_t total, size_t chunk) {
    EchoResult result;
    std::atomic<bool> readOk{false};
    std::string receivedSha;
    // Reads beside the writer: on a single thread a large total could fill the socket buffers both
    // ways and leave both ends blocked in send.
    std::thread reader([&] {
        Sha256 sha;
        std::vector<char> buffer(256 * 1024);
        size_t got = 0;
        while (got < total) {
            const ssize_t n = ::recv(fd, buffer.data(), std::min(buffer.size(), total - got), 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            sha.update(buffer.data(), static_cast<size_t>(n));
            got += static_cast<size_t>(n);
        }
        receivedSha = sha.hex();
        readOk = true;
    });
    Sha256 sentSha;
    ByteStream bytes(seed);
    std::vector<unsigned char> buffer(chunk);
    bool writeOk = true;
    for (size_t sent = 0; sent < total && writeOk;) {
        // The last chunk may be short: 307200 bytes in chunks of 262144 go out as 262144 and then
        // 45056.
        const size_t n = std::min(chunk, total - sent);
        bytes.fill(buffer.data(), n);
        sentSha.update(buffer.data(), n);
        writeOk = sendAll(fd, buffer.data(), n);
        sent += n;
    }
    if (!writeOk)
        ::shutdown(fd, SHUT_RDWR);  // lets the reader end
    // After the join the plain string receivedSha can be read without a lock; it is still empty if
    // the reader stopped early.
    reader.join();
    result.ok = writeOk && readOk;
    result.sentSha = sentSha.hex();
    result.receivedSha = receivedSha;
    return result;
}
