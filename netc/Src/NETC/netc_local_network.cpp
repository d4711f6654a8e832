// The local network group (NetcLocalNetwork.h): the interfaces' snapshot that seeds the random
// ids, the local address entries sent to a master, the own local address, the mapped-address
// list and the NAT type it implies, the hello stamps and the port-prediction counter.
#include <arpa/inet.h>

#include <cstring>
#include <mutex>

#include "netc/Include/netc_message.h"
#include "netc/Src/NETC/NetcConnect.h"
#include "netc/Src/NETC/NetcInternal.h"
#include "netc/Src/NETC/NetcLocalNetwork.h"
#include "netc/Src/NETC/NetcModule.h"
#include "netc/Src/NETC/NetcTestHooks.h"
#include "netc/Src/NETC/NetcWire.h"

namespace netc {

namespace {

// A random non-zero 16-bit value.
uint32_t randomNonZero16() {
    return static_cast<uint32_t>(rado_platform_rand() % 0xFFFF) + 1;
}

bool hexNibble(char c, uint8_t* out) {
    if (c >= '0' && c <= '9') {
        *out = static_cast<uint8_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
        *out = static_cast<uint8_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
        *out = static_cast<uint8_t>(c - 'A' + 10);
    } else {
        return false;
    }
    return true;
}

// Six hex pairs separated by one character each ("xx:xx:xx:xx:xx:xx").
bool parseMac(const char* text, uint8_t mac[6]) {
    if (text == nullptr || strnlen(text, 18) < 17) {
        return false;
    }
    for (int i = 0; i < 6; ++i) {
        uint8_t hi;
        uint8_t lo;
        if (!hexNibble(text[i * 3], &hi) || !hexNibble(text[i * 3 + 1], &lo)) {
            return false;
        }
        mac[i] = static_cast<uint8_t>((hi << 4) | lo);
    }
    return true;
}

}  // namespace

pfm_mutex gNetworkLock;

void resetLocalNetwork() {
    Lock guard(gNetworkLock);
    LocalNetwork& n = gModule.network;
    std::memset(n.learnedAddresses, 0, sizeof n.learnedAddresses);
    std::memset(n.learnedValues, 0, sizeof n.learnedValues);
    n.lastConnectTimeUs = 0;
    n.procEnvVar = 255;
    n.helloId = static_cast<uint16_t>(rado_platform_rand() % 0xFFFF);
    if (n.helloId == 0) {
        n.helloId = 1;
    }
    n.helloCounter[0] = n.helloCounter[1] = 0;
}

void seedPortPrediction(int32_t value) {
    Lock guard(gNetworkLock);
    gModule.network.portPrediction = value;
}

bool localNetworkKnown() {
    Lock guard(gNetworkLock);
    return gModule.network.localInfo.valid != 0;
}

MacSeed macSeed() {
    Lock guard(gNetworkLock);
    return {gModule.network.localInfo.macHigh, gModule.network.localInfo.macLow};
}

// The local address entries are sent in the sockaddr form that every address field of a body
// has (family byte 2, the main UDP socket's port, the IPv4 address), not as the snapshot keeps
// them (family byte 0, a port only when one was configured): a master copies them into the
// punch-to it sends the peer, and the peer takes from its LAN slots only addresses of family 2
// with a port, to which it sends its LAN search and its probes. In the snapshot's own form the
// peer would find nothing to use, and the LAN shortcut of the punch-to would never work.
void localAddressEntries(uint8_t out[4][16]) {
    std::memset(out, 0, 4 * 16);
    const uint16_t port = gModule.options.localPort.load();  // network order
    Lock guard(gNetworkLock);
    const LocalNetworkInfo& info = gModule.network.localInfo;
    if (info.valid == 0) {
        return;
    }
    for (uint32_t i = 0; i < info.count && i < 4; ++i) {
        if (readU32(info.addresses[i] + 4) == 0) {
            continue;
        }
        out[i][1] = AF_INET;
        std::memcpy(out[i] + 2, &port, 2);
        std::memcpy(out[i] + 4, info.addresses[i] + 4, 4);
    }
}

bool firstLocalEntry(uint8_t out[16]) {
    Lock guard(gNetworkLock);
    const LocalNetworkInfo& info = gModule.network.localInfo;
    std::memcpy(out, info.addresses[0], 16);
    return info.valid != 0;
}

bool recordOwnLocalAddress(const char* text, bool onlyFirst) {
    if (text == nullptr) {
        return false;
    }
    // An IPv4-mapped IPv6 text ("::ffff:192.0.2.1") is cut to its dotted part.
    const char* dotted = std::strncmp(text, "::ffff:", 7) == 0 ? text + 7 : text;
    in_addr a;
    if (inet_pton(AF_INET, dotted, &a) != 1 || a.s_addr == 0) {
        return false;
    }
    Lock guard(gNetworkLock);
    if (onlyFirst && gModule.network.ownLocalKnown) {
        return false;
    }
    std::memcpy(gModule.network.ownLocalAddress, &a, 4);
    gModule.network.ownLocalKnown = true;
    return true;
}

void ownLocalAddressRecord(uint8_t out[16]) {
    std::memset(out, 0, 16);
    const uint16_t port = gModule.options.localPort.load();  // network order
    Lock guard(gNetworkLock);
    if (!gModule.network.ownLocalKnown) {
        return;
    }
    out[1] = AF_INET;
    std::memcpy(out + 2, &port, 2);
    std::memcpy(out + 4, gModule.network.ownLocalAddress, 4);
}

bool ownLocalAddressKnown() {
    Lock guard(gNetworkLock);
    return gModule.network.ownLocalKnown;
}

void forgetOwnAddresses() {
    Lock guard(gNetworkLock);
    gModule.network.lastMappedPort = 0;
    gModule.network.ownLocalKnown = false;
    std::memset(gModule.network.ownLocalAddress, 0, sizeof gModule.network.ownLocalAddress);
}

MappedAddresses mappedAddresses() {
    MappedAddresses out;
    Lock guard(gNetworkLock);
    std::memcpy(out.addresses, gModule.network.learnedAddresses, sizeof out.addresses);
    std::memcpy(out.values, gModule.network.learnedValues, sizeof out.values);
    return out;
}

void clearMappedAddresses() {
    Lock guard(gNetworkLock);
    std::memset(gModule.network.learnedAddresses, 0, sizeof gModule.network.learnedAddresses);
    std::memset(gModule.network.learnedValues, 0, sizeof gModule.network.learnedValues);
}

void recordMappedAddress(const uint8_t* sockaddr16) {
    LocalNetwork& n = gModule.network;
    uint16_t port;
    std::memcpy(&port, sockaddr16 + 2, 2);
    Lock guard(gNetworkLock);
    uint16_t& lastPort = n.lastMappedPort;
    if (lastPort != 0) {
        const bool sameIp = std::memcmp(n.learnedAddresses[0] + 4, sockaddr16 + 4, 4) == 0;
        if (port == lastPort && sameIp) {
            const uint8_t t = n.natType.load();
            if (t == 0 || (t != 3 && t != 1)) {
                n.natType = 2;
            }
        } else {
            n.natType = 3;
        }
    }
    lastPort = port;
    // The mapped-address list, newest first.
    for (int i = 0; i < kLearnedAddressCount; ++i) {
        uint8_t* e = n.learnedAddresses[i];
        if (readU32(e + 4) == 0) {
            break;
        }
        if (std::memcmp(e + 4, sockaddr16 + 4, 4) == 0) {
            if (std::memcmp(e + 2, sockaddr16 + 2, 2) == 0) {
                return;
            }
            if (n.natType.load() == 3) {
                n.learnedValues[i] |= 1;
                std::memcpy(e, sockaddr16, 16);
                return;
            }
        }
    }
    std::memmove(n.learnedAddresses[1], n.learnedAddresses[0], (kLearnedAddressCount - 1) * 16);
    std::memcpy(n.learnedAddresses[0], sockaddr16, 16);
}

HelloStamp nextHelloStamp(int32_t kind) {
    Lock guard(gNetworkLock);
    return {gModule.network.helloCounter[kind != 0 ? 1 : 0]++, gModule.network.helloId};
}

uint16_t helloId() {
    Lock guard(gNetworkLock);
    return gModule.network.helloId;
}

uint32_t nextPortPrediction() {
    Lock guard(gNetworkLock);
    const uint32_t value = static_cast<uint32_t>(gModule.network.portPrediction);
    gModule.network.portPrediction = gModule.network.portPrediction + 1;
    return value;
}

void setConnectStartUs(uint64_t us) {
    Lock guard(gNetworkLock);
    gModule.network.lastConnectTimeUs = us;
}

uint64_t connectStartUs() {
    Lock guard(gNetworkLock);
    return gModule.network.lastConnectTimeUs;
}

}  // namespace netc

namespace netc_test {

void refreshLocalNetwork() {
    {
        netc::Lock guard(netc::gNetworkLock);
        netc::gModule.network.localInfo.valid = 0;
    }
    UpdateLocalNetworkInfo();
}

}  // namespace netc_test

using netc::gModule;
using netc::Lock;

extern "C" {

void _RecordLocalAddress(TConnection* connection, int32_t onlyFirst) {
    char text[PFM_ADDRSTRLEN] = {};
    uint16_t port = 0;
    if (connection != nullptr &&
        LinuxTConnection_getLocalAddress(connection, text, &port) == TERROR_OK) {
        netc::recordOwnLocalAddress(text, onlyFirst != 0);
    }
}

void UpdateLocalNetworkInfo(void) {
    const auto needed = [] {
        return gModule.network.localInfo.valid == 0 || gModule.options.portGiven.load();
    };
    {
        netc::Lock guard(netc::gNetworkLock);
        if (!needed()) {
            return;
        }
    }
    // The interfaces and the option's MAC text are read without gNetworkLock held: whoever holds
    // it takes no other lock.
    char macText[18] = {};
    bool privateMac = false;
    {
        std::lock_guard<std::mutex> option(netc::gOptionLock);
        if (gModule.options.macSet) {
            std::memcpy(macText, gModule.options.macText, sizeof macText);
            privateMac = true;
        }
    }
    NETCInterfaceInfo interfaces;
    std::memset(&interfaces, 0, sizeof interfaces);
    const int32_t n = rado_Net_GetInterfaceInfo(&interfaces);
    if (!privateMac && n > 0) {
        std::memcpy(macText, interfaces.macText, sizeof macText);
        macText[17] = '\0';
    }
    uint8_t mac[6] = {};
    const bool haveMac = netc::parseMac(macText, mac) && (privateMac || n > 0);
    const uint16_t port = gModule.options.localPort.load();
    netc::Lock guard(netc::gNetworkLock);
    if (!needed()) {
        return;  // another thread took the snapshot meanwhile
    }
    netc::LocalNetworkInfo& info = gModule.network.localInfo;
    const uint32_t oldLow = info.macLow;
    const uint32_t oldHigh = info.macHigh;
    info = netc::LocalNetworkInfo{};
    if (n > 0) {
        info.valid = 1;
        info.count = static_cast<uint32_t>(n > 4 ? 4 : n);
        for (uint32_t i = 0; i < info.count; ++i) {
            std::memcpy(&info.addresses[i][2], &port, 2);
            std::memcpy(&info.addresses[i][4], &interfaces.addresses[i], 4);
        }
        std::memcpy(info.rawMacs, interfaces.mac, 6);
    }
    if (haveMac) {
        info.macLow = (static_cast<uint32_t>(mac[2]) << 24) |
                      (static_cast<uint32_t>(mac[3]) << 16) | (static_cast<uint32_t>(mac[4]) << 8) |
                      mac[5];
        info.macHigh = static_cast<uint32_t>(mac[0]) * 256 + mac[1];
    } else {
        info.macLow = oldLow;
        info.macHigh = oldHigh;
    }
    // Never an all-zero MAC: the halves seed every session's random id.
    if (info.macLow == 0) {
        info.macLow = (netc::randomNonZero16() << 16) | netc::randomNonZero16();
    }
    if (info.macHigh == 0) {
        info.macHigh = netc::randomNonZero16();
    }
}

uint16_t UpdateLocalPort(void) {
    const uint16_t port = gModule.options.localPort.load();
    if (gModule.options.portGiven.load()) {
        netc::Lock guard(netc::gNetworkLock);
        for (auto& entry : gModule.network.localInfo.addresses) {
            std::memcpy(&entry[2], &port, 2);
        }
    }
    return port;
}

}  // extern "C"
