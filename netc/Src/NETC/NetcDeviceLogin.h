// The device login's bookkeeping: its reported state and flags, its tasks, the master and
// server connections it keeps, the non-blocking login's phases and probes.
//
// Owner: netc_device_login.cpp (the login calls, its tasks and the answers the dispatcher hands
// it); de-initialisation releases what it still holds.
//
// Guard: gSessionLock, on purpose. The login's tasks run on the task thread, which holds
// gSessionLock while a task runs; the login record is a session record that the master unit
// (netc_master.cpp) drives like the table's sessions, and the dispatcher's server answers change
// the login's state together with that record and with the sessions they also concern under one
// hold. A lock of its own would have to be taken under gSessionLock at every one of those places
// and would guard nothing gSessionLock does not already.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "netc/Include/rado_taskmng.h"
#include "netc/Include/tconn_manager.h"

struct NETCSession;

namespace netc {

// The device login's last reported state; its numbers are those its callback
// (NETCDeviceLoginCallback) reports.
enum class DeviceLoginState : int32_t {
    Failed = -1,  // with the result reported beside it
    None = 0,
    Started = 1,
    SocketsOpen = 2,
    TasksStarted = 4,
    LoggedIn = 8,
    Lost = 16,     // six rounds without an answer
    FlagSet = 32,  // the masters set the login flag
};

// The non-blocking login: a task resolves the masters, then a state task asks for the group
// (over UDP, then the masters over TCP) and reaches it by a hello or a connection to one of its
// servers (TCP mode).
enum class NbPhase : int32_t {
    Resolving = 0,
    Query = 1,
    Hello = 2,
    TcpMasters = 3,
    Vpg = 4,
    Waiting = 5,  // nothing more to try: the state task's end decides
    ResolvingAgain = 6,
};

// The non-blocking login's probes, by how they settled: the first reached a host, the first
// failed, or another settled (connected or failed) after a failure.
enum class NbProbeState : int32_t {
    None = 0,
    Reached = 1,
    Failed = 2,
    FailedThenMore = 3,
};

struct DeviceLogin {
    uint32_t loginFlags = 0;  // as NETC_Get_Login_Info and the login-result callback hand them out
    int32_t loginAttempts = 0;  // register rounds since the last answer
    bool loginRunning = false;  // a login call runs or succeeded: another gets -11
    bool uidRefused = false;    // a master refused the UID
    bool serversKnown = false;  // a query answer named the device's own server group
    DeviceLoginState loginState = DeviceLoginState::None;
    int32_t loginResult = 0;
    uint32_t intervalS = 1;  // the login task's period in seconds
    uint32_t registerCounter = 0;
    void (*loginCallback)(int32_t, int32_t, void*) = nullptr;
    void* loginUser = nullptr;
    uint8_t namePassword[48] = {};
    TConnection* lanListener = nullptr;        // the LAN search port's listener
    std::unique_ptr<NETCSession> loginRecord;  // the login's master TCP connections (TCP mode)
    TConnection* vpg = nullptr;                // TCP mode: the connection to the group's server
    uint16_t vpgPort = 0;                      // host order: the masters' TCP port that worked
    TaskMngTask* keepNatTask = nullptr;
    TaskMngTask* updateTask = nullptr;   // the daily server-list refresh
    TaskMngTask* refreshTask = nullptr;  // the refresh's server query
    TaskMngTask* vpgRetryTask = nullptr;
    bool dailyRanOnce = false;
    bool refreshPending = false;  // the daily refresh asks the masters for the group again
    int32_t vpgAttempts = 0;      // TCP mode: connects to the group's servers not settled yet
    bool vpgRetry = false;        // when they all fail, try once more after five minutes
    bool vpgRetryArmed = false;   // the retry task had its first (immediate) run
    TaskMngTask* nbTask = nullptr;
    NbPhase nbPhase = NbPhase::Resolving;
    uint32_t nbStartMs = 0;
    uint32_t nbQueryMs = 0;
    bool nbTcpTried = false;     // the non-blocking login asked the masters over TCP
    bool nbSecondTcp = false;    // ... and, after resolving them again, once more
    bool tcpQuerySent[12] = {};  // TCP mode: the query went over that master connection
    NbProbeState probeState = NbProbeState::None;
    bool probeReached = false;         // a probe host accepted a connection
    bool probesStarted = false;        // the non-blocking login's first probes (while resolving)
    std::vector<TConnection*> probes;  // its probe connections not settled yet
    bool reopenedSinceAnswer = false;  // the main UDP socket was reopened after 150 rounds
};

}  // namespace netc
