/*
 * Packs and unpacks the fixed-size records of the UDP NAT-probe and shunt protocols, parses the
 * peer address list, and holds the ports shared by the process. An outgoing shunt record is filled
 * entry by entry through appendEntry and then encoded. On the receiving side, decode yields the
 * address list as text, in the form that ParsePeerAddrs splits into endpoints. Encoders and
 * decoders repeat the same offsets, so a layout change has to be made in both and in the header.
 */
#include "StunUdpRecords.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "RecordFields.h"
#include "WriteLog.h"

namespace {

using RecordFields::getInt;
using RecordFields::getText;
using RecordFields::putInt;
using RecordFields::putText;

std::mutex g_portsLock;
StunUdpSettings::Ports g_ports;  // guarded by g_portsLock

}  // namespace

namespace StunUdpSettings {
void SetPorts(const Ports& ports) {
    std::lock_guard<std::mutex> lock(g_portsLock);
    g_ports = ports;
}
// The copy is made while the lock is held, so the four ports belong to one SetPorts call and the
// caller needs no lock afterwards.
Ports GetPorts() {
    std::lock_guard<std::mutex> lock(g_portsLock);
    return g_ports;
}
}  // namespace StunUdpSettings

std::string Client_Info::encode() const {
    // The buffer gets its full size first and the fields are then written in place, so the unused
    // tail of each text field is zero.
    std::string out(kWireSize, '\0');
    putInt<int32_t>(out, 0, command);
    putText(out, 4, 255, id);
    putText(out, 259, 33, localIp);
    // Ports travel as 32-bit integers in this record, unlike the 16-bit ones of the TCP record, so
    // the two layouts cannot share code.
    putInt<int32_t>(out, 292, localPort);
    putInt<int32_t>(out, 296, nNATType);
    putInt<int32_t>(out, 300, nBehind);
    putInt<int32_t>(out, 304, reserved);
    putText(out, 308, 32, publicIp);
    putInt<int32_t>(out, 340, publicPort);
    putInt<int32_t>(out, 344, serverPort1);
    putText(out, 348, 32, serverIp1);
    putText(out, 380, 32, serverIp2);
    putInt<int32_t>(out, 412, serverPort2);
    putInt<int32_t>(out, 416, serverPort3);
    return out;
}

bool Client_Info::decode(const char* data, size_t length, Client_Info& out) {
    // The size must match exactly, so a datagram of another length is refused before any field is
    // read and out keeps its old values.
    if (!data || length != kWireSize) {
        return false;
    }
    out.command = getInt<int32_t>(data, 0);
    out.id = getText(data, 4, 255);
    out.localIp = getText(data, 259, 33);
    out.localPort = getInt<int32_t>(data, 292);
    out.nNATType = getInt<int32_t>(data, 296);
    out.nBehind = getInt<int32_t>(data, 300);
    out.reserved = getInt<int32_t>(data, 304);
    out.publicIp = getText(data, 308, 32);
    out.publicPort = getInt<int32_t>(data, 340);
    out.serverPort1 = getInt<int32_t>(data, 344);
    out.serverIp1 = getText(data, 348, 32);
    out.serverIp2 = getText(data, 380, 32);
    out.serverPort2 = getInt<int32_t>(data, 412);
    out.serverPort3 = getInt<int32_t>(data, 416);
    return true;
}

std::string _Shunt_Struct::encode() const {
    std::string out(kWireSize, '\0');
    putInt<int32_t>(out, 0, nShuntCmd);
    putText(out, 4, 255, ownId);
    putText(out, 259, 255, peerId);
    putText(out, 514, 34, ip);
    putInt<int32_t>(out, 548, serverValue);
    // Offset 552 is skipped and stays zero from the initial fill; count sits after it at 556.
    putInt<int32_t>(out, 556, count);
    putText(out, 560, kTypesField, natTypes);
    putText(out, 592, kAddressesField, addresses);
    return out;
}

// Checks only the size. count is taken as sent and is not compared with the number of entries in
// the two lists.
bool _Shunt_Struct::decode(const char* data, size_t length, _Shunt_Struct& out) {
    if (!data || length != kWireSize) {
        return false;
    }
    out.nShuntCmd = getInt<int32_t>(data, 0);
    out.ownId = getText(data, 4, 255);
    out.peerId = getText(data, 259, 255);
    out.ip = getText(data, 514, 34);
    out.serverValue = getInt<int32_t>(data, 548);
    out.count = getInt<int32_t>(data, 556);
    out.natTypes = getText(data, 560, kTypesField);
    out.addresses = getText(data, 592, kAddressesField);
    return true;
}

// Adds to both lists or to neither, so the n-th type always belongs to the n-th address and count
// matches the entries added here.
bool _Shunt_Struct::appendEntry(const std::string& publicIp, uint16_t publicPort, int natType) {
    const std::string type = std::to_string(natType) + ":";
    const std::string address = publicIp + ":" + std::to_string(publicPort) + ";";
    // The >= leaves room for the NUL. One-digit types take two characters, so 15 of them use 30
    // bytes and a 16th would reach 32 and is refused. With 22-character addresses that list fills
    // first: 11 take 242 bytes and a 12th would need 264.
    if (natTypes.size() + type.size() >= kTypesField ||
        addresses.size() + address.size() >= kAddressesField) {
        return false;
    }
    natTypes += type;
    addresses += address;
    ++count;
    return true;
}

namespace StunUdpText {

// Skipped parts leave no placeholder, so an endpoint's index in the result can differ from its
// position in the text. "ip:5000;;ip:0;ip:80" gives two endpoints, with ports 5000 and 80.
std::vector<InetAddress> ParsePeerAddrs(const std::string& addresses) {
    std::vector<InetAddress> out;
    size_t start = 0;
    while (start < addresses.size()) {
        size_t end = addresses.find(';', start);
        // The last part may lack its ";", in which case it runs to the end of the text.
        if (end == std::string::npos) {
            end = addresses.size();
        }
        const std::string part = addresses.substr(start, end - start);
        // Advanced before the validity checks, so the continue below cannot revisit the same part.
        start = end + 1;
        const size_t colon = part.find(':');
        bool valid = colon != std::string::npos;
        long port = 0;
        if (valid) {
            const std::string portText = part.substr(colon + 1);
            char* rest = nullptr;
            port = std::strtol(portText.c_str(), &rest, 10);
            in_addr addr{};
            // The number must reach the end of the part, so "ip:80:1" fails at its second colon.
            // strtol clamps huge numbers, and the range check then rejects them before the cast to
            // 16 bits.
            valid = !portText.empty() && rest && *rest == '\0' && port >= 1 && port <= 65535 &&
                    ::inet_pton(AF_INET, part.substr(0, colon).c_str(), &addr) == 1;
        }
        if (!valid) {
            // An empty part, as between two separators, is skipped without a log line.
            if (!part.empty()) {
                WriteLog(1, "[CUDPShuntClient][ParsePeerAddrs] skipped \"%s\"", part.c_str());
            }
            continue;
        }
        out.emplace_back(part.substr(0, colon), static_cast<uint16_t>(port));
        WriteLog(6, "[CUDPShuntClient][ParsePeerAddrs] result %s", out.back().printIPAddress());
    }
    return out;
}

}  // namespace StunUdpText
