// The NETC layer's lifecycle: the module's state and locks, the module gate and the deferred
// callbacks, initialisation and de-initialisation. The local network snapshot is in
// netc_local_network.cpp, the main UDP socket and the server checks in netc_main_udp.cpp, the
// state signal, the clocks and the idle pump in netc_runtime.cpp, the option setters and the
// capability records in netc_options.cpp.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "netc/Include/netc_message.h"
#include "netc/Src/NETC/NetcConnect.h"
#include "netc/Src/NETC/NetcInternal.h"
#include "netc/Src/NETC/NetcMasters.h"
#include "netc/Src/NETC/NetcModule.h"
#include "netc/Src/NETC/NetcSession.h"
#include "netc/Src/NETC/NetcTestHooks.h"
#include "netc/Src/NETC/NetcWire.h"

namespace netc {

NetcModule gModule;

pfm_mutex gSessionLock;
pfm_mutex gTaskListLock;
pfm_mutex gMasterLock;
pfm_mutex gResolverFlagLock;
pfm_mutex gExtraSocketLock;
pfm_mutex gServerListLock;
pfm_mutex gDeviceTableLock;
pfm_mutex gStateLock;
pfm_mutex gConnectLock;
pfm_mutex gLanSearchSendLock;
pfm_mutex gDeviceSearchLock;
pfm_mutex gRecentClosedLock;
std::mutex gOptionLock;

namespace {

// Serialises initialisation and de-initialisation with each other.
std::mutex gLifecycleLock;
thread_local int32_t tGateDepth = 0;
thread_local int32_t tDeferDepth = 0;
thread_local std::vector<std::function<void()>>* tDeferred = nullptr;

// De-initialisation waits this long at most for the calls inside the layer to leave it.
constexpr uint32_t kDrainLimitMs = 30000;
std::atomic<uint32_t> gDrainLimitMs{kDrainLimitMs};

// Signalled when a call leaves the layer while it is being de-initialised.
struct DrainSignal {
    std::mutex lock;
    std::condition_variable left;
};
DrainSignal& drainSignal() {
    static DrainSignal* signal = new DrainSignal();  // for the process: threads may outlast exit
    return *signal;
}

void initLocks() {
    struct Named {
        pfm_mutex* lock;
        const char* name;
    };
    const Named all[] = {
        {&gSessionLock, "gSessionLock"},
        {&gTaskListLock, "gTaskListLock"},
        {&gMasterLock, "gMasterLock"},
        {&gResolverFlagLock, "gResolverFlagLock"},
        {&gExtraSocketLock, "gExtraSocketLock"},
        {&gServerListLock, "gServerListLock"},
        {&gDeviceTableLock, "gDeviceTableLock"},
        {&gStateLock, "gStateLock"},
        {&gConnectLock, "gConnectLock"},
        {&gLanSearchSendLock, "gLanSearchSendLock"},
        {&gDeviceSearchLock, "gDeviceSearchLock"},
        {&gRecentClosedLock, "gRecentClosedLock"},
        {&gNetworkLock, "gNetworkLock"},
        {&gIdentityLock, "gIdentityLock"},
    };
    for (const Named& n : all) {
        pfm_mutex_init(n.lock, n.name);
    }
}

bool isReady(uint8_t state) {
    return state == NETC_STATE_INITIALISED || state == NETC_STATE_INITIALISED_INTERNAL;
}

void releaseExtraSockets() {
    Lock guard(gExtraSocketLock);
    TConnManager* m = gModule.sockets.manager;
    for (int i = 0; i < kExtraSocketCount; ++i) {
        if (gModule.sockets.extraSockets[i] != nullptr && m != nullptr) {
            LinuxConnMgr_destroyConnection(m, gModule.sockets.extraSockets[i]);
        }
        gModule.sockets.extraSockets[i] = nullptr;
        gModule.sockets.extraSocketRefs[i] = 0;
    }
    resetTryPortLocked();
    if (gModule.sockets.mainUdp != nullptr && m != nullptr) {
        LinuxConnMgr_destroyConnection(m, gModule.sockets.mainUdp);
    }
    gModule.sockets.mainUdp = nullptr;
}

void deleteModuleTask(TaskMngTask*& task) {
    if (task != nullptr) {
        rado_TaskMng_Delete(task);
        task = nullptr;
    }
}

namespace {
// The records of the session and pre-session tables (plain data, zeroed when made);
// gModule.sessions and gModule.preSessions point into them (gSessionLock).
std::unique_ptr<NETCSession[]> gSessionStore;
std::unique_ptr<NETCSessionHead[]> gPreSessionStore;

// The task manager's callback lock: the tasks run with gSessionLock held, inside a DeferScope
// that closes after the lock is let go, so that the caller's callbacks a task makes (a session's
// time-out) run without the lock, as they do everywhere else; and in a send batch, so that what
// they send leaves after it too (as under a Lock).
thread_local DeferScope* tTaskPassScope = nullptr;

void lockForTasks(void*) {
    tTaskPassScope = new DeferScope();
    openDatagramBatch();
    pfm_mutex_lock(&gSessionLock, 1);
}

void unlockForTasks(void*) {
    pfm_mutex_unlock(&gSessionLock);
    closeDatagramBatch();
    DeferScope* scope = std::exchange(tTaskPassScope, nullptr);
    delete scope;  // runs the deferred calls
}
}  // namespace

// Frees the tables and drops the connection manager; the tail of a failed initialisation and of
// de-initialisation.
void releaseModule() {
    releaseExtraSockets();
    if (gModule.sockets.manager != nullptr) {
        LinuxConnMgr_setBreakTimeCallback(gModule.sockets.manager, nullptr, nullptr);
        TObject_decRef(gModule.sockets.manager);
        gModule.sockets.manager = nullptr;
    }
    netc_Set_Packet_Handler(nullptr);
    freeServerList();
    {
        Lock guard(gSessionLock);
        gModule.sessions = nullptr;
        gModule.sessionCount = 0;
        gSessionStore.reset();
        resetSessionOwned(0);
        gModule.preSessions = nullptr;
        gPreSessionStore.reset();
    }
    mastersDeinit();
    clearRecentClosed();
    freeLanResults();
    NETC_Feature_Bitmap_Release();
}

int32_t initialize(uint16_t port, const char* const* hosts, bool internal) {
    ensureLocks();
    std::lock_guard<std::mutex> lifecycle(gLifecycleLock);
    if (gModule.state.load() != NETC_STATE_NOT_INITIALISED) {
        return NETC_ER_ALREADY_INITIALISED;
    }
    gModule.options.portGiven = port != 0;
    rado_platform_srand();
    gModule.network.natType = 0;
    gModule.network.natKnown = false;
    {
        Lock guard(gSessionLock);
        const int32_t count = gModule.options.maxSessions.load();
        gSessionStore.reset(new (std::nothrow) NETCSession[static_cast<size_t>(count)]());
        gPreSessionStore.reset(new (std::nothrow) NETCSessionHead[kMaxPreSessions]());
        if (gSessionStore == nullptr || gPreSessionStore == nullptr) {
            gSessionStore.reset();
            gPreSessionStore.reset();
            return NETC_ER_NO_MEMORY;
        }
        gModule.sessions = gSessionStore.get();
        gModule.preSessions = gPreSessionStore.get();
        gModule.sessionCount = count;
        resetSessionOwned(count);
        for (int32_t i = 0; i < count; ++i) {
            NETCSession& s = gModule.sessions[i];
            std::memset(s.connect.capabilityForm + 44, 1, 7);
            s.channels.channelOn[0] = 1;
            s.link.path = NETC_PATH_NONE;
            s.connect.chosenCandidate = -1;
            s.connect.ownSid = i;
        }
        resetCapabilities();
        resetDeviceIdentity();
        gModule.login = DeviceLogin{};
        resetLocalNetwork();
    }
    clearDeviceTable();
    freeServerList();
    clearLanSearchSends();
    mastersInit(internal ? hosts : nullptr);
    _ReadNoTimeoutMarker();
    gModule.network.tcpMode = false;
    gModule.network.serversAnswered = 0;
    UpdateLocalNetworkInfo();

    TConnManager* manager = nullptr;
    if (TConnManager_create(&manager) != TERROR_OK) {
        releaseModule();
        return internal ? NETC_ER_SOCKET_SETUP : NETC_ER_RESOURCE;
    }
    {
        Lock guard(gSessionLock);
        gModule.sockets.manager = manager;
    }
    if (LinuxConnMgr_setBreakTimeCallback(manager, breakTimeCallBack, nullptr) != TERROR_OK ||
        LinuxConnMgr_setWaitTime(manager, kIdleWaitMs) != TERROR_OK) {
        releaseModule();
        return NETC_ER_RESOURCE;
    }
    gModule.options.localPort = htons(port);
    seedPortPrediction(static_cast<int32_t>(rado_platform_rand() % (internal ? 300 : 127)));
    rado_SockTaskMng_SetLockCalls(lockForTasks, unlockForTasks, nullptr);
    if (rado_SockTaskMng_Init() != 0) {
        releaseModule();
        return NETC_ER_RESOURCE;
    }
    {
        Lock guard(gSessionLock);
        gModule.tasks.aliveTask = rado_TaskMng_Create(gModule.tasks.aliveTaskPeriodMs.load(), 0, 0,
                                                      SessionAliveTaskCB, nullptr);
    }
    if (gModule.tasks.aliveTask == nullptr) {
        rado_SockTaskMng_DeInit();
        releaseModule();
        return NETC_ER_RESOURCE;
    }
    netc_Set_Packet_Handler(_NETC_Packet_Handler);
    gModule.state = internal ? NETC_STATE_INITIALISED_INTERNAL : NETC_STATE_INITIALISED;
    return 0;
}

}  // namespace

void ensureLocks() {
    static std::once_flag once;
    std::call_once(once, initLocks);
}

ModuleGate::ModuleGate() {
    gModule.inflight.fetch_add(1);
    ++tGateDepth;
    ready_ = isReady(gModule.state.load());
}

ModuleGate::~ModuleGate() {
    --tGateDepth;
    gModule.inflight.fetch_sub(1);
    if (gModule.state.load() == NETC_STATE_DEINITIALISING) {
        DrainSignal& d = drainSignal();
        {
            // The de-initialisation between its check and its wait holds the lock.
            std::lock_guard<std::mutex> g(d.lock);
        }
        d.left.notify_all();
    }
}

DeferScope::DeferScope() {
    ++tDeferDepth;
}

DeferScope::~DeferScope() {
    if (--tDeferDepth > 0 || tDeferred == nullptr) {
        return;
    }
    // Calls made by deferred calls are queued behind them; run until none is left.
    ++tDeferDepth;
    for (size_t i = 0; i < tDeferred->size(); ++i) {
        std::function<void()> call = std::move((*tDeferred)[i]);
        call();
    }
    --tDeferDepth;
    delete tDeferred;
    tDeferred = nullptr;
}

void defer(std::function<void()> call) {
    if (tDeferDepth == 0) {
        call();
        return;
    }
    if (tDeferred == nullptr) {
        tDeferred = new std::vector<std::function<void()>>();
    }
    tDeferred->push_back(std::move(call));
}

}  // namespace netc

namespace netc_test {

void setDrainLimitMs(uint32_t ms) {
    netc::gDrainLimitMs = ms != 0 ? ms : netc::kDrainLimitMs;
}

InsideLayer::InsideLayer() : gate_(new netc::ModuleGate) {}

InsideLayer::~InsideLayer() {
    delete static_cast<netc::ModuleGate*>(gate_);
}

bool InsideLayer::ready() const {
    return static_cast<netc::ModuleGate*>(gate_)->ready();
}

}  // namespace netc_test

using netc::gModule;
using netc::Lock;

extern "C" {

int32_t NETC_Initialize2(uint16_t port) {
    return netc::initialize(port, nullptr, false);
}

int32_t NETC_Initialize(uint16_t /*port*/, const char* /*host1*/, const char* /*host2*/,
                        const char* /*host3*/, const char* /*host4*/) {
    return NETC_Initialize2(0);
}

int32_t NETC_Initialize_Internal(uint16_t port, const char* host1, const char* host2,
                                 const char* host3, const char* host4, void* /*ignored*/,
                                 uint32_t magic) {
    if (magic != NETC_PRIVATE_MAGIC) {
        return NETC_WRONG_MAGIC;
    }
    if (gModule.state.load() != NETC_STATE_NOT_INITIALISED) {
        return NETC_ER_ALREADY_INITIALISED;
    }
    const bool absent1 = host1 == nullptr || host1[0] == '\0';
    const bool absent2 = host2 == nullptr || host2[0] == '\0';
    if (absent1 && absent2) {
        return NETC_ER_NO_MASTER_HOST;
    }
    const char* hosts[4] = {host1, host2, host3, host4};
    return netc::initialize(port, hosts, true);
}

int32_t NETC_DeInitialize(void) {
    netc::ensureLocks();
    std::lock_guard<std::mutex> lifecycle(netc::gLifecycleLock);
    const uint8_t state = gModule.state.load();
    if (!netc::isReady(state)) {
        return NETC_ER_NOT_INITIALISED;
    }
    if (gModule.sockets.manager == nullptr) {
        return NETC_ER_RESOURCE;
    }
    gModule.state = NETC_STATE_DEINITIALISING;
    netc::signalStateChange();  // waits that end with the layer (a listen) see it now
    // Wait until no call is inside the layer (a call made from this very thread, e.g. from a
    // callback, is allowed to stay). Calls hold their gate only for a short step, never across a
    // wait; one that does not leave within the limit is a fault elsewhere, and the layer is not
    // torn down under it: it stays initialised and the caller is told.
    {
        netc::DrainSignal& d = netc::drainSignal();
        std::unique_lock<std::mutex> g(d.lock);
        const uint32_t limitMs = netc::gDrainLimitMs.load();
        const bool drained = d.left.wait_for(g, std::chrono::milliseconds(limitMs), [] {
            return gModule.inflight.load() <= netc::tGateDepth;
        });
        if (!drained) {
            gModule.state = state;
            std::printf("NETC_DeInitialize: calls still inside the layer after %u ms\n", limitMs);
            return NETC_ER_RESOURCE;
        }
    }
    {
        Lock guard(netc::gSessionLock);
        netc::deleteModuleTask(gModule.tasks.aliveTask);
        netc::deleteModuleTask(gModule.tasks.deviceLoginTask);
        netc::deleteModuleTask(gModule.tasks.serverListTask);
        netc::deleteModuleTask(gModule.tasks.tryPortTask);
        netc::resetConnectState();
        netc::deleteModuleTask(gModule.login.keepNatTask);
        netc::deleteModuleTask(gModule.login.updateTask);
        netc::deleteModuleTask(gModule.login.refreshTask);
        netc::deleteModuleTask(gModule.login.vpgRetryTask);
        netc::deleteModuleTask(gModule.login.nbTask);
        if (gModule.login.lanListener != nullptr && gModule.sockets.manager != nullptr) {
            LinuxConnMgr_destroyConnection(gModule.sockets.manager, gModule.login.lanListener);
        }
        gModule.login.lanListener = nullptr;
        if (gModule.login.vpg != nullptr && gModule.sockets.manager != nullptr) {
            LinuxConnMgr_destroyConnection(gModule.sockets.manager, gModule.login.vpg);
        }
        gModule.login.vpg = nullptr;
        for (TConnection* c : gModule.login.probes) {
            if (gModule.sockets.manager != nullptr) {
                LinuxConnMgr_destroyConnection(gModule.sockets.manager, c);
            }
        }
        gModule.login.probes.clear();
        if (NETCSession* record = gModule.login.loginRecord.get()) {
            netc::deleteAllTasks(&record->head);
            for (TConnection*& c : record->masters.masterTcp) {
                if (c != nullptr && gModule.sockets.manager != nullptr) {
                    LinuxConnMgr_destroyConnection(gModule.sockets.manager, c);
                }
                c = nullptr;
            }
            gModule.login.loginRecord.reset();
        }
    }
    {
        // Deleting a task takes gSessionLock (the task manager's lock): it comes first.
        Lock session(netc::gSessionLock);
        Lock guard(netc::gLanSearchSendLock);
        netc::deleteModuleTask(gModule.tasks.lanSendTask);
    }
    gModule.network.serversAnswered = 0;
    gModule.options.tcpRelayOnly = false;
    gModule.options.lanTimeoutMs = -1;
    gModule.options.detectTimeoutMs = NETC_DEFAULT_DETECT_TIMEOUT_MS;
    gModule.options.p2pTimeoutMs = -1;
    netc::closeAllSessionsForDeinit();
    rado_SockTaskMng_DeInit();
    netc::releaseModule();
    gModule.network.natType = 0;
    gModule.network.natKnown = false;
    gModule.network.tcpMode = false;
    gModule.listenRunning = false;
    gModule.listenExit = false;
    gModule.rcvIdleFlag = false;
    {
        Lock guard(netc::gSessionLock);
        netc::resetDeviceIdentity();
        gModule.login = netc::DeviceLogin{};
        gModule.lanSearchGroup = 0;
    }
    gModule.state = NETC_STATE_NOT_INITIALISED;
    return 0;
}

void _ReadNoTimeoutMarker(void) {
    FILE* f = std::fopen("notimeout", "r");
    if (f != nullptr) {
        gModule.options.noTimeout = true;
        std::fclose(f);
    }
}

}  // extern "C"
