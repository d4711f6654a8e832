// The NETC layer's process-wide state: the module state and the gate that keeps
// de-initialisation from freeing what a running call still uses, the module's locks and their
// order, and gModule, which composes the groups. Each group is declared in a header of its own
// that names its owner and its guard:
//   options      NetcOptions.h        atomics; the texts under gOptionLock
//   tables       NetcTables.h         the session tables under gSessionLock, the device table and
//                                     the server list under their own locks
//   network      NetcLocalNetwork.h   gNetworkLock
//   capabilities NetcCapabilities.h   gCapabilityLock
//   device       NetcDeviceIdentity.h gIdentityLock; the facts atomic
//   login        NetcDeviceLogin.h    gSessionLock (it says why)
//   sockets      NetcSockets.h        gExtraSocketLock; the manager under gSessionLock
//   tasks        NetcModuleTasks.h    gSessionLock (it says why)
//
// Ownership and guards:
// - gModule is one object for the life of the process. Its tables are allocated by
//   NETC_Initialize2 and freed by NETC_DeInitialize; in between every use runs inside a
//   ModuleGate, and de-initialisation first closes the gate and waits until no call is inside.
// - The locks are created once and live for the process, so a thread that still takes the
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
#include "netc/Src/NETC/NetcCapabilities.h"
#include "netc/Src/NETC/NetcDeviceIdentity.h"
#include "netc/Src/NETC/NetcDeviceLogin.h"
#include "netc/Src/NETC/NetcLocalNetwork.h"
#include "netc/Src/NETC/NetcModuleTasks.h"
#include "netc/Src/NETC/NetcOptions.h"
#include "netc/Src/NETC/NetcSockets.h"
#include "netc/Src/NETC/NetcTables.h"

struct NETCSessionHead;

namespace netc {

constexpr uint32_t kIdleWaitMs = 500;
constexpr uint32_t kBreakWaitMs = 50;
// The wait after a data message went to a channel's receive callback: the channels' idle
// callbacks (RDX sends its held acknowledgements there) run this long after the sockets go quiet,
// and while they keep the connection thread busy, at most a few milliseconds apart
// (tconn_manager.cpp).
constexpr uint32_t kDeliveredWaitMs = 1;
constexpr uint32_t kMainUdpReceiveSize = 1416;

struct NetcModule {
    // ---- state and gate (atomic)
    std::atomic<uint8_t> state{NETC_STATE_NOT_INITIALISED};
    std::atomic<int32_t> inflight{0};

    ModuleOptions options;

    // ---- tables (NetcTables.h)
    NETCSession* sessions = nullptr;
    int32_t sessionCount = 0;  // the maximum fixed at initialisation
    NETCSessionHead* preSessions = nullptr;
    DeviceTableEntry deviceTable[kDeviceTableSize] = {};  // gDeviceTableLock
    uint32_t deviceTableNext = 0;                         // gDeviceTableLock
    ServerEntry serverList[kServerListSize];              // gServerListLock

    LocalNetwork network;
    Capabilities capabilities;

    DeviceIdentity device;
    DeviceLogin login;
    // ---- the listening device (netc_listen.cpp, netc_lan_dispatch.cpp): the group id under
    // gSessionLock, the two flags atomic
    std::atomic<bool> listenRunning{false};
    std::atomic<bool> listenExit{false};
    uint32_t lanSearchGroup = 0;  // drawn on the first 0x0603

    ModuleSockets sockets;
    ModuleTasks tasks;
    // ---- atomic
    std::atomic<bool> rcvIdleFlag{false};
    std::atomic<bool> stopAllConnects{false};  // NETC_Connect_Stop
};

extern NetcModule gModule;

// The module's locks (created once, never destroyed): the twelve below, gOptionLock, and the
// groups' own, each declared with its group: gNetworkLock (NetcLocalNetwork.h), gIdentityLock
// (NetcDeviceIdentity.h), gCapabilityLock (NetcCapabilities.h). They are plain: a thread never
// takes one it holds (pfm_mutex_lock aborts, naming it). A function that needs a lock some of its
// callers already hold comes as a pair, f (takes it) and fLocked (requires it held, checked by
// requireHeld); callers that hold the lock call the Locked form.
// Lock order (a thread holding one takes only locks further down the list): gConnectLock,
// gSessionLock (the task thread holds it while tasks run), gTaskListLock, then the leaf locks,
// none of which is held while another of them is taken: gLanSearchSendLock, gDeviceSearchLock,
// gServerListLock, gDeviceTableLock, gRecentClosedLock, gExtraSocketLock, gMasterLock,
// gResolverFlagLock, gStateLock; then, last, the groups' locks and gOptionLock: any lock above may
// be held when one of them is taken, and whoever holds one takes no other lock (gSessionLock
// least of all), calls no callback and sends nothing. The task manager's own table lock comes
// after the leaf locks (it is never held while a callback runs). RDX's channel mutexes come after
// gSessionLock; the tunnel's gPauseLock and gLOCK before it.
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
// Creates the module's locks on first use; later calls do nothing.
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

// Copies text into out[size] cut to size - 1 characters and NUL-terminated.
void copyText(char* out, size_t size, const char* text);

// Milliseconds of the task clock (the monotonic clock unless a test scaled it).
uint32_t nowMs();

// Blocking calls wait for the layer's state to change instead of sleeping and polling: whoever
// changes a state a caller may wait for (the dispatcher after each message, the tasks, the
// socket callbacks) signals; a waiter reads the generation, tests its condition, and waits for a
// newer generation with a deadline on the monotonic clock:
//     for (;;) { const uint64_t g = stateGeneration(); if (done()) break; waitStateChange(g, ms); }
void signalStateChange();
// Asks for the channels' idle call (those whose idle flag is set) kDeliveredWaitMs after the
// sockets go quiet: after a message went to a receive callback, or when a channel asks for it.
void armIdleCall();
uint64_t stateGeneration();
// Returns when a signal newer than `seen` came or maxMs (real time) passed.
void waitStateChange(uint64_t seen, uint32_t maxMs);
// The same until a deadline on the monotonic clock (time_point::max(): no deadline).
void waitStateChangeUntil(uint64_t seen, std::chrono::steady_clock::time_point deadline);
// A monotonic deadline ms from now (a negative ms counts as 0), and whether it has passed.
std::chrono::steady_clock::time_point deadlineAfter(int64_t ms);
bool passed(std::chrono::steady_clock::time_point deadline);
// The wall clock in milliseconds cut to 32 bits (seconds x 1000 + microseconds / 1000); -1 when
// it cannot be read.
int32_t wallMs32();

}  // namespace netc
