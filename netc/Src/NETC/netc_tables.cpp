// The device table and the server list the masters and servers report (NetcTables.h): storing
// and merging what the answers carry, the look-ups of a device's server group and the copies the
// senders take.
#include <cstring>

#include "netc/Src/NETC/NetcConnect.h"
#include "netc/Src/NETC/NetcInternal.h"
#include "netc/Src/NETC/NetcModule.h"
#include "netc/Src/NETC/NetcSession.h"
#include "netc/Src/NETC/NetcTables.h"
#include "netc/Src/NETC/NetcWire.h"

namespace netc {

namespace {

// Keeps two fixed-size tables, each behind its own lock: raw device entries found by UID, and
// groups of server addresses found by a key of three 16-bit words. The key links them:
// findServerGroup reads it from a device's entry and searches the server list for it. Answers go
// in through storeDeviceTableEntry and mergeServerList, and senders get address copies they can
// use without a lock. A zero first byte marks a free device entry, a zero count a free server
// group.
bool sameKey(const uint16_t a[3], const uint16_t b[3]) {
    return a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
}

// The device-table index of a UID, -1 when none (gDeviceTableLock held).
int32_t deviceTableIndexLocked(const char* uid) {
    requireHeld(gDeviceTableLock);
    for (int32_t i = 0; i < kDeviceTableSize; ++i) {
        const uint8_t* raw = gModule.deviceTable[i].raw;
        if (raw[0] != 0 &&
            std::strncmp(reinterpret_cast<const char*>(raw), uid, NETC_UID_LENGTH) == 0) {
            return i;
        }
    }
    return -1;
}

}  // namespace

void clearDeviceTable() {
    Lock guard(gDeviceTableLock);
    // Zeroing also sets each entry's first byte to 0, which is what the look-ups test for a free
    // entry.
    std::memset(gModule.deviceTable, 0, sizeof gModule.deviceTable);
    gModule.deviceTableNext = 0;
}

void freeServerList() {
    Lock guard(gServerListLock);
    for (ServerEntry& e : gModule.serverList) {
        e = ServerEntry{};
    }
}

// A known UID is overwritten in place and does not move deviceTableNext. A new one takes the next
// slot in turn, so once the table is full it replaces what was stored there. The caller's buffer
// must hold at least as many bytes as raw.
void storeDeviceTableEntry(const uint8_t* entry84) {
    Lock guard(gDeviceTableLock);
    int index = -1;
    for (int i = 0; i < kDeviceTableSize; ++i) {
        if (gModule.deviceTable[i].raw[0] != 0 &&
            std::memcmp(gModule.deviceTable[i].raw, entry84, NETC_UID_LENGTH) == 0) {
            index = i;
            break;
        }
    }
    if (index < 0) {
        index = static_cast<int>(gModule.deviceTableNext++ % kDeviceTableSize);
    }
    std::memcpy(gModule.deviceTable[index].raw, entry84, sizeof gModule.deviceTable[index].raw);
}

// Adds the addresses not yet known to the group with this key, or starts a group in the first free
// entry. With no match and no free entry the answer is dropped. Addresses already stored keep
// their recorded version.
void mergeServerList(const uint16_t key[3], const uint8_t* addresses, uint32_t count,
                     uint8_t version) {
    Lock guard(gServerListLock);
    ServerEntry* entry = nullptr;
    for (ServerEntry& e : gModule.serverList) {
        if (e.count != 0 && sameKey(e.key, key)) {
            entry = &e;
            break;
        }
    }
    if (entry == nullptr) {
        for (ServerEntry& e : gModule.serverList) {
            if (e.count == 0) {
                entry = &e;
                break;
            }
        }
    }
    if (entry == nullptr) {
        return;
    }
    std::vector<NETCNetAddr> fresh;
    for (uint32_t i = 0; i < count; ++i) {
        NETCNetAddr a;
        // Each address takes 16 bytes in the input; one that does not convert is skipped and the
        // rest still count.
        if (!fromSockaddrForm(addresses + i * 16, &a)) {
            continue;
        }
        bool seen = false;
        for (uint16_t j = 0; j < entry->count && !seen; ++j) {
            seen = sameAddress(entry->addresses[j], a);
        }
        // Also compares with the addresses collected in this call, so a duplicate within one
        // answer is stored once.
        for (const NETCNetAddr& f : fresh) {
            seen = seen || sameAddress(f, a);
        }
        if (!seen) {
            fresh.push_back(a);
        }
    }
    // The count is 16 bits wide, so a batch that does not fit is dropped whole: 65530 stored plus
    // 6 new makes 65536, above 65535. Returning before the key is written leaves an unused entry
    // free.
    if (fresh.empty() || entry->count + fresh.size() > 0xffff) {
        return;
    }
    const uint16_t old = entry->count;
    if (old == 0) {
        std::memcpy(entry->key, key, sizeof entry->key);
    }
    // With 2 stored and 3 new, the group grows to 5 and the new ones go to indexes 2 to 4.
    entry->resize(static_cast<uint16_t>(old + fresh.size()));
    for (size_t i = 0; i < fresh.size(); ++i) {
        entry->addresses[old + i] = fresh[i];
        entry->versions[old + i] = version;
    }
}

// Copies the key out under the device lock and releases it before taking the server list lock, so
// the two are not nested. Returns -1 if the device or its group is unknown.
int32_t findServerGroup(const char* uid) {
    uint16_t key[3];
    {
        Lock guard(gDeviceTableLock);
        const int32_t index = deviceTableIndexLocked(uid);
        if (index < 0) {
            return -1;
        }
        for (int k = 0; k < 3; ++k) {
            key[k] = readU16(gModule.deviceTable[index].raw + 68 + 2 * k);
        }
    }
    Lock guard(gServerListLock);
    for (int32_t i = 0; i < kServerListSize; ++i) {
        const ServerEntry& e = gModule.serverList[i];
        if (e.count != 0 && sameKey(e.key, key)) {
            return i;
        }
    }
    return -1;
}

std::vector<NETCNetAddr> serverAddresses(int32_t index) {
    std::vector<NETCNetAddr> out;
    Lock guard(gServerListLock);
    // The range check lets a caller pass the -1 of findServerGroup straight in and get an empty
    // list.
    if (index < 0 || index >= kServerListSize) {
        return out;
    }
    const ServerEntry& e = gModule.serverList[index];
    for (uint16_t i = 0; i < e.count; ++i) {
        out.push_back(e.addresses[i]);
    }
    return out;
}

// Merging removes duplicates only within a group, so an address listed in two groups appears twice
// here.
std::vector<NETCNetAddr> allServerAddresses() {
    std::vector<NETCNetAddr> out;
    Lock guard(gServerListLock);
    for (const ServerEntry& e : gModule.serverList) {
        for (uint16_t i = 0; i < e.count; ++i) {
            out.push_back(e.addresses[i]);
        }
    }
    return out;
}

}  // namespace netc

extern "C" {

void NETC_Update_Server_ProtoVer(const char* address, uint16_t port, uint8_t version) {
    NETCNetAddr sender;
    if (!netc::parseAddress(address, port, &sender)) {
        return;
    }
    netc::Lock guard(netc::gServerListLock);
    for (netc::ServerEntry& e : netc::gModule.serverList) {
        for (uint16_t i = 0; i < e.count; ++i) {
            // No early exit after a match, because the same server may be listed in several
            // groups.
            if (netc::sameAddress(e.addresses[i], sender)) {
                e.versions[i] = version;
            }
        }
    }
}

int32_t _FindDeviceTableEntry(const char* uid) {
    if (uid == nullptr) {
        return -1;
    }
    netc::Lock guard(netc::gDeviceTableLock);
    return netc::deviceTableIndexLocked(uid);
}

}  // extern "C"
