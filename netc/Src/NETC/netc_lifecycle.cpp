// The NETC layer's lifecycle: initialisation and de-initialisation, the module gate, the local
// network snapshot, the main UDP socket, the server checks, the idle pump and the small
// accessors. The option setters and the capability records are in netc_options.cpp.
#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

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
std::mutex gFeatureLock;

namespace {

// Serialises initialisation and de-initialisation with each other.
std::mutex gLifecycleLock;
std::atomic<SendSink> gSendSink{nullptr};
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
    };
    for (const Named& n : all) {
        pfm_mutex_init(n.lock, n.name);
    }
}

bool isReady(uint8_t state) {
    return state == NETC_STATE_INITIALISED || state == NETC_STATE_INITIALISED_INTERNAL;
}

// A random non-zero 16-bit value.
uint32_t randomNonZero16() {
    return static_cast<uint32_t>(rado_platform_rand() % 0xFFFF) + 1;
}

bool hexNibble(char c, uint8_t* out) {
    if (c >= '0' && c <= '9') {
        *out = static_cast<uint8_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
        *out = static_cast<uint8_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
        *out = static_cast<uint8_t>(c - 'A' + 10);
    } else {
        return false;
    }
    return true;
}

// Six hex pairs separated by one character each ("xx:xx:xx:xx:xx:xx").
bool parseMac(const char* text, uint8_t mac[6]) {
    if (text == nullptr || strnlen(text, 18) < 17) {
        return false;
    }
    for (int i = 0; i < 6; ++i) {
        uint8_t hi;
        uint8_t lo;
        if (!hexNibble(text[i * 3], &hi) || !hexNibble(text[i * 3 + 1], &lo)) {
            return false;
        }
        mac[i] = static_cast<uint8_t>((hi << 4) | lo);
    }
    return true;
}

void freeServerList() {
    Lock guard(gServerListLock);
    for (ServerEntry& e : gModule.serverList) {
        e = ServerEntry{};
    }
}

void releaseExtraSockets() {
    Lock guard(gExtraSocketLock);
    TConnManager* m = gModule.manager;
    for (int i = 0; i < kExtraSocketCount; ++i) {
        if (gModule.extraSockets[i] != nullptr && m != nullptr) {
            LinuxConnMgr_destroyConnection(m, gModule.extraSockets[i]);
        }
        gModule.extraSockets[i] = nullptr;
        gModule.extraSocketRefs[i] = 0;
    }
    resetTryPortLocked();
    if (gModule.mainUdp != nullptr && m != nullptr) {
        LinuxConnMgr_destroyConnection(m, gModule.mainUdp);
    }
    gModule.mainUdp = nullptr;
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
}  // namespace

// Frees the tables and drops the connection manager; the tail of a failed initialisation and of
// de-initialisation.
void releaseModule() {
    releaseExtraSockets();
    if (gModule.manager != nullptr) {
        LinuxConnMgr_setBreakTimeCallback(gModule.manager, nullptr, nullptr);
        TObject_decRef(gModule.manager);
        gModule.manager = nullptr;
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
    gModule.portGiven = port != 0;
    rado_platform_srand();
    gModule.natType = 0;
    gModule.natKnown = false;
    {
        Lock guard(gSessionLock);
        std::memset(gModule.learnedAddresses, 0, sizeof gModule.learnedAddresses);
        std::memset(gModule.learnedValues, 0, sizeof gModule.learnedValues);
        const int32_t count = gModule.maxSessions.load();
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
        gModule.lastConnectTimeUs = 0;
        for (int32_t i = 0; i < count; ++i) {
            NETCSession& s = gModule.sessions[i];
            std::memset(s.capabilityForm + 44, 1, 7);
            s.channelOn[0] = 1;
            s.path = NETC_PATH_NONE;
            s.chosenCandidate = -1;
            s.ownSid = i;
        }
        gModule.localCapability = NETCCapability{};
        std::memset(gModule.localCapability.capability, 1,
                    sizeof gModule.localCapability.capability);
        gModule.answerCapability = NETCCapability{};
        std::memset(gModule.capabilityQueryId, 0, sizeof gModule.capabilityQueryId);
        gModule.capabilityQueried = false;
        gModule.device = DeviceIdentity{};
        gModule.procEnvVar = 255;
        gModule.helloId = static_cast<uint16_t>(rado_platform_rand() % 0xFFFF);
        if (gModule.helloId == 0) {
            gModule.helloId = 1;
        }
        gModule.helloCounter[0] = gModule.helloCounter[1] = 0;
    }
    {
        Lock guard(gDeviceTableLock);
        std::memset(gModule.deviceTable, 0, sizeof gModule.deviceTable);
        gModule.deviceTableNext = 0;
    }
    freeServerList();
    clearLanSearchSends();
    mastersInit(internal ? hosts : nullptr);
    _ReadNoTimeoutMarker();
    gModule.tcpMode = false;
    gModule.serversAnswered = 0;
    UpdateLocalNetworkInfo();

    TConnManager* manager = nullptr;
    if (TConnManager_create(&manager) != TERROR_OK) {
        releaseModule();
        return internal ? NETC_ER_SOCKET_SETUP : NETC_ER_RESOURCE;
    }
    {
        Lock guard(gSessionLock);
        gModule.manager = manager;
    }
    if (LinuxConnMgr_setBreakTimeCallback(manager, breakTimeCallBack, nullptr) != TERROR_OK ||
        LinuxConnMgr_setWaitTime(manager, kIdleWaitMs) != TERROR_OK) {
        releaseModule();
        return NETC_ER_RESOURCE;
    }
    gModule.localPort = htons(port);
    gModule.portPrediction = rado_platform_rand() % (internal ? 300 : 127);
    rado_SockTaskMng_SetLock(&gSessionLock);
    if (rado_SockTaskMng_Init() != 0) {
        releaseModule();
        return NETC_ER_RESOURCE;
    }
    {
        Lock guard(gSessionLock);
        gModule.aliveTask = rado_TaskMng_Create(gModule.aliveTaskPeriodMs.load(), 0, 0,
                                                SessionAliveTaskCB, nullptr);
    }
    if (gModule.aliveTask == nullptr) {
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

NETCSession* sessionAt(int32_t sid) {
    if (gModule.sessions == nullptr || sid < 0 || sid >= gModule.sessionCount) {
        return nullptr;
    }
    return &gModule.sessions[sid];
}

void setSendSink(SendSink sink) {
    gSendSink.store(sink);
}

int32_t sendMessage(TConnection* connection, void* message, int32_t length, const char* address,
                    uint16_t port) {
    if (connection == nullptr) {
        return 0;
    }
    TObject_incRef(connection);
    const SendSink sink = gSendSink.load();
    const int32_t sent = sink != nullptr
                             ? sink(connection, message, length, address, port)
                             : netc_SendMessage(connection, message, length, address, port);
    TObject_decRef(connection);
    return sent;
}

TConnection* acquireMainUdp() {
    Lock guard(gExtraSocketLock);
    return acquireMainUdpLocked();
}

TConnection* acquireMainUdpLocked() {
    if (gModule.mainUdp != nullptr) {
        TObject_incRef(gModule.mainUdp);
    }
    return gModule.mainUdp;
}

void copyText(char* out, size_t size, const char* text) {
    if (size == 0) {
        return;
    }
    const size_t n = text != nullptr ? strnlen(text, size - 1) : 0;
    if (n > 0) {
        std::memcpy(out, text, n);
    }
    out[n] = '\0';
}

void deviceName(char* out) {
    std::lock_guard<std::mutex> guard(gOptionLock);
    std::memcpy(out, gModule.deviceName, sizeof gModule.deviceName);
}

uint32_t nowMs() {
    return rado_TaskMng_Now();
}

namespace {
struct StateSignal {
    std::mutex lock;
    std::condition_variable changed;
    uint64_t generation = 0;
};
StateSignal& stateSignal() {
    static StateSignal signal;
    return signal;
}
}  // namespace

void signalStateChange() {
    StateSignal& s = stateSignal();
    {
        std::lock_guard<std::mutex> g(s.lock);
        ++s.generation;
    }
    s.changed.notify_all();
}

uint64_t stateGeneration() {
    StateSignal& s = stateSignal();
    std::lock_guard<std::mutex> g(s.lock);
    return s.generation;
}

std::chrono::steady_clock::time_point deadlineAfter(int64_t ms) {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms > 0 ? ms : 0);
}

bool passed(std::chrono::steady_clock::time_point deadline) {
    return std::chrono::steady_clock::now() >= deadline;
}

void waitStateChange(uint64_t seen, uint32_t maxMs) {
    StateSignal& s = stateSignal();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs);
    std::unique_lock<std::mutex> g(s.lock);
    s.changed.wait_until(g, deadline, [&] { return s.generation != seen; });
}

int32_t wallMs32() {
    uint64_t us = 0;
    if (pfm_get_current_time(&us) != 0) {
        return -1;
    }
    return static_cast<int32_t>(static_cast<uint32_t>(us / 1000));
}

// The local address entries are sent in the sockaddr form that every address field of a body
// has (family byte 2, the main UDP socket's port, the IPv4 address), not as the snapshot keeps
// them (family byte 0, a port only when one was configured): a master copies them into the
// punch-to it sends the peer, and the peer takes from its LAN slots only addresses of family 2
// with a port, to which it sends its LAN search and its probes. In the snapshot's own form the
// peer would find nothing to use, and the LAN shortcut of the punch-to would never work.
void localAddressEntries(uint8_t out[4][16]) {
    std::memset(out, 0, 4 * 16);
    Lock guard(gSessionLock);
    const LocalNetworkInfo& info = gModule.localInfo;
    if (info.valid == 0) {
        return;
    }
    const uint16_t port = gModule.localPort.load();  // network order
    for (uint32_t i = 0; i < info.count && i < 4; ++i) {
        if (readU32(info.addresses[i] + 4) == 0) {
            continue;
        }
        out[i][1] = AF_INET;
        std::memcpy(out[i] + 2, &port, 2);
        std::memcpy(out[i] + 4, info.addresses[i] + 4, 4);
    }
}

bool recordOwnLocalAddress(const char* text) {
    if (text == nullptr) {
        return false;
    }
    // An IPv4-mapped IPv6 text ("::ffff:192.0.2.1") is cut to its dotted part.
    const char* dotted = std::strncmp(text, "::ffff:", 7) == 0 ? text + 7 : text;
    in_addr a;
    if (inet_pton(AF_INET, dotted, &a) != 1 || a.s_addr == 0) {
        return false;
    }
    Lock guard(gSessionLock);
    std::memcpy(gModule.ownLocalAddress, &a, 4);
    gModule.ownLocalKnown = true;
    return true;
}

void ownLocalAddressRecord(uint8_t out[16]) {
    std::memset(out, 0, 16);
    Lock guard(gSessionLock);
    if (!gModule.ownLocalKnown) {
        return;
    }
    const uint16_t port = gModule.localPort.load();  // network order
    out[1] = AF_INET;
    std::memcpy(out + 2, &port, 2);
    std::memcpy(out + 4, gModule.ownLocalAddress, 4);
}

bool ownLocalAddressKnown() {
    Lock guard(gSessionLock);
    return gModule.ownLocalKnown;
}

}  // namespace netc

namespace netc_test {

void refreshLocalNetwork() {
    {
        netc::Lock guard(netc::gSessionLock);
        netc::gModule.localInfo.valid = 0;
    }
    UpdateLocalNetworkInfo();
}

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
using netc::ModuleGate;

extern "C" {

void _RecordLocalAddress(TConnection* connection) {
    char text[PFM_ADDRSTRLEN] = {};
    uint16_t port = 0;
    if (connection != nullptr &&
        LinuxTConnection_getLocalAddress(connection, text, &port) == TERROR_OK) {
        netc::recordOwnLocalAddress(text);
    }
}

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
    if (gModule.manager == nullptr) {
        return NETC_ER_RESOURCE;
    }
    gModule.state = NETC_STATE_DEINITIALISING;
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
        netc::deleteModuleTask(gModule.aliveTask);
        netc::deleteModuleTask(gModule.deviceLoginTask);
        netc::deleteModuleTask(gModule.serverListTask);
        netc::deleteModuleTask(gModule.tryPortTask);
        netc::resetConnectState();
        netc::deleteModuleTask(gModule.device.keepNatTask);
        netc::deleteModuleTask(gModule.device.updateTask);
        netc::deleteModuleTask(gModule.device.refreshTask);
        netc::deleteModuleTask(gModule.device.vpgRetryTask);
        netc::deleteModuleTask(gModule.device.nbTask);
        if (gModule.device.lanListener != nullptr && gModule.manager != nullptr) {
            LinuxConnMgr_destroyConnection(gModule.manager, gModule.device.lanListener);
        }
        gModule.device.lanListener = nullptr;
        if (gModule.device.vpg != nullptr && gModule.manager != nullptr) {
            LinuxConnMgr_destroyConnection(gModule.manager, gModule.device.vpg);
        }
        gModule.device.vpg = nullptr;
        for (TConnection* c : gModule.device.probes) {
            if (gModule.manager != nullptr) {
                LinuxConnMgr_destroyConnection(gModule.manager, c);
            }
        }
        gModule.device.probes.clear();
        if (NETCSession* record = gModule.device.loginRecord.get()) {
            netc::deleteAllTasks(&record->head);
            for (TConnection*& c : record->masterTcp) {
                if (c != nullptr && gModule.manager != nullptr) {
                    LinuxConnMgr_destroyConnection(gModule.manager, c);
                }
                c = nullptr;
            }
            gModule.device.loginRecord.reset();
        }
    }
    {
        // Deleting a task takes gSessionLock (the task manager's lock): it comes first.
        Lock session(netc::gSessionLock);
        Lock guard(netc::gLanSearchSendLock);
        netc::deleteModuleTask(gModule.lanSendTask);
    }
    gModule.serversAnswered = 0;
    gModule.tcpRelayOnly = false;
    gModule.lanTimeoutMs = -1;
    gModule.detectTimeoutMs = NETC_DEFAULT_DETECT_TIMEOUT_MS;
    gModule.p2pTimeoutMs = -1;
    netc::closeAllSessionsForDeinit();
    rado_SockTaskMng_DeInit();
    netc::releaseModule();
    gModule.natType = 0;
    gModule.natKnown = false;
    gModule.tcpMode = false;
    gModule.listenRunning = false;
    gModule.listenExit = false;
    gModule.rcvIdleFlag = false;
    {
        Lock guard(netc::gSessionLock);
        gModule.device = netc::DeviceIdentity{};
        gModule.lanSearchGroup = 0;
    }
    gModule.state = NETC_STATE_NOT_INITIALISED;
    return 0;
}

void NETC_Update_Server_ProtoVer(const char* address, uint16_t port, uint8_t version) {
    NETCNetAddr sender;
    if (!netc::parseAddress(address, port, &sender)) {
        return;
    }
    Lock guard(netc::gServerListLock);
    for (netc::ServerEntry& e : gModule.serverList) {
        for (uint16_t i = 0; i < e.count; ++i) {
            if (netc::sameAddress(e.addresses[i], sender)) {
                e.versions[i] = version;
            }
        }
    }
}

int32_t _NETC_Check_Server(void) {
    // Hellos to every server of the list once a second for five seconds (task clock), until one
    // answers.
    constexpr uint32_t kCheckMs = 5000;
    constexpr uint32_t kHelloEveryMs = 1000;
    constexpr uint32_t kWaitStepMs = 100;
    {
        ModuleGate gate;
        if (!gate.ready()) {
            return NETC_ER_NOT_INITIALISED;
        }
        _OpenMainUdpSocket();
    }
    const uint32_t start = netc::nowMs();
    uint32_t nextHello = start;
    for (;;) {
        const uint64_t seen = netc::stateGeneration();
        if ((gModule.serversAnswered.load() & 1) != 0) {
            return 0;
        }
        const uint32_t now = netc::nowMs();
        if (now - start >= kCheckMs) {
            return -1;
        }
        if (static_cast<int32_t>(now - nextHello) >= 0) {
            nextHello = now + kHelloEveryMs;
            ModuleGate gate;
            if (!gate.ready()) {
                return -1;
            }
            TConnection* udp = netc::acquireMainUdp();
            // Copy the addresses first: the hellos are sent without the server-list lock.
            std::vector<NETCNetAddr> targets;
            {
                Lock guard(netc::gServerListLock);
                for (const netc::ServerEntry& e : gModule.serverList) {
                    for (uint16_t i = 0; i < e.count; ++i) {
                        targets.push_back(e.addresses[i]);
                    }
                }
            }
            for (const NETCNetAddr& a : targets) {
                char text[PFM_ADDRSTRLEN];
                if (netc::addressText(a, text)) {
                    _NETC_SendHello1(udp, text, a.port, 0, 0);
                }
            }
            TObject_decRef(udp);
        }
        netc::waitStateChange(seen, kWaitStepMs);
    }
}

void breakTimeCallBack(TConnManager* manager, void* /*user*/) {
    ModuleGate gate;
    if (!gate.ready() || !gModule.rcvIdleFlag.exchange(false)) {
        return;
    }
    if (manager != nullptr) {
        LinuxConnMgr_setWaitTime(manager, netc::kBreakWaitMs);
    }
    Lock guard(netc::gSessionLock);
    for (int32_t sid = 0; sid < gModule.sessionCount; ++sid) {
        NETCSession& s = gModule.sessions[sid];
        for (uint8_t c = 0; c < NETC_MAX_CHANNELS; ++c) {
            const NETCChannelIdleCallback idle = s.idleCallback[c];
            if (idle != nullptr && s.idleFlag[c] != 0) {
                s.idleFlag[c] = 0;
                idle(sid, c);
            }
        }
    }
}

int32_t setIdleTimeOut(uint32_t ms) {
    TConnManager* m = gModule.manager;
    if (m == nullptr) {
        return static_cast<int32_t>(ms);
    }
    return LinuxConnMgr_setWaitTime(m, ms);
}

void UpdateLocalNetworkInfo(void) {
    Lock guard(netc::gSessionLock);
    netc::LocalNetworkInfo& info = gModule.localInfo;
    if (info.valid != 0 && !gModule.portGiven.load()) {
        return;
    }
    const uint32_t oldLow = info.macLow;
    const uint32_t oldHigh = info.macHigh;
    info = netc::LocalNetworkInfo{};
    NETCInterfaceInfo interfaces;
    std::memset(&interfaces, 0, sizeof interfaces);
    const int32_t n = rado_Net_GetInterfaceInfo(&interfaces);
    char macText[18] = {};
    bool privateMac = false;
    {
        std::lock_guard<std::mutex> option(netc::gOptionLock);
        if (gModule.macSet) {
            std::memcpy(macText, gModule.macText, sizeof macText);
            privateMac = true;
        }
    }
    if (!privateMac && n > 0) {
        std::memcpy(macText, interfaces.macText, sizeof macText);
        macText[17] = '\0';
    }
    uint8_t mac[6] = {};
    const bool haveMac = netc::parseMac(macText, mac) && (privateMac || n > 0);
    if (n > 0) {
        info.valid = 1;
        info.count = static_cast<uint32_t>(n > 4 ? 4 : n);
        const uint16_t port = gModule.localPort.load();
        for (uint32_t i = 0; i < info.count; ++i) {
            std::memcpy(&info.addresses[i][2], &port, 2);
            std::memcpy(&info.addresses[i][4], &interfaces.addresses[i], 4);
        }
        std::memcpy(info.rawMacs, interfaces.mac, 6);
    }
    if (haveMac) {
        info.macLow = (static_cast<uint32_t>(mac[2]) << 24) |
                      (static_cast<uint32_t>(mac[3]) << 16) | (static_cast<uint32_t>(mac[4]) << 8) |
                      mac[5];
        info.macHigh = static_cast<uint32_t>(mac[0]) * 256 + mac[1];
    } else {
        info.macLow = oldLow;
        info.macHigh = oldHigh;
    }
    // Never an all-zero MAC: the halves seed every session's random id.
    if (info.macLow == 0) {
        info.macLow = (netc::randomNonZero16() << 16) | netc::randomNonZero16();
    }
    if (info.macHigh == 0) {
        info.macHigh = netc::randomNonZero16();
    }
}

uint16_t UpdateLocalPort(void) {
    Lock guard(netc::gSessionLock);
    const uint16_t port = gModule.localPort.load();
    if (gModule.portGiven.load()) {
        for (auto& entry : gModule.localInfo.addresses) {
            std::memcpy(&entry[2], &port, 2);
        }
    }
    return port;
}

namespace {

// A main UDP socket bound to *port (0: any; the port taken is written back), reading into
// _NETC_UdpRecvCB. Caller holds gExtraSocketLock. 0 or NETC_ER_SOCKET_SETUP.
int32_t _BindMainUdp(TConnManager* m, uint16_t* port, TConnection** out) {
    TConnection* c = nullptr;
    if (LinuxConnMgr_createConnection(m, TCONN_TYPE_UDP, TCONN_ROLE_BIND, 0, &c) != TERROR_OK) {
        return NETC_ER_SOCKET_SETUP;
    }
    const uint32_t receiveSize = netc::kMainUdpReceiveSize;
    if (LinuxTConnection_setRecvCallback(c, _NETC_UdpRecvCB, nullptr) != TERROR_OK ||
        LinuxTConnection_setup(c, nullptr, port, nullptr, _NoopConnectedCB, nullptr, _NoopErrorCB,
                               nullptr) != TERROR_OK ||
        LinuxTConnection_setOption(c, TCONN_OPTION_RECEIVE_SIZE, &receiveSize) != TERROR_OK) {
        LinuxConnMgr_destroyConnection(m, c);
        return NETC_ER_SOCKET_SETUP;
    }
    *out = c;
    return 0;
}

}  // namespace

int32_t _OpenMainUdpSocket(void) {
    Lock guard(netc::gExtraSocketLock);
    TConnManager* m = gModule.manager;
    if (m == nullptr || gModule.mainUdp != nullptr) {
        return 0;
    }
    TConnection* c = nullptr;
    uint16_t port = gModule.localPort.load();
    if (const int32_t rc = _BindMainUdp(m, &port, &c); rc != 0) {
        return rc;
    }
    gModule.localPort = port;
    gModule.mainUdp = c;
    return 0;
}

int32_t _ReopenMainUdpOnNewPort(void) {
    Lock guard(netc::gExtraSocketLock);
    TConnManager* m = gModule.manager;
    if (m == nullptr) {
        return NETC_ER_SOCKET_SETUP;
    }
    TConnection* c = nullptr;
    uint16_t port = 0;  // any: the old socket still holds its port, so this is another
    if (const int32_t rc = _BindMainUdp(m, &port, &c); rc != 0) {
        return rc;
    }
    TConnection* old = gModule.mainUdp;
    gModule.mainUdp = c;
    gModule.localPort = port;
    if (old != nullptr) {
        LinuxConnMgr_destroyConnection(m, old);
    }
    return 0;
}

void _ReadNoTimeoutMarker(void) {
    FILE* f = std::fopen("notimeout", "r");
    if (f != nullptr) {
        gModule.noTimeout = true;
        std::fclose(f);
    }
}

uint32_t make_ipv4_sockaddr(void* out, const char* address, uint16_t port) {
    if (out == nullptr) {
        return 0;
    }
    auto* a = static_cast<sockaddr_in*>(out);
    std::memset(a, 0, sizeof *a);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = address != nullptr ? inet_addr(address) : 0;
    a->sin_port = port;
    return a->sin_addr.s_addr;
}

int32_t is_valid_fd(int fd) {
    return fcntl(fd, F_GETFL) != -1 || errno != EBADF;
}

}  // extern "C"
