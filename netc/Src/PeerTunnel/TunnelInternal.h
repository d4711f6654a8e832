// The PeerTunnel module's state, shared by the agent, the device role, the message threads and
// the direct-LAN proxy. One set per process.
//
// Lock order. A thread that holds one of these locks takes only locks further down the list:
//   1. Module::senderMu       held by "tnl_sender" through each of its passes
//   2. Module::connectingLock the connecting table; the connect stops make their NETC and RDX
//                             calls under it
//   3. Module::pauseLock      PAUSE and RESUME of a slot are decided one at a time: taken while
//                             DATA is buffered and while a buffer is flushed (by the sender, or
//                             at once by the thread that read the DATA)
//   4. Module::gLock          the slots, both mapping tables and the sessions' plain fields; an
//                             OPEN is written to RDX under it (RDX_Write may wait for room)
//   5. the NETC session lock, taken inside every RDX and NETC call
// Leaves (no other lock is taken and no RDX or NETC call is made while one is held):
// probeLock, callbackLock, statThreadsLock, ageMu, SessionThreads::stopMu, Module::deviceMu and
// the port-map and probe-address locks of tunnel_dispatch.cpp and tunnel_device.cpp. None of
// them is recursive.
//
// The slot state, the read gate and the flags are atomics that the reader and the sender also
// read without gLock; a stale value costs at most one pass. They are changed under gLock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "netc/Include/PeerTunnelAPIs.h"
#include "netc/Include/RDXAPIs.h"
#include "netc/Include/socket_buffer.h"
#include "netc/Src/Platform/Linux/Common/WakeEvent.h"

namespace ptnl {

constexpr int kSlots = 256;
constexpr int kMappings = 256;
constexpr int kConnecting = 16;
constexpr int kProbeTokens = 64;
constexpr uint32_t kDefaultLow = 409600;
constexpr uint32_t kDefaultHigh = 512000;

// The RDX calls the module makes, replaceable so tests and the fuzz target can run the
// dispatcher and the data threads over a scripted stream.
struct Io {
    int (*read)(int rdx, char* buf, int len, int timeoutMs);
    int (*write)(int rdx, const char* buf, int len);
    int (*urgent)(unsigned magic, int rdx, const void* buf, int len);
    int (*status)(int rdx, RDXStatus* out);
    int (*privateStatus)(unsigned magic, int rdx, RDXPrivateStatus* out);
    // Waits until the channel's unacknowledged bytes fall below a bound (see rdx::waitForRoom);
    // without it the read throttle looks again at fixed steps.
    int (*waitRoom)(int rdx, uint64_t below, int timeoutMs) = nullptr;
    // Waits until at least that many bytes can be read (see rdx::waitForData); without it the
    // dispatcher reads what each packet brings.
    int (*waitData)(int rdx, uint64_t atLeast, int timeoutMs) = nullptr;
};
Io& io();
void setIo(const Io& replacement);  // the RDX calls again with nullptr fields

// A connection slot's life: open while it carries a connection (or a direct-LAN pair), then
// closed and aged one step a second by "tnl_delaychnl", so that a closed slot number is not
// reused for three to four seconds while late messages for it may still arrive.
enum class SlotState : uint8_t {
    Free = 0,
    Open = 1,
    Closed = 2,
    Aged1 = 3,
    Aged2 = 4,
    Aged3 = 5,  // the next step frees the slot
};
// The state one ageing step later (Closed .. Aged3 move on, Aged3 becomes Free; others stay).
SlotState agedOnce(SlotState s);

// How far the peer lets this side read the slot's local socket. A read moves Fresh to Reading
// and OneMore to Held; PAUSE holds an active connection at once and lets one never read yet read
// once more; CREDIT allows one more read; RESUME reopens the gate.
enum class ReadGate : uint8_t {
    Fresh = 0,    // not read since the gate opened
    Reading = 1,  // read since the gate opened
    OneMore = 2,  // one more read allowed
    Held = 3,     // no reads until CREDIT or RESUME
};
ReadGate gateAfterRead(ReadGate g);
ReadGate gateAfterPause(ReadGate g);

struct Connection {
    uint8_t index = 0;
    std::atomic<SlotState> state{SlotState::Free};
    std::atomic<bool> readFinished{false};   // the local socket ended or failed for reading
    std::atomic<bool> writeFinished{false};  // the local socket was shut for writing or failed
    std::atomic<int> localSocket{-1};
    std::atomic<bool> pauseSent{false};  // this side sent PAUSE and no RESUME since
    std::atomic<ReadGate> gate{ReadGate::Fresh};
    std::atomic<bool> peerEof{false};  // the peer sent EOF
    SocketBuffer toLocal{};
    bool bufferReady = false;
    // Direct-LAN pair (tnl_map_accept and tnl_tcp_proxy, under gLock).
    bool pairActive = false;
    bool pendingToDevice = false;  // bytes from the local side wait for the device socket
    bool localWriteIdle = false;   // nothing waits for the local socket
    bool pendingToLocal = false;   // bytes from the device wait for the local socket
    bool deviceWriteIdle = false;  // nothing waits for the device socket
    bool localEnded = false;       // the local side ended; the device socket was shut for writing
    bool deviceEnded = false;      // the device side ended; the local socket was shut for writing
    int pairLocal = -1;
    int pairDevice = -1;
    std::vector<uint8_t> toLocalRest;
    size_t toLocalOffset = 0;
    std::vector<uint8_t> toDeviceRest;
    size_t toDeviceOffset = 0;
    uint32_t mappingIndex = 0;
};

struct Session {
    std::atomic<bool> inUse{false};
    std::atomic<int> rdx{-1};
    Connection conns[kSlots];
    std::atomic<uint32_t> lastIo{0};
    std::atomic<uint32_t> low{kDefaultLow};
    std::atomic<uint64_t> high{kDefaultHigh};
    std::atomic<bool> directLan{false};
    uint16_t lanMappings = 0;
    uint32_t deviceAddress = 0;       // network order
    std::atomic<bool> closed{false};  // NETC reported the session gone
    std::atomic<uint8_t> mode{0};     // NETC_MODE_*
    std::atomic<bool> device{false};  // served by the device role
};

// The threads of one session and what wakes them: the reader polls `wake` beside its local
// sockets (a slot opened, a gate reopened, a stop); the dispatcher's pauses wait on `stopCv`.
struct SessionThreads {
    std::atomic<int> sid{-1};
    std::atomic<bool> running{false};       // cleared to stop the session's threads
    std::atomic<bool> alive{false};         // set by the reader and the dispatcher in every pass
    std::thread handler;                    // tnl_agt_tnlhdlr or tnl_sessionhdlr
    std::thread reader;                     // tnl_read_socket
    std::unique_ptr<netc::WakeEvent> wake;  // made for the module's sessions at initialisation
    std::mutex stopMu;
    std::condition_variable stopCv;
};

struct ConnectingInfo {
    bool inUse = false;
    char uid[20] = {};
    int sid = -1;
    int rdx = -1;
    uint64_t ticket = 0;  // which connect owns the entry
};

struct PortMapping {
    uint16_t localPort = 0;  // host order; free while 0
    uint16_t remotePort = 0;
    int listenSocket = -1;
    int sid = -1;
    std::atomic<bool> stop{false};
    std::thread thread;
};

struct LanMapping {
    bool inUse = false;
    int sid = -1;
    int listenSocket = -1;
    uint32_t deviceAddress = 0;  // network order
    uint16_t devicePort = 0;     // host order
};

struct ProbeToken {
    bool inUse = false;
    uint32_t expected = 0;
    int sid = -1;
};

struct Module {
    std::atomic<bool> initialised{false};
    std::atomic<bool> agentRunning{false};
    std::atomic<bool> senderRunning{false};
    std::atomic<bool> teardownBusy{false};
    bool noTimeout = false;
    bool useFirstInitialiser = false;
    int sessions = 1;

    std::mutex callbackLock;
    PeerTunnelStatusCallback statusCb = nullptr;
    void* statusArg = nullptr;

    std::atomic<int> totalMappings{0};
    std::unique_ptr<Session[]> table;
    SessionThreads threads[PTNL_MAX_SESSIONS];
    std::mutex connectingLock;
    ConnectingInfo connecting[kConnecting];
    uint64_t nextTicket = 1;
    PortMapping mappings[kMappings];
    LanMapping lanMappings[kMappings];
    std::mutex probeLock;
    ProbeToken probeTokens[kProbeTokens];

    std::mutex gLock;
    std::mutex pauseLock;
    // Bytes flushed to local sockets since the last CREDIT decision, all slots together (under
    // pauseLock).
    uint64_t flushedSinceCredit = 0;
    // Signalled under gLock whenever a slot becomes free (a local accept waiting for one).
    std::condition_variable slotFreed;

    std::mutex senderMu;
    std::condition_variable senderCv;
    std::thread sender;
    std::mutex ageMu;
    std::condition_variable ageCv;  // wakes "tnl_delaychnl" for the teardown
    std::thread delay;
    std::thread mapAccept;
    std::thread tcpProxy;
    // Wakes "tnl_map_accept" (a direct-LAN mapping added or stopped, the agent stopping) and
    // "tnl_tcp_proxy" (a pair activated, the agent stopping).
    netc::WakeEvent mapAcceptWake;
    netc::WakeEvent proxyWake;

    // One "tnl_sessionstat" per lost session; a finished one is joined when the next starts,
    // the rest at the teardown.
    struct StatThread {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex statThreadsLock;
    std::vector<StatThread> statThreads;

    // Device role.
    std::atomic<int> probeListener{-1};
    uint16_t probePort = 0;
    std::atomic<bool> listenRunning{false};
    std::atomic<bool> deviceStarted{false};
    std::thread netcListen;
    std::thread devAccept;
    // Wakes the device role's threads when it stops.
    std::mutex deviceMu;
    std::condition_variable deviceCv;
    netc::WakeEvent deviceWake;
    PeerTunnelSessionInfoCallback infoCb = nullptr;
    void* infoArg = nullptr;
};

Module& M();

// Timing the tests shorten (milliseconds).
struct Timings {
    int loginReplyMs = 30000;
    int rdxCreateMs = 30000;
    int deviceLoginReadMs = 90000;
    int unknownTypePauseMs = 100;  // the dispatcher's pause after a message of unknown type
};
Timings& timings();

bool validSid(int sid);
Session* session(int sid);
uint32_t nowSeconds();
int setNonBlock(int fd);
void stampIo(Session& s);

// Slots (gLock held; tunnel_module.cpp).
void openSlot(int sid, Connection& c, uint8_t index, int socket);
void closeSlot(Connection& c);
int freeSlot(Session& s);  // reserves (state Open) the first free slot; -1 when none
// Frees a slot at once (a reservation that came to nothing, a direct-LAN pair that ended).
void releaseSlot(Connection& c);
// Closes every slot and pair and clears the record (gLock held / taken).
void resetSessionLocked(Session& s);
void resetSession(Session& s);

// Ages the closed slots one step a second ("tnl_delaychnl") while the sender runs.
void delayLoop();

// Sending on a session's channel (tunnel_send.cpp).
int sendBare(Session& s, uint8_t type, uint8_t slot);  // RDX_Write
int sendUrgent(Session& s, const std::vector<uint8_t>& m);
void sendPause(Session& s, Connection& c);
void sendResume(Session& s, Connection& c);
// PAUSE or RESUME from the bytes waiting for a slot's local socket.
void gateOnWaiting(Session& s, Connection& c, uint64_t waiting);
void wakeSender();
// The channel's received bytes the application could read now but has not.
uint64_t unreadBytes(int rdx);

// What a flush of a slot's buffer came to.
enum class Flushed {
    Skipped,  // the slot takes no bytes now (closing, not set up) or its socket took none
    Partly,   // some bytes are left in the buffer
    Done,     // the buffer is empty, or the socket failed and the slot no longer writes
    Closed,   // the slot closed: its CLOSE is to be sent, without the locks
};
// Writes a slot's buffer to its local socket (pauseLock held).
Flushed flushSlot(Session& s, Connection& c);
// The process-wide sender ("tnl_sender"): flushes what the local sockets did not take at once.
void senderLoop();

// Threads of a session (tunnel_session.cpp; the wakes in tunnel_module.cpp, the dispatcher in
// tunnel_dispatch.cpp, the reader in tunnel_reader.cpp).
bool startSessionThreads(int sid, bool agent);
void stopSessionThreads(int sid);
// Wakes the session's threads after its running, in-use or closed flag changed.
void wakeSession(int sid);
// Waits until the session is told to stop (not running, not in use, or closed) or ms passed;
// true when it was told to stop.
bool waitForStop(int sid, int ms);
void dispatch(int sid);  // runs until the session ends
void readerLoop(int sid);
// Writes the DATA headers of n bytes that one read scattered from at, each message's bytes
// (kMaxData to a message, the last one shorter) behind a header's room; the bytes the messages
// take.
size_t frameRead(uint8_t slot, uint8_t* at, size_t n);
int readFull(int sid, uint8_t* buf, size_t n);

// Common initialisation and teardown.
int commonInitialize(int n);
void commonTeardown();
void sessionStatus(int32_t sid, int32_t error);  // the NETC session-status callback
void closeAllSessions();
void joinThread(std::thread& t);  // joins, or detaches when called from that very thread

// Direct-LAN proxy (agent threads).
void mapAcceptLoop();
void tcpProxyLoop();
void closePair(Session& s, Connection& c);
void closeLanOfSession(int sid);

// Device role.
void stopDeviceRole();

}  // namespace ptnl
