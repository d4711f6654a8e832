#pragma once
// A loopback port that was free a moment ago: bound to 127.0.0.1 with port 0, read back, released.
// Nothing listens on it until the caller binds it (another process may take it meanwhile).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace vbtest {

// `type` is SOCK_STREAM (a TCP port) or SOCK_DGRAM (a UDP port).
inline uint16_t freeLoopbackPort(int type = SOCK_STREAM) {
    const int fd = ::socket(AF_INET, type, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t length = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// The IPv4 socket address of `ip` (dotted text) and `port`.
inline sockaddr_in ipv4Address(const char* ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// A loopback address of this process's own, for a server that must sit on a fixed port. `space`
// (0 or 1) picks one of two disjoint ranges, so that two kinds of test program never meet;
// `n` (1 to 3) one of the process's four addresses. The last octet stays within 1..255 for every
// pid, and the address is unique per process for pids below 2^20.
inline std::string processLoopbackAddress(int space, int n = 1) {
    const int pid = static_cast<int>(::getpid());
    return "127." + std::to_string(64 + 64 * space + ((pid >> 14) & 63)) + "." +
           std::to_string((pid >> 6) & 255) + "." + std::to_string((pid & 63) * 4 + n);
}

// A UDP port of this process's own for the box inquiry (below the ephemeral range), so that
// test programs running side by side do not hear each other's boxes.
inline int processInquiryPort() {
    return 10000 + static_cast<int>(::getpid() % 10000);
}

}  // namespace vbtest
