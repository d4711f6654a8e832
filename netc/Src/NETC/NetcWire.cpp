/*
 * Turns session state and parameters into outgoing NetcMessage bodies, and turns received bodies
 * back into plain structs, both at fixed byte offsets. Builders write header fields and body bytes
 * first and set the body length last; the session builders first map role and path to a message
 * type and route and give up when there is no path. Readers wrap the bytes in a bounds-checked
 * view, test the length where the message has a minimum, and use the length again to tell older
 * forms from newer ones. Nothing is kept between calls, but address lists and feature spans in the
 * results point into the received buffer, which must outlive them.
 */
#include "netc/Src/NETC/NetcWire.h"

#include <cstring>

namespace netc {
namespace {

constexpr uint8_t kRouteClient = 0x21;
constexpr uint8_t kRouteDevice = 0x12;
constexpr uint8_t kRouteRelayClient = 0x24;
constexpr uint8_t kRouteRelayDevice = 0x14;
// The builders that use this route take no role, so a client and a device send the same value.
constexpr uint8_t kRouteProbe = 0x33;
constexpr uint16_t kIdBlock = NETC_ID_BLOCK_SIZE;

// Any role other than NETC_ROLE_CLIENT counts as a device, so an unexpected role value gets device
// types and routes.
bool device(const SessionWire& s) {
    return s.role != NETC_ROLE_CLIENT;
}

bool longId(const SessionWire& s) {
    return s.randomId.kind == NETC_RANDOM_ID_LONG;
}

// Type and route of the data messages of a path; false without a path.
bool dataType(const SessionWire& s, uint16_t* type, uint8_t* route) {
    // LAN and P2P share one pair of types. When neither this test nor the relay test matches, type
    // and route stay unset, so callers must look at the result before using them.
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
    // A direct path puts the low 16 bits of the id here even for a long-id session; the full id
    // then travels in the body. Flags are left to the caller.
    h.sessionId = wireRelayPath(s.path) ? s.relaySessionId : wireShortId(s);
}

void copyUid(NetcMessage& m, uint16_t offset, const char* uid) {
    if (uid == nullptr) {
        return;
    }
    // Stops at the terminator or at NETC_UID_LENGTH, whichever comes first. Bytes after a shorter
    // UID are not written, so they are zero only if the message started zeroed.
    for (uint16_t i = 0; i < NETC_UID_LENGTH && uid[i] != '\0'; ++i) {
        m.putU8(static_cast<uint16_t>(offset + i), static_cast<uint8_t>(uid[i]));
    }
}

}  // namespace

uint16_t wireShortId(const SessionWire& s) {
    // An id of 0x12345678 gives 0x5678, so two sessions whose ids differ only in the high half
    // share a short id.
    return static_cast<uint16_t>(s.randomId.id & 0xffffu);
}

bool wireRelayPath(int32_t path) {
    return path == NETC_PATH_UDP_RELAY || path == NETC_PATH_TCP_RELAY;
}

bool buildSessionData(NetcMessage& m, const SessionWire& s, uint8_t channel, uint16_t sequence,
                      const void* data, uint16_t length) {
    uint16_t type;
    uint8_t route;
    // The length is tested before anything is written, so a refused call leaves the message
    // untouched. The limit also keeps offset + length within 16 bits.
    if (length > NETC_MAX_CHANNEL_DATA || !dataType(s, &type, &route)) {
        return false;
    }
    sessionHeader(m, s, type, route);
    NETCMessageHeader& h = m.header();
    // This assigns rather than adds, dropping earlier flags, so it must run before the random id
    // flag is or-ed in below.
    h.flags = static_cast<uint8_t>(s.partial != 0 ? NETC_FLAG_PARTIAL : 0);
    h.sequence = sequence;
    h.channel = channel;
    uint16_t offset = 0;
    if (longId(s)) {
        h.flags |= NETC_FLAG_RANDOM_ID;
        // The first word of the block is the payload offset itself, which parseDataIdentity checks
        // and returns. For 100 bytes of data the word is 12, the data starts at byte 12 and the
        // body length is 112.
        m.putU32(0, kIdBlock);
        m.putU32(4, s.randomId.id);
        m.putU32(8, s.randomId.second);
        offset = kIdBlock;
    }
    m.putBytes(offset, data, length);
    return m.setBodyLength(static_cast<uint16_t>(offset + length));
}

uint16_t reliableBlockSize(uint8_t remoteProtocol) {
    // A peer of protocol 10 still gets the short block; 11 is the first value that gets the long
    // one.
    return remoteProtocol > 10 ? NETC_RELIABLE_BLOCK_LONG : NETC_RELIABLE_BLOCK_SHORT;
}

bool buildReliable(NetcMessage& m, const SessionWire& s, uint8_t channel, uint16_t sequence,
                   uint32_t itemSequence, bool ack, const void* data, uint16_t length) {
    uint16_t type;
    uint8_t route;
    // The length limit applies to acknowledgements too, although their data is never written.
    if (length > NETC_MAX_RELIABLE || !dataType(s, &type, &route)) {
        return false;
    }
    sessionHeader(m, s, type, route);
    NETCMessageHeader& h = m.header();
    const uint16_t block = reliableBlockSize(s.remoteProtocol);
    h.flags = static_cast<uint8_t>(NETC_FLAG_RELIABLE | (s.partial != 0 ? NETC_FLAG_PARTIAL : 0));
    h.sequence = sequence;
    h.channel = channel;
    // Block layout: item sequence at 0, id at 4, acknowledgement byte at 9, and in the long block
    // the second id word at 12. The id words are therefore not adjacent, and the reader fetches
    // them separately.
    m.putU32(0, itemSequence);
    m.putU8(9, ack ? 1 : 0);
    // The peer's protocol picks the block, not the kind of the session's id. The flag set here is
    // what tells parseDataIdentity that the block is the long one.
    if (block == NETC_RELIABLE_BLOCK_LONG) {
        h.flags |= NETC_FLAG_RANDOM_ID;
        m.putU32(4, s.randomId.id);
        m.putU32(12, s.randomId.second);
    } else {
        // The short id is written as a full word with a zero high half; the reader takes only the
        // low 16 bits.
        m.putU32(4, wireShortId(s));
    }
    if (!ack) {
        m.putBytes(block, data, length);
    }
    // An acknowledgement ends with its block. With the 16-byte block, a 100-byte item gives a body
    // of 116 and its acknowledgement one of 16.
    return m.setBodyLength(static_cast<uint16_t>(block + (ack ? 0 : length)));
}

namespace {

// A close or keep-alive: the direct or relay type of the role; relay paths carry the relay
// session id in the header, short-id sessions their id; carryId puts the 8-byte random id of a
// long-id session in the body.
bool buildControl(NetcMessage& m, const SessionWire& s, uint16_t directClient,
                  uint16_t directDevice, uint16_t relayClient, uint16_t relayDevice, bool carryId) {
    // Types come from the caller because closes and keep-alives differ in them; the routes are the
    // same ones that data messages use.
    if (s.path == NETC_PATH_LAN || s.path == NETC_PATH_P2P) {
        m.header().type = device(s) ? directDevice : directClient;
        m.header().route = device(s) ? kRouteDevice : kRouteClient;
    } else if (wireRelayPath(s.path)) {
        m.header().type = device(s) ? relayDevice : relayClient;
        m.header().route = device(s) ? kRouteRelayDevice : kRouteRelayClient;
    } else {
        return false;
    }
    // Unlike sessionHeader, a long-id session on a direct path leaves the header's session id
    // unwritten, so its identity travels only in the body.
    if (wireRelayPath(s.path)) {
        m.header().sessionId = s.relaySessionId;
    } else if (!longId(s)) {
        m.header().sessionId = wireShortId(s);
    }
    // On a relay path a long-id session can send both ids: the relay session id in the header and
    // the random id here. Flags are written only in this branch.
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
    // A non-zero preset id turns off the body id and gives an empty keep-alive, whereas a close
    // passes true and always lets a long-id session carry it.
    return buildControl(m, s, NETC_MSG_ALIVE_CLIENT, NETC_MSG_ALIVE_DEVICE,
                        NETC_MSG_RELAY_ALIVE_CLIENT, NETC_MSG_RELAY_ALIVE_DEVICE, s.presetId == 0);
}

void buildRelayConnect(NetcMessage& m, const char* uid, const uint8_t* randomId8,
                       uint8_t relayVersion) {
    m.header().type = NETC_MSG_RELAY_CONNECT;
    m.header().route = kRouteRelayClient;
    copyUid(m, 0, uid);
    // Relays below version 10 get only the 20 UID bytes. From 10 on the body is 32 bytes even with
    // a null random id, in which case bytes 20 to 27 are left as they were.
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
    // The body length is what marks the form: parseProbe treats anything under 28 bytes as short,
    // so the second id word and the longer length must go together.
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
    // The first 24 bytes hold the UID and the first id word, which both probe forms have, so
    // either can be the source. The probe must be built first; it is only read here, and the cast
    // just allows the body() call.
    m.putBytes(0, const_cast<NetcMessage&>(probe).body(), 24);
    m.setBodyLength(24);
}

void buildLanSearch(NetcMessage& m, uint8_t mark, const char* uid, const uint8_t* randomId8,
                    int32_t mode, int32_t group) {
    // The group counts only in mode 0: mode 1 with group 7 still sends the plain 52-byte search
    // without the group.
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
        // The group word ends at byte 56, yet the length is 72, because parseLanSearch recognises
        // a group by a body of at least 72 bytes. Bytes 56 to 71 are not written here.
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
        // strnlen bounds the read, so the name needs no terminator within NETC_MAX_DEVICE_NAME
        // bytes; a longer name is cut there.
        m.putBytes(36, name, static_cast<uint16_t>(strnlen(name, NETC_MAX_DEVICE_NAME)));
    }
    m.putU32(168, NETC_SDK_VERSION);
    if (randomId8 != nullptr) {
        m.putBytes(172, randomId8, 8);
    }
    m.putU32(180, static_cast<uint32_t>(result));
    // The result word fills bytes 180 to 183, and this length is what makes parseLanAnswer choose
    // the full form.
    m.setBodyLength(184);
}

void buildLanAnswerOld(NetcMessage& m, const char* uid, uint32_t searcherIPv4, uint16_t port,
                       const char* name) {
    m.header().type = NETC_MSG_LAN_SEARCH_R;
    m.header().route = kRouteDevice;
    copyUid(m, 0, uid);
    m.putU8(21, 2);
    // Port and address are copied byte for byte with no conversion, which is why the caller has to
    // pass them already in network order.
    m.putBytes(22, &port, 2);
    m.putBytes(24, &searcherIPv4, 4);
    if (name != nullptr) {
        m.putBytes(36, name, static_cast<uint16_t>(strnlen(name, NETC_MAX_DEVICE_NAME)));
    }
    // parseLanAnswer matches the older form on exactly this length, so a longer or shorter body
    // would be read as another form.
    m.setBodyLength(168);
}

void buildCapabilityQuery(NetcMessage& m, const uint8_t* identity28) {
    m.header().type = NETC_MSG_CAPABILITY_QUERY;
    m.header().route = kRouteClient;
    // Exactly 28 bytes are read from the pointer, whatever they hold. The query reader takes the
    // first of them as a UID.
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
    // The status ends at byte 38, so bytes 39 to 47 are sent as the message already held them.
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
    // At 36 bytes this falls in the short form of parsePunchTo, which reads only the UID and this
    // one address.
    m.setBodyLength(36);
}

}  // namespace netc

// ---- Readers of received bodies ---------------------------------------------------------------

namespace netc {
namespace {

// A received body: bytes at or past its length read as zero.
class Body {
  public:
    // The view does not own the bytes, so the buffer must outlive it. With length 0 the pointer is
    // never dereferenced.
    Body(const uint8_t* bytes, size_t length) : bytes_(bytes), length_(length) {}
    size_t length() const { return length_; }
    uint8_t u8(size_t at) const { return at < length_ ? bytes_[at] : 0; }
    // Low byte first: bytes 0x34 0x12 give 0x1234. Each byte is checked separately, so a value cut
    // by the end of the body keeps its low byte and gets a zero high byte.
    uint16_t u16(size_t at) const { return static_cast<uint16_t>(u8(at) | (u8(at + 1) << 8)); }
    uint32_t u32(size_t at) const {
        // The high half is widened to unsigned before the shift; as a promoted int, a value of
        // 0x8000 or more would overflow.
        return static_cast<uint32_t>(u16(at)) | (static_cast<uint32_t>(u16(at + 2)) << 16);
    }
    void copy(size_t at, void* out, size_t n) const {
        auto* o = static_cast<uint8_t*>(out);
        for (size_t i = 0; i < n; ++i) {
            o[i] = u8(at + i);
        }
    }
    // Uid has one element more than is copied and starts zeroed, so the text stays terminated even
    // when all its bytes are used.
    Uid uid(size_t at) const {
        Uid u{};
        copy(at, u.data(), NETC_UID_LENGTH);
        return u;
    }
    Address16 address(size_t at) const {
        Address16 a{};
        copy(at, a.data(), a.size());
        return a;
    }
    NETCRandomID longId(size_t at) const {
        return NETCRandomID{u32(at), u32(at + 4), NETC_RANDOM_ID_LONG};
    }
    // count 16-byte addresses from `at`, cut to those the body holds whole.
    AddressList addresses(size_t at, size_t count) const {
        // The comparison comes first so that the unsigned subtraction cannot wrap. In a 100-byte
        // body a list at 60 has room for 40 / 16 = 2 addresses, so a stated count of 5 becomes 2.
        const size_t fits = length_ > at ? (length_ - at) / NETC_SOCKADDR_FORM_SIZE : 0;
        // An offset past the end is pulled back to the end, so no pointer beyond the buffer is
        // formed. The list refers to the body and copies nothing.
        return AddressList{bytes_ + (at < length_ ? at : length_), count < fits ? count : fits};
    }

  private:
    const uint8_t* bytes_;
    size_t length_;
};

constexpr size_t kUid = 0;  // every body below that names a device starts with its UID
constexpr size_t kUidBodyMin = NETC_UID_LENGTH;

// Device query answers.
constexpr size_t kOldQueryKey = 68;  // three u16 group-key values
constexpr size_t kOldQueryCount = 74;
constexpr size_t kOldQueryOwnAddress = 76;
constexpr size_t kOldQueryServers = 92;
// The minimum equals the offset of the server list, so an answer with no servers at all is still
// accepted.
constexpr size_t kOldQueryMin = 92;
constexpr size_t kQuery2Key = 20;
constexpr size_t kQuery2Count = 26;
constexpr size_t kQuery2OwnAddress = 28;
constexpr size_t kQuery2Value = 56;
constexpr size_t kQuery2Servers = 60;
constexpr size_t kQuery2Min = 60;
constexpr size_t kTlvOwnAddress = 36;
constexpr size_t kTlvItemCount = 54;
constexpr size_t kTlvItems = 56;
constexpr size_t kTlvMin = 56;
constexpr size_t kTlvItemHead = 4;  // byte kind, byte unused, u16 length
constexpr uint8_t kTlvGroupKey = 1;
constexpr uint8_t kTlvServers = 2;
constexpr uint8_t kTlvFeatures = 3;
constexpr size_t kTlvGroupKeyMin = 5;  // signed bytes at data 0, 2 and 4

// Pre-check and candidate answers.
constexpr size_t kPreCheckValue = 20;
constexpr size_t kPreCheckNatType = 36;
constexpr size_t kPreCheckDeviceVersion = 40;
constexpr size_t kPreCheckMin = 44;
constexpr size_t kStatus = 20;
constexpr size_t kStatusMin = 24;
constexpr size_t kRelayAnswerRandomId = 24;
constexpr size_t kRelayAnswerWithIdMin = 32;
constexpr size_t kCandidateValue = 24;
constexpr size_t kCandidateValueMin = 25;

// Relay session ready.
constexpr size_t kReadyRelaySession = 20;
constexpr size_t kReadyDevicePeer = 24;
constexpr size_t kReadyClientPeer = 40;
constexpr size_t kReadyRandomId = 56;
constexpr size_t kReadyClientVersion = 64;
constexpr size_t kReadyDeviceVersion = 68;
constexpr size_t kReadyClientProtocol = 72;
constexpr size_t kReadyDeviceProtocol = 76;
constexpr size_t kReadyClientNat = 80;
constexpr size_t kReadyDeviceNat = 84;
constexpr size_t kReadyMin = 24;
constexpr size_t kReadyNewerMin = 80;
constexpr size_t kReadyNatMin = 88;

// Punch-to.
constexpr size_t kPunchTarget = 20;
constexpr size_t kPunchLan = 36;
constexpr size_t kPunchRandomId = 100;
constexpr size_t kPunchClientNat = 108;
constexpr size_t kPunchDeviceNat = 112;
constexpr size_t kPunchFurther = 116;
constexpr size_t kPunchRecords = 244;
// The device NAT word ends at byte 115, so a body of 116 bytes is the first to hold the whole peer
// form.
constexpr size_t kPunchShortMax = 115;
constexpr size_t kPunchMoreMin = 292;

// Time probe, login answer, session request.
constexpr size_t kTimeProbeA = 20;
constexpr size_t kTimeProbeB = 24;
constexpr size_t kTimeProbeMin = 28;
constexpr size_t kLoginRefusalByte = 268;
constexpr size_t kLoginRefusalMin = 272;
constexpr size_t kSessionRequestRandomId = 20;
constexpr size_t kSessionRequestWithIdMin = 28;

// Session messages.
constexpr size_t kReliableIdWord0 = 4;
constexpr size_t kReliableIdWord1 = 12;
constexpr size_t kIdBlockOffset = 0;
constexpr size_t kIdBlockId = 4;
constexpr size_t kBodyIdLength = 8;

// Probes.
constexpr size_t kProbeId = 20;
constexpr size_t kProbeLongMin = 28;

// LAN search and its answer, capability query and answer.
constexpr size_t kSearchVersion = 36;
constexpr size_t kSearchRandomId = 40;
constexpr size_t kSearchMode = 48;
constexpr size_t kSearchGroup = 52;
constexpr size_t kSearchMin = 52;
constexpr size_t kSearchGroupMin = 72;
constexpr size_t kAnswerSearcher = 20;
constexpr size_t kAnswerName = 36;
constexpr size_t kAnswerNameLength = 128;
constexpr size_t kAnswerVersion = 168;
constexpr size_t kAnswerRandomId = 172;
constexpr size_t kAnswerResult = 180;
constexpr size_t kAnswerBare = 36;
constexpr size_t kAnswerOlder = 168;
constexpr size_t kAnswerFullMin = 184;
constexpr size_t kCapabilityResult = 28;
constexpr size_t kCapabilityStatus = 32;

}  // namespace

std::optional<UidBody> parseUidBody(const uint8_t* body, size_t n) {
    if (n < kUidBodyMin) {
        return std::nullopt;
    }
    return UidBody{Body(body, n).uid(kUid)};
}

std::optional<EmptyBody> parseEmptyBody(const uint8_t*, size_t) {
    // Succeeds for any length, including an empty body.
    return EmptyBody{};
}

std::optional<HelloAnswer> parseHelloAnswer(const uint8_t* body, size_t n) {
    const Body b(body, n);
    HelloAnswer a;
    a.hasAddress = n >= NETC_SOCKADDR_FORM_SIZE;
    // With fewer than 16 bytes the address is still filled, padded with zeros, so callers must
    // test hasAddress before using it.
    a.address = b.address(0);
    return a;
}

std::optional<DeviceQueryAnswer> parseDeviceQueryAnswerOld(const uint8_t* body, size_t n) {
    if (n < kOldQueryMin) {
        return std::nullopt;
    }
    const Body b(body, n);
    DeviceQueryAnswer a;
    a.uid = b.uid(kUid);
    a.ownAddress = b.address(kOldQueryOwnAddress);
    for (int k = 0; k < 3; ++k) {
        a.groupKey[k] = b.u16(kOldQueryKey + 2 * static_cast<size_t>(k));
    }
    a.hasServers = true;
    // The stated count is only an upper limit: a 124-byte body has room for (124 - 92) / 16 = 2
    // servers.
    a.servers = b.addresses(kOldQueryServers, b.u16(kOldQueryCount));
    return a;
}

std::optional<DeviceQueryAnswer> parseDeviceQueryAnswer2(const uint8_t* body, size_t n) {
    if (n < kQuery2Min) {
        return std::nullopt;
    }
    const Body b(body, n);
    DeviceQueryAnswer a;
    a.uid = b.uid(kUid);
    a.ownAddress = b.address(kQuery2OwnAddress);
    for (int k = 0; k < 3; ++k) {
        a.groupKey[k] = b.u16(kQuery2Key + 2 * static_cast<size_t>(k));
    }
    a.hasServers = true;
    a.servers = b.addresses(kQuery2Servers, b.u16(kQuery2Count));
    // This raw copy of bytes 0 to 55 overlaps the fields decoded above and stops just before the
    // value at 56.
    b.copy(0, a.deviceInfo.data(), a.deviceInfo.size());
    a.deviceInfoValue = b.u32(kQuery2Value);
    return a;
}

std::optional<DeviceQueryAnswer> parseDeviceQueryAnswerTlv(const uint8_t* body, size_t n) {
    if (n < kTlvMin) {
        return std::nullopt;
    }
    const Body b(body, n);
    DeviceQueryAnswer a;
    a.uid = b.uid(kUid);
    a.ownAddress = b.address(kTlvOwnAddress);
    // Items in order; a length that runs past the body is cut to it, and later items of a kind
    // replace earlier ones (features: each is kept).
    const uint16_t items = b.u16(kTlvItemCount);
    size_t at = kTlvItems;
    // The loop ends at the stated count or when the next item head does not fit. An empty item
    // still advances by its 4-byte head, so the loop always moves forward.
    for (uint16_t i = 0; i < items && at + kTlvItemHead <= n; ++i) {
        const uint8_t kind = b.u8(at);
        const size_t data = at + kTlvItemHead;
        size_t length = b.u16(at + 2);
        if (data + length > n) {
            // The loop condition guarantees data <= n, so this cannot wrap. In a 64-byte body an
            // item at 56 claiming 10 bytes has its data at 60 and is cut to 4.
            length = n - data;
        }
        // A key item too short for its third byte is ignored and leaves the earlier key values in
        // place.
        if (kind == kTlvGroupKey && length >= kTlvGroupKeyMin) {
            for (size_t k = 0; k < 3; ++k) {
                // Each key value is one signed byte, extended to 16 bits: 0x05 stays 5, while 0xFF
                // becomes 0xFFFF. The other two answer forms read full 16-bit values instead.
                a.groupKey[k] = static_cast<uint16_t>(
                    static_cast<int16_t>(static_cast<int8_t>(b.u8(data + 2 * k))));
            }
        } else if (kind == kTlvServers) {
            // A trailing partial address is dropped. hasServers becomes true even when the list
            // comes out empty, so it tells an empty list from a missing one.
            a.servers = b.addresses(data, length / NETC_SOCKADDR_FORM_SIZE);
            a.hasServers = true;
        } else if (kind == kTlvFeatures && length > 0) {
            a.features.push_back(DeviceQueryAnswer::Span{body + data, length});
        }
        at = data + length;
    }
    return a;
}

std::optional<PreCheckAnswer> parsePreCheckAnswer(const uint8_t* body, size_t n) {
    // The minimum covers the last field, bytes 40 to 43, so nothing here is read as padding.
    if (n < kPreCheckMin) {
        return std::nullopt;
    }
    const Body b(body, n);
    PreCheckAnswer a;
    a.uid = b.uid(kUid);
    a.value = b.u32(kPreCheckValue);
    a.deviceNatType = b.u8(kPreCheckNatType);
    a.deviceVersion = b.u32(kPreCheckDeviceVersion);
    return a;
}

namespace {

std::optional<StatusAnswer> parseStatus(const uint8_t* body, size_t n, bool withId) {
    if (n < kStatusMin) {
        return std::nullopt;
    }
    const Body b(body, n);
    StatusAnswer a;
    a.uid = b.uid(kUid);
    a.status = static_cast<int32_t>(b.u32(kStatus));
    // A refusal passes withId as false, so extra bytes in it are never taken for a random id,
    // however long it is.
    a.hasRandomId = withId && n >= kRelayAnswerWithIdMin;
    if (a.hasRandomId) {
        a.randomId = b.longId(kRelayAnswerRandomId);
    }
    return a;
}

}  // namespace

std::optional<StatusAnswer> parsePreCheckRefusal(const uint8_t* body, size_t n) {
    return parseStatus(body, n, false);
}

std::optional<StatusAnswer> parseRelayConnectAnswer(const uint8_t* body, size_t n) {
    return parseStatus(body, n, true);
}

std::optional<CandidateValue> parseCandidateValue(const uint8_t* body, size_t n) {
    if (n < kUidBodyMin) {
        return std::nullopt;
    }
    const Body b(body, n);
    CandidateValue a;
    a.uid = b.uid(kUid);
    // One byte of the value is enough: a 25-byte body whose last byte is 7 gives 7, the missing
    // high bytes reading as zero.
    a.hasValue = n >= kCandidateValueMin;
    a.value = b.u32(kCandidateValue);
    return a;
}

std::optional<RelayReady> parseRelayReady(const uint8_t* body, size_t n) {
    if (n < kReadyMin) {
        return std::nullopt;
    }
    const Body b(body, n);
    RelayReady a;
    a.uid = b.uid(kUid);
    a.relaySessionId = b.u16(kReadyRelaySession);
    // The minimum length covers only the relay session id, so in a 24-byte body both addresses
    // come out as zeros.
    a.devicePeerAddress = b.address(kReadyDevicePeer);
    a.clientPeerAddress = b.address(kReadyClientPeer);
    a.newer = n >= kReadyNewerMin;
    if (a.newer) {
        a.randomId = b.longId(kReadyRandomId);
        a.clientVersion = b.u32(kReadyClientVersion);
        a.deviceVersion = b.u32(kReadyDeviceVersion);
        a.clientProtocol = b.u8(kReadyClientProtocol);
        a.deviceProtocol = b.u8(kReadyDeviceProtocol);
        // Nested under newer, so NAT types are never reported without the versions and protocols.
        // A body of 80 to 87 bytes has newer set and hasNatTypes clear.
        a.hasNatTypes = n >= kReadyNatMin;
        if (a.hasNatTypes) {
            a.clientNatType = b.u8(kReadyClientNat);
            a.deviceNatType = b.u8(kReadyDeviceNat);
        }
    }
    return a;
}

std::optional<PunchTo> parsePunchTo(const uint8_t* body, size_t n) {
    if (n < kUidBodyMin) {
        return std::nullopt;
    }
    const Body b(body, n);
    PunchTo a;
    a.form = n <= kPunchShortMax  ? PunchTo::Form::Short
             : n >= kPunchMoreMin ? PunchTo::Form::PeerMore
                                  : PunchTo::Form::Peer;
    a.uid = b.uid(kUid);
    a.target = b.address(kPunchTarget);
    // Returning here keeps the LAN addresses, random id and NAT types at their defaults, even if a
    // short body has bytes at those offsets.
    if (a.form == PunchTo::Form::Short) {
        return a;
    }
    for (size_t i = 0; i < 4; ++i) {
        a.lan[i] = b.address(kPunchLan + NETC_SOCKADDR_FORM_SIZE * i);
    }
    a.randomId = b.longId(kPunchRandomId);
    a.clientNatType = b.u32(kPunchClientNat);
    a.deviceNatType = b.u32(kPunchDeviceNat);
    if (a.form == PunchTo::Form::PeerMore) {
        // Eight addresses from 116 end at 244, exactly where the two records begin.
        for (size_t i = 0; i < 8; ++i) {
            a.further[i] = b.address(kPunchFurther + NETC_SOCKADDR_FORM_SIZE * i);
        }
        for (size_t i = 0; i < 2; ++i) {
            a.records[i] = b.address(kPunchRecords + NETC_SOCKADDR_FORM_SIZE * i);
        }
    }
    return a;
}

std::optional<TimeProbe> parseTimeProbe(const uint8_t* body, size_t n) {
    if (n < kTimeProbeMin) {
        return std::nullopt;
    }
    const Body b(body, n);
    TimeProbe a;
    // The text is copied without a terminator, so uidLength is the only mark of its end; a UID of
    // full length fills the array.
    while (a.uidLength < NETC_UID_LENGTH && b.u8(a.uidLength) != 0) {
        a.uidText[a.uidLength] = b.u8(a.uidLength);
        ++a.uidLength;
    }
    a.a = b.u32(kTimeProbeA);
    a.b = b.u32(kTimeProbeB);
    return a;
}

std::optional<LoginAnswer> parseLoginAnswer(const uint8_t* body, size_t n) {
    if (n < kUidBodyMin) {
        return std::nullopt;
    }
    const Body b(body, n);
    LoginAnswer a;
    a.uid = b.uid(kUid);
    // Only bit 0 of the byte counts. A body too short to hold it is still accepted and reports no
    // refusal.
    a.refused = n >= kLoginRefusalMin && (b.u8(kLoginRefusalByte) & 1) != 0;
    return a;
}

std::optional<SessionRequest> parseSessionRequest(const uint8_t* body, size_t n) {
    if (n < kUidBodyMin) {
        return std::nullopt;
    }
    const Body b(body, n);
    SessionRequest a;
    a.uid = b.uid(kUid);
    a.hasRandomId = n >= kSessionRequestWithIdMin;
    if (a.hasRandomId) {
        a.randomId = b.longId(kSessionRequestRandomId);
    }
    return a;
}

std::optional<DataIdentity> parseDataIdentity(uint8_t flags, const uint8_t* body, size_t n) {
    const Body b(body, n);
    DataIdentity a;
    const bool reliable = (flags & NETC_FLAG_RELIABLE) != 0;
    const bool carriesId = (flags & NETC_FLAG_RANDOM_ID) != 0;
    // Both flags must be tested together first: the random id flag means a long block in a
    // reliable message but an id block in a plain one.
    if (reliable && carriesId) {
        a.form = DataIdentity::Form::ReliableLong;
        a.randomId =
            NETCRandomID{b.u32(kReliableIdWord0), b.u32(kReliableIdWord1), NETC_RANDOM_ID_LONG};
    } else if (reliable) {
        a.form = DataIdentity::Form::ReliableShort;
        a.randomId = NETCRandomID{b.u16(kReliableIdWord0), 0, NETC_RANDOM_ID_SHORT};
    } else if (carriesId) {
        const uint32_t offset = b.u32(kIdBlockOffset);
        // An offset below the block size would overlap the id, and one past n would lie outside
        // the body. An offset equal to n is accepted as an empty payload, and together the tests
        // ensure that the id words are really present.
        if (offset < NETC_ID_BLOCK_SIZE || offset > n) {
            return std::nullopt;
        }
        a.form = DataIdentity::Form::IdBlock;
        a.randomId = b.longId(kIdBlockId);
        a.payloadOffset = static_cast<uint16_t>(offset);
    }
    // With neither flag set the id stays zero and the form stays Header, so the caller has to
    // identify the session by the header.
    return a;
}

std::optional<BodyId> parseBodyId(const uint8_t* body, size_t n) {
    const Body b(body, n);
    BodyId a;
    a.randomId = b.longId(0);
    // A shorter body still yields an id padded with zeros, so whole must be checked before the id
    // is trusted to be complete.
    a.whole = n >= kBodyIdLength;
    a.exact = n == kBodyIdLength;
    return a;
}

std::optional<Probe> parseProbe(const uint8_t* body, size_t n) {
    const Body b(body, n);
    Probe a;
    a.uid = b.uid(kUid);
    // Both ids are filled for either form, and shortForm says which one applies. No length is
    // rejected: an empty body gives an empty UID and zero ids.
    a.shortForm = n < kProbeLongMin;
    a.shortId = NETCRandomID{b.u16(kProbeId), 0, NETC_RANDOM_ID_SHORT};
    a.randomId = b.longId(kProbeId);
    return a;
}

std::optional<LanSearch> parseLanSearch(const uint8_t* body, size_t n) {
    const Body b(body, n);
    LanSearch a;
    a.uid = b.uid(kUid);
    a.olderForm = n < kSearchMin;
    a.versionWord = b.u32(kSearchVersion);
    a.randomId = b.longId(kSearchRandomId);
    // The id is kept as raw bytes as well as words, in the 8-byte shape that buildLanAnswer takes
    // for echoing it.
    b.copy(kSearchRandomId, a.randomIdBytes.data(), a.randomIdBytes.size());
    a.mode = b.u32(kSearchMode);
    a.hasGroup = n >= kSearchGroupMin;
    // The group is read whatever the length, so it means something only when hasGroup is set.
    a.group = b.u32(kSearchGroup);
    return a;
}

std::optional<LanAnswer> parseLanAnswer(const uint8_t* body, size_t n) {
    const Body b(body, n);
    LanAnswer a;
    // The two older lengths must match exactly, so a body of 169 to 183 bytes is neither Older nor
    // Full and becomes Other.
    a.form = n == kAnswerBare      ? LanAnswer::Form::Bare
             : n == kAnswerOlder   ? LanAnswer::Form::Older
             : n >= kAnswerFullMin ? LanAnswer::Form::Full
                                   : LanAnswer::Form::Other;
    a.uid = b.uid(kUid);
    a.searcherAddress = b.address(kAnswerSearcher);
    if (a.form == LanAnswer::Form::Bare) {
        // The bare body ends where the name would start, so a single space stands in and the name
        // is not empty.
        a.name[0] = ' ';
    } else {
        // The array is one byte longer than the copy and starts zeroed, so a name filling all 128
        // bytes is still terminated.
        b.copy(kAnswerName, a.name.data(), kAnswerNameLength);
    }
    a.versionWord = b.u32(kAnswerVersion);
    a.randomId = b.longId(kAnswerRandomId);
    b.copy(kAnswerRandomId, a.randomIdBytes.data(), a.randomIdBytes.size());
    a.result = static_cast<int32_t>(b.u32(kAnswerResult));
    return a;
}

std::optional<CapabilityQuery> parseCapabilityQuery(const uint8_t* body, size_t n) {
    // There is no minimum length: a short body gives a UID padded with zeros instead of a failure.
    return CapabilityQuery{Body(body, n).uid(kUid)};
}

std::optional<CapabilityAnswer> parseCapabilityAnswer(const uint8_t* body, size_t n) {
    const Body b(body, n);
    CapabilityAnswer a;
    // Bytes beyond the body come out as zeros here and below, so a cut answer cannot be told from
    // one that really holds a zero result.
    b.copy(0, a.identity.data(), a.identity.size());
    a.result = static_cast<int32_t>(b.u32(kCapabilityResult));
    b.copy(kCapabilityStatus, a.status.data(), a.status.size());
    return a;
}

}  // namespace netc
