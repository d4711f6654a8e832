// The device side's listen and accept: sessions that clients connected to this device are
// handed out once each.
#include "netc/Src/NETC/NetcModule.h"
#include "netc/Src/NETC/NetcSession.h"

using netc::gModule;
using netc::gSessionLock;
using netc::Lock;
using netc::ModuleGate;

namespace {

// The next unaccepted device-side session in states 2 to 4, marked accepted; -1 when none.
int32_t takeUnaccepted() {
    for (int32_t sid = 0; sid < gModule.sessionCount; ++sid) {
        NETCSession& s = gModule.sessions[sid];
        if (s.head.state >= NETC_SESSION_CONNECTED && s.head.state <= NETC_SESSION_TIMED_OUT &&
            s.head.role == NETC_ROLE_DEVICE && s.peer.accepted == 0) {
            s.peer.accepted = 1;
            return sid;
        }
    }
    return -1;
}

bool everyTakenAccepted() {
    for (int32_t sid = 0; sid < gModule.sessionCount; ++sid) {
        const NETCSession& s = gModule.sessions[sid];
        if (s.head.state >= NETC_SESSION_CONNECTED && s.head.state <= NETC_SESSION_TIMED_OUT &&
            s.peer.accepted == 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" {

int32_t NETC_Listen(uint32_t timeout_ms) {
    {
        ModuleGate gate;
        if (!gate.ready()) {
            return NETC_ER_NOT_INITIALISED;
        }
    }
    bool idle = false;
    if (!gModule.listenRunning.compare_exchange_strong(idle, true)) {
        return NETC_ER_LISTEN_RUNNING;
    }
    gModule.listenExit = false;
    int32_t result = NETC_ER_TIMEOUT;
    const auto deadline = netc::deadlineAfter(static_cast<int64_t>(timeout_ms));
    for (bool first = true;; first = false) {
        const uint64_t seen = netc::stateGeneration();
        {
            ModuleGate gate;
            if (!gate.ready()) {
                result = NETC_ER_TIMEOUT;
                break;
            }
            Lock guard(gSessionLock);
            if (gModule.device.refused) {
                result = NETC_ER_SERVICE_REFUSED;
                break;
            }
            if (const int32_t sid = takeUnaccepted(); sid >= 0) {
                result = sid;
                break;
            }
            if (first && netc::allSessionsInUseLocked()) {
                result = NETC_ER_NO_FREE_SESSION;
                break;
            }
        }
        if (gModule.listenExit.exchange(false)) {
            result = NETC_ER_LISTEN_EXIT;
            break;
        }
        if (timeout_ms != 0 && netc::passed(deadline)) {
            result = NETC_ER_TIMEOUT;
            break;
        }
        // Everything that ends a listen signals a state change: a device session reaching state 2
        // (the dispatcher after each message, the tasks), the device's refusal, NETC_Listen_Exit
        // and the de-initialisation; so the listen sleeps until one comes or the time-out ends.
        if (timeout_ms == 0) {
            netc::waitStateChangeUntil(seen, std::chrono::steady_clock::time_point::max());
        } else {
            netc::waitStateChangeUntil(seen, deadline);
        }
    }
    gModule.listenRunning = false;
    return result;
}

void NETC_Listen_Exit(void) {
    if (gModule.listenRunning.load()) {
        gModule.listenExit = true;
        netc::signalStateChange();
    }
}

int32_t NETC_Accept(int32_t* sid) {
    if (sid == nullptr) {
        return NETC_ER_INVALID_ARGUMENT;
    }
    ModuleGate gate;
    if (!gate.ready()) {
        return NETC_ER_NOT_INITIALISED;
    }
    Lock guard(gSessionLock);
    if (netc::allSessionsInUseLocked() && everyTakenAccepted()) {
        return NETC_ER_NO_FREE_SESSION;
    }
    if (gModule.device.refused) {
        return NETC_ER_SERVICE_REFUSED;
    }
    *sid = takeUnaccepted();
    return 0;
}

int32_t NETC_Listen2(uint32_t /*timeout_ms*/) {
    return NETC_ER_NOT_SUPPORTED;
}

}  // extern "C"
