// The small senders and helpers that the receive dispatcher shares with the client connect:
// UID checks, short ids, hellos, punch-tos, broadcasts, the LAN connect check, the connect
// report and the try-port socket uses.
#include <arpa/inet.h>
#include <sys/time.h>

#include <cctype>
#include <cstring>

#include "netc/Src/NETC/NetcConnect.h"
#include "netc/Src/NETC/NetcInternal.h"
#include "netc/Src/NETC/NetcMessage.h"
#include "netc/Src/NETC/NetcModule.h"
#include "netc/Src/NETC/NetcSession.h"
#include "netc/Src/NETC/NetcWire.h"

namespace netc {
namespace {

constexpr uint8_t kReportVersion = 11;  // candidates above this version get the report
// The connect report's body and the fields it fills (see SendConnectResult).
constexpr uint16_t kReportBody = 528;
constexpr uint16_t kReportPeerAddress = 20;
constexpr uint16_t kReportLocalEntries = 60;
constexpr uint16_t kReportMappedAddresses = 124;
constexpr uint16_t kReportPeerLan = 252;
constexpr uint16_t kReportPeerAddresses = 316;
constexpr uint16_t kReportMappedFlags = 444;
constexpr uint16_t kReportPeerRecords = 476;
constexpr uint16_t kReportGivenAddress = 508;
constexpr uint16_t kReportElapsed = 524;

}  // namespace

void toSockaddrForm(const NETCNetAddr& a, uint8_t* out) {
    std::memset(out, 0, NETC_SOCKADDR_FORM_SIZE);
    if (a.family != NETC_ADDR_FAMILY_IPV4 || (a.port == 0 && readU32(a.address) == 0)) {
        return;
    }
    out[1] = AF_INET;
    std::memcpy(out + 2, &a.port, 2);
    std::memcpy(out + 4, a.address, 4);
}

}  // namespace netc

using netc::gModule;
using netc::Lock;

extern "C" {

int32_t _IsUIDVaild(const char* uid) {
    if (uid == nullptr) {
        return 0;
    }
    for (int i = 0; i < NETC_UID_LENGTH; ++i) {
        if (std::isalnum(static_cast<unsigned char>(uid[i])) == 0) {
            return 0;
        }
    }
    return 1;
}

uint16_t GenShortRandomID(void) {
    rado_platform_srand();
    const uint16_t v = static_cast<uint16_t>(rado_platform_rand() % 0xFFFF);
    return v == 0 ? 1 : v;
}

int32_t _NETC_SendHello1(TConnection* connection, const char* address, uint16_t port, int32_t kind,
                         int32_t /*ignored*/) {
    uint32_t counter;
    uint16_t helloId;
    {
        Lock guard(netc::gSessionLock);
        counter = gModule.helloCounter[kind != 0 ? 1 : 0]++;
        helloId = gModule.helloId;
    }
    netc::NetcMessage m(0, 0);
    netc::buildHello(m, kind, counter, helloId);
    return netc::sendMessage(connection, m.data(), m.length(), address, port);
}

void _NETC_LAN_Connection_Check(int32_t sid, TConnection* connection, const char* address,
                                uint16_t port) {
    netc::DeferScope deferred;  // the connection-mode callback runs after the lock is let go
    {
        netc::ModuleGate gate;
        if (!gate.ready()) {
            return;
        }
        // Held to the end: the slot must not change hands between the steps.
        Lock guard(netc::gSessionLock);
        NETCSession* s = netc::sessionAt(sid);
        if (s == nullptr || s->head.state != NETC_SESSION_CONNECTING ||
            s->head.lanState != netc::LanState::Answered) {
            return;
        }
        s->head.state = NETC_SESSION_CONNECTED;
        _SetSessionPath(NETC_PATH_LAN, sid, connection, address, port);
        s->head.lanState = netc::LanState::Connected;
    }
}

void _NETC_Send_Punch_To(const char* address, uint16_t port, const char* uid,
                         const uint8_t* sockaddr16) {
    if (address == nullptr || sockaddr16 == nullptr) {
        return;
    }
    NETCNetAddr destination;
    if (netc::parseAddress(address, port, &destination) &&
        destination.family == NETC_ADDR_FAMILY_IPV4 &&
        std::memcmp(sockaddr16 + 2, &destination.port, 2) == 0 &&
        std::memcmp(sockaddr16 + 4, destination.address, 4) == 0) {
        return;  // the device would punch the address it is sending from
    }
    netc::NetcMessage m(0, 0);
    netc::buildPunchTo(m, uid, sockaddr16);
    TConnection* main = netc::acquireMainUdp();
    netc::sendMessage(main, m.data(), m.length(), address, port);
    TObject_decRef(main);
}

void Broadcast_Message_By_Netmask(TConnection* connection, void* message, int32_t length,
                                  uint16_t port) {
    if (connection == nullptr || message == nullptr) {
        return;
    }
    NETCInterfaceInfo info;
    std::memset(&info, 0, sizeof info);
    const int32_t n = rado_Net_GetInterfaceInfo(&info);
    for (int32_t i = 0; i < n && i < 4; ++i) {
        in_addr broadcast;
        broadcast.s_addr = info.addresses[i] | ~info.netmasks[i];
        char text[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, &broadcast, text, sizeof text) != nullptr) {
            netc::sendMessage(connection, message, length, text, port);
        }
    }
    netc::sendMessage(connection, message, length, "ff02::1", port);
}

void SendConnectResult(int32_t sid, int32_t code, int32_t kind, const char* address, uint16_t port,
                       int32_t tcp) {
    netc::ModuleGate gate;
    if (!gate.ready()) {
        return;
    }
    netc::NetcMessage m(0, 0);
    m.header().type = NETC_MSG_CONNECT_RESULT;
    m.header().route = 0x24;
    struct Target {
        TConnection* tcp;
        NETCNetAddr udp;
    };
    std::vector<Target> targets;
    {
        Lock guard(netc::gSessionLock);
        const NETCSession* s = netc::sessionAt(sid);
        if (s == nullptr) {
            return;
        }
        m.putBytes(0, s->head.uid, NETC_UID_LENGTH);
        netc::toSockaddrForm(s->peerAddress, m.body() + netc::kReportPeerAddress);
        m.putU8(36, s->head.remoteNatType);
        m.putU8(37, gModule.natType.load());
        m.putU8(38, static_cast<uint8_t>(kind));
        m.putU32(40, static_cast<uint32_t>(code));
        m.putU32(44, s->remoteVersionWord);
        m.putU32(48, NETC_SDK_VERSION);
        m.putU32(52, s->head.randomId.id);
        m.putU32(56, s->head.randomId.second);
        uint8_t local[4][16];
        netc::localAddressEntries(local);
        m.putBytes(netc::kReportLocalEntries, local, sizeof local);
        m.putBytes(netc::kReportMappedAddresses, gModule.learnedAddresses,
                   sizeof gModule.learnedAddresses);
        // Where the punch-to said the peer can be reached.
        m.putBytes(netc::kReportPeerLan, s->punchLan, sizeof s->punchLan);
        m.putBytes(netc::kReportPeerAddresses, s->punchPeers, sizeof s->punchPeers);
        m.putBytes(netc::kReportMappedFlags, gModule.learnedValues, sizeof gModule.learnedValues);
        m.putBytes(netc::kReportPeerRecords, s->punchRecords, sizeof s->punchRecords);
        NETCNetAddr given{};
        if (address != nullptr && netc::parseAddress(address, port, &given)) {
            netc::toSockaddrForm(given, m.body() + netc::kReportGivenAddress);
        }
        uint64_t nowUs = 0;
        pfm_get_current_time(&nowUs);
        const uint64_t start = gModule.lastConnectTimeUs;
        m.putU32(netc::kReportElapsed,
                 static_cast<uint32_t>(start != 0 && nowUs > start ? (nowUs - start) / 1000 : 0));
        for (const NETCDeviceCandidate& c : s->candidates) {
            if (c.version <= netc::kReportVersion) {
                continue;
            }
            if (tcp != 0 && c.tcp != nullptr) {
                TObject_incRef(c.tcp);
                targets.push_back({c.tcp, {}});
            } else if (c.udpAddress.port != 0) {
                targets.push_back({nullptr, c.udpAddress});
            }
        }
    }
    m.setBodyLength(netc::kReportBody);
    TConnection* main = netc::acquireMainUdp();
    for (const Target& t : targets) {
        char text[PFM_ADDRSTRLEN];
        if (t.tcp != nullptr) {
            netc::sendMessage(t.tcp, m.data(), m.length(), "0.0.0.0", 0);
            TObject_decRef(t.tcp);
        } else if (netc::addressText(t.udp, text)) {
            netc::sendMessage(main, m.data(), m.length(), text, t.udp.port);
        }
    }
    TObject_decRef(main);
}

void _RetainTryPortSocket(TConnection* connection) {
    Lock guard(netc::gExtraSocketLock);
    for (int i = 0; i < netc::kExtraSocketCount; ++i) {
        if (connection != nullptr && gModule.extraSockets[i] == connection) {
            ++gModule.extraSocketRefs[i];
            return;
        }
    }
}

int32_t _FindDeviceTableEntry(const char* uid) {
    if (uid == nullptr) {
        return -1;
    }
    Lock guard(netc::gDeviceTableLock);
    for (int32_t i = 0; i < netc::kDeviceTableSize; ++i) {
        const uint8_t* raw = gModule.deviceTable[i].raw;
        if (raw[0] != 0 &&
            std::strncmp(reinterpret_cast<const char*>(raw), uid, NETC_UID_LENGTH) == 0) {
            return i;
        }
    }
    return -1;
}

}  // extern "C"
