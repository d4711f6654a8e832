#pragma once

#include <cstdint>

#include "netc/Include/NETCAPIs.h"
#include "netc/Include/tconn_manager.h"

struct NETCSession;
struct NETCSessionHead;

// Settings and seams for tests only; the SDK never calls them and no public header declares
// them. They reach into the layer's state, so each is for a test that owns the process's NETC
// layer.
namespace netc_test {

// A session to pin: what a connect would have established with a peer.
struct PinnedPeer {
    int32_t role = NETC_ROLE_CLIENT;
    const char* uid = "TESTUID0000000000001";
    NETCRandomID randomId = {0x11112222u, 0x33334444u, NETC_RANDOM_ID_LONG};
    int32_t path = NETC_PATH_P2P;
    const char* address = "127.0.0.1";  // the peer (or the relay on paths 2 and 3)
    uint16_t port = 0;                  // host order
    uint16_t relaySessionId = 0;
    uint8_t remoteProtocol = 18;
    uint32_t remoteVersionWord = 0x0301042Eu;
    uint8_t partialSupport = 1;
    uint8_t relayReliable = 1;
    uint8_t presetId = 0;
};

// Opens the main UDP socket (when it is not open) and pins a connected session on it, in the
// first free slot: the session id, or -12, -6, -18, -46 (an address that does not parse).
int32_t pinSession(const PinnedPeer& peer);
// The main UDP socket's port (host order), opening it first; 0 when it cannot be opened.
uint16_t mainUdpPort();
// The main UDP socket with a reference the caller drops (TObject_decRef); null when not open.
TConnection* mainUdp();
// The keep-alive task's period (1,000 ms by default): a shorter one runs the keep-alive clock
// faster (alive time-outs, keep-alive pacing). Applies at once when initialised.
void setKeepAliveTickMs(uint32_t ms);
// Replaces netc_SendMessage for every message the layer sends (null restores it). The sink runs
// on the sending thread.
using SendSink = int32_t (*)(TConnection*, void*, int32_t, const char*, uint16_t);
void setSendSink(SendSink sink);
// Makes this process a device with that UID (identity: the UID and 8 zero bytes); loggedIn
// makes closed random ids be remembered and refused for 20 s.
void setDevice(const char* uid, bool loggedIn);
// The record of a session or pre-session; use it under NETC_Session_Lock.
NETCSession* session(int32_t sid);
NETCSessionHead* preSession(int32_t index);
// A free slot prepared for a connect (state 1), or -1.
int32_t takeSessionSlot();
// A free pre-session (in use, state 1), or -1.
int32_t takePreSession();
// Called with the session id as a session's path is about to be set, on the thread that sets it
// (null: none). A join or relay completion sets the path between its other steps.
void setPathHook(void (*hook)(int32_t sid));
// Runs the receive dispatcher on an unscrambled message as if it came on the main UDP socket
// from (address, port host order); with tcp, as if it came over a TCP connection to that server
// (what the handler sends back still leaves on the main socket).
void dispatch(const uint8_t* message, const char* address, uint16_t port, bool tcp = false);
// The device login's daily server-list refresh runs every ms instead (from the next login).
void setDailyRefreshMs(uint32_t ms);
// Seen by the server list: one entry with the given addresses (port host order).
void setServerList(const char* const* addresses, const uint16_t* ports, int32_t count);
// Reads the local interfaces again into the address snapshot (after NETC_Setting_SetInterfaces).
void refreshLocalNetwork();
// How long NETC_DeInitialize waits for the calls inside the layer (30 s by default; 0 restores
// the default).
void setDrainLimitMs(uint32_t ms);
// A call inside the layer while it lives (as every entry point holds one for its step).
class InsideLayer {
  public:
    InsideLayer();
    ~InsideLayer();
    InsideLayer(const InsideLayer&) = delete;
    InsideLayer& operator=(const InsideLayer&) = delete;
    bool ready() const;

  private:
    void* gate_;
};

}  // namespace netc_test
