// The receive dispatcher's pieces: one received message as the handlers see it, the handlers of
// the peer, LAN and server messages, and the helpers they share. Everything here runs on
// "netc_conn_hdlr", one message at a time, inside the dispatcher's ModuleGate and DeferScope.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "netc/Include/NETCAPIs.h"
#include "netc/Include/netc_message.h"
#include "netc/Include/pfm_net.h"
#include "netc/Include/tconn_manager.h"

struct NETCSession;
struct NETCSessionHead;

namespace netc {

// One received message. body points into a zero-filled buffer of NETC_MAX_MESSAGE bytes, so
// fixed offsets past bodyLength read as 0; sender is the sender's address text with an
// IPv4-mapped address already written as dotted IPv4.
struct Packet {
    const uint8_t* message;
    NETCMessageHeader header;
    const uint8_t* body;
    uint16_t bodyLength;
    const char* sender;
    uint16_t port;  // network order
    TConnection* connection;
    int32_t transport;
};

// One row of a dispatcher's table: a message type and the step that reads the body with the
// type's parser (NetcWire) and hands the message read to its handler. A body the parser refuses
// (shorter than the message's minimum) is dropped there: the length is checked once, by the
// parser, for every type.
struct Route {
    uint16_t type;
    void (*run)(const Packet& p);
};

template <typename Message>
using BodyParser = std::optional<Message> (*)(const uint8_t* body, size_t length);
template <typename Message>
using FlagsParser = std::optional<Message> (*)(uint8_t flags, const uint8_t* body, size_t length);

template <typename Message, BodyParser<Message> parse,
          void (*handle)(const Packet&, const Message&)>
void parsed(const Packet& p) {
    if (const std::optional<Message> m = parse(p.body, p.bodyLength)) {
        handle(p, *m);
    }
}

// The same for parsers that also read the header's flags.
template <typename Message, FlagsParser<Message> parse,
          void (*handle)(const Packet&, const Message&)>
void parsedWithFlags(const Packet& p) {
    if (const std::optional<Message> m = parse(p.header.flags, p.body, p.bodyLength)) {
        handle(p, *m);
    }
}

// The tables: messages from peers (netc_peer_dispatch.cpp), from the LAN
// (netc_lan_dispatch.cpp), from masters, servers and relays (netc_server_dispatch.cpp, with the
// punch-to of netc_punch_to.cpp).
std::span<const Route> peerRoutes();
std::span<const Route> lanRoutes();
std::span<const Route> serverRoutes();

struct PunchTo;
// Punch-to 0x0301, its short form and the NAT port prediction it starts (netc_punch_to.cpp).
void onPunchTo(const Packet& p, const PunchTo& m);

// Helpers shared by the handlers.
// The random id in 8 body bytes (kind long).
NETCRandomID longIdAt(const uint8_t* p);
// The short id in 2 body bytes (kind short).
NETCRandomID shortIdAt(const uint8_t* p);
// The 20-character UID of a body, NUL-terminated into out[21].
void uidAt(const uint8_t* p, char* out);
// Starts / stops a session's answer timer (gSessionLock held).
// The helpers below whose names end in Locked require gSessionLock held.
void startAnswerTimerLocked(int32_t sid);
void stopAnswerTimer(NETCSession* s);
// A connected session closed by its peer: state 3, path cleared, status and receive callbacks
// with -22 (deferred until the dispatcher's locks are released).
void markPeerClosed(int32_t sid);
// The sender becomes the session's last peer address (and, on the P2P path, its path address).
void recordPeerAddress(int32_t sid, const Packet& p);
// Set on the receiving thread when the message being dispatched was session data handed to a
// channel's receive callback and changed nothing else: the dispatcher then does not wake the
// state waiters (a busy channel would wake them at every packet; what they wait for is session
// state, and each looks again within its poll step anyway).
extern thread_local bool tQuietDelivery;
// A connecting pre-session with the random id moves into a new session slot joined on the
// path the message came by: its session id, or -1.
int32_t promotePreSession(const Packet& p, const NETCRandomID& id);
// A connecting session completed by a first message of its peer.
void connectOnPeerMessageLocked(int32_t sid, const Packet& p);
// Probe senders.
void sendPunchProbeLocked(const char* address, uint16_t port, const char* uid, uint8_t mark,
                          const NETCRandomID& id, uint8_t peerVersion, bool busy);
void sendProbeAnswerLocked(TConnection* connection, const char* address, uint16_t port,
                           const char* uid, const NETCRandomID& id, uint8_t version, int32_t role);
void sendProbeConfirmLocked(TConnection* connection, int32_t sid, const char* address,
                            uint16_t port, const char* uid, const NETCRandomID& id, uint8_t version,
                            int32_t role);
// Moves a pre-session's leading record into a fresh session slot (its tasks deleted, the
// pre-session freed): the session id, or -1 when no slot is free.
int32_t movePreSessionToSlotLocked(int32_t preIndex);
// The connecting pre-session with the random id moved into a fresh session slot
// (movePreSessionToSlotLocked): the session id, or -1 when there is no such pre-session or no slot.
int32_t movePreSessionWithIdLocked(const NETCRandomID& id);
// Joins a session on the path the packet came by (the steps every join shares): state 2, path
// 0 (private sender: LAN) or 1, P2P state 3, relay session id 0, counters of the header's channel
// cleared, the peer's protocol byte and scrambling support, the type-10 tasks deleted.
void joinOnPacketPathLocked(int32_t sid, const Packet& p);

}  // namespace netc
