// The module's tables: the session and pre-session tables, the device table and the server list
// the masters report.
//
// Owners and guards:
// - The session and pre-session tables (gModule.sessions, preSessions, sessionCount) are made by
//   initialisation and freed by de-initialisation (netc_lifecycle.cpp); the session units use
//   their records. gSessionLock, the session table's lock (NetcSession.h).
// - The device table (gModule.deviceTable, deviceTableNext) and the server list
//   (gModule.serverList) are owned by netc_tables.cpp: the server answers fill them through the
//   functions below, the senders that address the servers read copies through them. Each has its
//   own leaf lock, gDeviceTableLock and gServerListLock; findServerGroup takes the one after the
//   other, never both at once. (The exported NETC_Update_Server_ProtoVer and _FindDeviceTableEntry
//   are defined there too.)
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "netc/Include/NETCAPIs.h"

namespace netc {

constexpr int kMaxPreSessions = 128;
constexpr int kDeviceTableSize = 64;
constexpr int kServerListSize = 32;

// An entry of the device table (84 bytes as the masters send it).
struct DeviceTableEntry {
    uint8_t raw[84];  // [0..19] UID, [68..73] three u16 key values, [74..75] u16 server count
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

// Clears the device table / frees the server list (initialisation, de-initialisation).
void clearDeviceTable();
void freeServerList();
// Stores an 84-byte device-table entry (same UID replaced, else the rotating index).
void storeDeviceTableEntry(const uint8_t* entry84);
// Merges count addresses (sockaddr form, 16 bytes each) into the server entry of the key.
void mergeServerList(const uint16_t key[3], const uint8_t* addresses, uint32_t count,
                     uint8_t version);
// The server-list index of a UID (device table -> key -> server list), -1 when unknown.
int32_t findServerGroup(const char* uid);
// Copies of the addresses of one server-list entry (none for an index outside the list) and of
// every entry.
std::vector<NETCNetAddr> serverAddresses(int32_t index);
std::vector<NETCNetAddr> allServerAddresses();

}  // namespace netc
