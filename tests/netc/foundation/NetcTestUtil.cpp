#include "NetcTestUtil.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>

#include <cerrno>
#include <fstream>

namespace netctest {

std::string receiveDatagram(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) {
        return {};
    }
    char buf[2048];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string receiveAll(int fd, size_t want) {
    std::string got;
    char buf[65536];
    waitFor(
        [&] {
            ssize_t n = 1;
            while (got.size() < want && (n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
                got.append(buf, static_cast<size_t>(n));
            }
            return got.size() >= want || n == 0;
        },
        std::chrono::seconds(10));
    return got;
}

std::string threadName(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

SendFault& sendFault() {
    static SendFault fault;
    return fault;
}

ConnectFault& connectFault() {
    static ConnectFault fault;
    return fault;
}

}  // namespace netctest

// Replaces the C library's connect for this test program (see ConnectFault).
extern "C" int connect(int fd, const struct sockaddr* address, socklen_t length) {
    if (!netctest::connectFault().immediate.exchange(false)) {
        return static_cast<int>(syscall(SYS_connect, fd, address, length));
    }
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    const int rc = static_cast<int>(syscall(SYS_connect, fd, address, length));
    const int error = errno;
    fcntl(fd, F_SETFL, flags);
    errno = error;
    return rc;
}

// Replaces the C library's send for this test program (see SendFault).
extern "C" ssize_t send(int fd, const void* buf, size_t len, int flags) {
    netctest::SendFault& f = netctest::sendFault();
    if (fd >= 0 && fd == f.fd.load()) {
        f.calls++;
        const long shortBytes = f.shortBytes.exchange(0);
        if (shortBytes > 0 && static_cast<size_t>(shortBytes) < len) {
            return syscall(SYS_sendto, fd, buf, static_cast<size_t>(shortBytes), flags, nullptr, 0);
        }
        if (f.failAfter.load()) {
            errno = EPIPE;
            return -1;
        }
    }
    return syscall(SYS_sendto, fd, buf, len, flags, nullptr, 0);
}
