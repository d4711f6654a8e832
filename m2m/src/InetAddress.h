#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

// An IPv4 socket address as a plain copyable value (copied freely into callbacks and
// containers). All members are kept consistent by the constructors.
class InetAddress {
  public:
    // 0.0.0.0:0.
    InetAddress();
    // ip as dotted text; a text that is not a dotted IPv4 address gives 255.255.255.255 in
    // sockAddr (ipString keeps the text as given).
    InetAddress(std::string const& ip, uint16_t port);
    // Copies the socket address; the text members are derived from it.
    explicit InetAddress(sockaddr_storage const& addr);
    explicit InetAddress(sockaddr_in const& addr);

    // The address a socket-name query filled in (getsockname / getpeername); 0.0.0.0:0 when
    // the query failed (status non-zero) or the address is not IPv4.
    static InetAddress fromQuery(int status, sockaddr_storage const& addr);

    // "ip:port", at most 127 characters.
    const char* printIPAddress() const { return ipPortText; }

    const sockaddr* getSockAddr() const { return reinterpret_cast<const sockaddr*>(&sockAddr); }
    const sockaddr_in* getSockAddrIn() const {
        return reinterpret_cast<const sockaddr_in*>(&sockAddr);
    }

    std::string ipString;       // dotted text
    uint16_t hostPort = 0;      // host byte order
    sockaddr_storage sockAddr;  // family AF_INET, port and address in network order
    char ipPortText[128];       // "%s:%d" of ipString and hostPort

  private:
    void fromSockAddrIn(sockaddr_in const& in);
    void makeText();
};
