// Builders of the messages the NETC session layer sends: session data, reliable items and their
// acknowledgements, closes, keep-alives, the relay connect request, the punching probes, LAN
// search requests and answers, the capability query and answer, hellos and punch-tos. Pure
// functions of their inputs: they fill a NetcMessage and send nothing, so tests check their
// bytes directly.
//
// And the readers of every body the receive dispatcher acts on (below the builders).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "netc/Include/NETCAPIs.h"
#include "netc/Src/NETC/NetcMessage.h"

namespace netc {

// What the session-message builders need of a session.
struct SessionWire {
    int32_t role = NETC_ROLE_CLIENT;
    int32_t path = NETC_PATH_NONE;
    NETCRandomID randomId = {0, 0, NETC_RANDOM_ID_LONG};
    uint16_t relaySessionId = 0;
    uint8_t partial = 0;         // partial scrambling on
    uint8_t remoteProtocol = 0;  // the peer's protocol byte (reliable block size)
    uint8_t presetId = 0;        // keep-alives carry no random id
};

// The 16-bit id of a session on direct paths (low 16 bits of the id word).
uint16_t wireShortId(const SessionWire& s);
// True for the relay paths (2, 3).
bool wireRelayPath(int32_t path);

// Session data (0x0407 / 0x0408 direct, 0x0504 / 0x0502 relay) carrying length bytes of channel
// data with the channel sequence. Long-id sessions put the 12-byte id block first. False when
// the session has no path or the data is longer than 1,388 bytes.
bool buildSessionData(NetcMessage& m, const SessionWire& s, uint8_t channel, uint16_t sequence,
                      const void* data, uint16_t length);
// A reliable item (ack = false) or acknowledgement (ack = true, no data): the data types with
// flag bit 2 and the reliable block (16 bytes with flag bit 3 for peers above protocol 10, else
// 12). False without a path or for more than 1,384 bytes.
bool buildReliable(NetcMessage& m, const SessionWire& s, uint8_t channel, uint16_t sequence,
                   uint32_t itemSequence, bool ack, const void* data, uint16_t length);
// The size of the reliable block for a peer of that protocol byte.
uint16_t reliableBlockSize(uint8_t remoteProtocol);
// The close message: direct (0x0417 / 0x0418) on paths 0 and 1, relay (0x0514 / 0x0512) on 2 and
// 3. Short-id sessions carry their id in the header, long-id sessions the 8-byte random id in
// the body. False without a path.
bool buildSessionClose(NetcMessage& m, const SessionWire& s);
// The keep-alive: 0x0427 / 0x0428 direct, 0x0524 / 0x0522 relay (relay session id in the header).
// A long-id session without a preset id carries its random id (flag bit 3, 8 bytes); otherwise
// the body is empty and a short-id session puts its id in the header. False without a path.
bool buildKeepAlive(NetcMessage& m, const SessionWire& s);
// The relay connect request 0x0205: UID, and for relays of version 10 or more the random id (8
// bytes) and 60000.
void buildRelayConnect(NetcMessage& m, const char* uid, const uint8_t* randomId8,
                       uint8_t relayVersion);

// Punching: 0x0401 probe, 0x0402 answer, 0x0404 confirmation (route 0x33). Body: the UID, then
// word 0 of the random id (version below 10, 24 bytes) or both words (28 bytes).
void buildProbe(NetcMessage& m, uint16_t type, const char* uid, const NETCRandomID& id,
                uint8_t version, bool busy, uint8_t mark, uint16_t sequence);
// The 0xffff opener sent before probes and answers (a 24-byte body: the probe's first 24 bytes).
void buildOpener(NetcMessage& m, const NetcMessage& probe);

// LAN search request 0x0601 (52-byte body), or 0x0603 (72 bytes) when mode is 0 and group is not
// 0. uid may be null (zeros), randomId8 null (zeros).
void buildLanSearch(NetcMessage& m, uint8_t mark, const char* uid, const uint8_t* randomId8,
                    int32_t mode, int32_t group);
// LAN search answer 0x0602, 184-byte form: own UID, device name, version word, the request's
// random id (zeros when none), result.
void buildLanAnswer(NetcMessage& m, const char* uid, const char* name, const uint8_t* randomId8,
                    int32_t result);
// LAN search answer 0x0602, 168-byte form for older searchers: own UID, the searcher's IPv4
// address and port (network order) in sockaddr form, device name.
void buildLanAnswerOld(NetcMessage& m, const char* uid, uint32_t searcherIPv4, uint16_t port,
                       const char* name);
// Capability query 0x0802 (28-byte identity) and answer 0x0803 (identity, result, 7 bytes).
void buildCapabilityQuery(NetcMessage& m, const uint8_t* identity28);
void buildCapabilityAnswer(NetcMessage& m, const uint8_t* identity28, int32_t result,
                           const uint8_t* status7);
// Hello: 0x0a01 when kind is non-zero, else 0x8003; counter and hello id.
void buildHello(NetcMessage& m, int32_t kind, uint32_t counter, uint16_t helloId);
// Punch-to 0x0301 (route 0x21): UID and the 16-byte address record to punch.
void buildPunchTo(NetcMessage& m, const char* uid, const uint8_t* sockaddr16);

// ---- Readers of received bodies ---------------------------------------------------------------
//
// Pure and bounded: each takes a message body and its length, reads no byte at or past that
// length (a field lying past it reads as zero bytes, as the dispatcher's zero-filled receive
// buffer always gave it), and returns nothing when the body is shorter than the message's
// minimum. Counted lists are cut to what the body holds.

using Address16 = std::array<uint8_t, NETC_SOCKADDR_FORM_SIZE>;  // the sockaddr form of bodies
using Uid = std::array<char, NETC_UID_LENGTH + 1>;  // the body's 20 UID bytes and a NUL

// A run of 16-byte addresses inside a body.
struct AddressList {
    const uint8_t* first = nullptr;
    size_t count = 0;
    const uint8_t* at(size_t i) const { return first + i * NETC_SOCKADDR_FORM_SIZE; }
};

// A message whose body starts with a UID and whose other bytes the dispatcher does not read:
// 0x0008, 0x000a, 0x0102, 0x0106 (but see the login answer), 0x0109, 0x010a, 0x0227. At least
// 20 bytes.
struct UidBody {
    Uid uid;
};
std::optional<UidBody> parseUidBody(const uint8_t* body, size_t n);

// A body the dispatcher does not read (NAT notices, hello answers without an address).
struct EmptyBody {};
std::optional<EmptyBody> parseEmptyBody(const uint8_t* body, size_t n);

// Hello answer 0x0a02 / 0x8004: [0..15] the receiver's own address, when the body holds it.
struct HelloAnswer {
    bool hasAddress = false;
    Address16 address{};
};
std::optional<HelloAnswer> parseHelloAnswer(const uint8_t* body, size_t n);

// The three forms of device query answer (0x000c at least 92 bytes, 0x1005 at least 60, 0x1008
// at least 56), read into one shape.
struct DeviceQueryAnswer {
    Uid uid;
    Address16 ownAddress{};   // the receiver as the master sees it
    bool hasServers = false;  // 0x1008: a kind-2 item was present; always for the other forms
    uint16_t groupKey[3] = {0, 0, 0};
    AddressList servers;  // the count as given, cut to the body
    // 0x1005 only: the device information the session keeps, and the value after it.
    std::array<uint8_t, 56> deviceInfo{};
    uint32_t deviceInfoValue = 0;
    // 0x1008 only: every kind-3 item (the UID's feature bitmap), in order.
    struct Span {
        const uint8_t* data;
        size_t length;
    };
    std::vector<Span> features;
};
std::optional<DeviceQueryAnswer> parseDeviceQueryAnswerOld(const uint8_t* body, size_t n);
std::optional<DeviceQueryAnswer> parseDeviceQueryAnswer2(const uint8_t* body, size_t n);
std::optional<DeviceQueryAnswer> parseDeviceQueryAnswerTlv(const uint8_t* body, size_t n);

// Pre-check answer 0x0212, at least 44 bytes.
struct PreCheckAnswer {
    Uid uid;
    uint32_t value = 0;  // kept (x 1000) in the answering server's candidate entry
    uint8_t deviceNatType = 0;
    uint32_t deviceVersion = 0;
};
std::optional<PreCheckAnswer> parsePreCheckAnswer(const uint8_t* body, size_t n);

// Pre-check refusal 0x0213 and relay connect answer 0x0206 (at least 24 bytes; the 0x0206 of 32
// bytes or more carries the random id it answers).
struct StatusAnswer {
    Uid uid;
    int32_t status = 0;
    bool hasRandomId = false;
    NETCRandomID randomId = {0, 0, NETC_RANDOM_ID_LONG};
};
std::optional<StatusAnswer> parsePreCheckRefusal(const uint8_t* body, size_t n);
std::optional<StatusAnswer> parseRelayConnectAnswer(const uint8_t* body, size_t n);

// Candidate notice with a value 0x0229, at least 20 bytes; the value when 25 or more.
struct CandidateValue {
    Uid uid;
    bool hasValue = false;
    uint32_t value = 0;
};
std::optional<CandidateValue> parseCandidateValue(const uint8_t* body, size_t n);

// Relay session ready 0x0303, at least 24 bytes; the newer form from 80, the NAT types from 88.
struct RelayReady {
    Uid uid;
    uint16_t relaySessionId = 0;
    bool newer = false;
    NETCRandomID randomId = {0, 0, NETC_RANDOM_ID_LONG};
    uint32_t clientVersion = 0;
    uint32_t deviceVersion = 0;
    uint8_t clientProtocol = 0;
    uint8_t deviceProtocol = 0;
    bool hasNatTypes = false;
    uint8_t clientNatType = 0;
    uint8_t deviceNatType = 0;
    Address16 devicePeerAddress{};  // kept by a device-side session
    Address16 clientPeerAddress{};  // kept by a client session
};
std::optional<RelayReady> parseRelayReady(const uint8_t* body, size_t n);

// Punch-to 0x0301, at least 20 bytes: the short form up to 115 bytes, form 2 from 116, form 3
// from 292.
struct PunchTo {
    enum class Form { Short, Peer, PeerMore };
    Form form = Form::Short;
    Uid uid;
    Address16 target{};  // short form: the address to punch; else the peer's external address
    Address16 lan[4]{};  // the peer's LAN addresses
    NETCRandomID randomId = {0, 0, NETC_RANDOM_ID_LONG};
    uint32_t clientNatType = 0;  // a device compares it (and keeps its low byte)
    uint32_t deviceNatType = 0;  // a client compares it
    Address16 further[8]{};      // form 3
    Address16 records[2]{};      // form 3
};
std::optional<PunchTo> parsePunchTo(const uint8_t* body, size_t n);

// Time probe 0x0a07, at least 28 bytes.
struct TimeProbe {
    std::array<uint8_t, NETC_UID_LENGTH> uidText{};
    size_t uidLength = 0;  // up to the first zero byte
    uint32_t a = 0;
    uint32_t b = 0;
};
std::optional<TimeProbe> parseTimeProbe(const uint8_t* body, size_t n);

// Device login answer 0x0106 with server information, at least 20 bytes; the refusal flag when
// longer than 271 bytes.
struct LoginAnswer {
    Uid uid;
    bool refused = false;
};
std::optional<LoginAnswer> parseLoginAnswer(const uint8_t* body, size_t n);

// Session request 0x0103 from a master or relay, at least 20 bytes; the client's random id from
// 28 (kind long).
struct SessionRequest {
    Uid uid;
    bool hasRandomId = false;
    NETCRandomID randomId = {0, 0, NETC_RANDOM_ID_LONG};
};
std::optional<SessionRequest> parseSessionRequest(const uint8_t* body, size_t n);

// Which session a session message (0x0407, 0x0408, 0x0501, 0x0503) belongs to, from its header
// flags: a reliable block of 16 bytes (long id) or 12 (short id), an id block whose payload
// offset lies within the body (else nothing), or the header alone.
struct DataIdentity {
    enum class Form { ReliableLong, ReliableShort, IdBlock, Header };
    Form form = Form::Header;
    NETCRandomID randomId = {0, 0, NETC_RANDOM_ID_LONG};
    uint16_t payloadOffset = 0;  // id block only
};
std::optional<DataIdentity> parseDataIdentity(uint8_t flags, const uint8_t* body, size_t n);

// The random id of a close or keep-alive body ([0..7]).
struct BodyId {
    NETCRandomID randomId = {0, 0, NETC_RANDOM_ID_LONG};
    bool whole = false;  // the body holds all 8 bytes
    bool exact = false;  // the body is exactly the 8 bytes
};
std::optional<BodyId> parseBodyId(const uint8_t* body, size_t n);

// Punch probe, answer and confirmation (0x0401, 0x0402, 0x0404): the short form below 28 bytes
// carries the short id [20..21], the long form the random id [20..27].
struct Probe {
    Uid uid;
    bool shortForm = true;
    NETCRandomID shortId = {0, 0, NETC_RANDOM_ID_SHORT};
    NETCRandomID randomId = {0, 0, NETC_RANDOM_ID_LONG};
};
std::optional<Probe> parseProbe(const uint8_t* body, size_t n);

// LAN search 0x0601 / 0x0603 at a device: the older form below 52 bytes; the group from 72.
struct LanSearch {
    Uid uid;
    bool olderForm = false;
    uint32_t versionWord = 0;
    NETCRandomID randomId = {0, 0, NETC_RANDOM_ID_LONG};
    std::array<uint8_t, 8> randomIdBytes{};
    uint32_t mode = 0;
    bool hasGroup = false;
    uint32_t group = 0;
};
std::optional<LanSearch> parseLanSearch(const uint8_t* body, size_t n);

// LAN search answer 0x0602 at the searcher: 36 bytes without a name, 168 bytes (older form), 184
// or more (with version, random id and result); other lengths carry no usable name.
struct LanAnswer {
    enum class Form { Bare, Older, Full, Other };
    Form form = Form::Other;
    Uid uid;
    Address16 searcherAddress{};   // the searcher as the device sees it
    std::array<char, 129> name{};  // [36..163], NUL-terminated; " " in the bare form
    uint32_t versionWord = 0;
    NETCRandomID randomId = {0, 0, NETC_RANDOM_ID_LONG};
    std::array<uint8_t, 8> randomIdBytes{};
    int32_t result = 0;
};
std::optional<LanAnswer> parseLanAnswer(const uint8_t* body, size_t n);

// Capability query 0x0802 and answer 0x0803.
struct CapabilityQuery {
    Uid uid;
};
std::optional<CapabilityQuery> parseCapabilityQuery(const uint8_t* body, size_t n);
struct CapabilityAnswer {
    std::array<uint8_t, 28> identity{};
    int32_t result = 0;
    std::array<uint8_t, 7> status{};
};
std::optional<CapabilityAnswer> parseCapabilityAnswer(const uint8_t* body, size_t n);

}  // namespace netc
