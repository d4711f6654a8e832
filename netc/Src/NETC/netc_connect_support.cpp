// The small senders and helpers that the receive dispatcher shares with the client connect:
// UID checks, short ids, hellos, punch-tos, broadcasts, the LAN connect check, the connect
// report, the error upload, the wake-up and the try-port socket uses.
#include <arpa/inet.h>
#include <sys/time.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "netc/Src/NETC/NetcConnect.h"
#include "netc/Src/NETC/NetcInternal.h"
#include "netc/Src/NETC/NetcMessage.h"
#include "netc/Src/NETC/NetcModule.h"
#include "netc/Src/NETC/NetcSession.h"
#include "netc/Src/NETC/NetcWire.h"

namespace netc {
namespace {

constexpr uint8_t kReportVersion = 11;  // candidates above this version get the report
// The connect report's body and the fields it fills (see SendConnectResultLocked).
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

// The error upload's body: UID, code, a text of up to 128 characters, then the caller's data.
constexpr uint16_t kErrorCode = 20;
constexpr uint16_t kErrorText = 24;
constexpr uint16_t kErrorTextSize = 128;
constexpr uint16_t kErrorData = 152;
constexpr int32_t kErrorDataLimit = 1248;
constexpr uint8_t kRouteClient = 0x24;
constexpr uint8_t kRouteDevice = 0x14;

// The wake-up's body: the UID and these 12 characters without a terminator.
constexpr char kWakeUpText[] = "WakeUpMsg!!!";
constexpr uint16_t kWakeUpBody = NETC_UID_LENGTH + sizeof kWakeUpText - 1;

// Where one message goes: a TCP connection (referenced) or a UDP address on the main socket.
struct Target {
    TConnection* tcp;
    NETCNetAddr udp;
};

// The addresses of a server-list entry (gServerListLock taken inside).
void appendGroupTargets(int32_t group, std::vector<Target>* targets) {
    Lock guard(gServerListLock);
    if (group < 0 || group >= kServerListSize) {
        return;
    }
    const ServerEntry& e = gModule.serverList[group];
    for (uint16_t i = 0; i < e.count; ++i) {
        if (e.addresses[i].port != 0) {
            targets->push_back({nullptr, e.addresses[i]});
        }
    }
}

// Sends the message to every target (UDP ones over the main socket) and drops the TCP targets'
// references: the number of sends that went out, or the last failing send's result when none
// did.
int32_t sendToTargets(NetcMessage& m, const std::vector<Target>& targets) {
    TConnection* main = acquireMainUdp();
    int32_t sent = 0;
    int32_t failed = 0;
    for (const Target& t : targets) {
        char text[PFM_ADDRSTRLEN];
        int32_t rc = -1;
        if (t.tcp != nullptr) {
            rc = sendMessage(t.tcp, m.data(), m.length(), "0.0.0.0", 0);
            TObject_decRef(t.tcp);
        } else if (main != nullptr && addressText(t.udp, text)) {
            rc = sendMessage(main, m.data(), m.length(), text, t.udp.port);
        }
        if (rc >= 0) {
            ++sent;
        } else {
            failed = rc;
        }
    }
    TObject_decRef(main);
    return sent > 0 || failed == 0 ? sent : failed;
}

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

int32_t _NETC_SendHello1Locked(TConnection* connection, const char* address, uint16_t port,
                               int32_t kind, int32_t /*ignored*/) {
    netc::requireHeld(netc::gSessionLock);
    const netc::HelloStamp stamp = netc::nextHelloStamp(kind);
    netc::NetcMessage m(0, 0);
    netc::buildHello(m, kind, stamp.counter, stamp.id);
    return netc::sendMessage(connection, m.data(), m.length(), address, port);
}

int32_t _NETC_SendHello1(TConnection* connection, const char* address, uint16_t port, int32_t kind,
                         int32_t ignored) {
    netc::Lock guard(netc::gSessionLock);
    return _NETC_SendHello1Locked(connection, address, port, kind, ignored);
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

void SendConnectResultLocked(int32_t sid, int32_t code, int32_t kind, const char* address,
                             uint16_t port, int32_t tcp) {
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
        netc::requireHeld(netc::gSessionLock);
        const NETCSession* s = netc::sessionAt(sid);
        if (s == nullptr) {
            return;
        }
        m.putBytes(0, s->head.uid, NETC_UID_LENGTH);
        netc::toSockaddrForm(s->link.peerAddress, m.body() + netc::kReportPeerAddress);
        m.putU8(36, s->head.remoteNatType);
        m.putU8(37, gModule.network.natType.load());
        m.putU8(38, static_cast<uint8_t>(kind));
        m.putU32(40, static_cast<uint32_t>(code));
        m.putU32(44, s->link.remoteVersionWord);
        m.putU32(48, NETC_SDK_VERSION);
        m.putU32(52, s->head.randomId.id);
        m.putU32(56, s->head.randomId.second);
        uint8_t local[4][16];
        netc::localAddressEntries(local);
        m.putBytes(netc::kReportLocalEntries, local, sizeof local);
        const netc::MappedAddresses mapped = netc::mappedAddresses();
        m.putBytes(netc::kReportMappedAddresses, mapped.addresses, sizeof mapped.addresses);
        // Where the punch-to said the peer can be reached. Our two descriptions of this report
        // disagree about [252..315]: the connect's account puts the session's network-detection
        // results there, the message layout our servers document puts the peer's four LAN
        // addresses from the punch-to. We follow the layout, because the servers read the body
        // by it (64 bytes of four address records in the sockaddr form, as the neighbouring
        // fields are), and because the detection leaves nothing of that shape: its outcome is a
        // state (reachable or not), which the result code at [40..43] already tells (-41, -60,
        // -33).
        m.putBytes(netc::kReportPeerLan, s->connect.punchLan, sizeof s->connect.punchLan);
        m.putBytes(netc::kReportPeerAddresses, s->connect.punchPeers, sizeof s->connect.punchPeers);
        m.putBytes(netc::kReportMappedFlags, mapped.values, sizeof mapped.values);
        m.putBytes(netc::kReportPeerRecords, s->connect.punchRecords,
                   sizeof s->connect.punchRecords);
        NETCNetAddr given{};
        if (address != nullptr && netc::parseAddress(address, port, &given)) {
            netc::toSockaddrForm(given, m.body() + netc::kReportGivenAddress);
        }
        uint64_t nowUs = 0;
        pfm_get_current_time(&nowUs);
        const uint64_t start = netc::connectStartUs();
        m.putU32(netc::kReportElapsed,
                 static_cast<uint32_t>(start != 0 && nowUs > start ? (nowUs - start) / 1000 : 0));
        for (const NETCDeviceCandidate& c : s->connect.candidates) {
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

int32_t SendConnectErrorCode_inner(NETCSession* session, int32_t code, const char* text,
                                   const void* data, int32_t length, int32_t client) {
    if (session == nullptr || code >= 0 || !gModule.options.errorUpload.load()) {
        return 0;
    }
    netc::ModuleGate gate;
    if (!gate.ready()) {
        return NETC_ER_NOT_INITIALISED;
    }
    netc::NetcMessage m(NETC_MSG_ERROR_UPLOAD,
                        client != 0 ? netc::kRouteClient : netc::kRouteDevice);
    const int32_t n = data == nullptr || length <= 0 ? 0 : std::min(length, netc::kErrorDataLimit);
    std::vector<netc::Target> targets;
    {
        Lock guard(netc::gSessionLock);
        m.putBytes(0, session->head.uid, NETC_UID_LENGTH);
        m.putU32(netc::kErrorCode, static_cast<uint32_t>(code));
        if (text != nullptr) {
            m.putBytes(netc::kErrorText, text,
                       static_cast<uint16_t>(strnlen(text, netc::kErrorTextSize)));
        }
        if (n > 0) {
            m.putBytes(netc::kErrorData, data, static_cast<uint16_t>(n));
        }
        // A device that reaches its servers only by TCP, and a session carried by the TCP relay,
        // upload along that connection; everything else goes to the session's server group.
        const bool deviceOverTcp = client == 0 && gModule.network.tcpMode.load();
        if (deviceOverTcp || session->link.path == NETC_PATH_TCP_RELAY) {
            TConnection* c = session->link.pathConnection[NETC_PATH_TCP_RELAY];
            if (c == nullptr && deviceOverTcp) {
                c = gModule.login.vpg;
            }
            if (c != nullptr) {
                TObject_incRef(c);
                targets.push_back({c, {}});
            }
        } else {
            const int32_t group = session->connect.serverIndex >= 0
                                      ? session->connect.serverIndex
                                      : netc::findServerGroup(session->head.uid);
            netc::appendGroupTargets(group, &targets);
        }
    }
    m.setBodyLength(static_cast<uint16_t>(netc::kErrorData + n));
    return netc::sendToTargets(m, targets);
}

int32_t SendConnectErrorCodeBySession(NETCSession* session, int32_t code, const char* text,
                                      const void* data, int32_t length) {
    bool device = false;
    {
        Lock guard(netc::gSessionLock);
        device = gModule.device.loggedIn;
    }
    return SendConnectErrorCode_inner(session, code, text, data, length, device ? 0 : 1);
}

int32_t SendConnectErrorCodeBySID(int32_t sid, int32_t code, const char* text, const void* data,
                                  int32_t length) {
    netc::ModuleGate gate;
    if (!gate.ready()) {
        return NETC_ER_NOT_INITIALISED;
    }
    NETCSession* s = nullptr;
    {
        Lock guard(netc::gSessionLock);
        s = netc::sessionAt(sid);
    }
    // The record stays while the gate is open; the upload takes the lock itself and sends
    // without it.
    return s == nullptr ? NETC_ER_INVALID_SESSION
                        : SendConnectErrorCodeBySession(s, code, text, data, length);
}

int32_t NETC_SendErrorCode(int32_t sid, int32_t code, const char* text, const void* data,
                           int32_t length) {
    return SendConnectErrorCodeBySID(sid, code, text, data, length);
}

int32_t NETC_Send_WakeUp_Internal(const char* uid, uint32_t magic) {
    if (magic != NETC_PRIVATE_MAGIC || uid == nullptr) {
        return -1;
    }
    netc::ModuleGate gate;
    if (!gate.ready()) {
        return -1;
    }
    if (_FindDeviceTableEntry(uid) < 0) {
        return -1;
    }
    const int32_t group = netc::findServerGroup(uid);
    std::vector<netc::Target> targets;
    netc::appendGroupTargets(group, &targets);
    if (targets.empty()) {
        return -1;
    }
    netc::NetcMessage m(NETC_MSG_WAKEUP, netc::kRouteClient);
    m.putBytes(0, uid, static_cast<uint16_t>(strnlen(uid, NETC_UID_LENGTH)));
    m.putBytes(NETC_UID_LENGTH, netc::kWakeUpText, sizeof netc::kWakeUpText - 1);
    m.setBodyLength(netc::kWakeUpBody);
    // Each server in turn; the result is the last send's.
    TConnection* main = netc::acquireMainUdp();
    int32_t rc = -1;
    for (const netc::Target& t : targets) {
        char text[PFM_ADDRSTRLEN];
        if (main != nullptr && netc::addressText(t.udp, text)) {
            rc = netc::sendMessage(main, m.data(), m.length(), text, t.udp.port);
        }
    }
    TObject_decRef(main);
    return rc;
}

void _RetainTryPortSocket(TConnection* connection) {
    Lock guard(netc::gExtraSocketLock);
    for (int i = 0; i < netc::kExtraSocketCount; ++i) {
        if (connection != nullptr && gModule.sockets.extraSockets[i] == connection) {
            ++gModule.sockets.extraSocketRefs[i];
            return;
        }
    }
}

}  // extern "C"
