// The session record of the NETC layer and the operations the NETC units share on it.
//
// Every field of every session (and of every pre-session) is guarded by gSessionLock, except the
// few that name another lock beside them (see the groups of NETCSession). The dispatcher
// ("netc_conn_hdlr"), the task thread ("netc_sktaskmgr", which already holds the lock while it
// runs a task) and the callers' threads all take it before they touch a record, and release it
// before they call a channel's receive callback, a session's status callback or the
// connection-mode callback (those may call the layer again from other threads). The idle
// callbacks (breakTimeCallBack) run after it is let go, and the time-out callbacks of the
// keep-alive task are deferred until the task thread lets it go.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <vector>

#include "netc/Include/NETCAPIs.h"
#include "netc/Include/pfm_net.h"
#include "netc/Include/tconn_manager.h"
#include "netc/Src/NETC/NetcModule.h"
#include "netc/Src/NETC/NetcWire.h"

// One received message of a channel's queue.
struct NETCReceivedMessage {
    uint16_t sequence = 0;      // the channel sequence from the message header
    uint32_t index = 0;         // the channel's receive counter at arrival
    std::vector<uint8_t> data;  // a copy of the payload
};

// A channel's FIFO of received messages; bounded (see kReceiveQueueLimit).
using NETCReceiveQueue = std::deque<NETCReceivedMessage>;

namespace netc {

// The connect's states, named by meaning. The numbers are those of the layer's state fields (a
// session's record shows them in diagnostics), so every enumerator keeps its value.

// LAN search of a connect.
enum class LanState : int32_t {
    Failed = -1,  // the search ended without success
    None = 0,
    Searching = 1,          // broadcasting
    Off = 2,                // LAN time-out 0: no search
    SearchingSeen = 3,      // broadcasting; the dispatcher saw the device
    SearchingAtDevice = 4,  // asking the device's known LAN address
    Answered = 5,           // the device answered on the LAN
    Connected = 6,          // connected over the LAN
};

// Network detection (the probe hosts).
enum class DetectionState : int32_t {
    None = 0,
    Started = 1,
    Probing = 2,
    Unreachable = 3,
    Reachable = 4,
};

// The master query, the hello and the pre-check of a connect.
enum class PreConnectState : int32_t {
    PreCheckTimedOut = -3,
    HelloTimedOut = -2,
    QueryTimedOut = -1,
    None = 0,
    Querying = 1,
    DeviceKnown = 2,  // the masters named the device's servers
    Hello = 3,
    HelloAnswered = 4,
    PreCheck = 5,
    PreCheckAnswered = 6,
};

// Hole punching.
enum class P2PState : int32_t {
    TimedOut = -1,
    None = 0,
    Punching = 1,
    Skipped = 2,
    Connected = 3,
};

// The UDP relay of a connect (the session's; candidates use the first four values).
enum class RelayState : int32_t {
    TimedOut = -1,
    None = 0,
    Requested = 1,      // relay connect requests sent
    Busy = 2,           // a relay answered -7
    Accepted = 3,       // a relay accepted
    InfoRequested = 4,  // session-information requests run
    Connected = 5,      // connected over the UDP relay
};

// The TCP path and the TCP relay (the session's; candidates use Connected9/RelayRequested/
// RelayBusy/RelayAnswered).
enum class TcpState : int32_t {
    None = 0,
    ConnectMasters = 1,
    WaitMaster = 2,
    MasterFailed = 3,
    Query = 4,
    ConnectServers = 5,
    QueryFailed = 6,
    WaitServer = 7,
    ServerFailed = 8,
    PreCheck = 9,  // candidate: its server connected
    Ready = 10,
    PreCheckFailed = 11,
    RelayRequested = 12,
    RelayBusy = 13,  // candidate: the relay answered -7
    RelayFailed = 14,
    RelayAnswered = 15,
    InfoRequested = 16,
    InfoFailed = 17,
    Connected = 18,  // connected over the TCP relay
};

// Which relay mode the first pre-check answer chose.
enum class RelayChoice : int32_t {
    Undecided = 0,
    Newer = 1,  // the parallel mode may be used
    Older = 2,  // sequential mode
};

// A session's TCP connection to one master entry (the device's login, the connect's TCP path).
enum class MasterTcpState : int32_t {
    None = 0,
    Connected = 1,
    Closed = 2,
};

// The non-blocking connect to the masters over TCP (NETC_TcpConnectToMasterNB).
enum class MasterTcpNbState : int32_t {
    None = 0,
    Connecting = 1,
    Connected = 2,  // a master connected: TCP mode
    Failed = 3,     // none connected
};

// The session's answer timer: started when a probe or punch goes to the peer, stopped by the
// first answer (RT reports what it measured).
enum class AnswerTimerState : uint8_t {
    Off = 0,
    Answered = 1,  // measuredDelay holds the elapsed ms
    Running = 2,   // measuredDelay holds the start time
};

// What the answers of servers, relays and the device said against a connect; each ends it with
// its code (CheckConnectErrors).
struct ConnectErrors {
    bool refused;     // the device refused: -24 (peer protocol <= 6) or -48
    bool refused2;    // -48 (the device or a relay is out of sessions)
    bool uidNotice;   // -40
    bool unknownUid;  // -10
    bool relayFull;   // -45
    bool relayBusy;   // -43
    bool tcpRefused;  // -40 in TCP mode; keeps a ready TCP path from being chosen early
};

}  // namespace netc

// One of the device's servers as the masters reported it (the connect fills these).
struct NETCDeviceCandidate {
    TConnection* tcp;        // owned reference, or null
    NETCNetAddr udpAddress;  // port 0: none
    NETCNetAddr tcpAddress;
    netc::RelayState relayState;
    netc::TcpState tcpRelayState;
    int32_t tcpRetry;
    uint8_t inUse;  // asked for session information over TCP: kept when the connect succeeds
    uint8_t version;
    int8_t status;  // what the server said of the device: 0 nothing yet, -1, -19, -64
    uint8_t relayOption;
    uint8_t marked;  // the relay that won
    uint32_t timer;  // the task's elapsed ms when last sent to
    int32_t resultValue;
    int32_t rank;  // lower is better, -1 none
};

// The leading part of a session that a pre-session also has (a device keeps an announced client
// as a pre-session until its first session message promotes it into a session slot).
struct NETCSessionHead {
    char uid[NETC_UID_LENGTH + 1];
    uint8_t inUse;  // pre-sessions: 1 while taken
    uint8_t state;  // NETC_SESSION_*
    uint8_t remoteNatType;
    uint8_t relayKind;  // 10 newer peer, 0 older
    int32_t role;       // NETC_ROLE_*
    NETCRandomID randomId;
    NETCSessionTaskList tasks;  // gTaskListLock
    NETCNetAddr lanAddress;
    netc::LanState lanState;
};

// A session's parts. Each is a group of plain fields (the records are calloc'd and cleared with
// memset) with one owner and one guard. Every group is guarded by gSessionLock unless a field says
// otherwise; the locks a session's fields name are taken in this order (that of the module's lock
// list, NetcModule.h): gSessionLock, then gTaskListLock (head.tasks), then gStateLock (the master
// connect counters). A thread holding gStateLock takes no other lock.
//
// Why the groups share gSessionLock instead of each having a lock of its own: gSessionLock is the
// session table's lock, and the table's invariants span the groups of a record. A look-up finds a
// record by its head (state, random id, UID) or its link (path address, relay id) and then reads
// or changes other groups under the same hold: the dispatch of a session message checks the link
// and the peer's closing mark, counts and queues on the channels and stops the answer timer; the
// connect moves the head's state, the link's path and the connect's states together when a path
// wins; a reset clears every group at once. A lock per group would have to be taken under
// gSessionLock at each of those places and would guard nothing it does not already. The fields
// that are touched on their own keep locks of their own: the task list (gTaskListLock) and the
// master connect counters (gStateLock). The module's groups that no session invariant touches
// (the local network, the device identity, the capability records) have their own locks, taken
// after gSessionLock (NetcModule.h).

// The session's path and the peer's addresses: set up by the path unit (_SetSessionPath, the
// slot set-up and reset of netc_session.cpp); the dispatchers record where messages came from.
// gSessionLock.
struct NETCSessionLink {
    uint8_t connectionKind;  // NETC_MODE_P2P, _RELAY, _LAN
    uint32_t silentSeconds;  // wide: an alive time-out of 255 s or more must still fire
    uint32_t remoteVersionWord;
    int32_t path;                       // NETC_PATH_*
    TConnection* pathConnection[4];     // per path; not owned (the module's sockets)
    NETCNetAddr pathAddress[4];         // per path
    TConnection* sendConnection;        // the current path's
    NETCNetAddr peerAddress;            // the current path's
    NETCNetAddr lastPeerAddress;        // where a session message last came from
    char localAddress[PFM_ADDRSTRLEN];  // the local address text the session uses
    uint16_t localPort;                 // network order
    uint16_t relaySessionId;
    uint16_t peerSessionId;  // from a 0x0402, sent back in 0x0404
};

// The channels: opened and closed by the session API (netc_session_api.cpp), counted and queued
// by the dispatch of session messages; the reliances are owned here and destroyed only with
// gSessionLock held. gSessionLock.
struct NETCSessionChannels {
    uint8_t channelOn[NETC_MAX_CHANNELS];
    NETCReliance* reliance[NETC_MAX_CHANNELS];
    uint32_t sendCounter[NETC_MAX_CHANNELS];
    uint32_t receiveCounter[NETC_MAX_CHANNELS];
    uint16_t expectedSequence[NETC_MAX_CHANNELS];
    uint16_t deliveredCount[NETC_MAX_CHANNELS];
    NETCChannelRecvCallback recvCallback[NETC_MAX_CHANNELS];
    NETCChannelIdleCallback idleCallback[NETC_MAX_CHANNELS];
    uint32_t idleFlag[NETC_MAX_CHANNELS];
    uint8_t idleOnRequest[NETC_MAX_CHANNELS];  // the idle call only when the channel asks
    NETCChannelCloseCallback closeCallback[NETC_MAX_CHANNELS];
    NETCSessionStatusCallback statusCallback;
};

// What the peer said of itself and how this end talks to it: learned by the connect and the
// dispatchers, read by the senders. gSessionLock.
struct NETCSessionPeer {
    uint8_t relayReliable;  // the relay carries reliable messages
    uint8_t closing;        // being reset or closed: readers give up
    netc::AnswerTimerState answerTimerState;
    int32_t measuredDelay;  // start time in ms, then the elapsed ms
    uint8_t connectMarker;
    uint8_t relayVersion;
    uint8_t partialSupport;     // the peer accepts partially scrambled messages
    uint8_t partialScrambling;  // scramble only the header and 48 body bytes
    uint8_t tcpClosed;
    uint8_t remoteProtocol;  // the peer's NETC protocol byte
    uint8_t deviceAnswered;  // the peer sent on the chosen path (peer confirmed)
    uint8_t accepted;        // device side: handed out by NETC_Listen / NETC_Accept
};

// Stop requests and what answers said against a connect: set by the stop calls and the
// dispatchers, read by the connect procedure (CheckConnectErrors). gSessionLock.
struct NETCSessionStops {
    netc::ConnectErrors errors;
    uint8_t ownStop;   // NETC_Connect_Stop_BySID (preset-id sessions only)
    uint8_t presetId;  // the caller gave the session id (parallel connects)
};

// The master TCP connections (device side and the connect's TCP path), owned by the master unit
// (netc_master.cpp): gSessionLock; the two counters under gStateLock.
struct NETCSessionMasters {
    TConnection* masterTcp[12];  // owned references
    netc::MasterTcpState masterTcpState[12];
    uint32_t masterTcpTimer[12];
    uint32_t mastersConnected;       // gStateLock: master TCP connections that connected
    uint32_t masterConnectsPending;  // gStateLock: master TCP connects not settled yet
    netc::MasterTcpNbState tcpNbState;
};

// The connect's state: driven by the connect procedure and its tasks (netc_connect*.cpp) with what
// the dispatchers hand it; the punch records and the device information stay for the connect
// report, the candidates' connections and the probes are owned references released with the
// session (releaseSessionConnections); keepAliveToggle is the keep-alive task's. gSessionLock.
struct NETCSessionConnect {
    int32_t ownSid;
    int32_t chosenCandidate;
    netc::PreConnectState preConnectState;
    netc::P2PState p2pState;
    netc::RelayState relayState;
    netc::TcpState tcpState;
    int32_t tcpRetry;
    netc::RelayChoice relayChoice;
    int32_t serverIndex;  // the device's entry of the server list, -1 unknown
    int32_t firstAnsweringServer;
    netc::DetectionState detectionState;
    int32_t lanElapsed;
    int32_t p2pElapsed;
    int32_t tcpElapsed;
    int32_t tcpReadyMs;
    uint16_t lanPunchCounter;
    uint8_t lanPunchFlag;
    uint8_t lanAnswersIgnored;
    uint8_t peerNatType;
    uint8_t punchToSeen;  // a master's punch-to arrived
    // Where the last punch-to of a connecting client session said the peer can be reached, for
    // the connect report (sockaddr form): the peer's four LAN addresses, the addresses collected
    // from it (the external one first, then form 3's further ones, at most eight) and form 3's
    // two further records.
    uint8_t punchLan[4][16];
    uint8_t punchPeers[8][16];
    uint8_t punchRecords[2][16];
    uint64_t firstAnswerTimeUs;
    uint64_t preCheckAnswerUs;
    uint8_t deviceInfo[56];
    uint32_t deviceInfoValue;
    uint8_t relayPeerAddress[16];
    uint8_t hasRelayPeerAddress;
    uint8_t capabilityForm[51];
    int32_t keepAliveToggle;
    NETCDeviceCandidate candidates[32];
    TConnection* probe[4];  // network-detection probes; owned references
};

struct NETCSession {
    NETCSessionHead head;
    NETCSessionLink link;
    NETCSessionChannels channels;
    NETCSessionPeer peer;
    NETCSessionStops stops;
    NETCSessionMasters masters;
    NETCSessionConnect connect;
};

// Per-channel bound of a receive queue: further messages are dropped (the reader sees the gap
// through the lost flag).
constexpr uint32_t kReceiveQueueLimit = 8192;

namespace netc {

// ---- session table (gSessionLock held by the caller unless stated)

// The id of a record of the table, -1 otherwise.
int32_t sidOf(const NETCSession* session);
// The status of a session as NETC_Check_Session_Status reports it (0, -22, -23, -14).
int32_t statusOf(const NETCSession* session);
// What a session owns beyond its record: the records are plain data (calloc'd, cleared with
// memset), so state with a destructor lives in this table, one entry per slot of
// gModule.sessions, indexed by session id. Allocated and freed with the session table
// (gSessionLock).
struct SessionOwned {
    std::array<NETCReceiveQueue, NETC_MAX_CHANNELS> queue;  // per channel
};
// Makes the table for count sessions, or frees it (count 0).
void resetSessionOwned(int32_t count);
// A channel's receive queue of a record of the session table; null for a record outside it or a
// channel out of range.
NETCReceiveQueue* receiveQueueOf(const NETCSession* session, uint8_t channel);
// Frees a channel's receive queue (a record outside the table has none).
void freeQueue(const NETCSession* session, uint8_t channel);
// Clears the counters of a channel (a joining path starts them afresh).
void clearChannelCounters(NETCSession* session, uint8_t channel);
// What the message builders need of a session.
SessionWire wireOf(const NETCSession* session);
// Runs f(session) inside a ModuleGate with gSessionLock held: -12 when the layer is not
// initialised, -14 for an id outside the table, else f's result.
template <typename F>
int32_t withSession(int32_t sid, F&& f) {
    ModuleGate gate;
    if (!gate.ready()) {
        return NETC_ER_NOT_INITIALISED;
    }
    Lock guard(gSessionLock);
    NETCSession* s = sessionAt(sid);
    return s == nullptr ? NETC_ER_INVALID_SESSION : f(s);
}
// As withSession, for a connected session: the status when it is not connected.
template <typename F>
int32_t withConnectedSession(int32_t sid, F&& f) {
    return withSession(sid, [&](NETCSession* s) {
        const int32_t status = statusOf(s);
        return status != 0 ? status : f(s);
    });
}
// The 16-bit id put in the header of session messages on direct paths.
uint16_t shortIdOf(const NETCSession* session);
// The send path of a session: its send connection (referenced; the caller drops it with
// TObject_decRef), the peer's address text and port (network order). The path, -1 when none.
int32_t takeSendPath(NETCSession* session, TConnection** connection, char* address, uint16_t* port);
// Sends a built message on the session's path (takes the lock itself).
int32_t sendOnPathLocked(NETCSession* session, uint8_t* message, int32_t length);
// Reduces a random id to the short kind (low 16 bits of word 0).
void shortenRandomId(NETCRandomID* id);

// ---- lookups (each requires gSessionLock held)

// Same UID (compared up to a NUL or 20 characters).
bool uidMatches(const char* a, const char* b);
// A session in state 1 whose UID equals uid (up to a NUL or 20 characters).
int32_t findSessionByUIDLocked(const char* uid);
// which 1: state 2; 0: state 1; 2: any taken state. Word 0 of id must be non-zero.
int32_t findSessionByRandomIDLocked(const NETCRandomID* id, int which);
// A pre-session in state 1 (connecting) with the random id (which as above).
int32_t findPreSessionByRandomIDLocked(const NETCRandomID* id, int which);
// The first free pre-session, zeroed, marked in use and connecting; -1 when none.
int32_t getFreePreSessionLocked();
// The first free session slot, prepared by _InitSessionSlotLocked; -1 when none.
int32_t getFreeSessionSlotLocked();
// A connected session whose current path address is (address, port).
int32_t findSessionByAddressLocked(const char* address, uint16_t port);
// A session whose UDP (transport 0) or TCP (1) relay address is the sender and whose relay
// session id is relaySid.
int32_t findSessionByRelayLocked(const char* address, uint16_t port, uint16_t relaySid,
                                 int32_t transport);
// True when no session slot is free.
bool allSessionsInUseLocked();
// Device side: the random id was closed here less than 20 s ago (only once the device login
// ran). Older entries are dropped on the way.
bool isRecentClosedRandomIDLocked(const NETCRandomID* id);
// Frees the recent-closed list.
void clearRecentClosed();

// Parses a numeric address text and a port into an NETCNetAddr (IPv4-mapped IPv6 texts become
// IPv4). False when the text is not a numeric address.
bool parseAddress(const char* text, uint16_t port, NETCNetAddr* out);
// Same address and port (family, the 16 address bytes, port).
bool sameAddress(const NETCNetAddr& a, const NETCNetAddr& b);
// The address as text (IPv4 dotted) into text[PFM_ADDRSTRLEN]; false for an empty address.
bool addressText(const NETCNetAddr& a, char* text);

// ---- module-level session work

// Deletes every task of the record's list (the tasks are deleted after gTaskListLock is
// released).
void deleteAllTasks(NETCSessionHead* head);
// Releases the record's master TCP connections, probe connections and candidate connections.
void releaseSessionConnections(NETCSession* session);
// Releases whatever the record still holds (tasks, connections, receive queues, reliances) and
// clears it to a free slot with index sid: state 0, channel 0 on (without a reliance), no path,
// no chosen candidate (gSessionLock held).
void releaseAndClearSession(NETCSession* session, int32_t sid);
// Frees every session's resources at de-initialisation (close callbacks with reason 1).
void closeAllSessionsForDeinit();

// Tests only (netc_test::setPathHook): called with the session id as _SetSessionPath begins.
extern std::atomic<void (*)(int32_t)> gPathHook;

}  // namespace netc

extern "C" {
// Internal C entry points of the session unit (names of the layer's own routines). The
// "...Locked" ones, _SendRelayConnect and the task callback require gSessionLock held.
void _InitSessionSlotLocked(NETCSession* session);
int32_t _FindConnectedSessionByUIDLocked(const char* uid);
void SessionAliveTaskCB(TaskMngTask* task, uint32_t period, uint16_t argument, void* user,
                        int32_t expired);
void _SendRelayConnect(TConnection* connection, const char* address, uint16_t port, const char* uid,
                       const uint8_t* randomId, uint8_t relayVersion);
int32_t _GetSendPath(int32_t sid, TConnection** connection, NETCNetAddr* peer);
}
