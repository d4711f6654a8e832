// The local network snapshot (the interfaces' addresses and the MAC halves that seed the random
// ids), the local address entries sent to a master, and the own local address.
#include <arpa/inet.h>

#include <cstring>
#include <mutex>

#include "netc/Include/netc_message.h"
#include "netc/Src/NETC/NetcConnect.h"
#include "netc/Src/NETC/NetcInternal.h"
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

// The local address entries are sent in the sockaddr form that every address field of a body
// has (family byte 2, the main UDP socket's port, the IPv4 address), not as the snapshot keeps
// them (family byte 0, a port only when one was configured): a master copies them into the
// punch-to it sends the peer, and the peer takes from its LAN slots only addresses of family 2
// with a port, to which it sends its LAN search and its probes. In the snapshot's own form the
// peer would find nothing to use, and the LAN shortcut of the punch-to would never work.
void localAddressEntriesLocked(uint8_t out[4][16]) {
    std::memset(out, 0, 4 * 16);
    netc::requireHeld(netc::gSessionLock);
    const LocalNetworkInfo& info = gModule.network.localInfo;
    if (info.valid == 0) {
        return;
    }
    const uint16_t port = gModule.options.localPort.load();  // network order
    for (uint32_t i = 0; i < info.count && i < 4; ++i) {
        if (readU32(info.addresses[i] + 4) == 0) {
            continue;
        }
        out[i][1] = AF_INET;
        std::memcpy(out[i] + 2, &port, 2);
        std::memcpy(out[i] + 4, info.addresses[i] + 4, 4);
    }
}

bool recordOwnLocalAddressLocked(const char* text) {
    if (text == nullptr) {
        return false;
    }
    // An IPv4-mapped IPv6 text ("::ffff:192.0.2.1") is cut to its dotted part.
    const char* dotted = std::strncmp(text, "::ffff:", 7) == 0 ? text + 7 : text;
    in_addr a;
    if (inet_pton(AF_INET, dotted, &a) != 1 || a.s_addr == 0) {
        return false;
    }
    netc::requireHeld(netc::gSessionLock);
    std::memcpy(gModule.network.ownLocalAddress, &a, 4);
    gModule.network.ownLocalKnown = true;
    return true;
}

bool recordOwnLocalAddress(const char* text) {
    netc::Lock guard(netc::gSessionLock);
    return recordOwnLocalAddressLocked(text);
}

void ownLocalAddressRecordLocked(uint8_t out[16]) {
    std::memset(out, 0, 16);
    netc::requireHeld(netc::gSessionLock);
    if (!gModule.network.ownLocalKnown) {
        return;
    }
    const uint16_t port = gModule.options.localPort.load();  // network order
    out[1] = AF_INET;
    std::memcpy(out + 2, &port, 2);
    std::memcpy(out + 4, gModule.network.ownLocalAddress, 4);
}

bool ownLocalAddressKnownLocked() {
    netc::requireHeld(netc::gSessionLock);
    return gModule.network.ownLocalKnown;
}

}  // namespace netc

namespace netc_test {

void refreshLocalNetwork() {
    {
        netc::Lock guard(netc::gSessionLock);
        netc::gModule.network.localInfo.valid = 0;
    }
    UpdateLocalNetworkInfo();
}

}  // namespace netc_test

using netc::gModule;
using netc::Lock;

extern "C" {

void _RecordLocalAddressLocked(TConnection* connection) {
    char text[PFM_ADDRSTRLEN] = {};
    uint16_t port = 0;
    if (connection != nullptr &&
        LinuxTConnection_getLocalAddress(connection, text, &port) == TERROR_OK) {
        netc::recordOwnLocalAddressLocked(text);
    }
}

void _RecordLocalAddress(TConnection* connection) {
    netc::Lock guard(netc::gSessionLock);
    _RecordLocalAddressLocked(connection);
}

void UpdateLocalNetworkInfoLocked(void) {
    netc::requireHeld(netc::gSessionLock);
    netc::LocalNetworkInfo& info = gModule.network.localInfo;
    if (info.valid != 0 && !gModule.options.portGiven.load()) {
        return;
    }
    const uint32_t oldLow = info.macLow;
    const uint32_t oldHigh = info.macHigh;
    info = netc::LocalNetworkInfo{};
    NETCInterfaceInfo interfaces;
    std::memset(&interfaces, 0, sizeof interfaces);
    const int32_t n = rado_Net_GetInterfaceInfo(&interfaces);
    char macText[18] = {};
    bool privateMac = false;
    {
        std::lock_guard<std::mutex> option(netc::gOptionLock);
        if (gModule.options.macSet) {
            std::memcpy(macText, gModule.options.macText, sizeof macText);
            privateMac = true;
        }
    }
    if (!privateMac && n > 0) {
        std::memcpy(macText, interfaces.macText, sizeof macText);
        macText[17] = '\0';
    }
    uint8_t mac[6] = {};
    const bool haveMac = netc::parseMac(macText, mac) && (privateMac || n > 0);
    if (n > 0) {
        info.valid = 1;
        info.count = static_cast<uint32_t>(n > 4 ? 4 : n);
        const uint16_t port = gModule.options.localPort.load();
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

void UpdateLocalNetworkInfo(void) {
    netc::Lock guard(netc::gSessionLock);
    return UpdateLocalNetworkInfoLocked();
}

uint16_t UpdateLocalPortLocked(void) {
    netc::requireHeld(netc::gSessionLock);
    const uint16_t port = gModule.options.localPort.load();
    if (gModule.options.portGiven.load()) {
        for (auto& entry : gModule.network.localInfo.addresses) {
            std::memcpy(&entry[2], &port, 2);
        }
    }
    return port;
}

uint16_t UpdateLocalPort(void) {
    netc::Lock guard(netc::gSessionLock);
    return UpdateLocalPortLocked();
}

}  // extern "C"
