// What the layer's calls share while it runs: the small accessors, the clocks, the state signal
// and the waits on it, and the idle pump of the connection manager.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include <vector>

#include "netc/Include/netc_message.h"
#include "netc/Src/NETC/NetcInternal.h"
#include "netc/Src/NETC/NetcModule.h"
#include "netc/Src/NETC/NetcSession.h"

namespace netc {

NETCSession* sessionAt(int32_t sid) {
    if (gModule.sessions == nullptr || sid < 0 || sid >= gModule.sessionCount) {
        return nullptr;
    }
    return &gModule.sessions[sid];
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
    waitStateChangeUntil(seen, std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs));
}

void waitStateChangeUntil(uint64_t seen, std::chrono::steady_clock::time_point deadline) {
    StateSignal& s = stateSignal();
    std::unique_lock<std::mutex> g(s.lock);
    if (deadline == std::chrono::steady_clock::time_point::max()) {
        s.changed.wait(g, [&] { return s.generation != seen; });
        return;
    }
    s.changed.wait_until(g, deadline, [&] { return s.generation != seen; });
}

void armIdleCall() {
    gModule.rcvIdleFlag = true;
    setIdleTimeOut(kDeliveredWaitMs);
}

int32_t wallMs32() {
    uint64_t us = 0;
    if (pfm_get_current_time(&us) != 0) {
        return -1;
    }
    return static_cast<int32_t>(static_cast<uint32_t>(us / 1000));
}

}  // namespace netc

using netc::gModule;
using netc::Lock;
using netc::ModuleGate;

extern "C" {

void breakTimeCallBack(TConnManager* manager, void* /*user*/) {
    ModuleGate gate;
    if (!gate.ready() || !gModule.rcvIdleFlag.exchange(false)) {
        return;
    }
    if (manager != nullptr) {
        LinuxConnMgr_setWaitTime(manager, netc::kBreakWaitMs);
    }
    // The callbacks run after the lock is let go: they are the channels' code (RDX sends its held
    // acknowledgements there, taking the session lock through NETC_Session_Lock).
    struct IdleCall {
        NETCChannelIdleCallback callback;
        int32_t sid;
        uint8_t channel;
    };
    // The list keeps its room from one break to the next (it runs after every busy wake of the
    // connection thread); a call made from one of the callbacks gets a list of its own.
    thread_local std::vector<IdleCall> tRoom;
    std::vector<IdleCall> calls;
    calls.swap(tRoom);
    calls.clear();
    {
        Lock guard(netc::gSessionLock);
        for (int32_t sid = 0; sid < gModule.sessionCount; ++sid) {
            NETCSession& s = gModule.sessions[sid];
            for (uint8_t c = 0; c < NETC_MAX_CHANNELS; ++c) {
                const NETCChannelIdleCallback idle = s.channels.idleCallback[c];
                if (idle != nullptr && s.channels.idleFlag[c] != 0) {
                    s.channels.idleFlag[c] = 0;
                    calls.push_back({idle, sid, c});
                }
            }
        }
    }
    for (const IdleCall& call : calls) {
        call.callback(call.sid, call.channel);
    }
    calls.clear();
    tRoom.swap(calls);
}

int32_t setIdleTimeOut(uint32_t ms) {
    TConnManager* m = gModule.sockets.manager;
    if (m == nullptr) {
        return static_cast<int32_t>(ms);
    }
    return LinuxConnMgr_setWaitTime(m, ms);
}

}  // extern "C"
