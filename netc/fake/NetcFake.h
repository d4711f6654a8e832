#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

// netc_fake: a test stand-in for the NETC session layer. It implements, as declared in
// netc/Include/NETCAPIs.h, the part of the NETC C API that RDX calls (NETC_Session_Write, the
// session lock, channels on and off, the channel receive and idle callbacks, the session status
// and NETC_Session_Check / NETC_Session_Check_Ex, the remote protocol version) and links sessions
// in pairs inside one process. An executable links it instead of the real session layer, never
// beside it. Each direction of a pair has its own delivery thread (as NETC's "netc_conn_hdlr"),
// which calls the receive callbacks without the session lock, one message at a time, and the idle
// callbacks (with the session lock, as NETC's idle pump) once no message is due. The knobs below
// impair a direction; randomness comes from a per-direction seed so runs repeat.
namespace netc_fake {

struct Impairment {
    double loss = 0;       // share of messages dropped
    double duplicate = 0;  // share delivered twice
    double reorder = 0;    // share held back by up to reorderSpreadMs
    uint32_t delayMs = 0;  // one-way delay
    uint32_t reorderSpreadMs = 0;
    uint64_t bytesPerSecond = 0;  // 0: unlimited
    bool cut = false;             // every message is lost
    // A leg that repairs its own losses and keeps the order (TCP): a message `loss` picks is
    // not dropped but arrives repairMs late, and every message after it waits behind it.
    bool inOrder = false;
    uint32_t repairMs = 0;
};

// Creates two connected sessions and returns their ids. remoteVersionA is what
// NETC_Get_Remote_ProtocolVersion reports on the first session (the version of its peer), and
// remoteVersionB on the second.
std::pair<int, int> createPair(int remoteVersionA = 5, int remoteVersionB = 5);
// Impairs the direction from this session to its peer.
void setImpairment(int fromSessionId, const Impairment& impairment);
void setCut(int sessionId, bool cut);  // both directions of the pair
void setRemoteVersion(int sessionId, int version);
// What NETC_Session_Check_Ex reports of the session: a LAN session (NETC_RELAY_NONE, the default)
// or a relayed one over UDP or TCP (NETC_RELAY_UDP, NETC_RELAY_TCP).
void setRelay(int sessionId, uint8_t relayType);
void setSeed(int fromSessionId, uint32_t seed);
// Loses the session: its status becomes `status` (-22 closed by the peer, -23 timed out) and
// every channel's receive callback is called without a message and with that status, under the
// session lock (as NETC's keep-alive task does).
void loseSession(int sessionId, int status);
// Delivers a message to a session's channel as if its peer had sent it (on the caller's thread).
void inject(int sessionId, uint8_t channel, const uint8_t* data, size_t length);
// Sees every message written (before impairments): the writing session, the channel, the bytes.
// Called on the writer's thread; must not call back into the fake.
using Tap =
    std::function<void(int fromSessionId, uint8_t channel, const uint8_t* data, size_t length)>;
void setTap(Tap tap);

struct Stats {
    uint64_t written = 0;
    uint64_t delivered = 0;
    uint64_t dropped = 0;
    uint64_t duplicated = 0;
};
Stats stats(int fromSessionId);
// Ends every session and joins the delivery threads. Callbacks are never called afterwards.
void reset();

}  // namespace netc_fake
