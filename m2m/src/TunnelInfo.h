#pragma once

#include <cstdint>
#include <string>

// Report on one tunnel: handed to the tunnel-info callback and returned for a client session.
struct TunnelInfo {
    // Type bit of the path carrying the tunnel: 1 direct TCP, 2 STUN over TCP, 4 STUN over UDP,
    // 8 TCP relay; 0 in an empty record.
    int32_t type = 0;
    std::string clientId;     // host side: the peer's client ID; client side: empty
    std::string serverId;     // the client session's server ID
    std::string peerAddress;  // "ip:port" of the peer as the winning stream reports it
};
