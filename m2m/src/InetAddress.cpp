/*
 * Holds an IPv4 endpoint in step as a socket address, an IP string with a host-order port, and a
 * ready ip:port text. Each constructor fills the socket address first or derives the strings from
 * it, and makeText runs last because it reads the other two.
 */
#include "InetAddress.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

InetAddress::InetAddress() : InetAddress(std::string("0.0.0.0"), 0) {}

InetAddress::InetAddress(std::string const& ip, uint16_t port) : ipString(ip), hostPort(port) {
    std::memset(&sockAddr, 0, sizeof sockAddr);
    auto* in = reinterpret_cast<sockaddr_in*>(&sockAddr);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    in_addr parsed{};
    in->sin_addr.s_addr =
        inet_pton(AF_INET, ip.c_str(), &parsed) == 1 ? parsed.s_addr : INADDR_NONE;
    makeText();
}

InetAddress::InetAddress(sockaddr_storage const& addr) {
    std::memcpy(&sockAddr, &addr, sizeof sockAddr);
    fromSockAddrIn(*reinterpret_cast<const sockaddr_in*>(&sockAddr));
}

InetAddress::InetAddress(sockaddr_in const& addr) {
    std::memset(&sockAddr, 0, sizeof sockAddr);
    std::memcpy(&sockAddr, &addr, sizeof addr);
    fromSockAddrIn(addr);
}

InetAddress InetAddress::fromQuery(int status, sockaddr_storage const& addr) {
    if (status != 0 || addr.ss_family != AF_INET) {
        return InetAddress();
    }
    return InetAddress(*reinterpret_cast<const sockaddr_in*>(&addr));
}

void InetAddress::fromSockAddrIn(sockaddr_in const& in) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    ipString = text;
    hostPort = ntohs(in.sin_port);
    makeText();
}

void InetAddress::makeText() {
    // snprintf cuts an overlong IP text to the buffer and still ends it with a NUL.
    std::snprintf(ipPortText, sizeof ipPortText, "%s:%d", ipString.c_str(), hostPort);
}
