/*
 * Translates between in-memory records and the bytes and texts of the TCP NAT-probe and shunt
 * protocols, and holds the server ports shared by the process. Binary records are written and read
 * at fixed offsets, so each encoder must match its decoder and the layout in the header. The
 * registration text is built from measured records, the shunt's answer is parsed into endpoints,
 * and PairTargets matches the two by position. That matching is why unusable entries become
 * placeholders on both sides instead of being dropped.
 */
#include "StunTcpRecords.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "ConnUtils.h"
#include "RecordFields.h"

namespace {

using RecordFields::getInt;
using RecordFields::getText;
using RecordFields::putInt;
using RecordFields::putText;

std::mutex g_portsLock;
StunTcpSettings::Ports g_ports;  // guarded by g_portsLock

// Keeps empty pieces, so positions are preserved: "a;;b;" gives "a", "", "b" and "". An empty text
// gives one empty piece, never an empty list.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        const size_t at = text.find(separator, start);
        if (at == std::string::npos) {
            parts.push_back(text.substr(start));
            break;
        }
        parts.push_back(text.substr(start, at - start));
        start = at + 1;
    }
    return parts;
}

// Accepts a number only if the whole text is consumed and the value lies within min and max. out
// is written on success alone.
bool decimal(const std::string& text, long min, long max, long& out) {
    // Eleven characters are just enough for -2147483648, the longest 32-bit decimal.
    if (text.empty() || text.size() > 11) {
        return false;
    }
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (*end != '\0' || value < min || value > max) {
        return false;
    }
    out = value;
    return true;
}

}  // namespace

namespace StunTcpSettings {
void SetPorts(const Ports& ports) {
    std::lock_guard<std::mutex> lock(g_portsLock);
    g_ports = ports;
}
// Returns a copy taken under the lock, so a caller gets one consistent set of ports even if
// SetPorts runs at the same time.
Ports GetPorts() {
    std::lock_guard<std::mutex> lock(g_portsLock);
    return g_ports;
}
}  // namespace StunTcpSettings

std::string TCPNATDetectInfo::encodeRequest() const {
    // Starting from zeros means that every byte no field writes goes out as 0.
    std::string out(kRequestSize, '\0');
    putText(out, 0, 255, id);
    putText(out, 255, 33, localIp);
    putInt<uint16_t>(out, 288, localPort);
    return out;
}

std::string TCPNATDetectInfo::encode() const {
    std::string out = encodeRequest();
    // Extends the 290-byte request to the full record. The gaps at 290, 300 and 338 stay zero;
    // they keep the following fields at their offsets.
    out.resize(kWireSize, '\0');
    putInt<int32_t>(out, 292, nNATType);
    putInt<int32_t>(out, 296, nBehind);
    putText(out, 304, 32, publicIp);
    putInt<uint16_t>(out, 336, publicPort);
    return out;
}

bool TCPNATDetectInfo::decode(const char* data, size_t length, TCPNATDetectInfo& out) {
    // Checked before any field is read, which keeps all the fixed offsets below inside the
    // payload. Longer payloads are accepted and their extra bytes ignored.
    if (!data || length < kWireSize) {
        return false;
    }
    out.id = getText(data, 0, 255);
    out.localIp = getText(data, 255, 33);
    out.localPort = getInt<uint16_t>(data, 288);
    out.nNATType = getInt<int32_t>(data, 292);
    out.nBehind = getInt<int32_t>(data, 296);
    out.publicIp = getText(data, 304, 32);
    out.publicPort = getInt<uint16_t>(data, 336);
    return true;
}

namespace StunTcpText {

std::string ComposeRegText(const std::string& ownId, const std::string& peerId,
                           const std::vector<STUNTCPAddrInfo>& records, size_t* listed) {
    std::vector<std::string> types;
    std::vector<std::string> addresses;
    for (const STUNTCPAddrInfo& r : records) {
        const std::string ip = CConnUtils::GetFieldString(r.publicIp);
        if (!ip.empty() && r.publicPort != 0) {
            addresses.push_back(ip + ":" + std::to_string(r.publicPort) + ";");
            types.push_back(std::to_string(r.natType));
        } else {
            // A record without a mapping still takes a slot, so the position of each later entry
            // goes on matching its record.
            addresses.push_back("0;");
            types.push_back("-1");
        }
    }
    // The longest prefix of whole records that fits.
    for (size_t n = records.size() + 1; n-- > 0;) {
        std::string typeList;
        std::string addressList;
        for (size_t k = 0; k < n; ++k) {
            typeList += (k ? ":" : "") + types[k];
            addressList += addresses[k];
        }
        // Appended piece by piece: g++ 12 warns (-Wrestrict) on "0;" + temporary in Release.
        std::string text = peerId.empty() ? "0;" : "1;";
        text += ownId;
        if (!peerId.empty()) {
            text += ";";
            text += peerId;
        }
        text += ";";
        text += std::to_string(n);
        text += ";";
        text += typeList;
        text += ";";
        text += addressList;
        if (text.size() <= kMaxRegText) {
            if (listed) {
                *listed = n;
            }
            return text;
        }
    }
    if (listed) {
        *listed = 0;
    }
    return {};
}

bool ParseShuntAnswer(const std::string& text, std::vector<int>& natTypes,
                      std::vector<InetAddress>& endpoints) {
    natTypes.clear();
    endpoints.clear();
    if (text.empty()) {
        return false;
    }
    std::vector<std::string> fields = split(text, ';');
    // Every address entry ends in ";": the empty piece after the last one is no field.
    if (!fields.empty() && fields.back().empty()) {
        fields.pop_back();
    }
    if (fields.size() < 4) {
        return false;
    }
    for (const std::string& t : split(fields[0], ':')) {
        long v = 0;
        // An unreadable type becomes 0 and keeps its place in the list, so one bad entry does not
        // void the answer.
        natTypes.push_back(decimal(t, INT32_MIN, INT32_MAX, v) ? static_cast<int>(v) : 0);
    }
    for (size_t f = 3; f < fields.size(); ++f) {
        const std::vector<std::string> parts = split(fields[f], ':');
        long port = 0;
        in_addr addr{};
        if (parts.size() == 2 && ::inet_pton(AF_INET, parts[0].c_str(), &addr) == 1 &&
            decimal(parts[1], 1, 65535, port)) {
            endpoints.emplace_back(parts[0], static_cast<uint16_t>(port));
        } else {
            // A lone "0", as ComposeRegText writes for a record without a mapping, splits into one
            // part and ends up here.
            endpoints.emplace_back();
        }
    }
    return true;
}

std::vector<Pair> PairTargets(size_t recordCount, size_t perAddress,
                              const std::vector<InetAddress>& endpoints) {
    std::vector<Pair> pairs;
    // Guards the division below.
    if (perAddress == 0) {
        return pairs;
    }
    const size_t locals = recordCount / perAddress;
    for (size_t i = 0; i < locals; ++i) {
        for (size_t j = 0; j < perAddress; ++j) {
            // The two lists are ordered differently: records are grouped by local address,
            // endpoints by peer interface. With 4 records and perAddress 2, locals is 2 and the
            // pairs (record, endpoint) are (0,0), (1,2), (2,1), (3,3).
            const size_t e = j * locals + i;
            if (e < endpoints.size() && endpoints[e].hostPort != 0) {
                pairs.push_back({i * perAddress + j, e});
            }
        }
    }
    return pairs;
}

}  // namespace StunTcpText
