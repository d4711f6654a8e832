#pragma once

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace netctest {

// Entries of a /proc/self folder (threads in task/, descriptors in fd/).
inline int countEntries(const char* path) {
    DIR* dir = opendir(path);
    if (dir == nullptr) {
        return -1;
    }
    int n = 0;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] != '.') {
            ++n;
        }
    }
    closedir(dir);
    return n;
}

inline int threadCount() {
    return countEntries("/proc/self/task");
}

// Open descriptors, not counting the one opendir holds while counting.
inline int fdCount() {
    return countEntries("/proc/self/fd") - 1;
}

// Polls pred every millisecond until it holds or the time runs out; the last value of pred.
inline bool waitFor(const std::function<bool()>& pred,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) {
            return pred();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A socket of the given type bound to 127.0.0.1 on an ephemeral port; -1 on failure.
inline int loopbackSocket(int type, uint16_t* port_host) {
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        (type == SOCK_STREAM && listen(fd, 8) != 0)) {
        close(fd);
        return -1;
    }
    *port_host = ntohs(a.sin_port);
    return fd;
}

inline sockaddr_in loopback(uint16_t port_host) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_host);
    return a;
}

// Receives one datagram with a time limit; its bytes, or an empty string on time-out.
std::string receiveDatagram(int fd, int timeout_ms);

// Reads a non-blocking way from a stream socket until want bytes came, the peer closed, or ten
// seconds passed; what was read.
std::string receiveAll(int fd, size_t want);

// The name of a thread of this process ("" when it cannot be read).
std::string threadName(pid_t tid);

// Fault injection for send(2), which this test program replaces: on the armed descriptor the
// next send takes only shortBytes bytes, and with failAfter every later one fails with EPIPE.
// Other descriptors (and a disarmed fault) go straight to the kernel.
struct SendFault {
    std::atomic<int> fd{-1};
    std::atomic<long> shortBytes{0};
    std::atomic<bool> failAfter{false};
    std::atomic<int> calls{0};

    void arm(int target, long bytes, bool fail) {
        calls = 0;
        shortBytes = bytes;
        failAfter = fail;
        fd = target;
    }
    void disarm() { fd = -1; }
};
SendFault& sendFault();

// Fault injection for connect(2), which this test program replaces too: once armed, the next
// connect completes before it returns (as a non-blocking connect on some systems can), then the
// fault disarms itself.
struct ConnectFault {
    std::atomic<bool> immediate{false};
};
ConnectFault& connectFault();

}  // namespace netctest
