#include "netc/Src/NETC/NetcWire.h"

#include <cstring>

namespace netc {
namespace {

constexpr uint8_t kRouteClient = 0x21;
constexpr uint8_t kRouteDevice = 0x12;
constexpr uint8_t kRouteRelayClient = 0x24;
constexpr uint8_t kRouteRelayDevice = 0x14;
constexpr uint8_t kRouteProbe = 0x33;
constexpr uint16_t kIdBlock = NETC_ID_BLOCK_SIZE;

bool device(const SessionWire& s) {
    return s.role != NETC_ROLE_CLIENT;
}

bool longId(const SessionWire& s) {
    return s.randomId.kind == NETC_RANDOM_ID_LONG;
}

// Type and route of the data messages of a path; false without a path.
bool dataType(const SessionWire& s, uint16_t* type, uint8_t* route) {
    if (s.path == NETC_PATH_LAN || s.path == NETC_PATH_P2P) {
        *type = device(s) ? NETC_MSG_DATA_DEVICE : NETC_MSG_DATA_CLIENT;
        *route = device(s) ? kRouteDevice : kRouteClient;
        return true;
    }
    if (wireRelayPath(s.path)) {
        *type = device(s) ? NETC_MSG_RELAY_DATA_DEVICE : NETC_MSG_RELAY_DATA_CLIENT;
        *route = device(s) ? kRouteRelayDevice : kRouteRelayClient;
        return true;
    }
    return false;
}

// The header of a session message: its type and route, the session id field of the path.
void sessionHeader(NetcMessage& m, const SessionWire& s, uint16_t type, uint8_t route) {
    NETCMessageHeader& h = m.header();
    h.type = type;
    h.route = route;
    h.sessionId = wireRelayPath(s.path) ? s.relaySessionId : wireShortId(s);
}

void copyUid(NetcMessage& m, uint16_t offset, const char* uid) {
    if (uid == nullptr) {
        return;
    }
    for (uint16_t i = 0; i < NETC_UID_LENGTH && uid[i] != '\0'; ++i) {
        m.putU8(static_cast<uint16_t>(offset + i), static_cast<uint8_t>(uid[i]));
    }
}

}  // namespace

uint16_t wireShortId(const SessionWire& s) {
    return static_cast<uint16_t>(s.randomId.id & 0xffffu);
}

bool wireRelayPath(int32_t path) {
    return path == NETC_PATH_UDP_RELAY || path == NETC_PATH_TCP_RELAY;
}

bool buildSessionData(NetcMessage& m, const SessionWire& s, uint8_t channel, uint16_t sequence,
                      const void* data, uint16_t length) {
    uint16_t type;
    uint8_t route;
    if (length > NETC_MAX_CHANNEL_DATA || !dataType(s, &type, &route)) {
        return false;
    }
    sessionHeader(m, s, type, route);
    NETCMessageHeader& h = m.header();
    h.flags = static_cast<uint8_t>(s.partial != 0 ? NETC_FLAG_PARTIAL : 0);
    h.sequence = sequence;
    h.channel = channel;
    uint16_t offset = 0;
    if (longId(s)) {
        h.flags |= NETC_FLAG_RANDOM_ID;
        m.putU32(0, kIdBlock);
        m.putU32(4, s.randomId.id);
        m.putU32(8, s.randomId.second);
        offset = kIdBlock;
    }
    m.putBytes(offset, data, length);
    return m.setBodyLength(static_cast<uint16_t>(offset + length));
}

uint16_t reliableBlockSize(uint8_t remoteProtocol) {
    return remoteProtocol > 10 ? NETC_RELIABLE_BLOCK_LONG : NETC_RELIABLE_BLOCK_SHORT;
}

bool buildReliable(NetcMessage& m, const SessionWire& s, uint8_t channel, uint16_t sequence,
                   uint32_t itemSequence, bool ack, const void* data, uint16_t length) {
    uint16_t type;
    uint8_t route;
    if (length > NETC_MAX_RELIABLE || !dataType(s, &type, &route)) {
        return false;
    }
    sessionHeader(m, s, type, route);
    NETCMessageHeader& h = m.header();
    const uint16_t block = reliableBlockSize(s.remoteProtocol);
    h.flags = static_cast<uint8_t>(NETC_FLAG_RELIABLE | (s.partial != 0 ? NETC_FLAG_PARTIAL : 0));
    h.sequence = sequence;
    h.channel = channel;
    m.putU32(0, itemSequence);
    m.putU8(9, ack ? 1 : 0);
    if (block == NETC_RELIABLE_BLOCK_LONG) {
        h.flags |= NETC_FLAG_RANDOM_ID;
        m.putU32(4, s.randomId.id);
        m.putU32(12, s.randomId.second);
    } else {
        m.putU32(4, wireShortId(s));
    }
    if (!ack) {
        m.putBytes(block, data, length);
    }
    return m.setBodyLength(static_cast<uint16_t>(block + (ack ? 0 : length)));
}

namespace {

// A close or keep-alive: the direct or relay type of the role; relay paths carry the relay
// session id in the header, short-id sessions their id; carryId puts the 8-byte random id of a
// long-id session in the body.
bool buildControl(NetcMessage& m, const SessionWire& s, uint16_t directClient,
                  uint16_t directDevice, uint16_t relayClient, uint16_t relayDevice, bool carryId) {
    if (s.path == NETC_PATH_LAN || s.path == NETC_PATH_P2P) {
        m.header().type = device(s) ? directDevice : directClient;
        m.header().route = device(s) ? kRouteDevice : kRouteClient;
    } else if (wireRelayPath(s.path)) {
        m.header().type = device(s) ? relayDevice : relayClient;
        m.header().route = device(s) ? kRouteRelayDevice : kRouteRelayClient;
    } else {
        return false;
    }
    if (wireRelayPath(s.path)) {
        m.header().sessionId = s.relaySessionId;
    } else if (!longId(s)) {
        m.header().sessionId = wireShortId(s);
    }
    if (longId(s) && carryId) {
        m.header().flags = NETC_FLAG_RANDOM_ID;
        m.putU32(0, s.randomId.id);
        m.putU32(4, s.randomId.second);
        return m.setBodyLength(8);
    }
    return m.setBodyLength(0);
}

}  // namespace

bool buildSessionClose(NetcMessage& m, const SessionWire& s) {
    return buildControl(m, s, NETC_MSG_CLOSE_CLIENT, NETC_MSG_CLOSE_DEVICE,
                        NETC_MSG_RELAY_CLOSE_CLIENT, NETC_MSG_RELAY_CLOSE_DEVICE, true);
}

bool buildKeepAlive(NetcMessage& m, const SessionWire& s) {
    return buildControl(m, s, NETC_MSG_ALIVE_CLIENT, NETC_MSG_ALIVE_DEVICE,
                        NETC_MSG_RELAY_ALIVE_CLIENT, NETC_MSG_RELAY_ALIVE_DEVICE, s.presetId == 0);
}

void buildRelayConnect(NetcMessage& m, const char* uid, const uint8_t* randomId8,
                       uint8_t relayVersion) {
    m.header().type = NETC_MSG_RELAY_CONNECT;
    m.header().route = kRouteRelayClient;
    copyUid(m, 0, uid);
    if (relayVersion >= 10) {
        if (randomId8 != nullptr) {
            m.putBytes(20, randomId8, 8);
        }
        m.putU32(28, 60000);
        m.setBodyLength(32);
    } else {
        m.setBodyLength(20);
    }
}

void buildProbe(NetcMessage& m, uint16_t type, const char* uid, const NETCRandomID& id,
                uint8_t version, bool busy, uint8_t mark, uint16_t sequence) {
    NETCMessageHeader& h = m.header();
    h.type = type;
    h.route = kRouteProbe;
    h.infoFlags = busy ? NETC_INFO_NO_FREE_SESSION : 0;
    h.mark = mark;
    h.sequence = sequence;
    copyUid(m, 0, uid);
    m.putU32(20, id.id);
    if (version >= 10) {
        m.putU32(24, id.second);
        m.setBodyLength(28);
    } else {
        m.setBodyLength(24);
    }
}

void buildOpener(NetcMessage& m, const NetcMessage& probe) {
    m.header().type = NETC_MSG_OPENER;
    m.header().route = kRouteProbe;
    m.putBytes(0, const_cast<NetcMessage&>(probe).body(), 24);
    m.setBodyLength(24);
}

void buildLanSearch(NetcMessage& m, uint8_t mark, const char* uid, const uint8_t* randomId8,
                    int32_t mode, int32_t group) {
    const bool grouped = mode == 0 && group != 0;
    m.header().type = grouped ? NETC_MSG_LAN_SEARCH_GROUP : NETC_MSG_LAN_SEARCH;
    m.header().route = kRouteClient;
    m.header().mark = mark;
    copyUid(m, 0, uid);
    m.putU32(36, NETC_SDK_VERSION);
    if (randomId8 != nullptr) {
        m.putBytes(40, randomId8, 8);
    }
    m.putU32(48, static_cast<uint32_t>(mode));
    if (grouped) {
        m.putU32(52, static_cast<uint32_t>(group));
        m.setBodyLength(72);
    } else {
        m.setBodyLength(52);
    }
}

void buildLanAnswer(NetcMessage& m, const char* uid, const char* name, const uint8_t* randomId8,
                    int32_t result) {
    m.header().type = NETC_MSG_LAN_SEARCH_R;
    m.header().route = kRouteDevice;
    copyUid(m, 0, uid);
    if (name != nullptr) {
        m.putBytes(36, name, static_cast<uint16_t>(strnlen(name, NETC_MAX_DEVICE_NAME)));
    }
    m.putU32(168, NETC_SDK_VERSION);
    if (randomId8 != nullptr) {
        m.putBytes(172, randomId8, 8);
    }
    m.putU32(180, static_cast<uint32_t>(result));
    m.setBodyLength(184);
}

void buildLanAnswerOld(NetcMessage& m, const char* uid, uint32_t searcherIPv4, uint16_t port,
                       const char* name) {
    m.header().type = NETC_MSG_LAN_SEARCH_R;
    m.header().route = kRouteDevice;
    copyUid(m, 0, uid);
    m.putU8(21, 2);
    m.putBytes(22, &port, 2);
    m.putBytes(24, &searcherIPv4, 4);
    if (name != nullptr) {
        m.putBytes(36, name, static_cast<uint16_t>(strnlen(name, NETC_MAX_DEVICE_NAME)));
    }
    m.setBodyLength(168);
}

void buildCapabilityQuery(NetcMessage& m, const uint8_t* identity28) {
    m.header().type = NETC_MSG_CAPABILITY_QUERY;
    m.header().route = kRouteClient;
    m.putBytes(0, identity28, 28);
    m.setBodyLength(28);
}

void buildCapabilityAnswer(NetcMessage& m, const uint8_t* identity28, int32_t result,
                           const uint8_t* status7) {
    m.header().type = NETC_MSG_CAPABILITY_R;
    m.header().route = kRouteDevice;
    m.putBytes(0, identity28, 28);
    m.putU32(28, static_cast<uint32_t>(result));
    m.putBytes(32, status7, 7);
    m.setBodyLength(48);
}

void buildHello(NetcMessage& m, int32_t kind, uint32_t counter, uint16_t helloId) {
    m.header().type = kind != 0 ? NETC_MSG_HELLO : NETC_MSG_HELLO1;
    m.header().route = 0x3f;
    m.putU32(0, counter);
    m.putU16(4, helloId);
    m.setBodyLength(8);
}

void buildPunchTo(NetcMessage& m, const char* uid, const uint8_t* sockaddr16) {
    m.header().type = NETC_MSG_PUNCH_TO;
    m.header().route = kRouteClient;
    copyUid(m, 0, uid);
    m.putBytes(20, sockaddr16, 16);
    m.setBodyLength(36);
}

}  // namespace netc
