// The master servers: settings, the master table and its resolution threads, custom masters and
// the device's TCP connections to the masters.
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <list>
#include <mutex>

#include "netc/Include/netc_message.h"
#include "netc/Src/NETC/NetcConnect.h"
#include "netc/Src/NETC/NetcInternal.h"
#include "netc/Src/NETC/NetcMasters.h"
#include "netc/Src/NETC/NetcModule.h"
#include "netc/Src/NETC/NetcSession.h"

namespace netc {
namespace {

constexpr int kCustomMasters = 4;
constexpr int kCustomNameSize = 128;
constexpr uint32_t kStatePollMs = 10;
constexpr uint32_t kTcpWaitMs = 30;
constexpr uint32_t kTcpNbPeriodMs = 30;
constexpr uint32_t kTcpNbTimeoutMs = 30000;
constexpr uint32_t kMasterTcpReceiveSize = 16;

// ---- settings (gSettingsLock)

struct MasterSettings {
    char names[NETC_MASTER_REGIONS][NETC_MASTER_NAME_SIZE];
    char fallback[NETC_FALLBACK_MASTERS][16];
    int32_t fallbackCount;
    uint16_t udpPort;  // host order
    // Host order, indexed like the master table. A 0 means the entry at that index gets no TCP
    // connection.
    uint16_t tcpPorts[NETC_MASTER_TABLE_SIZE];
};

// The built-in defaults. The fall-back addresses are placeholders from the documentation ranges:
// a deployment sets its masters' real addresses through NETCSettings.h.
const MasterSettings kDefaults = {
    {"netc-cn.velcorvina.com", "netc-global.velcorvina.com"},
    {"192.0.2.10", "192.0.2.11", "192.0.2.12", "198.51.100.10", "198.51.100.11", "203.0.113.10",
     "203.0.113.11"},
    NETC_FALLBACK_MASTERS,
    NETC_DEFAULT_MASTER_PORT,
    {21047, 8080, 80, 443, 8000, 80, 443, 0, 0, 0, 0, 0},
};

std::mutex gSettingsLock;
MasterSettings gSettings = kDefaults;

// Hands out a copy, so slow host lookups can work from a consistent set of values without holding
// gSettingsLock.
MasterSettings settings() {
    std::lock_guard<std::mutex> guard(gSettingsLock);
    return gSettings;
}

// ---- the master table (gMasterLock) and the resolution state (gStateLock)

MasterEntry gMasters[NETC_MASTER_TABLE_SIZE];
// Entries counted from index 0. A counted entry can still have an empty address, because
// mastersInit always counts four, so readers test the address as well.
int32_t gMasterCount = 0;
MasterResolveState gResolveState = MasterResolveState::Pending;
char gCustomNames[kCustomMasters][kCustomNameSize];         // gMasterLock
bool gRegionRunning[NETC_MASTER_REGIONS] = {false, false};  // gResolverFlagLock

// ---- resolver threads (gThreadsLock)

struct ResolverThread {
    pthread_t thread{};
    // Set as the thread's last act, which tells reapThreads that a join will not block for long.
    std::atomic<bool> done{false};
    int32_t region = -1;  // -1: the "netc_rslv_mstr" coordinator
};

std::mutex gThreadsLock;
// A list, because each thread keeps a pointer to its own node, and list nodes stay put while
// others are added, erased or spliced away.
std::list<ResolverThread> gThreads;
// Looked at before a region's lookup starts and in the wait loop of netc_resolve_master_all. It
// does not interrupt a lookup already in progress.
std::atomic<bool> gStopResolvers{false};

std::atomic<HostLookup> gHostLookup{nullptr};

int32_t lookupHost(const char* name, NETCHostList** l4, NETCHostList** l6) {
    const HostLookup hook = gHostLookup.load();
    return hook != nullptr ? hook(name, l4, l6) : netc_lookup_host(name, l4, l6);
}

// Joins the threads that have finished (all of them with all = true).
void reapThreads(bool all) {
    // Nodes are moved here under the lock but joined after it is dropped. The coordinator takes
    // gThreadsLock itself through startThread, so joining it with the lock held could deadlock.
    std::list<ResolverThread> finished;
    {
        std::lock_guard<std::mutex> guard(gThreadsLock);
        for (auto it = gThreads.begin(); it != gThreads.end();) {
            // Taken before the splice, after which the iterator belongs to the other list and
            // would lead the loop into it.
            auto next = std::next(it);
            if (all || it->done.load()) {
                finished.splice(finished.end(), gThreads, it);
            }
            it = next;
        }
    }
    for (ResolverThread& t : finished) {
        pthread_join(t.thread, nullptr);
    }
}

// Reaps finished threads first, so the list does not grow with each resolution. When the
// coordinator calls this, its own done flag is still false, so it does not try to join itself.
bool startThread(void* (*body)(void*), int32_t region) {
    reapThreads(false);
    // Held until pthread_create has returned, so reapThreads cannot see a node whose thread handle
    // is not written yet.
    std::lock_guard<std::mutex> guard(gThreadsLock);
    gThreads.emplace_back();
    ResolverThread& t = gThreads.back();
    // Must be set before the thread is created, since regionThread reads it as soon as it runs.
    t.region = region;
    if (pthread_create(&t.thread, nullptr, body, &t) != 0) {
        // The node goes away again, or reapThreads(true) would join a thread that was never
        // created.
        gThreads.pop_back();
        return false;
    }
    return true;
}

void setEntry(MasterEntry& e, uint8_t tag, uint8_t family, const char* text, uint16_t portNet) {
    std::memset(&e, 0, sizeof e);
    e.regionTag = tag;
    e.family = family;
    e.port = portNet;
    copyText(e.address, sizeof e.address, text);
}

// Appends every result of the list to table from *count with the tag; -1 when the table filled
// up (or for a missing list), else 0.
int32_t netc_update_ip(uint8_t tag, NETCHostList* list, MasterEntry* table, int32_t capacity,
                       int32_t* count, uint16_t portNet) {
    // Checked before the first write, which keeps table[*count] within the capacity.
    if (list == nullptr || count == nullptr || *count >= capacity) {
        return -1;
    }
    if (list->count == 0 || list->head == nullptr) {
        return 0;
    }
    const NETCHostNode* node = list->head;
    // Ends on a null link or on coming back to the head, so both straight and circular lists work.
    do {
        char text[64] = {};
        // An address that cannot be turned into text is passed over without using up a slot.
        if (netc_netaddr_get_content(&node->addr, sizeof text, text, nullptr, nullptr) == 0) {
            setEntry(table[*count], tag, node->addr.family, text, portNet);
            ++*count;
            // Also reports -1 when the last address fits exactly: with capacity 12 and *count at
            // 11, one more address is stored, *count becomes 12 and the result is -1.
            if (*count >= capacity) {
                return -1;
            }
        }
        node = node->next;
    } while (node != nullptr && node != list->head);
    return 0;
}

// Looks name up and appends its IPv4, then its IPv6 results.
void resolveInto(const char* name, uint8_t tag, MasterEntry* table, int32_t capacity,
                 int32_t* count, uint16_t portNet) {
    if (name == nullptr || name[0] == '\0') {
        return;
    }
    NETCHostList* l4 = nullptr;
    NETCHostList* l6 = nullptr;
    // A name that fails leaves the table and the count alone, so the caller's other names still
    // contribute.
    if (lookupHost(name, &l4, &l6) != 0) {
        return;
    }
    // The results are ignored on purpose of keeping what fits: once the table is full, the second
    // call adds nothing.
    netc_update_ip(tag, l4, table, capacity, count, portNet);
    netc_update_ip(tag, l6, table, capacity, count, portNet);
    netc_free_host_list(l4);
    netc_free_host_list(l6);
}

// The region indexes the name table unchecked, so it must lie in 0 to NETC_MASTER_REGIONS - 1.
// Region threads run this side by side and append to the same table, each under gMasterLock.
int32_t netc_resolve_master(int32_t region) {
    const MasterSettings s = settings();
    const uint16_t portNet = htons(s.udpPort);
    const char* name = s.names[region];
    // An empty name skips the lookup, and the region then reports by what the table already holds.
    if (name[0] != '\0') {
        NETCHostList* l4 = nullptr;
        NETCHostList* l6 = nullptr;
        if (lookupHost(name, &l4, &l6) != 0) {
            // The name does not resolve: the fall-back addresses take entries 0 onwards.
            Lock guard(gMasterLock);
            for (int32_t i = 0; i < s.fallbackCount; ++i) {
                setEntry(gMasters[i], 1, 0, s.fallback[i], portNet);
            }
            gMasterCount = s.fallbackCount;
        } else {
            Lock guard(gMasterLock);
            netc_update_ip(static_cast<uint8_t>(region), l4, gMasters, NETC_MASTER_TABLE_SIZE,
                           &gMasterCount, portNet);
            netc_update_ip(static_cast<uint8_t>(region), l6, gMasters, NETC_MASTER_TABLE_SIZE,
                           &gMasterCount, portNet);
            guard.unlock();
            netc_free_host_list(l4);
            netc_free_host_list(l6);
        }
    }
    Lock guard(gMasterLock);
    // The count covers both regions, so a region that added nothing still reports Resolved when
    // the other has filled entries.
    if (gMasterCount > 0) {
        // Wipes what an earlier resolution left behind, since NETC_Resolve_MasterServer_Name
        // resets only the count and not the entries.
        for (int32_t i = gMasterCount; i < NETC_MASTER_TABLE_SIZE; ++i) {
            std::memset(&gMasters[i], 0, sizeof gMasters[i]);
        }
        // This takes gStateLock while gMasterLock is held. Taking the two in the opposite order
        // elsewhere could deadlock.
        setMasterResolveState(MasterResolveState::Resolved);
        return 0;
    }
    setMasterResolveState(MasterResolveState::Failed);
    return NETC_ER_NO_MASTER_ADDRESS;
}

void* regionThread(void* argument) {
    auto* self = static_cast<ResolverThread*>(argument);
    rado_platform_set_thread_name("netc_rslvmtr_new");
    const int32_t region = self->region;
    if (masterResolveState() != MasterResolveState::Resolved && !gStopResolvers.load()) {
        netc_resolve_master(region);
    }
    {
        // netc_resolve_master_all holds this lock from starting the thread until the flag is set,
        // so even a very quick thread clears the flag after it was set, not before.
        Lock guard(gResolverFlagLock);
        gRegionRunning[region] = false;
    }
    // Nothing may touch self after this store, because reapThreads may then join the thread and
    // free the node.
    self->done = true;
    return nullptr;
}

// Does the waiting of netc_resolve_master_all on its own thread, so that
// NETC_Resolve_MasterServer_Name can return at once.
void* coordinatorThread(void* argument) {
    auto* self = static_cast<ResolverThread*>(argument);
    rado_platform_set_thread_name("netc_rslv_mstr");
    if (masterResolveState() != MasterResolveState::Resolved) {
        netc_resolve_master_all();
    }
    self->done = true;
    return nullptr;
}

// Leaves the resolution state alone; callers set it themselves.
void clearTable() {
    Lock guard(gMasterLock);
    std::memset(gMasters, 0, sizeof gMasters);
    gMasterCount = 0;
}

// A device TCP master connection settled: no longer pending, counted when it connected,
// released when it failed.
void settleMasterTcp(NETCSession* session, TConnection* connection, bool connected) {
    ModuleGate gate;
    if (!gate.ready()) {
        return;
    }
    Lock guard(gSessionLock);
    for (int i = 0; i < NETC_MASTER_TABLE_SIZE; ++i) {
        // The slot is found by pointer, so a callback for a connection that was already released
        // or replaced matches nothing and changes no counter.
        if (session->masters.masterTcp[i] != connection) {
            continue;
        }
        session->masters.masterTcpState[i] =
            connected ? MasterTcpState::Connected : MasterTcpState::Closed;
        if (!connected) {
            if (gModule.sockets.manager != nullptr) {
                LinuxConnMgr_destroyConnection(gModule.sockets.manager, connection);
            }
            session->masters.masterTcp[i] = nullptr;
        }
        Lock state(gStateLock);
        // The count may already be 0, because NETC_TcpConnectToMaster zeroes it when a stop is
        // requested. Without the test it would wrap below zero.
        if (session->masters.masterConnectsPending > 0) {
            --session->masters.masterConnectsPending;
        }
        if (connected) {
            ++session->masters.mastersConnected;
        }
        state.unlock();
        // The first master connection also supplies the device's own local address, if that is not
        // known yet.
        if (connected && !ownLocalAddressKnown()) {
            _RecordLocalAddress(connection, 1);
        }
        // Lets the wait in NETC_TcpConnectToMaster look at the new counters.
        signalStateChange();
        return;
    }
}

// The user pointer is the session given at set-up, so the session has to outlive its master
// connections.
void masterTcpConnected(TConnection* connection, void* user) {
    settleMasterTcp(static_cast<NETCSession*>(user), connection, true);
}

void masterTcpFailed(TConnection* connection, int32_t /*kind*/, void* user) {
    settleMasterTcp(static_cast<NETCSession*>(user), connection, false);
}

// Empties every slot but leaves the states and counters as they are, which is why callers go on to
// markUnconnectedClosed.
void releaseMasterTcp(NETCSession* session) {
    for (int i = 0; i < NETC_MASTER_TABLE_SIZE; ++i) {
        if (session->masters.masterTcp[i] != nullptr && gModule.sockets.manager != nullptr) {
            LinuxConnMgr_destroyConnection(gModule.sockets.manager, session->masters.masterTcp[i]);
        }
        session->masters.masterTcp[i] = nullptr;
    }
}

bool stopRequested(const NETCSession* session) {
    return session->stops.ownStop != 0 || gModule.stopAllConnects.load();
}

// Marks the states of the connections that did not connect as closed.
void markUnconnectedClosed(NETCSession* session) {
    for (int i = 0; i < NETC_MASTER_TABLE_SIZE; ++i) {
        if (session->masters.masterTcpState[i] != MasterTcpState::Connected) {
            session->masters.masterTcpState[i] = MasterTcpState::Closed;
        }
    }
}

// Starts a TCP connection to every master entry; 0 or the first failing step's error.
int32_t _TcpConnectMastersLocked(NETCSession* session) {
    if (gModule.sockets.manager == nullptr) {
        return NETC_ER_SOCKET_SETUP;
    }
    // Working from a copy means gMasterLock is not held while connections are created.
    MasterTable table;
    copyMasterTable(&table);
    netc::requireHeld(netc::gSessionLock);
    {
        // Both counters restart before the first connection is set up, so its callback counts from
        // zero.
        Lock state(gStateLock);
        session->masters.mastersConnected = 0;
        session->masters.masterConnectsPending = 0;
    }
    session->peer.tcpClosed = 0;
    for (int i = 0; i < NETC_MASTER_TABLE_SIZE; ++i) {
        // The table can have holes, so an empty entry is skipped rather than ending the loop.
        if (table.entries[i].address[0] == '\0') {
            continue;
        }
        const uint16_t tcpPort = masterTcpPort(i);
        if (tcpPort == 0) {
            continue;
        }
        // A connection left from an earlier attempt is destroyed before its slot is used again, or
        // the only pointer to it here would be lost.
        if (session->masters.masterTcp[i] != nullptr) {
            LinuxConnMgr_destroyConnection(gModule.sockets.manager, session->masters.masterTcp[i]);
            session->masters.masterTcp[i] = nullptr;
        }
        session->masters.masterTcpState[i] = MasterTcpState::None;
        TConnection* c = nullptr;
        TERROR rc = LinuxConnMgr_createConnection(gModule.sockets.manager, TCONN_TYPE_TCP,
                                                  TCONN_ROLE_CLIENT, 0, &c);
        if (rc != TERROR_OK) {
            return rc;
        }
        // The slot and the pending count are filled in before the set-up, because the callbacks
        // find the connection by its slot and take one off the count.
        session->masters.masterTcp[i] = c;
        {
            Lock state(gStateLock);
            ++session->masters.masterConnectsPending;
        }
        uint16_t portNet = htons(tcpPort);
        const uint32_t receiveSize = kMasterTcpReceiveSize;
        rc = LinuxTConnection_setRecvCallback(c, _NETC_TcpRecvCB, nullptr);
        if (rc == TERROR_OK) {
            rc = LinuxTConnection_setup(c, table.entries[i].address, &portNet, nullptr,
                                        masterTcpConnected, session, masterTcpFailed, session);
        }
        if (rc == TERROR_OK) {
            rc = LinuxTConnection_setOption(c, TCONN_OPTION_RECEIVE_SIZE, &receiveSize);
        }
        // Undoes this entry's slot and pending count and ends the loop. Connections already
        // started for earlier entries keep their slots.
        if (rc != TERROR_OK) {
            // The set-up failure callback (if one follows) finds no pending connection left.
            LinuxConnMgr_destroyConnection(gModule.sockets.manager, c);
            session->masters.masterTcp[i] = nullptr;
            Lock state(gStateLock);
            --session->masters.masterConnectsPending;
            return rc;
        }
    }
    return 0;
}

int32_t _TcpConnectMasters(NETCSession* session) {
    netc::Lock guard(netc::gSessionLock);
    return _TcpConnectMastersLocked(session);
}

// How the master TCP connects stand: connected ones, and connects not settled yet.
struct MasterTcpProgress {
    uint32_t connected;
    uint32_t pending;
};
MasterTcpProgress masterTcpProgress(const NETCSession* session) {
    // Both counters are read under one lock. settleMasterTcp changes them together, so a
    // connection that has just succeeded cannot show up as neither pending nor connected.
    Lock state(gStateLock);
    return {session->masters.mastersConnected, session->masters.masterConnectsPending};
}

// Periodic check behind NETC_TcpConnectToMasterNB. It reads the counters kept by the connection
// callbacks and reports the outcome through tcpNbState.
void tcpMasterNbTask(TaskMngTask* task, uint32_t /*period*/, uint16_t /*argument*/, void* user,
                     int32_t expired) {
    auto* session = static_cast<NETCSession*>(user);
    ModuleGate gate;
    if (!gate.ready()) {
        return;
    }
    const MasterTcpProgress progress = masterTcpProgress(session);
    // Last run, at the time limit: with no connection made the attempt counts as failed, and the
    // task removes its own node.
    if (expired != 0) {
        if (progress.connected == 0) {
            session->masters.tcpNbState = MasterTcpNbState::Failed;
        }
        SessionTaskDeleteNode(&session->head.tasks, task, 0);
        return;
    }
    // One success is enough: with three connects started and one made, connected is 1 and pending
    // 2, and the state becomes Connected. With none connected, failure is declared only once
    // nothing is pending.
    if (progress.connected != 0 || progress.pending == 0) {
        session->masters.tcpNbState =
            progress.connected != 0 ? MasterTcpNbState::Connected : MasterTcpNbState::Failed;
        if (progress.connected != 0) {
            gModule.network.tcpMode = true;
            gModule.network.natType = 10;
        }
        SessionTaskCleanNodesWithType(&session->head.tasks, kTaskTcp);
        return;
    }
    if (stopRequested(session)) {
        releaseMasterTcp(session);
        markUnconnectedClosed(session);
        SessionTaskCleanNodesWithType(&session->head.tasks, kTaskTcp);
    }
}

}  // namespace

// Covers the region threads only; a coordinator that is still waiting does not count.
bool resolutionRunning() {
    Lock guard(gResolverFlagLock);
    return gRegionRunning[0] || gRegionRunning[1];
}

// Passing null brings back netc_lookup_host.
void setHostLookup(HostLookup lookup) {
    gHostLookup.store(lookup);
}

// Entries and count are copied under one lock, so they belong to the same moment.
void copyMasterTable(MasterTable* out) {
    Lock guard(gMasterLock);
    std::memcpy(out->entries, gMasters, sizeof gMasters);
    out->count = gMasterCount;
}

MasterResolveState masterResolveState() {
    Lock guard(gStateLock);
    return gResolveState;
}

void setMasterResolveState(MasterResolveState state) {
    {
        Lock guard(gStateLock);
        gResolveState = state;
    }
    // Signalled after gStateLock is released. Changing the state through this function is what
    // lets waiters such as netc_resolve_master_all see it promptly.
    signalStateChange();
}

// An index outside the table gives 0, which the connect loop treats as no TCP port. The live
// settings are read, so a changed port applies from the next connect.
uint16_t masterTcpPort(int index) {
    if (index < 0 || index >= NETC_MASTER_TABLE_SIZE) {
        return 0;
    }
    std::lock_guard<std::mutex> guard(gSettingsLock);
    return gSettings.tcpPorts[index];
}

// With hosts given, their text goes straight into the table without a lookup and the state is
// Resolved at once. With null the table stays empty and Pending until a resolution runs.
void mastersInit(const char* const hosts[4]) {
    // Clears the flag left by mastersDeinit; otherwise new region threads would end without
    // looking anything up.
    gStopResolvers = false;
    clearTable();
    setMasterResolveState(MasterResolveState::Pending);
    if (hosts == nullptr) {
        return;
    }
    const uint16_t portNet = htons(NETC_DEFAULT_MASTER_PORT);
    Lock guard(gMasterLock);
    for (int i = 0; i < 4; ++i) {
        if (hosts[i] != nullptr && hosts[i][0] != '\0') {
            // Each host keeps its own index even when others are blank, so it stays paired with
            // the TCP port of that index.
            setEntry(gMasters[i], 1, 0, hosts[i], portNet);
        }
    }
    gMasterCount = 4;
    guard.unlock();
    setMasterResolveState(MasterResolveState::Resolved);
}

void mastersDeinit() {
    // Set before the join, so threads that have not begun a lookup skip it and the coordinator
    // leaves its wait loop. A lookup already running has to finish, so this call can block for
    // that long.
    gStopResolvers = true;
    reapThreads(true);
    {
        Lock guard(gResolverFlagLock);
        gRegionRunning[0] = gRegionRunning[1] = false;
    }
    // Done only after the join, so that none of the joined threads can write to the table again.
    clearTable();
    {
        Lock guard(gMasterLock);
        std::memset(gCustomNames, 0, sizeof gCustomNames);
    }
    setMasterResolveState(MasterResolveState::Pending);
}

int32_t netc_resolve_master_all() {
    {
        Lock guard(gResolverFlagLock);
        for (int32_t region = 0; region < NETC_MASTER_REGIONS; ++region) {
            // A region whose thread is still running is not started twice. The flag is set only
            // when the thread really started.
            if (!gRegionRunning[region] && startThread(regionThread, region)) {
                gRegionRunning[region] = true;
            }
        }
    }
    for (;;) {
        const uint64_t seen = stateGeneration();
        // The first region to finish ends the wait, and the other may still be adding entries
        // after this returns.
        if (masterResolveState() != MasterResolveState::Pending || gStopResolvers.load()) {
            break;
        }
        waitStateChange(seen, kStatePollMs);
    }
    Lock guard(gMasterLock);
    return gMasterCount != 0 ? 0 : NETC_ER_NO_MASTER_ADDRESS;
}

void _ResolveCustomMasters() {
    char names[kCustomMasters][kCustomNameSize];
    {
        Lock guard(gMasterLock);
        // Copied out so that the lookups below run without gMasterLock, which other threads need
        // to read the table.
        std::memcpy(names, gCustomNames, sizeof names);
    }
    // An empty first name means no custom masters, as NETC_Add_MasterServer refuses to store the
    // others without it.
    if (names[0][0] == '\0') {
        return;
    }
    const uint16_t portNet = htons(settings().udpPort);
    MasterEntry scratch[NETC_MASTER_TABLE_SIZE] = {};
    int32_t count = 0;
    for (const auto& name : names) {
        resolveInto(name, 1, scratch, NETC_MASTER_TABLE_SIZE, &count, portNet);
    }
    Lock guard(gMasterLock);
    int32_t next = 0;
    for (int32_t i = 0; i < NETC_MASTER_TABLE_SIZE; ++i) {
        if (gMasters[i].address[0] != '\0') {
            // Ends up one past the last entry in use, not at the first hole: with addresses at 0
            // and 2, appending starts at 3.
            next = i + 1;
        }
    }
    for (int32_t i = 0; i < count && next < NETC_MASTER_TABLE_SIZE; ++i, ++next) {
        setEntry(gMasters[next], 1, 0, scratch[i].address, portNet);
    }
}

// Unlike _ResolveCustomMasters, this replaces the whole table. It returns -1 without custom names,
// 0 when none of them resolved, and otherwise the number of entries.
int32_t useCustomMastersFromFirst() {
    char names[kCustomMasters][kCustomNameSize];
    {
        Lock guard(gMasterLock);
        std::memcpy(names, gCustomNames, sizeof names);
    }
    if (names[0][0] == '\0') {
        return -1;
    }
    const uint16_t portNet = htons(settings().udpPort);
    MasterEntry scratch[NETC_MASTER_TABLE_SIZE] = {};
    int32_t count = 0;
    for (const auto& name : names) {
        resolveInto(name, 1, scratch, NETC_MASTER_TABLE_SIZE, &count, portNet);
    }
    // Leaves before the table is cleared, so the present masters stay in use when no custom name
    // resolves.
    if (count == 0) {
        return 0;
    }
    {
        Lock guard(gMasterLock);
        std::memset(gMasters, 0, sizeof gMasters);
        for (int32_t i = 0; i < count; ++i) {
            setEntry(gMasters[i], 1, 0, scratch[i].address, portNet);
        }
        gMasterCount = count;
    }
    // Set after the table is filled, so whoever sees Resolved finds the new entries.
    setMasterResolveState(MasterResolveState::Resolved);
    return count;
}

}  // namespace netc

using netc::gModule;
using netc::Lock;
using netc::ModuleGate;

extern "C" {

// The length check leaves room for the terminator, which the strcpy below depends on. An empty
// host is accepted and turns off the lookup for that region.
int32_t NETC_Setting_SetMasterName(int32_t region, const char* host) {
    if (region < 0 || region >= NETC_MASTER_REGIONS || host == nullptr ||
        strnlen(host, NETC_MASTER_NAME_SIZE) >= NETC_MASTER_NAME_SIZE) {
        return NETC_ER_INVALID_ARGUMENT;
    }
    std::lock_guard<std::mutex> guard(netc::gSettingsLock);
    std::memset(netc::gSettings.names[region], 0, NETC_MASTER_NAME_SIZE);
    std::strcpy(netc::gSettings.names[region], host);
    return 0;
}

int32_t NETC_Setting_SetFallbackMasters(const char* const* addresses, int32_t count) {
    if (count < 0 || count > NETC_FALLBACK_MASTERS || (count > 0 && addresses == nullptr)) {
        return NETC_ER_INVALID_ARGUMENT;
    }
    // Addresses are checked and gathered here first, so one bad address leaves the settings as
    // they were. A count of 0 removes all the fall-back addresses.
    char copy[NETC_FALLBACK_MASTERS][16] = {};
    for (int32_t i = 0; i < count; ++i) {
        in_addr a;
        if (addresses[i] == nullptr || strnlen(addresses[i], 16) >= 16 ||
            inet_pton(AF_INET, addresses[i], &a) != 1) {
            return NETC_ER_INVALID_ARGUMENT;
        }
        std::strcpy(copy[i], addresses[i]);
    }
    std::lock_guard<std::mutex> guard(netc::gSettingsLock);
    std::memcpy(netc::gSettings.fallback, copy, sizeof copy);
    netc::gSettings.fallbackCount = count;
    return 0;
}

// Takes host order. Table entries already filled keep their old port; the new one is used when
// entries are next resolved.
int32_t NETC_Setting_SetMasterPort(uint16_t port) {
    if (port == 0) {
        return NETC_ER_INVALID_ARGUMENT;
    }
    std::lock_guard<std::mutex> guard(netc::gSettingsLock);
    netc::gSettings.udpPort = port;
    return 0;
}

// Replaces only the first count ports: with count 2, indexes 0 and 1 change and the rest keep
// their values. Ports are in host order.
int32_t NETC_Setting_SetMasterTcpPorts(const uint16_t* ports, int32_t count) {
    if (count < 0 || count > NETC_MASTER_TABLE_SIZE || (count > 0 && ports == nullptr)) {
        return NETC_ER_INVALID_ARGUMENT;
    }
    std::lock_guard<std::mutex> guard(netc::gSettingsLock);
    for (int32_t i = 0; i < count; ++i) {
        netc::gSettings.tcpPorts[i] = ports[i];
    }
    return 0;
}

void NETC_Setting_ResetMasters(void) {
    std::lock_guard<std::mutex> guard(netc::gSettingsLock);
    netc::gSettings = netc::kDefaults;
}

void NETC_Resolve_MasterServer_Name(void) {
    ModuleGate gate;
    if (!gate.ready()) {
        return;
    }
    // No lookup is started in this state; the table is kept as it stands and declared resolved.
    if (gModule.state.load() == NETC_STATE_INITIALISED_INTERNAL) {
        netc::setMasterResolveState(netc::MasterResolveState::Resolved);
        return;
    }
    // Has to leave Resolved before any thread starts, as both thread bodies skip their work in
    // that state.
    netc::setMasterResolveState(netc::MasterResolveState::Pending);
    {
        Lock guard(netc::gMasterLock);
        netc::gMasterCount = 0;
    }
    // Read again because a region thread from an earlier call may have finished in the meantime;
    // if it resolved, no coordinator is needed.
    const netc::MasterResolveState state = netc::masterResolveState();
    if (state == netc::MasterResolveState::Pending || state == netc::MasterResolveState::Failed) {
        netc::startThread(netc::coordinatorThread, -1);
    }
}

// Only stores the names; they are looked up later. A null among the last three keeps the name
// stored at that position, while an empty string clears it.
int32_t NETC_Add_MasterServer(const char* name1, const char* name2, const char* name3,
                              const char* name4) {
    ModuleGate gate;
    if (!gate.ready()) {
        return NETC_ER_NOT_INITIALISED;
    }
    if (name1 == nullptr || name1[0] == '\0') {
        return NETC_ER_NO_FIRST_MASTER;
    }
    const char* names[4] = {name1, name2, name3, name4};
    Lock guard(netc::gMasterLock);
    for (int i = 0; i < 4; ++i) {
        if (names[i] != nullptr) {
            std::memset(netc::gCustomNames[i], 0, sizeof netc::gCustomNames[i]);
            netc::copyText(netc::gCustomNames[i], sizeof netc::gCustomNames[i], names[i]);
        }
    }
    return 0;
}

// Blocks until one master is connected, giving 1, or until no connect is pending, giving -1. It
// has no time limit of its own and relies on the connection callbacks or a stop request to end.
int32_t NETC_TcpConnectToMaster(NETCSession* session) {
    if (session == nullptr) {
        return -1;
    }
    {
        ModuleGate gate;
        if (!gate.ready() || netc::_TcpConnectMasters(session) != 0) {
            return -1;
        }
    }
    bool released = false;
    for (;;) {
        ModuleGate gate;
        if (!gate.ready()) {
            return -1;
        }
        const uint64_t seen = netc::stateGeneration();
        const netc::MasterTcpProgress progress = netc::masterTcpProgress(session);
        // Tested before the stop request, so a connection already made wins over a stop.
        if (progress.connected != 0) {
            break;
        }
        if (progress.pending == 0) {
            return -1;
        }
        // Runs once. Zeroing the pending count makes the next pass return -1, as the released
        // connections no longer match a slot and cannot lower it themselves.
        if (!released && netc::stopRequested(session)) {
            Lock guard(netc::gSessionLock);
            netc::releaseMasterTcp(session);
            netc::markUnconnectedClosed(session);
            released = true;
            Lock state(netc::gStateLock);
            session->masters.masterConnectsPending = 0;
        }
        netc::waitStateChange(seen, netc::kTcpWaitMs);
    }
    gModule.network.tcpMode = true;
    gModule.network.natType = 10;
    return 1;
}

// The caller holds gSessionLock. A return of 0 means only that the connects and the watching task
// were started; the result shows up later in tcpNbState.
int32_t NETC_TcpConnectToMasterNBLocked(NETCSession* session) {
    netc::requireHeld(netc::gSessionLock);
    if (session == nullptr) {
        return -1;
    }
    ModuleGate gate;
    if (!gate.ready()) {
        return NETC_ER_NOT_INITIALISED;
    }
    session->masters.tcpNbState = netc::MasterTcpNbState::Connecting;
    {
        Lock state(netc::gStateLock);
        session->masters.mastersConnected = 0;
        session->masters.masterConnectsPending = 0;
    }
    const int32_t rc = netc::_TcpConnectMastersLocked(session);
    if (rc != 0) {
        return rc;
    }
    TaskMngTask* task = rado_TaskMng_Create(netc::kTcpNbPeriodMs, netc::kTcpNbTimeoutMs, 0,
                                            netc::tcpMasterNbTask, session);
    if (task == nullptr) {
        return NETC_ER_RESOURCE;
    }
    // Filed under kTaskTcp, the type tcpMasterNbTask cleans up when the attempt is settled or
    // stopped.
    SessionTaskAddNode(&session->head.tasks, kTaskTcp, task);
    return 0;
}

int32_t NETC_TcpConnectToMasterNB(NETCSession* session) {
    Lock guard(netc::gSessionLock);
    return NETC_TcpConnectToMasterNBLocked(session);
}

}  // extern "C"
