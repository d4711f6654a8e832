// Handlers of messages from masters, servers and relays: UID notices, NAT notices and hello
// answers, the device query answers with the device and server tables they fill, pre-check and
// candidate answers, relay answers, relay sessions, the time probe, and the device side's login
// answers and session requests.
//
// Every offset, count and TLV length of an answer is read within the message's body: a count or a
// length that runs past the body is cut to what the body holds.
#include <arpa/inet.h>

#include <cstring>

#include "netc/Src/NETC/NetcConnect.h"
#include "netc/Src/NETC/NetcDispatch.h"
#include "netc/Src/NETC/NetcInternal.h"
#include "netc/Src/NETC/NetcMessage.h"
#include "netc/Src/NETC/NetcModule.h"
#include "netc/Src/NETC/NetcSession.h"

namespace netc {

bool fromSockaddrForm(const uint8_t* p, NETCNetAddr* out) {
    if (p[1] != AF_INET || readU32(p + 4) == 0) {
        return false;
    }
    std::memset(out, 0, sizeof *out);
    out->family = NETC_ADDR_FAMILY_IPV4;
    std::memcpy(&out->port, p + 2, 2);
    std::memcpy(out->address, p + 4, 4);
    return true;
}

void storeDeviceTableEntry(const uint8_t* entry84) {
    Lock guard(gDeviceTableLock);
    int index = -1;
    for (int i = 0; i < kDeviceTableSize; ++i) {
        if (gModule.deviceTable[i].raw[0] != 0 &&
            std::memcmp(gModule.deviceTable[i].raw, entry84, NETC_UID_LENGTH) == 0) {
            index = i;
            break;
        }
    }
    if (index < 0) {
        index = static_cast<int>(gModule.deviceTableNext++ % kDeviceTableSize);
    }
    std::memcpy(gModule.deviceTable[index].raw, entry84, sizeof gModule.deviceTable[index].raw);
}

namespace {

bool sameKey(const uint16_t a[3], const uint16_t b[3]) {
    return a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
}

}  // namespace

void mergeServerList(const uint16_t key[3], const uint8_t* addresses, uint32_t count,
                     uint8_t version) {
    Lock guard(gServerListLock);
    ServerEntry* entry = nullptr;
    for (ServerEntry& e : gModule.serverList) {
        if (e.count != 0 && sameKey(e.key, key)) {
            entry = &e;
            break;
        }
    }
    if (entry == nullptr) {
        for (ServerEntry& e : gModule.serverList) {
            if (e.count == 0) {
                entry = &e;
                break;
            }
        }
    }
    if (entry == nullptr) {
        return;
    }
    std::vector<NETCNetAddr> fresh;
    for (uint32_t i = 0; i < count; ++i) {
        NETCNetAddr a;
        if (!fromSockaddrForm(addresses + i * 16, &a)) {
            continue;
        }
        bool seen = false;
        for (uint16_t j = 0; j < entry->count && !seen; ++j) {
            seen = sameAddress(entry->addresses[j], a);
        }
        for (const NETCNetAddr& f : fresh) {
            seen = seen || sameAddress(f, a);
        }
        if (!seen) {
            fresh.push_back(a);
        }
    }
    if (fresh.empty() || entry->count + fresh.size() > 0xffff) {
        return;
    }
    const uint16_t old = entry->count;
    if (old == 0) {
        std::memcpy(entry->key, key, sizeof entry->key);
    }
    entry->resize(static_cast<uint16_t>(old + fresh.size()));
    for (size_t i = 0; i < fresh.size(); ++i) {
        entry->addresses[old + i] = fresh[i];
        entry->versions[old + i] = version;
    }
}

int32_t findServerGroup(const char* uid) {
    uint16_t key[3];
    {
        Lock guard(gDeviceTableLock);
        int index = -1;
        for (int i = 0; i < kDeviceTableSize; ++i) {
            const uint8_t* raw = gModule.deviceTable[i].raw;
            if (raw[0] != 0 &&
                std::strncmp(reinterpret_cast<const char*>(raw), uid, NETC_UID_LENGTH) == 0) {
                index = i;
                break;
            }
        }
        if (index < 0) {
            return -1;
        }
        for (int k = 0; k < 3; ++k) {
            key[k] = readU16(gModule.deviceTable[index].raw + 68 + 2 * k);
        }
    }
    Lock guard(gServerListLock);
    for (int32_t i = 0; i < kServerListSize; ++i) {
        const ServerEntry& e = gModule.serverList[i];
        if (e.count != 0 && sameKey(e.key, key)) {
            return i;
        }
    }
    return -1;
}

void addServerCandidates(NETCSession* s) {
    const int32_t group = findServerGroup(s->head.uid);
    if (group < 0) {
        return;
    }
    s->serverIndex = group;
    Lock guard(gServerListLock);
    const ServerEntry& e = gModule.serverList[group];
    // Candidate i takes server address i: at most the 32 candidates.
    const uint16_t n = e.count < 32 ? e.count : 32;
    for (uint16_t i = 0; i < n; ++i) {
        bool held = false;
        for (const NETCDeviceCandidate& c : s->candidates) {
            held = held || sameAddress(c.udpAddress, e.addresses[i]);
        }
        if (!held) {
            s->candidates[i].udpAddress = e.addresses[i];
            s->candidates[i].version = e.versions[i];
        }
    }
}

void sendRelaySessionInfoRequest(TConnection* connection, const char* address, uint16_t port,
                                 const NETCSession* s, uint32_t value, bool newer) {
    NetcMessage m(NETC_MSG_RELAY_SESSION_INFO, 0x24);
    m.putBytes(0, s->head.uid, NETC_UID_LENGTH);
    if (newer) {
        m.putU32(20, s->head.randomId.id);
        m.putU32(24, s->head.randomId.second);
        m.putU32(28, value);
        m.putU32(32, NETC_SDK_VERSION);
        m.putU32(36, NETC_PROTOCOL_VERSION);
        m.putU32(40, gModule.natType.load());
        m.setBodyLength(44);
    } else {
        m.setBodyLength(20);
    }
    sendMessage(connection, m.data(), m.length(), address, port);
}

namespace {

bool ownUid(const char* uid) {
    char own[NETC_UID_LENGTH + 1];
    return deviceUid(own) && own[0] != '\0' && std::strncmp(own, uid, NETC_UID_LENGTH) == 0;
}

bool udp(const Packet& p) {
    return p.transport == NETC_TRANSPORT_UDP;
}

// Every session waiting for a hello answer moves on.
void helloAnswered() {
    gModule.serversAnswered = static_cast<uint8_t>(gModule.serversAnswered.load() | 1);
    Lock guard(gSessionLock);
    for (int32_t sid = 0; sid < gModule.sessionCount; ++sid) {
        NETCSession& s = gModule.sessions[sid];
        if (s.preConnectState == PreConnectState::Hello) {
            s.preConnectState = PreConnectState::HelloAnswered;
        }
    }
}

void natNoticeType() {
    const uint8_t type = gModule.tcpMode.load() ? 10 : 1;
    gModule.natType = type;
    gModule.natKnown = true;
}

// The own address a server reports: the NAT type and the mapped-address list follow it.
void updateNatFromMapping(const uint8_t* sockaddr16) {
    gModule.natKnown = true;
    if (gModule.tcpMode.load()) {
        gModule.natType = 10;
        return;
    }
    uint16_t port;
    std::memcpy(&port, sockaddr16 + 2, 2);
    Lock guard(gSessionLock);
    uint16_t& lastPort = gModule.lastMappedPort;
    if (lastPort != 0) {
        const bool sameIp = std::memcmp(gModule.learnedAddresses[0] + 4, sockaddr16 + 4, 4) == 0;
        if (port == lastPort && sameIp) {
            const uint8_t t = gModule.natType.load();
            if (t == 0 || (t != 3 && t != 1)) {
                gModule.natType = 2;
            }
        } else {
            gModule.natType = 3;
        }
    }
    lastPort = port;
    // The mapped-address list, newest first.
    for (int i = 0; i < kLearnedAddressCount; ++i) {
        uint8_t* e = gModule.learnedAddresses[i];
        if (readU32(e + 4) == 0) {
            break;
        }
        if (std::memcmp(e + 4, sockaddr16 + 4, 4) == 0) {
            if (std::memcmp(e + 2, sockaddr16 + 2, 2) == 0) {
                return;
            }
            if (gModule.natType.load() == 3) {
                gModule.learnedValues[i] |= 1;
                std::memcpy(e, sockaddr16, 16);
                return;
            }
        }
    }
    std::memmove(gModule.learnedAddresses[1], gModule.learnedAddresses[0],
                 (kLearnedAddressCount - 1) * 16);
    std::memcpy(gModule.learnedAddresses[0], sockaddr16, 16);
}

void handleUidNotice(const Packet& p, bool refused) {
    char uid[NETC_UID_LENGTH + 1];
    uidAt(p.body, uid);
    if (refused && ownUid(uid)) {
        deviceUidRefused();
        return;
    }
    if (!refused && ownUid(uid)) {
        return;  // the device's notice flag: nothing reads it here
    }
    const int32_t sid = findSessionByUID(uid);
    Lock guard(gSessionLock);
    if (NETCSession* s = sessionAt(sid)) {
        if (refused) {
            s->errors.unknownUid = true;
        } else {
            s->errors.uidNotice = true;
        }
    }
}

// The three forms of device query answer.
void handleQueryAnswer(const Packet& p) {
    const uint16_t type = p.header.type;
    const uint8_t* b = p.body;
    const uint16_t n = p.bodyLength;
    size_t mappedAt;
    size_t minimum;
    switch (type) {
        case NETC_MSG_QUERY_DEVICE_OLD_R:
            mappedAt = 76;
            minimum = 92;
            break;
        case NETC_MSG_QUERY_DEVICE_R2:
            mappedAt = 28;
            minimum = 60;
            break;
        default:
            mappedAt = 36;
            minimum = 56;
            break;
    }
    if (n < minimum) {
        return;
    }
    if (udp(p)) {
        updateNatFromMapping(b + mappedAt);
    }
    char uid[NETC_UID_LENGTH + 1];
    uidAt(b, uid);
    const bool own = ownUid(uid);
    const int32_t sid = own ? -1 : findSessionByUID(uid);
    if (!own && sid < 0) {
        return;
    }
    uint16_t key[3] = {0, 0, 0};
    uint32_t count = 0;
    const uint8_t* addresses = nullptr;
    bool haveServers = false;
    if (type == NETC_MSG_QUERY_DEVICE_OLD_R) {
        for (int k = 0; k < 3; ++k) {
            key[k] = readU16(b + 68 + 2 * k);
        }
        count = readU16(b + 74);
        addresses = b + 92;
        const uint32_t fits = (n - 92u) / 16u;
        count = count < fits ? count : fits;
        haveServers = true;
    } else if (type == NETC_MSG_QUERY_DEVICE_R2) {
        for (int k = 0; k < 3; ++k) {
            key[k] = readU16(b + 20 + 2 * k);
        }
        count = readU16(b + 26);
        addresses = b + 60;
        const uint32_t fits = (n - 60u) / 16u;
        count = count < fits ? count : fits;
        haveServers = true;
    } else {
        const uint16_t items = readU16(b + 54);
        size_t at = 56;
        for (uint16_t i = 0; i < items && at + 4 <= n; ++i) {
            const uint8_t kind = b[at];
            uint16_t length = readU16(b + at + 2);
            const size_t data = at + 4;
            if (data + length > n) {
                length = static_cast<uint16_t>(n - data);
            }
            if (kind == 1 && length >= 5) {
                for (int k = 0; k < 3; ++k) {
                    key[k] = static_cast<uint16_t>(static_cast<int16_t>(
                        static_cast<int8_t>(b[data + 2 * static_cast<size_t>(k)])));
                }
            } else if (kind == 2) {
                addresses = b + data;
                count = length / 16u;
                haveServers = true;
            } else if (kind == 3 && length > 0) {
                setNETC_Feature_Bitmap(uid, b + data, length, NETC_PRIVATE_MAGIC);
            }
            at = data + length;
        }
    }
    if (!haveServers) {
        return;
    }
    if (count != 0) {
        uint8_t entry[84] = {};
        std::memcpy(entry, b, NETC_UID_LENGTH);
        for (int k = 0; k < 3; ++k) {
            entry[68 + 2 * k] = static_cast<uint8_t>(key[k]);
            entry[69 + 2 * k] = static_cast<uint8_t>(key[k] >> 8);
        }
        entry[74] = static_cast<uint8_t>(count);
        entry[75] = static_cast<uint8_t>(count >> 8);
        storeDeviceTableEntry(entry);
        mergeServerList(key, addresses, count, p.header.protoVersion);
    }
    if (own) {
        if (count != 0) {
            deviceServersKnown();
        }
        return;
    }
    Lock guard(gSessionLock);
    NETCSession* s = sessionAt(sid);
    if (s == nullptr) {
        return;
    }
    if (type == NETC_MSG_QUERY_DEVICE_R2) {
        std::memcpy(s->deviceInfo, b, sizeof s->deviceInfo);
        s->deviceInfoValue = readU32(b + 56);
        return;
    }
    // A count of 0 stores nothing and does not advance the connect.
    if (count == 0) {
        return;
    }
    if (udp(p)) {
        if (s->preConnectState == PreConnectState::Querying) {
            s->serverIndex = findServerGroup(s->head.uid);
            s->preConnectState = PreConnectState::DeviceKnown;
        }
    } else if (s->tcpState == TcpState::Query) {
        s->tcpState = TcpState::ConnectServers;
    }
    addServerCandidates(s);
}

// The first candidate whose UDP (or TCP) address is the sender; -1 when none.
int candidateOf(const NETCSession* s, const Packet& p) {
    NETCNetAddr sender;
    if (!parseAddress(p.sender, p.port, &sender)) {
        return -1;
    }
    for (int i = 0; i < 32; ++i) {
        const NETCDeviceCandidate& c = s->candidates[i];
        if (sameAddress(udp(p) ? c.udpAddress : c.tcpAddress, sender)) {
            return i;
        }
    }
    return -1;
}

void markServerAnswer(NETCSession* s, const Packet& p) {
    const int i = candidateOf(s, p);
    if (i < 0) {
        return;
    }
    s->candidates[i].version = p.header.protoVersion;
    if (udp(p) && s->firstAnsweringServer < 0) {
        s->firstAnsweringServer = i;
    }
}

void recordCandidateResult(NETCSession* s, const Packet& p, uint8_t code, int32_t value) {
    const int i = candidateOf(s, p);
    if (i >= 0) {
        s->candidates[i].status = static_cast<int8_t>(code);
        s->candidates[i].resultValue = value;
        s->candidates[i].version = p.header.protoVersion;
    }
    if (s->firstAnswerTimeUs == 0) {
        pfm_get_current_time(&s->firstAnswerTimeUs);
    }
}

void handlePreCheckAnswer(const Packet& p) {
    char uid[NETC_UID_LENGTH + 1];
    uidAt(p.body, uid);
    const int32_t sid = findSessionByUID(uid);
    if (sid < 0) {
        return;
    }
    NETC_Update_Server_ProtoVer(p.sender, p.port, p.header.protoVersion);
    Lock guard(gSessionLock);
    NETCSession* s = sessionAt(sid);
    if (s == nullptr) {
        return;
    }
    {
        Lock servers(gServerListLock);
        markServerAnswer(s, p);
    }
    const uint32_t deviceVersion = readU32(p.body + 40);
    if (s->relayChoice == RelayChoice::Undecided &&
        (s->preConnectState == PreConnectState::PreCheck || s->tcpState == TcpState::PreCheck)) {
        if (p.header.protoVersion < 10 || deviceVersion < 0x010E0000u) {
            s->head.relayKind = 0;
            s->relayChoice = RelayChoice::Older;
        } else {
            s->head.relayKind = 10;
            s->relayChoice = RelayChoice::Newer;
        }
    }
    if (udp(p)) {
        if (s->preConnectState == PreConnectState::PreCheck) {
            s->preConnectState = PreConnectState::PreCheckAnswered;
        }
    } else if (s->tcpState == TcpState::PreCheck) {
        s->tcpState = TcpState::Ready;
        s->tcpRetry = 0;
        const int i = candidateOf(s, p);
        if (i >= 0 && s->candidates[i].tcpRelayState == TcpState::PreCheck) {
            s->candidates[i].tcpRelayState = TcpState::RelayRequested;
        }
    }
    recordCandidateResult(s, p, 255, static_cast<int32_t>(readU32(p.body + 20) * 1000u));
    s->peerNatType = p.body[36];
    s->head.remoteNatType = p.body[36];
    s->remoteVersionWord = deviceVersion;
}

void handleCandidateVerdict(const Packet& p, uint8_t code) {
    char uid[NETC_UID_LENGTH + 1];
    uidAt(p.body, uid);
    const int32_t sid = findSessionByUID(uid);
    Lock guard(gSessionLock);
    NETCSession* s = sessionAt(sid);
    if (s == nullptr) {
        return;
    }
    int32_t value = -1;
    if (code == 192 && p.bodyLength >= 25) {
        value = static_cast<int32_t>(readU32(p.body + 24) * 1000u);
    }
    recordCandidateResult(s, p, code, value);
    Lock servers(gServerListLock);
    markServerAnswer(s, p);
}

void markUdpRelayAnswer(NETCSession* s, const Packet& p, int32_t status) {
    const int i = candidateOf(s, p);
    if (i < 0) {
        return;
    }
    NETCDeviceCandidate& c = s->candidates[i];
    bool goOn = false;
    if (c.relayState == RelayState::Requested) {
        if (status == -7) {
            c.relayState = RelayState::Busy;
        } else if (status == 0) {
            c.relayState = RelayState::Accepted;
            goOn = s->relayState == RelayState::Requested || s->relayState == RelayState::Busy;
        }
    } else if (c.relayState == RelayState::Busy && status == 0) {
        c.relayState = RelayState::Accepted;
        goOn = s->relayState == RelayState::Busy;
    }
    if (!goOn) {
        return;
    }
    // The first relay to accept wins.
    s->relayState = RelayState::Accepted;
    bool anyMarked = false;
    for (const NETCDeviceCandidate& other : s->candidates) {
        anyMarked = anyMarked || other.marked != 0;
    }
    if (!anyMarked) {
        c.marked = 1;
        s->chosenCandidate = i;
    }
    s->relayState = RelayState::InfoRequested;
    parseAddress(p.sender, p.port, &s->pathAddress[NETC_PATH_UDP_RELAY]);
    AddUDPRelaySessionInfoRequestTask(s);
}

void markTcpRelayAnswer(NETCSession* s, const Packet& p, int32_t status) {
    const int i = candidateOf(s, p);
    if (i < 0) {
        return;
    }
    NETCDeviceCandidate& c = s->candidates[i];
    if (c.tcpRelayState == TcpState::RelayRequested || c.tcpRelayState == TcpState::PreCheck) {
        if (status == -7) {
            c.tcpRelayState = TcpState::RelayBusy;
        } else if (status == 0) {
            c.tcpRetry = 0;
            c.tcpRelayState = TcpState::RelayAnswered;
            s->tcpState = TcpState::RelayAnswered;
        }
    } else if (c.tcpRelayState == TcpState::RelayBusy && status == 0) {
        c.tcpRelayState = TcpState::RelayAnswered;
        if (s->tcpState == TcpState::RelayRequested) {
            s->tcpState = TcpState::RelayAnswered;
            s->tcpRetry = 0;
        }
    }
}

void relayStatusFlags(NETCSession* s, int32_t status) {
    switch (status) {
        case -6:
            s->errors.relayFull = true;
            break;
        case -5:
            s->errors.relayBusy = true;
            break;
        case -1:
            s->errors.refused2 = true;
            break;
        default:
            break;
    }
}

void handleRelayAnswer(const Packet& p) {
    const int32_t status = static_cast<int32_t>(readU32(p.body + 20));
    const bool scrambled = (p.header.flags & NETC_FLAG_SCRAMBLED) != 0;
    if (p.bodyLength < 32) {
        char uid[NETC_UID_LENGTH + 1];
        uidAt(p.body, uid);
        const int32_t sid = findSessionByUID(uid);
        Lock guard(gSessionLock);
        NETCSession* s = sessionAt(sid);
        if (s == nullptr) {
            return;
        }
        if (status == 0) {
            if (!udp(p)) {
                s->partialSupport = scrambled ? 1 : 0;
                markTcpRelayAnswer(s, p, 0);
            } else {
                stopAnswerTimer(s);
                s->partialSupport = scrambled ? 1 : 0;
                markUdpRelayAnswer(s, p, 0);
            }
        } else if (status == -7 && udp(p)) {
            if (s->relayState == RelayState::Requested) {
                s->relayState = RelayState::Busy;
            }
            markUdpRelayAnswer(s, p, -7);
        } else {
            relayStatusFlags(s, status);
        }
        return;
    }
    const NETCRandomID id = longIdAt(p.body + 24);
    if (isRecentClosedRandomID(&id)) {
        return;
    }
    const int32_t connected = findSessionByRandomID(&id, 1);
    if (connected >= 0) {
        Lock guard(gSessionLock);
        if (NETCSession* s = sessionAt(connected)) {
            sendRelaySessionInfoRequest(p.connection, p.sender, p.port, s, 0,
                                        s->head.relayKind == 10);
        }
    }
    const int32_t sid = findSessionByRandomID(&id, 2);
    Lock guard(gSessionLock);
    NETCSession* s = sessionAt(sid);
    if (s == nullptr || s->head.state == NETC_SESSION_CLOSED_BY_PEER ||
        s->head.state == NETC_SESSION_TIMED_OUT ||
        (s->head.state == NETC_SESSION_CONNECTED && s->relayChoice == RelayChoice::Older)) {
        return;
    }
    if (status == 0) {
        if (!udp(p)) {
            markTcpRelayAnswer(s, p, 0);
        } else {
            if (s->answerTimerState == 2) {
                stopAnswerTimer(s);
            }
            if (s->relayState == RelayState::Requested || s->relayState == RelayState::Busy) {
                s->partialSupport = scrambled ? 1 : 0;
            }
            markUdpRelayAnswer(s, p, 0);
        }
    } else if (status == -7) {
        s->partialSupport = scrambled ? 1 : 0;
        if (udp(p)) {
            if (s->relayState == RelayState::Requested) {
                s->relayState = RelayState::Busy;
            }
            markUdpRelayAnswer(s, p, -7);
        } else {
            markTcpRelayAnswer(s, p, -7);
        }
    } else {
        relayStatusFlags(s, status);
    }
}

void sendRelayAck(const Packet& p, const NETCSession* s, uint16_t relaySid) {
    NetcMessage m(NETC_MSG_RELAY_SESSION_ACK, s->head.role == NETC_ROLE_DEVICE ? 0x14 : 0x24);
    m.header().sessionId = relaySid;
    m.putBytes(0, p.body, NETC_UID_LENGTH);
    m.putU32(20, s->head.randomId.id);
    m.putU32(24, s->head.randomId.second);
    m.setBodyLength(28);
    sendMessage(p.connection, m.data(), m.length(), p.sender, p.port);
}

// The completion every relay session shares: connected over the relay that sent the message.
void completeRelaySession(int32_t sid, const Packet& p, uint16_t relaySid, bool newer) {
    bool client = false;
    {
        Lock guard(gSessionLock);
        NETCSession* s = sessionAt(sid);
        if (s == nullptr) {
            return;
        }
        stopAnswerTimer(s);
        s->head.state = NETC_SESSION_CONNECTED;
        s->connectionKind = NETC_MODE_RELAY;
        s->relaySessionId = relaySid;
        uidAt(p.body, s->head.uid);
        clearChannelCounters(s, p.header.channel);
        s->relayVersion = p.header.protoVersion;
        (void)newer;
        SessionTaskCleanNodesWithType(&s->head.tasks, kTaskPreSessionTimeout);
        client = s->head.role == NETC_ROLE_CLIENT;
        if (s->hasRelayPeerAddress == 0) {
            std::memcpy(s->relayPeerAddress, p.body + (client ? 40 : 24), 16);
            s->hasRelayPeerAddress = 1;
        }
    }
    _SetSessionPath(udp(p) ? NETC_PATH_UDP_RELAY : NETC_PATH_TCP_RELAY, sid, p.connection, p.sender,
                    p.port);
    {
        // Only now may a connect waiting on these states see the session: it has its path.
        Lock guard(gSessionLock);
        if (NETCSession* s = sessionAt(sid)) {
            if (udp(p)) {
                s->relayState = RelayState::Connected;
            } else {
                s->tcpRetry = 0;
                s->tcpState = TcpState::Connected;
            }
        }
    }
    if (client) {
        SendConnectResult(sid, 0, NETC_MODE_RELAY, p.sender, p.port, udp(p) ? 0 : 1);
    }
}

void handleRelayReady(const Packet& p) {
    const uint16_t relaySid = readU16(p.body + 20);
    const bool scrambled = (p.header.flags & NETC_FLAG_SCRAMBLED) != 0;
    if (p.bodyLength < 80) {
        if (findSessionByRelay(p.sender, p.port, relaySid, p.transport) >= 0) {
            return;
        }
        char uid[NETC_UID_LENGTH + 1];
        uidAt(p.body, uid);
        const int32_t sid = findSessionByUID(uid);
        {
            Lock guard(gSessionLock);
            NETCSession* s = sessionAt(sid);
            if (s == nullptr) {
                return;
            }
            if (s->head.role == NETC_ROLE_DEVICE) {
                s->partialSupport = scrambled ? 1 : 0;
                if (udp(p)) {
                    s->relayState = RelayState::Connected;
                } else {
                    s->tcpState = TcpState::Connected;
                }
            } else if (udp(p)) {
                if (s->relayState != RelayState::InfoRequested) {
                    return;
                }
            } else if (s->tcpState != TcpState::InfoRequested) {
                return;
            }
            shortenRandomId(&s->head.randomId);
            s->head.randomId.id = 0;
        }
        completeRelaySession(sid, p, relaySid, false);
        return;
    }
    const NETCRandomID id = longIdAt(p.body + 56);
    if (isRecentClosedRandomID(&id)) {
        return;
    }
    if (const int32_t connected = findSessionByRandomID(&id, 1); connected >= 0) {
        Lock guard(gSessionLock);
        if (NETCSession* s = sessionAt(connected)) {
            sendRelayAck(p, s, relaySid);
        }
        return;
    }
    const bool longEnough = p.bodyLength >= 88;
    if (const int32_t sid = findSessionByRandomID(&id, 0); sid >= 0) {
        bool ack = false;
        {
            Lock guard(gSessionLock);
            NETCSession* s = sessionAt(sid);
            if (s == nullptr || (!udp(p) && s->tcpState == TcpState::Connected) ||
                (udp(p) && s->relayState == RelayState::Connected)) {
                return;
            }
            if (s->head.role == NETC_ROLE_DEVICE) {
                s->partialSupport = scrambled ? 1 : 0;
                s->remoteVersionWord = readU32(p.body + 64);
                s->remoteProtocol = p.body[72];
                if (longEnough) {
                    s->head.remoteNatType = p.body[80];
                }
                if (udp(p)) {
                    s->relayState = RelayState::Connected;
                }
            } else {
                if (s->relayChoice == RelayChoice::Older) {
                    return;
                }
                s->remoteVersionWord = readU32(p.body + 68);
                s->remoteProtocol = p.body[76];
                if (longEnough) {
                    s->head.remoteNatType = p.body[84];
                }
                if (udp(p) ? s->relayState != RelayState::InfoRequested
                           : s->tcpState != TcpState::InfoRequested) {
                    return;
                }
                ack = true;
            }
        }
        completeRelaySession(sid, p, relaySid, true);
        if (ack) {
            Lock guard(gSessionLock);
            if (NETCSession* s = sessionAt(sid)) {
                sendRelayAck(p, s, relaySid);
            }
        }
        return;
    }
    // A device's pre-session announced by the master's session request.
    const int32_t sid = movePreSessionWithId(id);
    if (sid < 0) {
        return;
    }
    {
        Lock guard(gSessionLock);
        NETCSession* s = sessionAt(sid);
        s->partialSupport = scrambled ? 1 : 0;
        s->remoteVersionWord = readU32(p.body + 64);
        s->remoteProtocol = p.body[72];
        if (longEnough) {
            s->head.remoteNatType = p.body[80];
        }
        if (udp(p)) {
            s->relayState = RelayState::Connected;
        }
    }
    completeRelaySession(sid, p, relaySid, true);
}

void handleTimeProbe(const Packet& p) {
    NetcMessage m(NETC_MSG_TIME_PROBE_R, 0x14);
    size_t n = 0;
    while (n < NETC_UID_LENGTH && p.body[n] != 0) {
        ++n;
    }
    m.putBytes(0, p.body, static_cast<uint16_t>(n));
    m.putU8(20, NETC_PROTOCOL_VERSION);
    m.putU32(24, readU32(p.body + 20));
    m.putU32(28, readU32(p.body + 24));
    const int32_t now = wallMs32();
    m.putU32(32, static_cast<uint32_t>(now));
    m.putU32(36, static_cast<uint32_t>(wallMs32()));
    m.setBodyLength(40);
    sendMessage(p.connection, m.data(), m.length(), p.sender, p.port);
}

// A client asks the device for a session (through a master or relay).
void handleSessionRequest(const Packet& p) {
    char uid[NETC_UID_LENGTH + 1];
    uidAt(p.body, uid);
    if (!ownUid(uid) || _IsUIDVaild(uid) == 0) {
        return;
    }
    const bool withId = p.bodyLength >= 28;
    const NETCRandomID id = withId ? longIdAt(p.body + 20) : NETCRandomID{0, 0, 0};
    int32_t status = 0;
    if (withId && isRecentClosedRandomID(&id)) {
        return;
    }
    if (allSessionsInUse()) {
        status = -1;
    } else if (withId) {
        if (findSessionByRandomID(&id, 1) >= 0) {
            return;
        }
        Lock guard(gSessionLock);
        if (const int32_t sid = findSessionByRandomID(&id, 0); sid >= 0) {
            NETCSession* s = sessionAt(sid);
            s->head.role = NETC_ROLE_DEVICE;
            std::memcpy(s->head.uid, uid, sizeof s->head.uid);
        } else {
            int32_t pre = findPreSessionByRandomID(&id, 0);
            if (pre < 0) {
                pre = getFreePreSession();
                if (pre < 0) {
                    return;
                }
                NETCSessionHead& h = gModule.preSessions[pre];
                if (_AddPreSessionTimeoutTask(&h) != 0) {
                    h = NETCSessionHead{};
                    return;
                }
            }
            NETCSessionHead& h = gModule.preSessions[pre];
            h.role = NETC_ROLE_DEVICE;
            std::memcpy(h.uid, uid, sizeof h.uid);
            h.randomId = id;
        }
    } else {
        Lock guard(gSessionLock);
        int32_t sid = findSessionByUID(uid);
        if (sid < 0) {
            sid = getFreeSessionSlot();
            if (sid < 0) {
                return;
            }
            if (_AddPreSessionTimeoutTask(&sessionAt(sid)->head) != 0) {
                _ResetSession(sessionAt(sid));
                return;
            }
        }
        NETCSession* s = sessionAt(sid);
        s->head.role = NETC_ROLE_DEVICE;
        std::memcpy(s->head.uid, uid, sizeof s->head.uid);
    }
    NetcMessage m(NETC_MSG_SESSION_REQUEST, 0x14);
    m.putBytes(0, uid, NETC_UID_LENGTH);
    m.putU32(20, static_cast<uint32_t>(status));
    if (withId) {
        m.putU32(24, id.id);
        m.putU32(28, id.second);
    }
    m.setBodyLength(withId ? 32 : 24);
    TConnection* main = acquireMainUdp();
    sendMessage(udp(p) ? main : p.connection, m.data(), m.length(), p.sender, p.port);
    TObject_decRef(main);
}

void handleLoginAnswer(const Packet& p) {
    if (p.header.type == NETC_MSG_LOGIN_SERVER_INFO && p.bodyLength > 271 &&
        (p.body[268] & 1) != 0) {
        Lock guard(gSessionLock);
        gModule.device.refused = true;
    }
    char uid[NETC_UID_LENGTH + 1];
    uidAt(p.body, uid);
    if (!ownUid(uid)) {
        return;
    }
    if (p.header.type == NETC_MSG_LOGIN_SERVER_INFO && udp(p)) {
        uint8_t sender[16] = {};
        NETCNetAddr a;
        if (parseAddress(p.sender, p.port, &a)) {
            sender[1] = AF_INET;
            std::memcpy(sender + 2, &a.port, 2);
            std::memcpy(sender + 4, a.address, 4);
        }
        (void)sender;
    }
    deviceLoginAnswered();
}

}  // namespace

bool handleServerMessage(const Packet& p) {
    const uint16_t n = p.bodyLength;
    switch (p.header.type) {
        case NETC_MSG_UID_REFUSED:
        case NETC_MSG_UID_NOTICE:
            if (n >= NETC_UID_LENGTH) {
                handleUidNotice(p, p.header.type == NETC_MSG_UID_REFUSED);
            }
            return true;
        case NETC_MSG_NAT_NOTICE_OLD:
        case NETC_MSG_NAT_NOTICE_2:
        case NETC_MSG_NAT_NOTICE:
            if (udp(p)) {
                natNoticeType();
            }
            return true;
        case NETC_MSG_HELLO_R:
        case NETC_MSG_HELLO1_R:
            if (udp(p) && n >= 16) {
                updateNatFromMapping(p.body);
                _CheckDeviceWANAddr(p.sender, p.port, p.body, nullptr);
            }
            NETC_Update_Server_ProtoVer(p.sender, p.port, p.header.protoVersion);
            helloAnswered();
            return true;
        case NETC_MSG_HELLO_R_NOADDR:
        case NETC_MSG_HELLO1_R_NOADDR:
            if (udp(p)) {
                natNoticeType();
            }
            helloAnswered();
            return true;
        case NETC_MSG_QUERY_DEVICE_OLD_R:
        case NETC_MSG_QUERY_DEVICE_R2:
        case NETC_MSG_QUERY_DEVICE_TLV_R:
            handleQueryAnswer(p);
            return true;
        case NETC_MSG_PRECHECK_R:
            if (n >= 44) {
                handlePreCheckAnswer(p);
            }
            return true;
        case NETC_MSG_PRECHECK_REFUSED:
            if (n >= 24 && static_cast<int32_t>(readU32(p.body + 20)) == -6) {
                char uid[NETC_UID_LENGTH + 1];
                uidAt(p.body, uid);
                const int32_t sid = findSessionByUID(uid);
                Lock guard(gSessionLock);
                NETCSession* s = sessionAt(sid);
                if (s != nullptr && s->answerTimerState == 2) {
                    s->errors.relayFull = true;
                }
            }
            return true;
        case NETC_MSG_CANDIDATE_NOTICE:
            if (n >= NETC_UID_LENGTH) {
                handleCandidateVerdict(p, 237);
            }
            return true;
        case NETC_MSG_CANDIDATE_VALUE:
            if (n >= NETC_UID_LENGTH) {
                handleCandidateVerdict(p, 192);
            }
            return true;
        case NETC_MSG_RELAY_CONNECT_R:
            if (n >= 24) {
                handleRelayAnswer(p);
            }
            return true;
        case NETC_MSG_RELAY_SESSION_READY:
            if (n >= 24) {
                handleRelayReady(p);
            }
            return true;
        case NETC_MSG_PUNCH_TO:
            if (n >= NETC_UID_LENGTH) {
                handlePunchTo(p);
            }
            return true;
        case NETC_MSG_TIME_PROBE:
            if (n >= 28) {
                handleTimeProbe(p);
            }
            return true;
        case NETC_MSG_LOGIN_ACCEPTED:
        case NETC_MSG_LOGIN_SERVER_INFO:
            if (n >= NETC_UID_LENGTH) {
                handleLoginAnswer(p);
            }
            return true;
        case NETC_MSG_LOGIN_FLAG_SET:
        case NETC_MSG_LOGIN_FLAG_CLEAR:
            if (n >= NETC_UID_LENGTH) {
                char uid[NETC_UID_LENGTH + 1];
                uidAt(p.body, uid);
                if (ownUid(uid)) {
                    deviceFlag3(p.header.type == NETC_MSG_LOGIN_FLAG_SET);
                }
            }
            return true;
        case NETC_MSG_SESSION_REQUEST:
            if (n >= NETC_UID_LENGTH) {
                handleSessionRequest(p);
            }
            return true;
        default:
            return false;
    }
}

}  // namespace netc
