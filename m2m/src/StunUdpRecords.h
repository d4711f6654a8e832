#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "InetAddress.h"

// Ports of the UDP NAT-probe and shunt servers. Process-wide, thread-safe; read when a path
// starts. Defaults 10240 (basic detection and query), 10241 and 10242 (probes), 10243 (shunt).
namespace StunUdpSettings {
struct Ports {
    uint16_t basic = 10240;
    uint16_t probe1 = 10241;
    uint16_t probe2 = 10242;
    uint16_t shunt = 10243;
};
void SetPorts(const Ports& ports);
Ports GetPorts();
}  // namespace StunUdpSettings

// The record of the UDP NAT-probe protocol: 420 bytes, little-endian integers, NUL-terminated
// zero-padded texts:
//   0 command  4 id[255]  259 local IP[33]  292 local port  296 nNATType  300 nBehind
//   304 (unread)  308 public IP[32]  340 public port  344 server port 1  348 server IP 1[32]
//   380 server IP 2[32]  412 server port 2  416 server port 3
struct Client_Info {
    static constexpr size_t kWireSize = 420;

    int32_t command = 0;  // 1 basic detection, 0 NAT-type query
    std::string id;
    std::string localIp;
    int32_t localPort = 0;
    int32_t nNATType = -1;
    int32_t nBehind = -1;
    int32_t reserved = -1;
    std::string publicIp;
    int32_t publicPort = -1;
    int32_t serverPort1 = 0;
    std::string serverIp1;
    std::string serverIp2;
    int32_t serverPort2 = 0;
    int32_t serverPort3 = 0;

    // Texts are cut to fit their fields with their NUL.
    std::string encode() const;
    // False (out untouched) unless exactly 420 bytes; texts read within their fields.
    static bool decode(const char* data, size_t length, Client_Info& out);
};

// The record of the UDP shunt protocol: 848 bytes, same conventions:
//   0 nShuntCmd  4 own ID[255]  259 peer ID[255]  514 IP[34]  548 server value  552 (unused)
//   556 count  560 NAT types[32] ("%d:" each)  592 addresses[256] ("%s:%d;" each)
struct _Shunt_Struct {
    static constexpr size_t kWireSize = 848;
    static constexpr size_t kTypesField = 32;
    static constexpr size_t kAddressesField = 256;

    int32_t nShuntCmd = 0;
    std::string ownId;
    std::string peerId;
    std::string ip;
    int32_t serverValue = 0;
    int32_t count = 0;
    std::string natTypes;
    std::string addresses;

    std::string encode() const;
    static bool decode(const char* data, size_t length, _Shunt_Struct& out);

    // Appends one entry when both lists still hold it whole with their NUL; false (nothing
    // changed) otherwise.
    bool appendEntry(const std::string& publicIp, uint16_t publicPort, int natType);
};

enum ShuntCommand : int32_t {
    SHUNT_CMD_REGISTER = 500,
    SHUNT_CMD_REGISTER_OK = 501,
    SHUNT_CMD_REGISTER_PEER_ID_NOT_EXIST = 503,
    SHUNT_CMD_DEREGISTER = 504,
    CLIENT_STATUS_SHUNT_NOTIFY = -234,
};

namespace StunUdpText {
// The endpoints of an address list: ";"-separated "ip:port" parts; parts that are not one
// dotted IPv4 address and a port 1-65535 joined by one ":" are skipped (logged).
std::vector<InetAddress> ParsePeerAddrs(const std::string& addresses);
}  // namespace StunUdpText
