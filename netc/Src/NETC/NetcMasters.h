// The master servers of the NETC layer: the two region names, the master table they resolve
// into (with the fall-back addresses when a name does not resolve), the custom master names and
// the device's TCP connections to the masters.
//
// Threads: a resolution runs on joinable threads ("netc_rslv_mstr", "netc_rslvmtr_new", at most
// one per region at a time); de-initialisation joins every one of them, so none outlives the
// layer. The master table changes only under gMasterLock, the resolution state under gStateLock.
#pragma once

#include <cstdint>

#include "netc/Include/NETCAPIs.h"
#include "netc/Include/NETCSettings.h"
#include "netc/Include/pfm_net.h"

struct NETCSession;

namespace netc {

// One entry of the master table.
struct MasterEntry {
    uint8_t regionTag;  // region of the name it came from; 1 for fall-back and custom entries
    uint8_t family;     // 0 IPv4, 1 IPv6
    uint16_t port;      // network order
    char address[60];   // at most 59 characters
};

// A consistent copy of the master table, taken under gMasterLock: what a connect reads.
struct MasterTable {
    MasterEntry entries[NETC_MASTER_TABLE_SIZE];
    int32_t count;  // entries counted by the resolution (custom entries may follow it)
};
void copyMasterTable(MasterTable* out);

// Resolution state of the master names.
enum class MasterResolveState : int32_t {
    Pending = 0,  // resolving or not yet resolved
    Resolved = 1,
    Failed = 2,
};
MasterResolveState masterResolveState();
void setMasterResolveState(MasterResolveState state);

// Initialisation: clears the table and the state. With hosts (the internal initialisation),
// entries 0 to 3 become those hosts and the state 1.
void mastersInit(const char* const hosts[4]);
// De-initialisation: joins every resolver thread, then clears the table and the state.
void mastersDeinit();

// True while a region's resolver thread runs.
bool resolutionRunning();

// The connect's steps (called by the client connect).
int32_t netc_resolve_master_all();
void _ResolveCustomMasters();
// The device login's fall-back when its masters do not answer: the custom master names
// (NETC_Add_MasterServer) resolved into the master table from entry 0 on, in place of what was
// there, and the resolution state 1. The number of entries written; 0 when none resolved (the
// table is then left as it was); -1 when no custom name is set.
int32_t useCustomMastersFromFirst();
// The host lookup of the resolution (netc_lookup_host unless a test replaced it; null restores).
using HostLookup = int32_t (*)(const char* name, NETCHostList** l4, NETCHostList** l6);
void setHostLookup(HostLookup lookup);

// The TCP port of a master-table index (host order), 0 for none.
uint16_t masterTcpPort(int index);

}  // namespace netc

extern "C" {
int32_t NETC_TcpConnectToMaster(NETCSession* session);
int32_t NETC_TcpConnectToMasterNB(NETCSession* session);
int32_t NETC_TcpConnectToMasterNBLocked(NETCSession* session);  // gSessionLock held
}
