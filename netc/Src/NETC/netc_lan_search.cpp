// The LAN searches a caller runs: the blocking searches (NETC_Lan_Search, NETC_Lan_Search2,
// NETC_Lan_Search2_Ex) and the background device search; and the interface setting of the LAN
// broadcasts. The dispatcher records the answers (netc_lan_dispatch.cpp) into the lists these
// operations set up under gDeviceSearchLock.
#include <arpa/inet.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "netc/Include/NETCSettings.h"
#include "netc/Src/NETC/NetcConnect.h"
#include "netc/Src/NETC/NetcInternal.h"
#include "netc/Src/NETC/NetcModule.h"
#include "netc/Src/NETC/NetcSession.h"

namespace netc {
namespace {

constexpr int32_t kSearchStepMs = 50;
constexpr int32_t kDeviceListStart = 10;

TaskMngTask* gSearchTask = nullptr;  // gDeviceSearchLock
uint32_t gSearchGroup = 0;           // gDeviceSearchLock

// Makes the caller's array the active result list (gDeviceSearchLock taken inside).
void beginSearch(NETCLanSearchInfo* array, NETCLanSearchInfo2* array2, int32_t capacity) {
    Lock guard(gDeviceSearchLock);
    // Set together under one lock, so an answer never meets the new array with the old count. Each
    // caller passes one of array and array2; the other is null.
    gLanResults.array = array;
    gLanResults.array2 = array2;
    gLanResults.capacity = capacity;
    gLanResults.count = 0;
    gLanResults.resultCounter = 0;
    gLanResults.searching = true;
    gLanResults.shortList.clear();
}

// Ends the search: no answer is written into the caller's array after this.
int32_t endSearch() {
    Lock guard(gDeviceSearchLock);
    const int32_t found = gLanResults.count;
    gLanResults.searching = false;
    gLanResults.array = nullptr;
    gLanResults.array2 = nullptr;
    gLanResults.capacity = 0;
    gLanResults.count = 0;
    gLanResults.resultCounter = 0;
    return found;
}

// Checks and opens what a search needs: 0, -46, -12 or the socket's error.
int32_t prepare(const void* array, int32_t capacity, int32_t timeout) {
    if (array == nullptr || capacity <= 0 || timeout <= 0) {
        return NETC_ER_INVALID_ARGUMENT;
    }
    // The gate is left again on return, so it is not held while a search sleeps; broadcastSearch
    // enters it anew for each request.
    ModuleGate gate;
    if (!gate.ready()) {
        return NETC_ER_NOT_INITIALISED;
    }
    return _OpenMainUdpSocket();
}

void broadcastSearch(int32_t group) {
    ModuleGate gate;
    // If the module goes down during a search, nothing more is sent, but the search still runs out
    // its time.
    if (gate.ready()) {
        Lock guard(gSessionLock);
        _SendLanSearch(1, nullptr, nullptr, 0, nullptr, 0, group);
    }
}

// The blocking search of NETC_Lan_Search and NETC_Lan_Search2: a request every 50 ms, the
// groups going round 0 to 15.
int32_t search(NETCLanSearchInfo* array, NETCLanSearchInfo2* array2, int32_t capacity,
               int32_t timeout) {
    if (const int32_t rc =
            prepare(array != nullptr ? static_cast<const void*>(array) : array2, capacity, timeout);
        rc != 0) {
        return rc;
    }
    if (array != nullptr) {
        // Cleared before beginSearch, since the dispatcher may write records as soon as searching
        // is set.
        std::memset(array, 0, sizeof(NETCLanSearchInfo) * static_cast<size_t>(capacity));
    } else {
        std::memset(array2, 0, sizeof(NETCLanSearchInfo2) * static_cast<size_t>(capacity));
    }
    beginSearch(array, array2, capacity);
    // Rounded up to whole steps: a timeout of 120 ms gives (120 + 49) / 50 = 3 steps, so the
    // search lasts 150 ms.
    const int32_t steps = (timeout + kSearchStepMs - 1) / kSearchStepMs;
    const auto start = std::chrono::steady_clock::now();
    for (int32_t i = 0; i < steps; ++i) {
        broadcastSearch(i % 16);
        // Each wake time is counted from start, so the time spent sending does not add up over the
        // steps.
        std::this_thread::sleep_until(start + std::chrono::milliseconds((i + 1) * kSearchStepMs));
    }
    if (array != nullptr) {
        // Must come before endSearch, which sets count to 0; the lock is needed because answers
        // can still be added.
        Lock guard(gDeviceSearchLock);
        for (int32_t i = 0; i < gLanResults.count; ++i) {
            netc_convert_to_IPv4_addr(array[i].address);
        }
    }
    return endSearch();
}

void searchDeviceTask(TaskMngTask*, uint32_t, uint16_t, void*, int32_t expired) {
    // _SendLanSearch requires gSessionLock, so this task relies on being run with it held.
    // gDeviceSearchLock comes second, the same order as in NETC_Search_Device_Start.
    Lock guard(gDeviceSearchLock);
    if (expired != 0) {
        // The task has run out, so the pointer is cleared and resetDeviceSearch will not delete it
        // again. The list stays until the next start, result or stop call resets it.
        gSearchTask = nullptr;
        gLanResults.deviceSearchRunning = false;
        return;
    }
    _SendLanSearch(1, nullptr, nullptr, 0, nullptr, 0, static_cast<int32_t>(gSearchGroup % 16));
    ++gSearchGroup;
}

// Drops the device search's list and task (gDeviceSearchLock held).
void resetDeviceSearch() {
    if (gSearchTask != nullptr) {
        rado_TaskMng_Delete(gSearchTask);
        gSearchTask = nullptr;
    }
    gLanResults.deviceList = {};
    gLanResults.deviceListOpen = false;
    gLanResults.deviceCallback = nullptr;
    gLanResults.deviceSearchRunning = false;
    gSearchGroup = 0;
}

}  // namespace
}  // namespace netc

using netc::gLanResults;
using netc::Lock;
using netc::ModuleGate;

extern "C" {

int32_t NETC_Lan_Search(NETCLanSearchInfo* array, int32_t capacity, int32_t timeout) {
    return netc::search(array, nullptr, capacity, timeout);
}

int32_t NETC_Lan_Search2(NETCLanSearchInfo2* array, int32_t capacity, int32_t timeout) {
    return netc::search(nullptr, array, capacity, timeout);
}

int32_t NETC_Lan_Search2_Ex(NETCLanSearchInfo2* array, int32_t capacity, int32_t timeout,
                            int32_t interval) {
    // With an interval of 0 or less, remaining would never shrink and the loop below would not
    // end.
    if (interval <= 0) {
        return NETC_ER_INVALID_ARGUMENT;
    }
    if (const int32_t rc = netc::prepare(array, capacity, timeout); rc != 0) {
        return rc;
    }
    std::memset(array, 0, sizeof(NETCLanSearchInfo2) * static_cast<size_t>(capacity));
    netc::beginSearch(nullptr, array, capacity);
    int32_t remaining = timeout;
    const auto start = std::chrono::steady_clock::now();
    for (int32_t i = 1;; ++i) {
        netc::broadcastSearch(0);
        std::this_thread::sleep_until(start + std::chrono::milliseconds(i * interval));
        // Timeout 500 and interval 200 send at 0, 200 and 400 ms while remaining goes 500, 300,
        // 100. The last wait is a whole interval too, so the search ends at 600 ms.
        if (interval >= remaining) {
            break;
        }
        remaining -= interval;
    }
    return netc::endSearch();
}

int32_t NETC_Search_Device_Start(int32_t timeout, int32_t period) {
    ModuleGate gate;
    if (!gate.ready()) {
        return NETC_ER_NOT_INITIALISED;
    }
    if (timeout < 0 || period < 0) {
        return NETC_ER_INVALID_ARGUMENT;
    }
    Lock session(netc::gSessionLock);
    Lock guard(netc::gDeviceSearchLock);
    // Tested before the reset, which would otherwise delete the running search's task and list.
    if (gLanResults.deviceSearchRunning) {
        return NETC_ER_SEARCH_RUNNING;
    }
    if (const int32_t rc = _OpenMainUdpSocket(); rc != 0) {
        return rc;
    }
    // Clears what a search that ran out has left, as its list stays open after expiry. A device
    // callback is dropped too.
    netc::resetDeviceSearch();
    gLanResults.deviceSearchRunning = true;
    gLanResults.deviceListOpen = true;
    gLanResults.deviceList.reserve(netc::kDeviceListStart);
    // 0 selects 50 ms, 1 to 9 are raised to 10, and larger values are taken as they are.
    const uint32_t every = period == 0 ? 50u : period < 10 ? 10u : static_cast<uint32_t>(period);
    netc::gSearchTask = rado_TaskMng_Create(every, static_cast<uint32_t>(timeout), 0,
                                            netc::searchDeviceTask, nullptr);
    if (netc::gSearchTask == nullptr) {
        netc::resetDeviceSearch();
        return NETC_ER_NO_MEMORY;
    }
    return 0;
}

int32_t NETC_Search_Device_Result(NETCSearchDeviceInfo* array, int32_t capacity, int32_t mode) {
    if (array == nullptr || capacity <= 0 || (mode != 0 && mode != 1)) {
        return NETC_ER_INVALID_ARGUMENT;
    }
    ModuleGate gate;
    if (!gate.ready()) {
        return NETC_ER_NOT_INITIALISED;
    }
    Lock session(netc::gSessionLock);
    Lock guard(netc::gDeviceSearchLock);
    // Once the search has run out, its list is dropped here without being copied, so results have
    // to be fetched while it is running.
    if (!gLanResults.deviceSearchRunning) {
        netc::resetDeviceSearch();
        return NETC_ER_SEARCH_NOT_RUNNING;
    }
    int32_t copied = 0;
    for (NETCSearchDeviceInfo& e : gLanResults.deviceList) {
        if (copied >= capacity) {
            break;
        }
        // Mode 1 copies from the start of the list each time, mode 0 only records not passed over
        // yet. Records beyond capacity keep isNew: with five new ones and capacity 3, the first
        // mode 0 call gives three and the next two.
        if (mode == 1 || e.isNew == 1) {
            array[copied] = e;
            netc_convert_to_IPv4_addr(array[copied].address);
            ++copied;
        }
        e.isNew = 0;
    }
    return copied;
}

int32_t NETC_Search_Device_Stop(void) {
    ModuleGate gate;
    if (!gate.ready()) {
        return NETC_ER_NOT_INITIALISED;
    }
    Lock session(netc::gSessionLock);
    Lock guard(netc::gDeviceSearchLock);
    // Leftovers of a search that has run out are cleared as well, though the result is then
    // NETC_ER_SEARCH_NOT_RUNNING.
    const bool running = gLanResults.deviceSearchRunning;
    netc::resetDeviceSearch();
    return running ? 0 : NETC_ER_SEARCH_NOT_RUNNING;
}

int32_t NETC_Setting_SetInterfaces(const char* const* addresses, const char* const* netmasks,
                                   int32_t count) {
    if (count < 0) {
        return rado_Net_SetInterfaces(nullptr, nullptr, -1);
    }
    // Four is the size of the local arrays below. A count of 0 is allowed with null pointers.
    if (count > 4 || (count > 0 && (addresses == nullptr || netmasks == nullptr))) {
        return NETC_ER_INVALID_ARGUMENT;
    }
    uint32_t a[4] = {};
    uint32_t m[4] = {};
    for (int32_t i = 0; i < count; ++i) {
        in_addr x;
        in_addr y;
        if (addresses[i] == nullptr || netmasks[i] == nullptr ||
            inet_pton(AF_INET, addresses[i], &x) != 1 || inet_pton(AF_INET, netmasks[i], &y) != 1) {
            // All pairs are parsed before the setting is made, so one bad entry leaves it
            // unchanged.
            return NETC_ER_INVALID_ARGUMENT;
        }
        a[i] = x.s_addr;
        m[i] = y.s_addr;
    }
    return rado_Net_SetInterfaces(a, m, count) == 0 ? 0 : NETC_ER_INVALID_ARGUMENT;
}

}  // extern "C"
