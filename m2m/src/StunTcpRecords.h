#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "InetAddress.h"

// Ports of the TCP NAT-probe and shunt servers. Process-wide, thread-safe; read when a path
// starts. Defaults 10240 (probe control), 10241 and 10242 (probes), 10243 (shunt).
namespace StunTcpSettings {
struct Ports {
    uint16_t control = 10240;
    uint16_t probe1 = 10241;
    uint16_t probe2 = 10242;
    uint16_t shunt = 10243;
};
void SetPorts(const Ports& ports);
Ports GetPorts();
}  // namespace StunTcpSettings

// Command ids of the TCP NAT-probe and shunt protocols.
enum StunTcpCommand : int {
    CMD_TCP_NAT_DETECT = 600,
    CMD_TCP_NAT_DETECT_RSP = 601,
    CMD_TCP_NAT_PROBE1 = 603,
    CMD_TCP_NAT_PROBE1_RSP = 604,
    CMD_TCP_NAT_PROBE2 = 606,
    CMD_TCP_NAT_PROBE2_RSP = 607,
    CMD_TCP_NAT_PROBE3 = 609,
    CMD_TCP_NAT_PROBE3_RSP = 610,
    CMD_TCP_NAT_PROBE4 = 612,
    CMD_TCP_NAT_PROBE4_RSP = 613,
    CMD_TCP_NAT_QUERY = 615,
    CMD_TCP_NAT_QUERY_RSP = 616,
    CMD_TCP_SHUNT_REG = 700,
    CMD_TCP_SHUNT_REG_RSP = 701,
    CMD_TCP_SHUNT_REG_FAIL_RSP = 702,
    CMD_TCP_SHUNT_DEREG = 703,
};

// The record of the TCP NAT-probe protocol, 340 bytes on the wire (little-endian integers,
// NUL-terminated texts within their fields):
//   0 id[255]  255 local IP[33]  288 uint16 local port  292 int32 nNATType  296 int32 nBehind
//   304 public IP[32]  336 uint16 public port
// Command 600 carries the first 290 bytes; 601 and 616 the whole record.
struct TCPNATDetectInfo {
    static constexpr size_t kWireSize = 340;
    static constexpr size_t kRequestSize = 290;

    std::string id;
    std::string localIp;
    uint16_t localPort = 0;
    int32_t nNATType = 0;
    int32_t nBehind = 0;
    std::string publicIp;
    uint16_t publicPort = 0;

    // The 290-byte payload of 600; texts cut to fit their fields with their NUL.
    std::string encodeRequest() const;
    // The whole 340-byte record.
    std::string encode() const;
    // Reads a 601 / 616 payload; false (out untouched) when it is shorter than 340 bytes.
    // Texts are read up to their NUL or the end of their field.
    static bool decode(const char* data, size_t length, TCPNATDetectInfo& out);
};

// One measured local mapping of the STUN-over-TCP path, parallel to its detect clients.
struct STUNTCPAddrInfo {
    char localIp[32] = {};
    char publicIp[32] = {};
    uint16_t localPort = 0;
    uint16_t publicPort = 0;
    char id[256] = {};
    int32_t natType = 0;
};

namespace StunTcpText {

// Longest registration text (the shunt's 510-byte buffer with its NUL).
constexpr size_t kMaxRegText = 509;

// The registration text (payload of 700 without its NUL). Connecting side (peerId not empty):
// "1;own;peer;count;types;addresses"; listening side: "0;own;count;types;addresses". Records
// with a public IP and port give "ip:port;" and their NAT type, others "0;" and -1. Only whole
// records that fit kMaxRegText are listed; count is how many are. *listed (when given) tells
// it. Empty when not even the head fits.
std::string ComposeRegText(const std::string& ownId, const std::string& peerId,
                           const std::vector<STUNTCPAddrInfo>& records, size_t* listed = nullptr);

// A 701 text: ";"-separated, field 1 the NAT types (":"-separated decimals), fields 2 and 3
// unread, every field from the 4th one endpoint "ip:port". A field that is not one dotted
// IPv4 address and a port 1-65535 joined by one ":" gives an empty address with port 0, so
// the positions of the others stay. False (nothing parsed) with fewer than four fields.
bool ParseShuntAnswer(const std::string& text, std::vector<int>& natTypes,
                      std::vector<InetAddress>& endpoints);

// Connect pairs: record i*T+j with endpoint j*L+i for L = records/T local addresses and T peer
// interfaces; pairs whose endpoint is past the list or has port 0 are left out.
struct Pair {
    size_t record;
    size_t endpoint;
};
std::vector<Pair> PairTargets(size_t recordCount, size_t perAddress,
                              const std::vector<InetAddress>& endpoints);

}  // namespace StunTcpText
