// The PeerTunnel module's state, shared by the agent, the device role, the message threads and
// the direct-LAN proxy. One set per process.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "netc/Include/PeerTunnelAPIs.h"
#include "netc/Include/RDXAPIs.h"
#include "netc/Include/socket_buffer.h"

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
};
Io& io();
void setIo(const Io& replacement);  // the RDX calls again with nullptr fields

struct Connection {
    uint8_t index = 0;
    std::atomic<uint8_t> state{0};  // 0 free, 1 open, 2..5 closing
    std::atomic<uint8_t> readFinished{0};
    std::atomic<uint8_t> writeFinished{0};
    std::atomic<int> localSocket{-1};
    std::atomic<uint8_t> pauseSent{0};
    std::atomic<uint8_t> gate{0};
    std::atomic<uint32_t> peerEof{0};
    SocketBuffer toLocal{};
    bool bufferReady = false;
    // Direct-LAN pair.
    uint8_t pairActive = 0;
    uint8_t pendingToDevice = 0;
    uint8_t localWriteIdle = 0;
    uint8_t pendingToLocal = 0;
    uint8_t deviceWriteIdle = 0;
    uint8_t localEnded = 0;
    uint8_t deviceEnded = 0;
    int pairLocal = -1;
    int pairDevice = -1;
    std::vector<uint8_t> toLocalRest;
    size_t toLocalOffset = 0;
    std::vector<uint8_t> toDeviceRest;
    size_t toDeviceOffset = 0;
    uint32_t mappingIndex = 0;
};

struct Session {
    std::atomic<uint32_t> inUse{0};
    std::atomic<int> rdx{-1};
    Connection conns[kSlots];
    std::atomic<uint32_t> lastIo{0};
    std::atomic<uint32_t> low{kDefaultLow};
    std::atomic<uint64_t> high{kDefaultHigh};
    std::atomic<uint8_t> directLan{0};
    uint16_t lanMappings = 0;
    uint32_t deviceAddress = 0;  // network order
    std::atomic<uint32_t> closed{0};
    std::atomic<uint8_t> mode{0};
    std::atomic<bool> device{false};  // served by the device role
};

struct SessionThreads {
    std::atomic<int> sid{-1};
    std::atomic<uint8_t> running{0};
    std::atomic<uint8_t> alive{0};
    std::thread handler;  // tnl_agt_tnlhdlr or tnl_sessionhdlr
    std::thread reader;   // tnl_read_socket
};

struct ConnectingInfo {
    uint32_t inUse = 0;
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
    std::atomic<uint8_t> stop{0};
    std::thread thread;
};

struct LanMapping {
    uint32_t inUse = 0;
    int sid = -1;
    int listenSocket = -1;
    uint32_t deviceAddress = 0;  // network order
    uint16_t devicePort = 0;     // host order
};

struct ProbeToken {
    uint8_t inUse = 0;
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

    std::recursive_mutex gLock;
    std::recursive_mutex pauseLock;

    std::mutex senderMu;
    std::condition_variable senderCv;
    std::thread sender;
    std::thread delay;
    std::thread mapAccept;
    std::thread tcpProxy;

    std::mutex statThreadsLock;
    std::vector<std::thread> statThreads;

    // Device role.
    std::atomic<int> probeListener{-1};
    uint16_t probePort = 0;
    std::atomic<bool> listenRunning{false};
    std::atomic<bool> deviceStarted{false};
    std::thread netcListen;
    std::thread devAccept;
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

// Slots (under gLock).
void openSlot(Connection& c, uint8_t index, int socket);
void closeSlot(Connection& c);
int freeSlot(Session& s);  // reserves (state 1) the first free slot; -1 when none
void resetSession(Session& s);

// Sending on a session's channel.
int sendBare(Session& s, uint8_t type, uint8_t slot);  // RDX_Write
int sendUrgent(Session& s, const std::vector<uint8_t>& m);
void sendPause(Session& s, Connection& c);
void sendResume(Session& s, Connection& c);
void wakeSender();

// Threads of a session.
bool startSessionThreads(int sid, bool agent);
void stopSessionThreads(int sid);
void dispatch(int sid);  // runs until the session ends
void readerLoop(int sid);
int readFull(int sid, uint8_t* buf, size_t n);

// Common initialisation and teardown.
int commonInitialize(int n);
void commonTeardown();
void sessionStatus(int32_t sid, int32_t error);  // the NETC session-status callback
void closeAllSessions();

// Direct-LAN proxy (agent threads).
void mapAcceptLoop();
void tcpProxyLoop();
void closePair(Session& s, Connection& c);
void closeLanOfSession(int sid);

// Device role.
void stopDeviceRole();

}  // namespace ptnl
