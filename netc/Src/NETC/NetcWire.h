// Builders of the messages the NETC session layer sends: session data, reliable items and their
// acknowledgements, closes, keep-alives, the relay connect request, the punching probes, LAN
// search requests and answers, the capability query and answer, hellos and punch-tos. Pure
// functions of their inputs: they fill a NetcMessage and send nothing, so tests check their
// bytes directly.
#pragma once

#include <cstdint>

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

}  // namespace netc
