// The module's own periodic tasks: the sessions' keep-alive, the device login's task, the
// server-list task, the try-port task and the LAN search sender.
//
// Owners: the lifecycle unit creates the keep-alive task and deletes them all at
// de-initialisation; the device login (netc_device_login.cpp) and the try-port unit
// (netc_punch_to.cpp) create theirs and replace them from inside their own callbacks; the LAN
// search sender (netc_lan_send.cpp) creates and ends its own.
//
// Guard: gSessionLock, on purpose. It is the task manager's callback lock: the task thread holds
// it while a task runs, and a task deleted under it runs no more (deleted without it, its
// callback may be running at that moment). A task pointer is read, deleted and replaced under
// one hold of gSessionLock so that the task it names cannot be running meanwhile; a lock of its
// own could give the pointer, not that. The LAN search sender's task is the exception: it belongs
// to the send queue it drains and is under that queue's lock, gLanSearchSendLock.
#pragma once

#include <atomic>
#include <cstdint>

#include "netc/Include/rado_taskmng.h"

namespace netc {

constexpr uint32_t kAliveTaskPeriodMs = 1000;

struct ModuleTasks {
    TaskMngTask* aliveTask = nullptr;
    TaskMngTask* deviceLoginTask = nullptr;
    TaskMngTask* serverListTask = nullptr;
    TaskMngTask* tryPortTask = nullptr;
    TaskMngTask* lanSendTask = nullptr;                           // gLanSearchSendLock
    std::atomic<uint32_t> aliveTaskPeriodMs{kAliveTaskPeriodMs};  // atomic; tests scale time
};

}  // namespace netc
