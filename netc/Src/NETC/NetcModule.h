// The NETC layer's process-wide state: the module state and the gate that keeps
// de-initialisation from freeing what a running call still uses, the option set, the twelve
// locks, the tables the session, dispatch and connect units share, and the main UDP socket.
//
// Ownership and guards:
// - gModule is one object for the life of the process. Its tables are allocated by
//   NETC_Initialize2 and freed by NETC_DeInitialize; in between every use runs inside a
//   ModuleGate, and de-initialisation first closes the gate and waits until no call is inside.
// - The twelve locks are created once and live for the process, so a thread that still takes the
//   session lock after de-initialisation (RDX) never meets a destroyed mutex.
// - Each field says which lock guards it; "atomic" fields are read and written without one.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "netc/Include/NETCAPIs.h"
#include "netc/Include/pfm_net.h"
#include "netc/Include/pfm_platform.h"
#include "netc/Include/rado_taskmng.h"
#include "netc/Include/tconn_manager.h"

struct NETCSessionHead;

namespace netc {

constexpr int kMaxPreSessions = 128;
constexpr int kDeviceTableSize = 64;
constexpr int kServerListSize = 32;
constexpr int kExtraSocketCount = 230;
constexpr int kLearnedAddressCount = 8;
constexpr uint32_t kAliveTaskPeriodMs = 1000;
constexpr uint32_t kIdleWaitMs = 500;
constexpr uint32_t kBreakWaitMs = 50;
// The wait after a data message went to a channel's receive callback: the channels' idle
// callbacks (RDX sends its held acknowledgements there) run this long after the sockets go quiet,
// and while they keep the connection thread busy, at most a few milliseconds apart
// (tconn_manager.cpp).
constexpr uint32_t kDeliveredWaitMs = 1;
constexpr uint32_t kMainUdpReceiveSize = 1416;

// The local network snapshot from which session random ids are derived.
struct LocalNetworkInfo {
    uint32_t valid = 0;
    uint32_t count = 0;
    uint8_t addresses[4][16] = {};  // [2..3] local UDP port (network order), [4..7] IPv4; see
                                    // localAddressEntriesLocked for the form they are sent in
    uint32_t macLow = 0;            // MAC bytes 2..5, big-endian
    uint32_t macHigh = 0;           // MAC bytes 0..1 as a 16-bit value
    uint8_t rawMacs[24] = {};
};

// An entry of the device table (84 bytes as the masters send it).
struct DeviceTableEntry {
    uint8_t raw[84];  // [0..19] UID, [68..73] three u16 key values, [74..75] u16 server count
};

// An owned copy of bytes that reads as a pointer to them, as a C record's byte pointer reads.
struct ByteCopy {
    std::vector<uint8_t> bytes;
    operator const uint8_t*() const { return bytes.data(); }
};

// A device's feature bitmap as the masters sent it.
struct FeatureBitmap {
    char uid[20] = {};
    ByteCopy bitmap;
    int32_t length = 0;
};

// An entry of the server list learned from the masters. The four lists hold count items each.
struct ServerEntry {
    uint16_t key[3] = {0, 0, 0};
    uint16_t count = 0;  // 0: a free entry
    std::vector<NETCNetAddr> addresses;
    std::vector<std::array<uint8_t, 16>> records;
    std::vector<uint32_t> values;
    std::vector<uint8_t> versions;
    // Grows the four lists to n items (the old ones kept, the new ones zero) and sets count.
    void resize(uint16_t n) {
        addresses.resize(n, NETCNetAddr{});
        records.resize(n, std::array<uint8_t, 16>{});
        values.resize(n, 0);
        versions.resize(n, 0);
        count = n;
    }
};

// The device login's last reported state; its numbers are those its callback
// (NETCDeviceLoginCallback) reports.
enum class DeviceLoginState : int32_t {
    Failed = -1,  // with the result reported beside it
    None = 0,
    Started = 1,
    SocketsOpen = 2,
    TasksStarted = 4,
    LoggedIn = 8,
    Lost = 16,     // six rounds without an answer
    FlagSet = 32,  // the masters set the login flag
};

// The non-blocking login: a task resolves the masters, then a state task asks for the group
// (over UDP, then the masters over TCP) and reaches it by a hello or a connection to one of its
// servers (TCP mode).
enum class NbPhase : int32_t {
    Resolving = 0,
    Query = 1,
    Hello = 2,
    TcpMasters = 3,
    Vpg = 4,
    Waiting = 5,  // nothing more to try: the state task's end decides
    ResolvingAgain = 6,
};

// The non-blocking login's probes, by how they settled: the first reached a host, the first
// failed, or another settled (connected or failed) after a failure.
enum class NbProbeState : int32_t {
    None = 0,
    Reached = 1,
    Failed = 2,
    FailedThenMore = 3,
};

// The device's own identity and login bookkeeping (the device login fills it).
struct DeviceIdentity {
    char uid[21] = {};
    uint8_t identity[28] = {};  // the capability identity record: UID and 8 more bytes
    uint32_t loginFlags = 0;
    int32_t loginAttempts = 0;
    bool loginRan = false;  // NETC_Device_Login has run in this process
    bool loggedIn = false;  // logged in as a device: closed random ids are remembered
    bool refused = false;   // the master refused service (-59)
    // The device login (netc_device_login.cpp).
    bool loginRunning = false;  // a login call runs or succeeded: another gets -11
    bool uidRefused = false;    // a master refused the UID
    bool serversKnown = false;  // a query answer named the device's own server group
    DeviceLoginState loginState = DeviceLoginState::None;
    int32_t loginResult = 0;
    uint32_t intervalS = 1;  // the login task's period in seconds
    uint32_t registerCounter = 0;
    void (*loginCallback)(int32_t, int32_t, void*) = nullptr;
    void* loginUser = nullptr;
    uint8_t namePassword[48] = {};
    TConnection* lanListener = nullptr;        // the LAN search port's listener
    std::unique_ptr<NETCSession> loginRecord;  // the login's master TCP connections (TCP mode)
    TConnection* vpg = nullptr;                // TCP mode: the connection to the group's server
    uint16_t vpgPort = 0;                      // host order: the masters' TCP port that worked
    TaskMngTask* keepNatTask = nullptr;
    TaskMngTask* updateTask = nullptr;   // the daily server-list refresh
    TaskMngTask* refreshTask = nullptr;  // the refresh's server query
    TaskMngTask* vpgRetryTask = nullptr;
    bool dailyRanOnce = false;
    bool refreshPending = false;  // the daily refresh asks the masters for the group again
    int32_t vpgAttempts = 0;      // TCP mode: connects to the group's servers not settled yet
    bool vpgRetry = false;        // when they all fail, try once more after five minutes
    bool vpgRetryArmed = false;   // the retry task had its first (immediate) run
    TaskMngTask* nbTask = nullptr;
    NbPhase nbPhase = NbPhase::Resolving;
    uint32_t nbStartMs = 0;
    uint32_t nbQueryMs = 0;
    bool nbTcpTried = false;     // the non-blocking login asked the masters over TCP
    bool nbSecondTcp = false;    // ... and, after resolving them again, once more
    bool tcpQuerySent[12] = {};  // TCP mode: the query went over that master connection
    NbProbeState probeState = NbProbeState::None;
    bool probeReached = false;         // a probe host accepted a connection
    bool probesStarted = false;        // the non-blocking login's first probes (while resolving)
    std::vector<TConnection*> probes;  // its probe connections not settled yet
    bool reopenedSinceAnswer = false;  // the main UDP socket was reopened after 150 rounds
};

// The module's parts. Each is a group of fields with one owner and one guard; the guards and
// their order are those of the locks declared below.

// The option set (netc_options.cpp): atomic; the two texts and macSet under gOptionLock.
struct ModuleOptions {
    std::atomic<int32_t> maxSessions{NETC_DEFAULT_MAX_SESSIONS};
    // NETC_Set_Connection_Option: byte 0 lets the connect use the parallel UDP mode when the
    // device asks for it; byte 1 turns off NAT port prediction (the second, port-predicted P2P
    // request, the 0xffff openers before probes and the register sent to a predicted port).
    std::atomic<bool> parallelUdpAllowed{true};
    std::atomic<bool> portPredictionOff{false};
    std::atomic<int32_t> lanTimeoutMs{-1};
    std::atomic<int32_t> p2pTimeoutMs{-1};
    std::atomic<int32_t> detectTimeoutMs{NETC_DEFAULT_DETECT_TIMEOUT_MS};
    std::atomic<int32_t> aliveTimeoutS{NETC_DEFAULT_ALIVE_TIMEOUT_S};
    std::atomic<uint16_t> lanSearchPort{NETC_DEFAULT_LAN_SEARCH_PORT};
    std::atomic<int32_t> loginPacing{25};
    std::atomic<bool> tcpRelayOnly{false};
    std::atomic<bool> errorUpload{false};
    char deviceName[NETC_MAX_DEVICE_NAME + 1] = {};  // gOptionLock
    char macText[18] = {};                           // gOptionLock
    bool macSet = false;                             // gOptionLock
    std::atomic<NETCConnModeCallback> connModeCallback{nullptr};
    std::atomic<NETCLoginPacketCallback> loginPacketCallback{nullptr};
    std::atomic<NETCLoginResultCallback> loginResultCallback{nullptr};
    std::atomic<uint16_t> localPort{0};  // network order; the main socket's port once bound
    std::atomic<bool> portGiven{false};
    std::atomic<bool> noTimeout{false};  // the "notimeout" marker; stays set once seen
};

// The local network and NAT as this end learned them (netc_local_network.cpp and the server
// answers): gSessionLock, the atomics without it.
struct LocalNetwork {
    LocalNetworkInfo localInfo;
    uint8_t learnedAddresses[kLearnedAddressCount][16] = {};
    uint32_t learnedValues[kLearnedAddressCount] = {};
    std::atomic<uint8_t> natType{0};
    std::atomic<bool> natKnown{false};
    uint16_t lastMappedPort = 0;  // the own port a server reported last
    // The own local IPv4 address as the connection that reached a server used it (a hello
    // answer's, a master TCP connection's): what the device's register names as its address.
    // With several interfaces only this one says which of them leads to the servers.
    uint8_t ownLocalAddress[4] = {};
    bool ownLocalKnown = false;
    std::atomic<bool> tcpMode{false};  // the masters are reached only by TCP
    std::atomic<uint8_t> serversAnswered{0};
    uint16_t helloId = 1;
    uint32_t helloCounter[2] = {0, 0};
    int32_t portPrediction = 0;
    uint8_t procEnvVar = 255;
    uint64_t lastConnectTimeUs = 0;
};

// Capability records (gSessionLock) and the feature bitmaps (gFeatureLock).
struct Capabilities {
    NETCCapability localCapability = {};
    NETCCapability answerCapability = {};
    char capabilityQueryId[28] = {};
    bool capabilityQueried = false;
    std::vector<FeatureBitmap> featureBitmaps;  // gFeatureLock
};

// The connection manager (gSessionLock) and the UDP sockets (gExtraSocketLock), owned by the
// lifecycle and main-socket units.
struct ModuleSockets {
    TConnManager* manager = nullptr;                    // gSessionLock
    TConnection* mainUdp = nullptr;                     // gExtraSocketLock; one creator reference
    TConnection* extraSockets[kExtraSocketCount] = {};  // gExtraSocketLock
    int32_t extraSocketRefs[kExtraSocketCount] = {};    // gExtraSocketLock
};

// The module's own tasks: gSessionLock (lanSendTask: gLanSearchSendLock).
struct ModuleTasks {
    TaskMngTask* aliveTask = nullptr;
    TaskMngTask* deviceLoginTask = nullptr;
    TaskMngTask* serverListTask = nullptr;
    TaskMngTask* tryPortTask = nullptr;
    TaskMngTask* lanSendTask = nullptr;                           // gLanSearchSendLock
    std::atomic<uint32_t> aliveTaskPeriodMs{kAliveTaskPeriodMs};  // tests scale time with it
};

struct NetcModule {
    // ---- state and gate (atomic)
    std::atomic<uint8_t> state{NETC_STATE_NOT_INITIALISED};
    std::atomic<int32_t> inflight{0};

    ModuleOptions options;

    // ---- tables (allocated at initialisation, owned by the lifecycle unit; gSessionLock)
    NETCSession* sessions = nullptr;
    int32_t sessionCount = 0;  // the maximum fixed at initialisation
    NETCSessionHead* preSessions = nullptr;
    DeviceTableEntry deviceTable[kDeviceTableSize] = {};  // gDeviceTableLock
    uint32_t deviceTableNext = 0;                         // gDeviceTableLock
    ServerEntry serverList[kServerListSize];              // gServerListLock

    LocalNetwork network;
    Capabilities capabilities;

    // ---- device side (gSessionLock)
    DeviceIdentity device;
    std::atomic<bool> listenRunning{false};
    std::atomic<bool> listenExit{false};
    uint32_t lanSearchGroup = 0;  // drawn on the first 0x0603

    ModuleSockets sockets;
    ModuleTasks tasks;
    std::atomic<bool> rcvIdleFlag{false};
    std::atomic<bool> stopAllConnects{false};  // NETC_Connect_Stop
};

extern NetcModule gModule;

// The twelve locks (created once, never destroyed). They are plain: a thread never takes one it
// holds (pfm_mutex_lock aborts, naming it). A function that needs a lock some of its callers
// already hold comes as a pair, f (takes it) and fLocked (requires it held, checked by
// requireHeld); callers that hold the lock call the Locked form.
// Lock order (a thread holding one takes only locks further down the list): gConnectLock,
// gSessionLock (the task thread holds it while tasks run), gTaskListLock, then the leaf locks,
// none of which is held while another is taken: gLanSearchSendLock, gDeviceSearchLock,
// gServerListLock, gDeviceTableLock, gRecentClosedLock, gExtraSocketLock, gMasterLock,
// gResolverFlagLock, gStateLock; the task manager's own table lock comes after all of them (it is
// never held while a callback runs). RDX's channel mutexes come after gSessionLock; the tunnel's
// gPauseLock and gLOCK before it.
extern pfm_mutex gSessionLock;
extern pfm_mutex gTaskListLock;
extern pfm_mutex gMasterLock;
extern pfm_mutex gResolverFlagLock;
extern pfm_mutex gExtraSocketLock;
extern pfm_mutex gServerListLock;
extern pfm_mutex gDeviceTableLock;
extern pfm_mutex gStateLock;
extern pfm_mutex gConnectLock;
extern pfm_mutex gLanSearchSendLock;
extern pfm_mutex gDeviceSearchLock;
extern pfm_mutex gRecentClosedLock;
// Two plain leaf locks: the option texts (device name, MAC text) and the feature bitmaps.
extern std::mutex gOptionLock;
extern std::mutex gFeatureLock;
// Creates the twelve locks on first use; later calls do nothing.
void ensureLocks();

// How often the calling thread holds gSessionLock through NETC_Session_Lock (the exported lock of
// the layer's callers, RDX among them). While it does, the NETC calls it makes run under that
// hold: a Lock of gSessionLock on that thread takes nothing.
extern thread_local int tSessionHold;
inline bool sessionHeldByCaller() {
    return tSessionHold > 0;
}

// For a function that requires its caller to hold m (the "...Locked" functions): aborts, naming
// the lock, when the calling thread does not (in builds with assertions).
inline void requireHeld(const pfm_mutex& m) {
    pfm_mutex_require_held(&m);
}

// The calling thread's send batch (Platform/Linux/Common/DatagramBatch.h).
void openDatagramBatch();
void closeDatagramBatch();

// Holds a pfm_mutex for a scope (gSessionLock not when the thread's caller holds it already
// through NETC_Session_Lock). A hold of gSessionLock is a send batch too: what the thread sends
// under it leaves right after the lock is let go, so that no send system call runs under it.
class Lock {
  public:
    explicit Lock(pfm_mutex& m) : m_(&m) {
        if (m_ == &gSessionLock) {
            if (sessionHeldByCaller()) {
                m_ = nullptr;
                return;
            }
            openDatagramBatch();
        }
        pfm_mutex_lock(m_, 1);
    }
    ~Lock() { unlock(); }
    void unlock() {
        if (m_ != nullptr) {
            pfm_mutex_unlock(m_);
            if (m_ == &gSessionLock) {
                closeDatagramBatch();
            }
            m_ = nullptr;
        }
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

  private:
    pfm_mutex* m_;
};

// A call inside the NETC layer. ready() is true while the layer is initialised (state 1 or 2);
// de-initialisation waits until no gate is open (other than on its own thread) before it frees
// anything, and gates opened after it began see ready() false.
class ModuleGate {
  public:
    ModuleGate();
    ~ModuleGate();
    bool ready() const { return ready_; }
    ModuleGate(const ModuleGate&) = delete;
    ModuleGate& operator=(const ModuleGate&) = delete;

  private:
    bool ready_;
};

// Calls the layer makes into the caller's code (status, close and connection-mode callbacks)
// are deferred while a DeferScope is open on the thread and run when the outermost scope closes,
// after every lock the scope's code took has been released. Without an open scope a call runs at
// once.
class DeferScope {
  public:
    DeferScope();
    ~DeferScope();
    DeferScope(const DeferScope&) = delete;
    DeferScope& operator=(const DeferScope&) = delete;
};
void defer(std::function<void()> call);

// The session record of an id, when the layer's table holds it; null otherwise. The caller is
// inside a ModuleGate.
NETCSession* sessionAt(int32_t sid);

// Sends a message through the layer's sink (netc_SendMessage unless a test recorded it). The
// connection is referenced for the duration of the send.
int32_t sendMessage(TConnection* connection, void* message, int32_t length, const char* address,
                    uint16_t port);
using SendSink = int32_t (*)(TConnection*, void*, int32_t, const char*, uint16_t);
void setSendSink(SendSink sink);

// The main UDP socket with a reference the caller drops with TObject_decRef; null when it is not
// open.
TConnection* acquireMainUdp();
// The same for a caller that holds gExtraSocketLock.
TConnection* acquireMainUdpLocked();

// Copies text into out[size] cut to size - 1 characters and NUL-terminated.
void copyText(char* out, size_t size, const char* text);

// Copies the device name of NETC_Set_Device_Name into out[NETC_MAX_DEVICE_NAME + 1].
void deviceName(char* out);

// Milliseconds of the task clock (the monotonic clock unless a test scaled it).
uint32_t nowMs();

// Blocking calls wait for the layer's state to change instead of sleeping and polling: whoever
// changes a state a caller may wait for (the dispatcher after each message, the tasks, the
// socket callbacks) signals; a waiter reads the generation, tests its condition, and waits for a
// newer generation with a deadline on the monotonic clock:
//     for (;;) { const uint64_t g = stateGeneration(); if (done()) break; waitStateChange(g, ms); }
void signalStateChange();
uint64_t stateGeneration();
// Returns when a signal newer than `seen` came or maxMs (real time) passed.
void waitStateChange(uint64_t seen, uint32_t maxMs);
// A monotonic deadline ms from now (a negative ms counts as 0), and whether it has passed.
std::chrono::steady_clock::time_point deadlineAfter(int64_t ms);
bool passed(std::chrono::steady_clock::time_point deadline);
// The wall clock in milliseconds cut to 32 bits (seconds x 1000 + microseconds / 1000); -1 when
// it cannot be read.
int32_t wallMs32();

}  // namespace netc
