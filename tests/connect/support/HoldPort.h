#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace routetest {

// A listener on 127.0.0.1:port that keeps the port taken until it is closed; -1 when the port is
// already taken. Like the kit's own listeners it takes a port whose old connections still wait
// out TIME_WAIT: only a listener holds a port (which side of a proxied connection closes first,
// and so keeps the TIME_WAIT, is not the test's to know).
inline int holdPort(uint16_t port) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 1) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

}  // namespace routetest
