// The life of the module and its sessions: the session threads (the agent's dispatcher and the
// local reader) started and stopped, the NETC session-status callback and its "tnl_sessionstat"
// reports, closing every session, and the common initialisation and teardown.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iterator>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "netc/Include/NETCAPIs.h"
#include "netc/Include/pfm_platform.h"
#include "netc/Src/PeerTunnel/TunnelInternal.h"

namespace ptnl {

namespace {

// Runs on a thread of its own, started by sessionStatus, so a slow status callback does not hold
// up whoever delivered the status. The callback and its argument are copied as a pair under
// callbackLock and called after it is let go, so the callback may itself lead to code that takes
// that lock. A session that can no longer be looked up is still reported by its id.
void statThread(int sid) {
    rado_platform_set_thread_name("tnl_sessionstat");
    Module& m = M();
    if (Session* s = session(sid)) {
        s->closed = true;
        wakeSession(sid);
    }
    PeerTunnelStatusCallback cb = nullptr;
    void* arg = nullptr;
    {
        std::lock_guard lock(m.callbackLock);
        cb = m.statusCb;
        arg = m.statusArg;
    }
    if (cb) {
        cb(PTNL_ER_SESSION_LOST, sid, arg);
    }
}

}  // namespace

// A thread that reaches its own handle here is detached, because joining itself would throw or
// deadlock. Either way the handle ends up not joinable, so a second call does nothing.
void joinThread(std::thread& t) {
    if (!t.joinable()) {
        return;
    }
    if (t.get_id() == std::this_thread::get_id()) {
        t.detach();
    } else {
        t.join();
    }
}

// The error value is ignored: each status that arrives for a known session counts as its loss. The
// session is marked and woken even when nobody is to be told.
void sessionStatus(int32_t sid, int32_t error) {
    (void)error;
    Module& m = M();
    Session* s = session(sid);
    if (!s || !m.initialised) {
        return;
    }
    s->closed = true;
    wakeSession(sid);
    // Only decides whether a thread is worth starting; statThread reads the callback again, as it
    // may have changed by then.
    bool hasCb = false;
    {
        std::lock_guard lock(m.callbackLock);
        hasCb = m.statusCb != nullptr;
    }
    if (m.noTimeout || !hasCb) {
        return;
    }
    std::vector<Module::StatThread> finished;
    {
        std::lock_guard lock(m.statThreadsLock);
        auto& all = m.statThreads;
        // Sorts out the report threads that have finished, so that handles do not pile up until
        // teardown. With done flags false, true, false, the two unfinished ones stay in front and
        // one handle moves to finished.
        const auto split = std::stable_partition(all.begin(), all.end(),
                                                 [](const auto& t) { return !t.done->load(); });
        std::move(split, all.end(), std::back_inserter(finished));
        all.erase(split, all.end());
        try {
            auto done = std::make_shared<std::atomic<bool>>(false);
            std::thread thread([sid, done] {
                statThread(sid);
                done->store(true);
            });
            // If no thread can be started, the session stays marked closed and only the report is
            // lost.
            all.push_back({std::move(thread), std::move(done)});
        } catch (const std::system_error&) {
        }
    }
    // Joined after statThreadsLock is let go; done is the last thing such a thread sets, so the
    // wait is short.
    for (Module::StatThread& t : finished) {
        joinThread(t.thread);
    }
}

// Both handles must be free on entry, since assigning over a joinable std::thread terminates the
// process. On false the handler may already be running, and stopSessionThreads is what ends and
// joins it.
bool startSessionThreads(int sid, bool agent) {
    Module& m = M();
    SessionThreads& t = m.threads[sid];
    try {
        if (agent) {
            t.handler = std::thread([sid] {
                rado_platform_set_thread_name("tnl_agt_tnlhdlr");
                dispatch(sid);
                M().threads[sid].running = false;
                wakeSession(sid);
            });
        }
        t.reader = std::thread(readerLoop, sid);
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

// The flag is cleared before the wake, so a woken thread finds it already false; the joins come
// last.
void stopSessionThreads(int sid) {
    SessionThreads& t = M().threads[sid];
    t.running = false;
    wakeSession(sid);
    joinThread(t.handler);
    joinThread(t.reader);
}

// Closes every open tunnel session (agent sessions and device sessions alike) and joins their
// threads.
void closeAllSessions() {
    Module& m = M();
    if (!m.table) {
        return;
    }
    for (int sid = 0; sid < m.sessions; ++sid) {
        Session& s = m.table[sid];
        SessionThreads& t = m.threads[sid];
        // A session no longer in use still counts while one of its threads has not been joined.
        const bool had = s.inUse || t.running || t.handler.joinable() || t.reader.joinable();
        if (!had) {
            continue;
        }
        NETC_Session_Check_ByCallBackFn(sid, nullptr);
        s.inUse = false;
        t.running = false;
        wakeSession(sid);
        // Copied here because device is still needed after resetSession has wiped the session.
        const bool device = s.device;
        const int rdx = s.rdx;
        if (rdx >= 0 && !device) {
            RDX_Abort(rdx);
        }
        if (device) {
            RDX_Create_Exit(sid, 0);  // a handler still waiting for the channel
        }
        // The threads are joined before the session is reset, so they do not work on a wiped one.
        stopSessionThreads(sid);
        closeLanOfSession(sid);
        resetSession(s);
        if (!device) {
            NETC_Session_Close(sid);
        }
    }
}

// The wake events are checked before the libraries are started, so a failure up to there has
// nothing to shut down; a failed RDX start undoes the NETC one.
int commonInitialize(int n) {
    Module& m = M();
    // Each session's reader waits on a wake event; they are kept for the process once made.
    for (int sid = 0; sid < n; ++sid) {
        SessionThreads& t = m.threads[sid];
        if (!t.wake) {
            t.wake = std::make_unique<netc::WakeEvent>();
        }
        if (!t.wake->valid()) {
            // Dropped so that the next initialisation makes a new one instead of finding the bad
            // one again.
            t.wake.reset();
            return PTNL_ER_SOCKET;
        }
    }
    if (!m.mapAcceptWake.valid() || !m.proxyWake.valid() || !m.deviceWake.valid()) {
        return PTNL_ER_SOCKET;
    }
    {
        std::lock_guard lock(m.connectingLock);
        for (ConnectingInfo& c : m.connecting) {
            c = ConnectingInfo{};
        }
    }
    NETC_Set_Max_Session_Number(n);
    int r = m.useFirstInitialiser ? NETC_Initialize(0, nullptr, nullptr, nullptr, nullptr)
                                  : NETC_Initialize2(0);
    if (r < 0) {
        return r;
    }
    r = RDX_Initialize();
    if (r < 0) {
        NETC_DeInitialize();
        return r;
    }
    // The mere presence of this file in the working directory counts, not its content;
    // sessionStatus then starts no reports.
    if (FILE* f = std::fopen("notimeout", "r")) {
        std::fclose(f);
        m.noTimeout = true;
    } else {
        m.noTimeout = false;
    }
    m.sessions = n;
    m.table.reset(new Session[static_cast<size_t>(n)]);
    for (int i = 0; i < kMappings; ++i) {
        m.lanMappings[i] = LanMapping{};
    }
    {
        std::lock_guard lock(m.probeLock);
        for (ProbeToken& p : m.probeTokens) {
            p = ProbeToken{};
        }
    }
    for (SessionThreads& t : m.threads) {
        t.sid = -1;
        t.running = false;
        t.alive = false;
    }
    m.initialised = true;
    // Set before the thread starts, as senderLoop returns at once when it is false. The table and
    // its count are in place by now because the loop walks them.
    m.senderRunning = true;
    try {
        m.sender = std::thread(senderLoop);
        m.delay = std::thread(delayLoop);
    } catch (const std::system_error&) {
        return PTNL_ER_THREAD;
    }
    return 0;
}

void commonTeardown() {
    Module& m = M();
    m.senderRunning = false;
    { std::lock_guard lock(m.ageMu); }
    m.ageCv.notify_all();
    wakeSender();
    joinThread(m.sender);
    joinThread(m.delay);
    std::vector<Module::StatThread> stats;
    {
        std::lock_guard lock(m.statThreadsLock);
        stats.swap(m.statThreads);
    }
    for (Module::StatThread& t : stats) {
        joinThread(t.thread);
    }
    // Freed only after the joins above, since the sender and the report threads both reach into
    // the table.
    m.table.reset();
    RDX_DeInitialize();
    NETC_DeInitialize();
    m.initialised = false;
}

}  // namespace ptnl
