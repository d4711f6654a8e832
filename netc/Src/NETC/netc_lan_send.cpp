// LAN search requests and answers on their way out: the senders, the table of pending sends that
// repeats them a few passes later, and the device side's tasks for pre-sessions (the LAN connect
// answers and the pre-session time-out).
#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include "netc/Src/NETC/NetcInternal.h"
#include "netc/Src/NETC/NetcMessage.h"
#include "netc/Src/NETC/NetcModule.h"
#include "netc/Src/NETC/NetcSession.h"
#include "netc/Src/NETC/NetcWire.h"

namespace netc {
namespace {

constexpr int kPendingSends = 100;
constexpr uint32_t kSendTaskPeriodMs = 10;
constexpr uint32_t kPrecheckPeriodMs = 100;
constexpr uint32_t kPrecheckTimeoutMs = 30000;
constexpr uint32_t kPreSessionPeriodMs = 10000;
constexpr uint32_t kPreSessionTimeoutMs = 60000;

// One pending LAN search send (gLanSearchSendLock).
struct PendingLanSend {
    // Twelve bytes are stored, but AddSendLANSearch compares only the first 8 to find duplicates,
    // and the senders take an 8-byte ID.
    uint8_t randomId[12];
    // Not terminated, so lanSendTask copies it to a buffer one longer. A first byte of 0 stands
    // for no UID.
    char uid[NETC_UID_LENGTH];
    // The search mode, or the result code when answer is set.
    int32_t mode;
    // Passes still to wait: 0 goes out on the next pass, 2 on the third, after about 30 ms.
    int32_t delay;
    NETCNetAddr address;
    int32_t group;
    uint8_t pending;
    uint8_t hasAddress;
    uint8_t answer;
};

PendingLanSend gSends[kPendingSends];
int32_t gPendingCount = 0;

void sendLanSearch(uint8_t mark, const char* uid, const uint8_t* randomId8, int32_t mode,
                   const char* address, uint16_t port, int32_t group) {
    NetcMessage m(0, 0);
    buildLanSearch(m, mark, uid, randomId8, mode, group);
    TConnection* main = acquireMainUdp();
    if (address != nullptr) {
        sendMessage(main, m.data(), m.length(), address, port);
    } else {
        // Without an address the request goes out as a broadcast. lanSearchPort is held in host
        // byte order and converted here, while the port in the branch above is passed on as given.
        Broadcast_Message_By_Netmask(main, m.data(), m.length(),
                                     htons(gModule.options.lanSearchPort));
    }
    TObject_decRef(main);
}

void lanSendTask(TaskMngTask* task, uint32_t /*period*/, uint16_t /*argument*/, void* /*user*/,
                 int32_t /*expired*/) {
    ModuleGate gate;
    if (!gate.ready()) {
        return;
    }
    // Due entries are copied out under the lock and sent after its release, so gLanSearchSendLock
    // is not held during the sends.
    std::vector<PendingLanSend> due;
    {
        Lock guard(gLanSearchSendLock);
        bool any = false;
        for (PendingLanSend& e : gSends) {
            if (e.pending == 0) {
                continue;
            }
            any = true;
            if (e.delay > 0) {
                --e.delay;
                continue;
            }
            --gPendingCount;
            e.pending = 0;
            due.push_back(e);
        }
        // The task ends on the first pass that finds nothing pending. The pointer is cleared under
        // the lock AddSendLANSearch holds while adding, so no entry can slip in and be left
        // without a task; the next one added starts a new task.
        if (!any) {
            if (gModule.tasks.lanSendTask == task) {
                gModule.tasks.lanSendTask = nullptr;
            }
            rado_TaskMng_Delete(task);
            return;
        }
    }
    for (const PendingLanSend& e : due) {
        char text[PFM_ADDRSTRLEN] = {};
        const bool addressed = e.hasAddress != 0 && addressText(e.address, text);
        if (e.answer != 0) {
            // An answer needs a receiver and is dropped without one, while a search without an
            // address is broadcast below.
            if (addressed) {
                _SendLanSearchAnswer(text, e.address.port, e.randomId, e.mode);
            }
            continue;
        }
        char uid[NETC_UID_LENGTH + 1] = {};
        std::memcpy(uid, e.uid, NETC_UID_LENGTH);
        sendLanSearch(0, uid[0] != '\0' ? uid : nullptr, e.randomId, e.mode,
                      addressed ? text : nullptr, e.address.port, e.group);
    }
}

bool isPreSession(const NETCSessionHead* record) {
    // Both kinds of record reach the tasks as NETCSessionHead pointers; only the position inside
    // the preSessions array tells them apart.
    return gModule.preSessions != nullptr && record >= gModule.preSessions &&
           record < gModule.preSessions + kMaxPreSessions;
}

// Frees a record that is still connecting on the device side (gSessionLock held).
void freeConnectingDeviceRecord(NETCSessionHead* record) {
    if (record->state != NETC_SESSION_CONNECTING || record->role != NETC_ROLE_DEVICE) {
        return;
    }
    if (isPreSession(record)) {
        // The tasks go first, since zeroing the record would lose its task list while tasks still
        // point to the record.
        deleteAllTasks(record);
        std::memset(record, 0, sizeof *record);
    } else {
        // The cast needs head to stay the first member of NETCSession.
        _ResetSessionLocked(reinterpret_cast<NETCSession*>(record));
    }
}

void precheckTask(TaskMngTask* task, uint32_t /*period*/, uint16_t /*argument*/, void* user,
                  int32_t expired) {
    auto* record = static_cast<NETCSessionHead*>(user);
    ModuleGate gate;
    if (!gate.ready()) {
        return;
    }
    netc::requireHeld(netc::gSessionLock);
    if (expired != 0) {
        record->lanState = netc::LanState::Failed;
        // This task's node is taken out before the record is freed, so deleteAllTasks no longer
        // finds the task that is running. The last argument is 0 on expiry and 1 when a task ends
        // early.
        SessionTaskDeleteNode(&record->tasks, task, 0);
        freeConnectingDeviceRecord(record);
        return;
    }
    // confirmLanConnectLocked sets Connected when the client's mode 2 arrives, which ends the
    // repeats.
    if (record->lanState == netc::LanState::Connected) {
        SessionTaskDeleteNode(&record->tasks, task, 1);
        return;
    }
    char text[PFM_ADDRSTRLEN];
    if (!addressText(record->lanAddress, text)) {
        return;
    }
    uint8_t id8[8];
    // The 8-byte form of the ID has id in bytes 0 to 3 and second in bytes 4 to 7.
    std::memcpy(id8, &record->randomId.id, 4);
    std::memcpy(id8 + 4, &record->randomId.second, 4);
    const uint16_t port = record->lanAddress.port;
    _SendLanSearchAnswer(text, port, id8, 1);
}

void preSessionTimeoutTask(TaskMngTask* task, uint32_t /*period*/, uint16_t /*argument*/,
                           void* user, int32_t expired) {
    auto* record = static_cast<NETCSessionHead*>(user);
    ModuleGate gate;
    if (!gate.ready()) {
        return;
    }
    netc::requireHeld(netc::gSessionLock);
    // A device record still connecting after 60 seconds is freed. A connected one is noticed at
    // the next 10-second check and just loses this task.
    if (expired != 0) {
        SessionTaskDeleteNode(&record->tasks, task, 0);
        freeConnectingDeviceRecord(record);
    } else if (record->state == NETC_SESSION_CONNECTED) {
        SessionTaskDeleteNode(&record->tasks, task, 1);
    }
}

}  // namespace

void clearLanSearchSends() {
    Lock guard(gLanSearchSendLock);
    // The send task is not stopped here; while the module is ready, its next pass finds nothing
    // pending and ends it.
    std::memset(gSends, 0, sizeof gSends);
    gPendingCount = 0;
}

}  // namespace netc

using netc::gModule;
using netc::Lock;

extern "C" {

void _SendLanSearch(uint8_t mark, const NETCSession* session, const uint8_t* randomId8,
                    int32_t mode, const char* address, uint16_t port, int32_t group) {
    char uid[NETC_UID_LENGTH + 1] = {};
    // The lock keeps the session in place while its UID is copied. A null session gives a request
    // without a UID, as the plain searches send it.
    netc::requireHeld(netc::gSessionLock);
    if (session != nullptr) {
        std::memcpy(uid, session->head.uid, NETC_UID_LENGTH);
    }
    netc::sendLanSearch(mark, session != nullptr ? uid : nullptr, randomId8, mode, address, port,
                        group);
}

void _SendLanSearchAnswer(const char* address, uint16_t port, const uint8_t* randomId8,
                          int32_t result) {
    char uid[NETC_UID_LENGTH + 1];
    netc::requireHeld(netc::gSessionLock);
    netc::deviceUid(uid);
    char name[NETC_MAX_DEVICE_NAME + 1];
    netc::deviceName(name);
    netc::NetcMessage m(0, 0);
    netc::buildLanAnswer(m, uid, name, randomId8, result);
    TConnection* main = netc::acquireMainUdp();
    netc::sendMessage(main, m.data(), m.length(), address, port);
    TObject_decRef(main);
}

void AddSendLANSearch(const NETCSession* session, const uint8_t* randomId12, int32_t mode,
                      const char* address, uint16_t port, int32_t delay, uint8_t answer,
                      int32_t group) {
    netc::ModuleGate gate;
    if (!gate.ready()) {
        return;
    }
    NETCNetAddr target{};
    // An address that cannot be parsed counts as none: a search is then broadcast, and an answer
    // is dropped by lanSendTask.
    const bool hasAddress = address != nullptr && netc::parseAddress(address, port, &target);
    char uid[NETC_UID_LENGTH] = {};
    netc::requireHeld(netc::gSessionLock);
    if (session != nullptr) {
        std::memcpy(uid, session->head.uid, NETC_UID_LENGTH);
    }
    // gSessionLock comes first: the send task runs with it and takes gLanSearchSendLock inside.
    Lock guard(netc::gLanSearchSendLock);
    // A null randomId12 or session and a missing address match any value, and the delay is not
    // compared. When all entries are pending and none matches, the send is dropped without a
    // report.
    for (netc::PendingLanSend& e : netc::gSends) {
        if (e.pending != 0) {
            const bool same =
                e.mode == mode &&
                (randomId12 == nullptr || std::memcmp(e.randomId, randomId12, 8) == 0) &&
                (!hasAddress || (std::memcmp(e.address.address, target.address, 16) == 0 &&
                                 e.address.port == target.port)) &&
                (session == nullptr || std::memcmp(e.uid, uid, NETC_UID_LENGTH) == 0) &&
                e.group == group && e.answer == answer;
            if (same) {
                return;
            }
            continue;
        }
        std::memset(&e, 0, sizeof e);
        e.mode = mode;
        if (randomId12 != nullptr) {
            std::memcpy(e.randomId, randomId12, 12);
        }
        std::memcpy(e.uid, uid, NETC_UID_LENGTH);
        e.address = target;
        e.hasAddress = hasAddress ? 1 : 0;
        e.delay = delay;
        e.group = group;
        e.answer = answer;
        e.pending = 1;
        ++netc::gPendingCount;
        if (gModule.tasks.lanSendTask == nullptr) {
            gModule.tasks.lanSendTask =
                rado_TaskMng_Create(netc::kSendTaskPeriodMs, 0, 0, netc::lanSendTask, nullptr);
        }
        return;
    }
}

int32_t AddLanSearchPrecheckRTask(NETCSessionHead* record) {
    if (record == nullptr) {
        return -1;
    }
    netc::requireHeld(netc::gSessionLock);
    TaskMngTask* task = rado_TaskMng_Create(netc::kPrecheckPeriodMs, netc::kPrecheckTimeoutMs, 0,
                                            netc::precheckTask, record);
    if (task == nullptr) {
        return -1;
    }
    // Linking the task to the record lets deleteAllTasks stop it before the record is cleared.
    SessionTaskAddNode(&record->tasks, kTaskLanSearch, task);
    return 0;
}

int32_t _AddPreSessionTimeoutTask(NETCSessionHead* record) {
    if (record == nullptr) {
        return NETC_ER_RESOURCE;
    }
    netc::requireHeld(netc::gSessionLock);
    TaskMngTask* task = rado_TaskMng_Create(netc::kPreSessionPeriodMs, netc::kPreSessionTimeoutMs,
                                            0, netc::preSessionTimeoutTask, record);
    // A null record and a failed task creation give the same error, so the caller cannot tell them
    // apart.
    if (task == nullptr) {
        return NETC_ER_RESOURCE;
    }
    SessionTaskAddNode(&record->tasks, kTaskPreSessionTimeout, task);
    return 0;
}

}  // extern "C"
