// The client connect's periodic tasks: LAN search, network detection, master query, hello,
// pre-check, P2P punching, the UDP relay requests, the TCP path and the TCP relay, the knock; and
// the senders they share (the P2P request with its predicted port). Every task runs on
// "netc_sktaskmgr" with gSessionLock held; the connect (netc_connect.cpp) only reads the states
// they write.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "netc/Include/NETCSettings.h"
#include "netc/Src/NETC/NetcConnect.h"
#include "netc/Src/NETC/NetcDispatch.h"
#include "netc/Src/NETC/NetcInternal.h"
#include "netc/Src/NETC/NetcMasters.h"
#include "netc/Src/NETC/NetcMessage.h"
#include "netc/Src/NETC/NetcModule.h"
#include "netc/Src/NETC/NetcSession.h"

namespace netc {
namespace {

// Each period also serves as the step by which runPhase advances a phase's elapsed time, so it
// sets how finely that time is measured. The LAN search, for instance, moves in steps of 100 ms,
// and a limit of 1,500 ms is met on its 15th run.
constexpr uint32_t kLanPeriodMs = 100;
constexpr uint32_t kLanDefaultTimeoutMs = 60000;
constexpr uint32_t kQueryPeriodMs = 500;
constexpr uint32_t kHelloPeriodMs = 1000;
constexpr uint32_t kPreCheckPeriodMs = 500;
constexpr uint32_t kStageTimeoutMs = 60000;
constexpr uint32_t kP2PPeriodMs = 100;
constexpr uint32_t kRelayPeriodMs = 500;
constexpr uint32_t kTcpPeriodMs = 20;
// One below the 60,000 ms of the other stages because runPhase compares with "greater than": in
// steps of 20 ms from 0 the elapsed time reaches 59,980, then 60,000, and that is the first value
// past the limit.
constexpr int32_t kTcpStageLimitMs = 59999;
constexpr int32_t kTcpResendMs = 1000;       // a master's query, a server's pre-check
constexpr int32_t kTcpRelayResendMs = 2000;  // a relay's connect and session-information requests
constexpr uint32_t kDetectPeriodMs = 20;
constexpr uint32_t kDetectTimeoutMs = 10000;
constexpr uint32_t kKnockPeriodMs = 500;
constexpr uint32_t kKnockTimeoutMs = 5000;
// In microseconds, unlike the constants around it, because preCheckTask compares it with a clock
// it has multiplied by 1,000.
constexpr uint64_t kPreCheckGraceUs = 2000000;
constexpr uint32_t kTcpReceiveSize = 1416;

// The session is handed to tasks and connection callbacks as a bare pointer without a reference,
// so it has to stay in place as long as one of them can still run.
NETCSession* sessionOf(void* user) {
    return static_cast<NETCSession*>(user);
}

// Creates the task and files it in the session's list under its type, with the session as the
// callback's user pointer. When creation fails the list is untouched and the result is false,
// which the Add functions below turn into -1.
bool addSessionTask(NETCSession* s, int32_t type, uint32_t period, uint32_t timeout,
                    TaskMngCallback callback) {
    TaskMngTask* t = rado_TaskMng_Create(period, timeout, 0, callback, s);
    if (t == nullptr) {
        return false;
    }
    SessionTaskAddNode(&s->head.tasks, type, t);
    return true;
}

// A task leaves its session's list: deleted now, or by the manager after its expired call.
void endTask(NETCSession* s, TaskMngTask* task, int32_t expired) {
    // The last argument tells the list whether to delete the task as well. In the expired call it
    // is 0, since the manager still owns the running task and deletes it afterwards; a second
    // deletion here would free it twice.
    SessionTaskDeleteNode(&s->head.tasks, task, expired != 0 ? 0 : 1);
    // Signalled last, so that whoever waits for a change finds both the phase's result written and
    // the task gone from the list.
    signalStateChange();
}

// One run of a connect phase, the step every task of this file is made of. In order:
//   1. the phase's elapsed time grows by the task's period (where the phase counts it: before
//      its checks, after its own limit was checked, or after sending);
//   2. the task manager's expired call writes the phase's failure value and the task leaves the
//      session's list;
//   3. a phase past its own limit on its elapsed time writes its failure value (the TCP stages:
//      the task ends at its next run, which finds the failed stage);
//   4. a phase that reached its goal ends;
//   5. otherwise the phase builds its message and sends it to every target that is due;
//   6. a goal that only shows after sending (the master query, the hello) ends it then.
struct Phase {
    // The choice decides what the checks and the sender see. With First the current run's period
    // is already included; with AfterLimit the limit check sees the time up to the previous run
    // while the sender sees this run's; with Last the first run still works with the old value.
    enum class Count { Never, First, AfterLimit, Last };
    Count count = Count::Never;
    // Points into the session, because a Phase is built anew on the stack in each run and the time
    // has to survive from one run to the next. Left null by phases that don't count.
    int32_t* elapsed = nullptr;
    int32_t limitMs = 0;  // 0: none of its own
    // Has to be set wherever limitMs is, since the limit check calls it without testing it. The
    // expired call does test it, so a phase such as the knock can run out without recording a
    // failure.
    std::function<void()> fail;
    std::function<bool()> reached;
    std::function<void()> send;
    std::function<bool()> reachedAfterSend;
};

// The order of the steps is the contract the tasks rely on. Expiry comes before the goal check, so
// a fail function that must not spoil a success has to test for it itself, as the detection, P2P
// and UDP relay ones do. A phase that ends, fails or expires skips the steps after it, including
// the Last count.
void runPhase(const Phase& p, TaskMngTask* task, NETCSession* s, uint32_t period, int32_t expired) {
    auto count = [&](Phase::Count when) {
        if (p.count == when && p.elapsed != nullptr) {
            *p.elapsed += static_cast<int32_t>(period);
        }
    };
    count(Phase::Count::First);
    if (expired != 0) {
        if (p.fail) {
            p.fail();
        }
        endTask(s, task, expired);
        return;
    }
    // With a limit of 59,999 and a period of 20, a First phase starting from 0 fails in its run
    // 3,000, when the time has become 60,000. An AfterLimit phase checks before adding, so it
    // fails one run later. The task isn't ended here: the failure value selects another case in
    // the next run.
    if (p.limitMs > 0 && p.elapsed != nullptr && *p.elapsed > p.limitMs) {
        p.fail();
        return;
    }
    count(Phase::Count::AfterLimit);
    if (p.reached && p.reached()) {
        endTask(s, task, 0);
        return;
    }
    if (p.send) {
        p.send();
    }
    if (p.reachedAfterSend && p.reachedAfterSend()) {
        endTask(s, task, 0);
        return;
    }
    count(Phase::Count::Last);
}

// Writes both numbers low byte first, whatever the machine's own byte order: an id of 0x04030201
// gives the bytes 1, 2, 3, 4, and the second number follows in out[4] to out[7].
void randomIdBytes(const NETCSession* s, uint8_t out[8]) {
    const uint32_t a = s->head.randomId.id;
    const uint32_t b = s->head.randomId.second;
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<uint8_t>(a >> (8 * i));
        out[4 + i] = static_cast<uint8_t>(b >> (8 * i));
    }
}

// An address that can't be turned into text is passed over silently, so one bad entry doesn't stop
// a loop over several servers. The port is handed on as stored, without a byte order change.
void sendToAddress(TConnection* c, NetcMessage& m, const NETCNetAddr& a) {
    char text[PFM_ADDRSTRLEN];
    if (addressText(a, text)) {
        sendMessage(c, m.data(), m.length(), text, a.port);
    }
}

// Shared by the UDP query and the TCP one, so masters get the same body by either way. The length
// of 38 is one past the last byte written, the mode at offset 37; a field added behind it needs
// the length raised too.
void buildQuery(NetcMessage& m, const char* uid, uint8_t mode) {
    m.header().type = NETC_MSG_QUERY_DEVICE;
    m.header().route = 0x18;
    m.putBytes(0, uid, NETC_UID_LENGTH);
    m.putU8(36, 6);
    m.putU8(37, mode);
    m.setBodyLength(38);
}

// ---- LAN search

// The LAN search gives way to an older peer's other paths this long after the UDP pre-check was
// answered (or the TCP path got ready): the LAN time-out when one is set, else 1,500 ms, and
// 1,500 ms more while the device's LAN address is known.
constexpr int32_t kLanGraceMs = 1500;

// The time compared is lanElapsed, which AddLanSearchTask starts at 0, so the grace is counted
// from the start of the search. If the other path becomes known only after the limit has passed,
// the search gives way in its next run.
bool lanGraceOver(const NETCSession* s) {
    const bool pathKnown = s->connect.preConnectState == PreConnectState::PreCheckAnswered ||
                           s->connect.tcpState == TcpState::Ready;
    if (!pathKnown || s->connect.relayChoice != RelayChoice::Older) {
        return false;
    }
    // Worked through: with the option at 2,000 the limit is 2,000 ms, or 3,500 ms in the state
    // SearchingAtDevice. A negative option counts as not set and gives 1,500 or 3,000 ms.
    const int32_t lanTimeout = gModule.options.lanTimeoutMs.load();
    int32_t limit = lanTimeout > 0 ? lanTimeout : kLanGraceMs;
    const LanState lan = s->head.lanState;
    if (lan == LanState::SearchingAtDevice) {
        limit += kLanGraceMs;
    }
    // Limited to these two states so that a search that has got further, for example to
    // SearchingSeen, Answered or Connected, isn't thrown away for another path.
    return (lan == LanState::Searching || lan == LanState::SearchingAtDevice) &&
           s->connect.lanElapsed >= limit;
}

void lanSearchTask(TaskMngTask* task, uint32_t period, uint16_t, void* user, int32_t expired) {
    NETCSession* s = sessionOf(user);
    Phase p;
    p.count = Phase::Count::First;
    p.elapsed = &s->connect.lanElapsed;
    p.fail = [s] { s->head.lanState = LanState::Failed; };
    p.reached = [s] {
        // May run ahead of the test for Connected because lanGraceOver is false in that state; a
        // finished LAN connection therefore can't be turned into Failed here.
        if (lanGraceOver(s)) {
            s->head.lanState = LanState::Failed;
            return true;
        }
        return s->head.lanState == LanState::Connected;
    };
    p.send = [s] {
        // Twelve bytes of which randomIdBytes fills the first eight; the initialiser keeps the
        // last four at zero. _SendLanSearch and AddSendLANSearch both get this same array.
        uint8_t rid[12] = {};
        randomIdBytes(s, rid);
        const LanState lan = s->head.lanState;
        // The state picks the way to search: without a known address the search goes out with a
        // null address and is also queued with a random value from 0 to 5; once the device's LAN
        // address is known it goes straight there. In other states, such as Answered, the run
        // sends nothing and waits.
        if (lan == LanState::Searching || lan == LanState::SearchingSeen) {
            _SendLanSearch(0, s, rid, 1, nullptr, 0, 0);
            AddSendLANSearch(s, rid, 1, nullptr, 0, static_cast<int32_t>(rado_platform_rand() % 6),
                             0, 0);
        } else if (lan == LanState::SearchingAtDevice) {
            char text[PFM_ADDRSTRLEN];
            if (addressText(s->head.lanAddress, text)) {
                _SendLanSearch(0, s, rid, 2, text, s->head.lanAddress.port, 0);
            }
        }
    };
    runPhase(p, task, s, period, expired);
}

// ---- network detection (probe hosts over TCP)

struct ProbeSettings {
    // The settings have a lock of their own because the hosts can be set through the public
    // setter, which doesn't take gSessionLock. It is held just long enough to copy the list and
    // the port as a matching pair.
    std::mutex lock;
    std::vector<std::string> hosts = {"1.1.1.1", "8.8.8.8", "9.9.9.9", "208.67.222.222"};
    // In host byte order; detectTask converts it for each connection.
    uint16_t port = 80;
};
ProbeSettings& probeSettings() {
    // A local static is built on first use, and the language makes that safe between threads, so
    // the settings are ready whichever of the setter, the reader and the task comes first.
    static ProbeSettings p;
    return p;
}

void releaseProbe(NETCSession* s, TConnection* c) {
    for (TConnection*& slot : s->connect.probe) {
        // The test for null matters because free slots are null as well: without it a null
        // argument would match each of them. The slot is cleared even when there is no socket
        // manager left to destroy the connection.
        if (slot == c && c != nullptr) {
            if (gModule.sockets.manager != nullptr) {
                LinuxConnMgr_destroyConnection(gModule.sockets.manager, c);
            }
            slot = nullptr;
        }
    }
}

// One connection that gets through is enough to call the network reachable. The state is written
// here and detectTask's next run ends the task; probes still open stay in their slots until their
// own callback or the next detection releases them.
void probeConnected(TConnection* c, void* user) {
    // The connection callbacks here pass the module gate first and take gSessionLock second. Keep
    // that order in new ones, and don't touch the session before the gate says ready.
    ModuleGate gate;
    if (!gate.ready()) {
        return;
    }
    Lock guard(gSessionLock);
    NETCSession* s = sessionOf(user);
    s->connect.detectionState = DetectionState::Reachable;
    releaseProbe(s, c);
    signalStateChange();
}

// A failed probe just frees its slot. It doesn't write Unreachable, since another host may still
// answer; even when all of them fail, the state stays Probing until the task expires after 10,000
// ms and its fail function gives the verdict.
void probeFailed(TConnection* c, int32_t, void* user) {
    ModuleGate gate;
    if (!gate.ready()) {
        return;
    }
    Lock guard(gSessionLock);
    releaseProbe(sessionOf(user), c);
}

void detectTask(TaskMngTask* task, uint32_t period, uint16_t, void* user, int32_t expired) {
    NETCSession* s = sessionOf(user);
    Phase p;
    // Expiry must not overturn a probe that connected after the task's last run, so Reachable is
    // left as it is.
    p.fail = [s] {
        if (s->connect.detectionState != DetectionState::Reachable) {
            s->connect.detectionState = DetectionState::Unreachable;
        }
    };
    p.reached = [s] {
        return s->connect.detectionState == DetectionState::Reachable ||
               s->connect.detectionState == DetectionState::Unreachable;
    };
    p.send = [s] {
        // Only the first run after AddDetectNetworkTask opens connections. While the state is
        // Probing, the later runs come through here every 20 ms and have nothing to do but wait
        // for a callback.
        if (s->connect.detectionState != DetectionState::Started) {
            return;
        }
        // Clears what an earlier detection left behind, since the loop below writes the slots
        // without looking at their old content.
        for (TConnection* c : s->connect.probe) {
            releaseProbe(s, c);
        }
        std::vector<std::string> hosts;
        uint16_t port;
        {
            // The settings are copied inside this block so that their lock is free again before
            // connections are set up.
            ProbeSettings& settings = probeSettings();
            std::lock_guard<std::mutex> g(settings.lock);
            hosts = settings.hosts;
            port = settings.port;
        }
        // An empty host list counts as a failed start: no connection is tried and the state goes
        // directly to Unreachable, which ends the task in its next run.
        bool ok = !hosts.empty() && gModule.sockets.manager != nullptr;
        for (size_t i = 0; ok && i < hosts.size() && i < 4; ++i) {
            TConnection* c = nullptr;
            if (LinuxConnMgr_createConnection(gModule.sockets.manager, TCONN_TYPE_TCP,
                                              TCONN_ROLE_CLIENT, 0, &c) != TERROR_OK) {
                ok = false;
                break;
            }
            // The slot is filled before the setup begins because both callbacks find their probe
            // by looking for its pointer in the slots; a connection not listed there would not be
            // released.
            s->connect.probe[i] = c;
            uint16_t portNet = htons(port);
            if (LinuxTConnection_setup(c, hosts[i].c_str(), &portNet, nullptr, probeConnected, s,
                                       probeFailed, s) != TERROR_OK) {
                ok = false;
            }
        }
        // Tested again so that a result written since the check at the top isn't replaced by
        // Probing.
        if (s->connect.detectionState == DetectionState::Started) {
            s->connect.detectionState = ok ? DetectionState::Probing : DetectionState::Unreachable;
        }
    };
    runPhase(p, task, s, period, expired);
}

// ---- master query, hello, pre-check

void queryTask(TaskMngTask* task, uint32_t period, uint16_t, void* user, int32_t expired) {
    NETCSession* s = sessionOf(user);
    Phase p;
    p.fail = [s] { s->connect.preConnectState = PreConnectState::QueryTimedOut; };
    p.send = [s] {
        // Works on a private copy of the master table, so the sends below don't depend on the
        // table staying unchanged.
        MasterTable table;
        copyMasterTable(&table);
        NetcMessage m(0, 0);
        buildQuery(m, s->head.uid, 0);
        TConnection* main = acquireMainUdp();
        for (const MasterEntry& e : table.entries) {
            if (e.port != 0 && e.address[0] != '\0') {
                sendMessage(main, m.data(), m.length(), e.address, e.port);
            }
        }
        TObject_decRef(main);
    };
    // Checked after sending, so a state changed between two runs still lets one more query go out
    // before the task ends. Any state other than Querying ends it, whoever wrote it.
    p.reachedAfterSend = [s] { return s->connect.preConnectState != PreConnectState::Querying; };
    runPhase(p, task, s, period, expired);
}

void helloTask(TaskMngTask* task, uint32_t period, uint16_t, void* user, int32_t expired) {
    NETCSession* s = sessionOf(user);
    Phase p;
    p.fail = [s] {
        // Relies on the numeric order of TcpState: up to ServerFailed the hello's time-out is
        // recorded, beyond it the TCP path has got further and the UDP state is left alone.
        // Inserting or renumbering values of that enum changes this rule.
        if (static_cast<int32_t>(s->connect.tcpState) <=
            static_cast<int32_t>(TcpState::ServerFailed)) {
            s->connect.preConnectState = PreConnectState::HelloTimedOut;
        }
    };
    p.send = [] {
        TConnection* main = acquireMainUdp();
        for (const NETCNetAddr& a : allServerAddresses()) {
            char text[PFM_ADDRSTRLEN];
            if (addressText(a, text)) {
                _NETC_SendHello1Locked(main, text, a.port, 0, 0);
            }
        }
        TObject_decRef(main);
    };
    p.reachedAfterSend = [s] {
        // Bit 0 of serversAnswered is the signal that ends the hello. The state moves on only if
        // it is still Hello, so a value written by another step in the meantime is kept, but the
        // task ends in both cases.
        if ((gModule.network.serversAnswered.load() & 1) == 0) {
            return false;
        }
        if (s->connect.preConnectState == PreConnectState::Hello) {
            s->connect.preConnectState = PreConnectState::HelloAnswered;
        }
        return true;
    };
    runPhase(p, task, s, period, expired);
}

void preCheckTask(TaskMngTask* task, uint32_t period, uint16_t, void* user, int32_t expired) {
    NETCSession* s = sessionOf(user);
    Phase p;
    p.fail = [s] { s->connect.preConnectState = PreConnectState::PreCheckTimedOut; };
    // The pre-check keeps going for a while after its first answer.
    p.reached = [s] {
        // nowMs counts milliseconds; widening to 64 bits before multiplying keeps the microsecond
        // value from overflowing.
        const uint64_t now = static_cast<uint64_t>(nowMs()) * 1000u;
        // The time is taken when a run first notices the answer, not when the answer came in. Zero
        // means "no answer yet", hence a clock reading of 0 is stored as 1.
        if (s->connect.preConnectState == PreConnectState::PreCheckAnswered &&
            s->connect.preCheckAnswerUs == 0) {
            s->connect.preCheckAnswerUs = now == 0 ? 1 : now;
        }
        // The comparison is strict: with runs exactly 500 ms apart, those at 500, 1,000, 1,500 and
        // 2,000 ms after the noticed answer still send, and the one at 2,500 ms ends the task.
        // That gives the group's other servers time to answer as well.
        return s->connect.preCheckAnswerUs != 0 &&
               now - s->connect.preCheckAnswerUs > kPreCheckGraceUs;
    };
    p.send = [s] {
        NetcMessage m(NETC_MSG_PRECHECK, 0x24);
        m.putBytes(0, s->head.uid, NETC_UID_LENGTH);
        m.setBodyLength(20);
        TConnection* main = acquireMainUdp();
        for (const NETCNetAddr& a : serverAddresses(s->connect.serverIndex)) {
            sendToAddress(main, m, a);
        }
        TObject_decRef(main);
    };
    runPhase(p, task, s, period, expired);
}

// ---- P2P punching

int natSum(const NETCSession* s) {
    // A sum treats both ends alike: types 2 and 3 give 5 whichever side has which.
    // AddUDPP2PConnectTask bases its skip rule and its time-out on the same sum.
    return s->head.remoteNatType + gModule.network.natType.load();
}

void p2pTask(TaskMngTask* task, uint32_t period, uint16_t, void* user, int32_t expired) {
    NETCSession* s = sessionOf(user);
    Phase p;
    p.count = Phase::Count::Last;
    p.elapsed = &s->connect.p2pElapsed;
    p.fail = [s] {
        // Keeps a connection made after the last regular run from being reported as a time-out.
        if (s->connect.p2pState != P2PState::Connected) {
            s->connect.p2pState = P2PState::TimedOut;
        }
    };
    p.reached = [s] { return s->connect.p2pState == P2PState::Connected; };
    p.send = [s] {
        // AddUDPP2PConnectTask skips punching at a sum of 5 for relay kinds below 10, so a task
        // started with that sum belongs to a kind of 10 or more.
        if (natSum(s) == 5) {
            // One end keeps its NAT mapping, the other changes it: twice to the device's first
            // server.
            const std::vector<NETCNetAddr> servers = serverAddresses(s->connect.serverIndex);
            if (servers.empty()) {
                // Leaves just this lambda; runPhase goes on and still adds the period to
                // p2pElapsed.
                return;
            }
            // The version comes from the candidate with the server's address. If none matches it
            // stays 0, and _SendP2PPunch then leaves out the part meant for versions from 11 on.
            uint8_t version = 0;
            for (const NETCDeviceCandidate& c : s->connect.candidates) {
                if (sameAddress(c.udpAddress, servers[0])) {
                    version = c.version;
                    break;
                }
            }
            char text[PFM_ADDRSTRLEN];
            if (addressText(servers[0], text)) {
                for (int i = 0; i < 2; ++i) {
                    _SendP2PPunch(version, text, servers[0].port, s, nullptr, s->head.relayKind);
                }
            }
            return;
        }
        for (const NETCDeviceCandidate& c : s->connect.candidates) {
            // With a relay kind of 10 or more, servers up to version 9 are passed over; with a
            // lower kind each candidate that has a port gets the punch.
            if (c.udpAddress.port == 0 || (s->head.relayKind >= 10 && c.version <= 9)) {
                continue;
            }
            char text[PFM_ADDRSTRLEN];
            if (addressText(c.udpAddress, text)) {
                _SendP2PPunch(c.version, text, c.udpAddress.port, s, nullptr, s->head.relayKind);
            }
        }
    };
    runPhase(p, task, s, period, expired);
}

// ---- UDP relay

// The UDP relay phases fail with a time-out unless the relay session was made meanwhile.
void relayTimedOut(NETCSession* s) {
    // The test is needed because expiry is handled before the goal check: a relay session made
    // between the last run and the expired call would otherwise be lost.
    if (s->connect.relayState != RelayState::Connected) {
        s->connect.relayState = RelayState::TimedOut;
    }
}

void relayConnectTask(TaskMngTask* task, uint32_t period, uint16_t, void* user, int32_t expired) {
    NETCSession* s = sessionOf(user);
    Phase p;
    p.fail = [s] { relayTimedOut(s); };
    p.reached = [s] {
        return s->connect.relayState == RelayState::Accepted ||
               s->connect.relayState == RelayState::Connected;
    };
    p.send = [s] {
        uint8_t rid[8];
        randomIdBytes(s, rid);
        TConnection* main = acquireMainUdp();
        for (NETCDeviceCandidate& c : s->connect.candidates) {
            // None and Requested both pass, so a server that hasn't answered is asked again every
            // 500 ms, while one whose state has moved on, for example to Accepted, is left in
            // peace.
            if ((c.relayState != RelayState::None && c.relayState != RelayState::Requested) ||
                c.udpAddress.port == 0 || (s->head.relayKind >= 10 && c.version <= 9)) {
                continue;
            }
            char text[PFM_ADDRSTRLEN];
            if (addressText(c.udpAddress, text)) {
                _SendRelayConnect(main, text, c.udpAddress.port, s->head.uid, rid, c.version);
                // Marked once the request has been handed over; a candidate whose address gives no
                // text stays at None.
                c.relayState = RelayState::Requested;
            }
        }
        TObject_decRef(main);
    };
    runPhase(p, task, s, period, expired);
}

void sendRelaySessionInfoRequests(NETCSession* s) {
    TConnection* main = acquireMainUdp();
    for (const NETCDeviceCandidate& c : s->connect.candidates) {
        // Needs an accepted relay, and for versions up to 9 also a relay option other than 0. From
        // version 10 on the option may be 0 and is simply passed along.
        if (c.relayState != RelayState::Accepted || (c.version <= 9 && c.relayOption == 0)) {
            continue;
        }
        char text[PFM_ADDRSTRLEN];
        if (addressText(c.udpAddress, text)) {
            sendRelaySessionInfoRequest(main, text, c.udpAddress.port, s, c.relayOption,
                                        c.version >= 10);
        }
    }
    TObject_decRef(main);
}

void relayInfoTask(TaskMngTask* task, uint32_t period, uint16_t, void* user, int32_t expired) {
    NETCSession* s = sessionOf(user);
    Phase p;
    p.fail = [s] { relayTimedOut(s); };
    p.reached = [s] { return s->connect.relayState == RelayState::Connected; };
    p.send = [s] { sendRelaySessionInfoRequests(s); };
    runPhase(p, task, s, period, expired);
}

// ---- TCP path and TCP relay

TConnection* openTcp(const char* address, uint16_t portNet, TConnConnectedCallback connected,
                     TConnSetupFailCallback failed, void* user) {
    // Returns a connection still being set up, or null with nothing left to clean up. The caller
    // stores the pointer and must hold gSessionLock until it has: the connected and failed
    // callbacks take that lock and then look for the pointer in the session.
    if (gModule.sockets.manager == nullptr) {
        return nullptr;
    }
    TConnection* c = nullptr;
    if (LinuxConnMgr_createConnection(gModule.sockets.manager, TCONN_TYPE_TCP, TCONN_ROLE_CLIENT, 0,
                                      &c) != TERROR_OK) {
        return nullptr;
    }
    uint16_t port = portNet;
    const uint32_t size = kTcpReceiveSize;
    // The receive callback goes in before the setup, so that data arriving right after the
    // connection is made already has a receiver. The three steps share one error path, which
    // destroys the half-made connection.
    if (LinuxTConnection_setRecvCallback(c, _NETC_TcpRecvCB, nullptr) != TERROR_OK ||
        LinuxTConnection_setup(c, address, &port, nullptr, connected, user, failed, user) !=
            TERROR_OK ||
        LinuxTConnection_setOption(c, TCONN_OPTION_RECEIVE_SIZE, &size) != TERROR_OK) {
        LinuxConnMgr_destroyConnection(gModule.sockets.manager, c);
        return nullptr;
    }
    return c;
}

// Host byte order, 0 while no master has connected. It is shared by all sessions and keeps the
// first port that worked until resetMasterTcpPort clears it.
std::atomic<uint16_t> gMasterTcpPort{0};

void tcpMasterConnected(TConnection* c, void* user) {
    ModuleGate gate;
    if (!gate.ready()) {
        return;
    }
    Lock guard(gSessionLock);
    NETCSession* s = sessionOf(user);
    for (int i = 0; i < NETC_MASTER_TABLE_SIZE; ++i) {
        if (s->masters.masterTcp[i] == c) {
            s->masters.masterTcpState[i] = MasterTcpState::Connected;
            if (gMasterTcpPort.load() == 0) {
                gMasterTcpPort = masterTcpPort(i);
            }
        }
    }
    // Only the first master to connect moves the stage on and restarts the elapsed time, which
    // gives the query a full limit of its own. Masters that connect later are marked Connected
    // above and queryMasters picks them up in its next run.
    if (s->connect.tcpState == TcpState::WaitMaster) {
        s->connect.tcpState = TcpState::Query;
        s->connect.tcpElapsed = 0;
    }
    signalStateChange();
}

void tcpMasterFailed(TConnection* c, int32_t, void* user) {
    ModuleGate gate;
    if (!gate.ready()) {
        return;
    }
    Lock guard(gSessionLock);
    NETCSession* s = sessionOf(user);
    for (int i = 0; i < NETC_MASTER_TABLE_SIZE; ++i) {
        if (s->masters.masterTcp[i] == c) {
            // Losing one master leaves tcpState alone, as another may still connect. If none does,
            // the waiting stage fails by its own time limit.
            LinuxConnMgr_destroyConnection(gModule.sockets.manager, c);
            s->masters.masterTcp[i] = nullptr;
            s->masters.masterTcpState[i] = MasterTcpState::Closed;
        }
    }
}

void tcpServerConnected(TConnection* c, void* user) {
    ModuleGate gate;
    if (!gate.ready()) {
        return;
    }
    Lock guard(gSessionLock);
    NETCSession* s = sessionOf(user);
    for (NETCDeviceCandidate& cand : s->connect.candidates) {
        if (cand.tcp == c) {
            // As with the masters, only the first server changes the stage and restarts the time;
            // a later one must not extend the pre-check's limit. Each connected server does
            // replace the TCP relay's path connection, so the latest one stands there.
            if (s->connect.tcpState == TcpState::WaitServer) {
                s->connect.tcpState = TcpState::PreCheck;
                s->connect.tcpElapsed = 0;
            }
            s->link.pathConnection[NETC_PATH_TCP_RELAY] = c;
            // Admits the server to preCheckServers, which looks at the candidate's own state and
            // not just at the stage.
            cand.tcpRelayState = TcpState::PreCheck;
        }
    }
    signalStateChange();
}

void tcpServerFailed(TConnection* c, int32_t, void* user) {
    ModuleGate gate;
    if (!gate.ready()) {
        return;
    }
    Lock guard(gSessionLock);
    NETCSession* s = sessionOf(user);
    for (NETCDeviceCandidate& cand : s->connect.candidates) {
        if (cand.tcp == c) {
            // Clearing the pointer is what takes the server out of the later stages: each of them
            // skips a candidate whose tcp is null. The stage goes on with the others until its
            // limit.
            LinuxConnMgr_destroyConnection(gModule.sockets.manager, c);
            cand.tcp = nullptr;
        }
    }
}

// The 1,000 ms (or 2,000 ms) rule of a per-target timer: true when it is time to send again.
bool due(uint32_t& timer, int32_t elapsed, int32_t every) {
    // Zero means "not sent yet" and is due at once, which is why an elapsed time of 0 is stored as
    // 1. With every = 1,000, a send at 20 is followed by one at 1,020. When the elapsed time
    // restarts, the timers need a reset to 0, or the difference is negative and holds the next
    // send back.
    if (timer == 0 || elapsed - static_cast<int32_t>(timer) >= every) {
        timer = static_cast<uint32_t>(elapsed == 0 ? 1 : elapsed);
        return true;
    }
    return false;
}

// TCP stage 1: a connection to every master that has a TCP port.
void connectMasters(NETCSession* s) {
    MasterTable table;
    copyMasterTable(&table);
    for (int i = 0; i < NETC_MASTER_TABLE_SIZE; ++i) {
        if (table.entries[i].port == 0 || table.entries[i].address[0] == '\0') {
            continue;
        }
        // A repeated TCP connect finds the earlier connections still here; they are destroyed
        // before the slot is reused.
        if (s->masters.masterTcp[i] != nullptr) {
            LinuxConnMgr_destroyConnection(gModule.sockets.manager, s->masters.masterTcp[i]);
            s->masters.masterTcp[i] = nullptr;
        }
        const uint16_t tcpPort = masterTcpPort(i);
        if (tcpPort == 0) {
            continue;
        }
        // Converted here because openTcp expects network byte order, while masterTcpPort gives
        // host order.
        TConnection* c = openTcp(table.entries[i].address, htons(tcpPort), tcpMasterConnected,
                                 tcpMasterFailed, s);
        if (c == nullptr) {
            // A connection that can't even be opened ends the loop, but the stage still moves to
            // WaitMaster: masters opened before it may connect, and if there are none the stage
            // runs into its limit.
            break;
        }
        s->masters.masterTcp[i] = c;
        s->masters.masterTcpState[i] = MasterTcpState::None;
        s->masters.masterTcpTimer[i] = 0;
    }
    s->connect.tcpElapsed = 0;
    // tcpMasterConnected advances only from WaitMaster. It can't come too early, because it waits
    // for gSessionLock, which the task holds until this state is written.
    s->connect.tcpState = TcpState::WaitMaster;
}

// TCP stage 4: the device query to every connected master, once a second each.
void queryMasters(NETCSession* s) {
    NetcMessage m(0, 0);
    buildQuery(m, s->head.uid, 0);
    for (int i = 0; i < NETC_MASTER_TABLE_SIZE; ++i) {
        // The call to due has to stay last in the condition: it stamps the timer when it returns
        // true, and a master that isn't connected yet would otherwise lose its first query to the
        // waiting time.
        if (s->masters.masterTcpState[i] == MasterTcpState::Connected &&
            s->masters.masterTcp[i] != nullptr &&
            due(s->masters.masterTcpTimer[i], s->connect.tcpElapsed, kTcpResendMs)) {
            sendMessage(s->masters.masterTcp[i], m.data(), m.length(), "0.0.0.0", 0);
        }
    }
}

// TCP stage 5: a connection to every server of the device's group, at the port that first
// connected to a master.
void connectServers(NETCSession* s) {
    const std::vector<NETCNetAddr> servers = serverAddresses(s->connect.serverIndex);
    const uint16_t port = gMasterTcpPort.load();
    // Server number i of the group goes with candidate number i, so both limits guard the index.
    // The candidate takes over the server's IP address, and just the port is replaced by the one
    // that worked for a master.
    for (size_t i = 0; i < servers.size() && i < 32; ++i) {
        NETCDeviceCandidate& c = s->connect.candidates[i];
        c.tcpAddress = servers[i];
        c.tcpAddress.port = htons(port);
        char text[PFM_ADDRSTRLEN];
        if (!addressText(servers[i], text)) {
            continue;
        }
        if (c.tcp != nullptr) {
            LinuxConnMgr_destroyConnection(gModule.sockets.manager, c.tcp);
        }
        c.tcp = openTcp(text, htons(port), tcpServerConnected, tcpServerFailed, s);
        // The elapsed time restarts below, so the timer is cleared with it and the first pre-check
        // is due at once.
        c.timer = 0;
        if (c.tcp == nullptr) {
            break;
        }
    }
    s->connect.tcpElapsed = 0;
    s->connect.tcpState = TcpState::WaitServer;
}

// TCP stage 9: the pre-check to every connected server, once a second each.
void preCheckServers(NETCSession* s) {
    NetcMessage m(NETC_MSG_PRECHECK, 0x24);
    m.putBytes(0, s->head.uid, NETC_UID_LENGTH);
    m.setBodyLength(20);
    for (NETCDeviceCandidate& c : s->connect.candidates) {
        // Both the candidate's state and its connection are tested: after a failed connection the
        // state can still say PreCheck while the pointer is already null.
        if (c.tcpRelayState == TcpState::PreCheck && c.tcp != nullptr &&
            due(c.timer, s->connect.tcpElapsed, kTcpResendMs)) {
            sendMessage(c.tcp, m.data(), m.length(), "0.0.0.0", 0);
        }
    }
}

// TCP relay stage 12: the relay connect request to every server that answered the pre-check,
// every two seconds each.
void requestTcpRelays(NETCSession* s) {
    uint8_t rid[8];
    randomIdBytes(s, rid);
    for (NETCDeviceCandidate& c : s->connect.candidates) {
        // PreCheck is accepted next to RelayRequested, so a connected server whose own state
        // hasn't moved on is asked as well. The timer is the one the pre-check used: with the
        // elapsed time running on, a server pre-checked at 900 gets its first relay request at
        // 2,900.
        if ((c.tcpRelayState == TcpState::RelayRequested ||
             c.tcpRelayState == TcpState::PreCheck) &&
            c.tcp != nullptr && due(c.timer, s->connect.tcpElapsed, kTcpRelayResendMs)) {
            char text[PFM_ADDRSTRLEN];
            if (addressText(c.tcpAddress, text)) {
                _SendRelayConnect(c.tcp, text, c.tcpAddress.port, s->head.uid, rid, c.version);
            }
        }
    }
}

// TCP relay stages 15 and 16: the session-information request to the relays that accepted (the
// first run marks them in use; later runs repeat to those every two seconds).
void requestTcpRelaySessionInfo(NETCSession* s) {
    // Read before the loop because the stage is changed at the end; all candidates of one run have
    // to be treated alike.
    const bool first = s->connect.tcpState == TcpState::RelayAnswered;
    for (NETCDeviceCandidate& c : s->connect.candidates) {
        // After the first run only relays marked in use are asked again. One that accepts later
        // has inUse 0 and is passed over while the stage is InfoRequested.
        if (c.tcpRelayState != TcpState::RelayAnswered || c.tcp == nullptr ||
            (!first && c.inUse == 0)) {
            continue;
        }
        // due comes first on purpose. In the first run its answer doesn't matter, but it stamps
        // the timer if the time was up; with the two tests swapped it wouldn't be called, and the
        // next run, 20 ms later, could send the request again.
        if (!due(c.timer, s->connect.tcpElapsed, kTcpRelayResendMs) && !first) {
            continue;
        }
        if (first) {
            c.inUse = 1;
        }
        char text[PFM_ADDRSTRLEN];
        if (addressText(c.tcpAddress, text)) {
            sendRelaySessionInfoRequest(c.tcp, text, c.tcpAddress.port, s, c.inUse,
                                        c.version >= 10);
        }
    }
    if (first) {
        s->connect.tcpState = TcpState::InfoRequested;
    }
}

// A waiting TCP stage: counted on the TCP elapsed time, failed past the stage limit. The path
// stages count before they check the limit, the relay stages after.
void tcpStage(Phase& p, NETCSession* s, Phase::Count count, TcpState failed) {
    // Expects a Phase fresh from its constructor and leaves the sender to the caller. Both TCP
    // tasks count on the session's single tcpElapsed, so a stage gets a full limit only where the
    // step into it sets that value to 0.
    p.count = count;
    p.elapsed = &s->connect.tcpElapsed;
    p.limitMs = kTcpStageLimitMs;
    p.fail = [s, failed] { s->connect.tcpState = failed; };
}

void tcpTask(TaskMngTask* task, uint32_t period, uint16_t, void* user, int32_t expired) {
    NETCSession* s = sessionOf(user);
    Phase p;
    // The Phase is chosen from the state at the start of the run, so a stage set by a sender or a
    // callback takes effect in the next run, 20 ms later. The normal way is ConnectMasters,
    // WaitMaster, Query, ConnectServers, WaitServer, PreCheck, Ready; in Query the task just
    // repeats its message until the state is changed for it.
    switch (s->connect.tcpState) {
        case TcpState::ConnectMasters:
            p.send = [s] { connectMasters(s); };
            break;
        case TcpState::WaitMaster:
            tcpStage(p, s, Phase::Count::First, TcpState::MasterFailed);
            break;
        case TcpState::Query:
            tcpStage(p, s, Phase::Count::First, TcpState::QueryFailed);
            p.send = [s] { queryMasters(s); };
            break;
        case TcpState::ConnectServers:
            p.send = [s] { connectServers(s); };
            break;
        case TcpState::WaitServer:
            tcpStage(p, s, Phase::Count::First, TcpState::ServerFailed);
            break;
        case TcpState::PreCheck:
            tcpStage(p, s, Phase::Count::First, TcpState::PreCheckFailed);
            p.send = [s] { preCheckServers(s); };
            break;
        case TcpState::MasterFailed:
        case TcpState::ServerFailed:
        case TcpState::Ready:
        case TcpState::PreCheckFailed:
            // Nothing left to do in these final stages: the goal counts as reached, so runPhase
            // takes the task off the list and signals the change without touching the state.
            p.reached = [] { return true; };
            break;
        default:
            return;  // a failed query stage stays until the connect deletes its type
    }
    runPhase(p, task, s, period, expired);
}

void tcpRelayTask(TaskMngTask* task, uint32_t period, uint16_t, void* user, int32_t expired) {
    NETCSession* s = sessionOf(user);
    Phase p;
    // Continues on the state and the elapsed time that tcpTask uses, and is filed under the same
    // task type. RelayAnswered and InfoRequested share one case because requestTcpRelaySessionInfo
    // tells them apart itself and makes the step from the first to the second.
    switch (s->connect.tcpState) {
        case TcpState::RelayRequested:
            tcpStage(p, s, Phase::Count::AfterLimit, TcpState::RelayFailed);
            p.send = [s] { requestTcpRelays(s); };
            break;
        case TcpState::RelayAnswered:
        case TcpState::InfoRequested:
            tcpStage(p, s, Phase::Count::AfterLimit, TcpState::InfoFailed);
            p.send = [s] { requestTcpRelaySessionInfo(s); };
            break;
        case TcpState::RelayFailed:
        case TcpState::InfoFailed:
        case TcpState::Connected:
            p.reached = [] { return true; };
            break;
        default:
            return;
    }
    runPhase(p, task, s, period, expired);
}

// ---- knock

void knockTask(TaskMngTask* task, uint32_t period, uint16_t, void* user, int32_t expired) {
    NETCSession* s = sessionOf(user);
    Phase p;
    // The knock stops once the device has answered, and also when the session has no connection to
    // send on or runs over a relay. Testing for the null connection here, before the sender runs,
    // is what lets the sender use it unchecked. Without an answer the task expires after 5,000 ms
    // and leaves no failure value.
    p.reached = [s] {
        return s->peer.deviceAnswered != 0 || s->link.sendConnection == nullptr ||
               s->link.path == NETC_PATH_UDP_RELAY || s->link.path == NETC_PATH_TCP_RELAY;
    };
    p.send = [s] {
        char text[PFM_ADDRSTRLEN];
        if (addressText(s->link.peerAddress, text)) {
            sendProbeAnswerLocked(s->link.sendConnection, text, s->link.peerAddress.port,
                                  s->head.uid, s->head.randomId, s->peer.remoteProtocol,
                                  s->head.role);
        }
    };
    runPhase(p, task, s, period, expired);
}

}  // namespace

// Takes the list as given; the checks are made by NETC_Setting_SetProbeHosts. A detection that has
// already copied its hosts carries on with the old ones, and the next one uses these.
void setProbeHosts(const std::vector<std::string>& hosts, uint16_t port) {
    ProbeSettings& p = probeSettings();
    std::lock_guard<std::mutex> g(p.lock);
    p.hosts = hosts;
    p.port = port;
}

// Both values are read under one lock, so the port belongs to the hosts returned with it. Neither
// pointer may be null.
void probeHosts(std::vector<std::string>* hosts, uint16_t* port) {
    ProbeSettings& p = probeSettings();
    std::lock_guard<std::mutex> g(p.lock);
    *hosts = p.hosts;
    *port = p.port;
}

void resetMasterTcpPort() {
    // The next master to connect over TCP sets the port again. connectServers needs that to have
    // happened, as it uses the stored value without testing it.
    gMasterTcpPort = 0;
}

}  // namespace netc

using netc::gModule;
using netc::Lock;

extern "C" {

int32_t NETC_Setting_SetProbeHosts(const char* const* hosts, int32_t count, uint16_t port) {
    // The maximum of 4 matches the number of probes detectTask opens. A count of 0 is allowed,
    // with hosts null or not, and makes the next detection end as Unreachable without opening a
    // connection.
    if (count < 0 || count > 4 || (count > 0 && hosts == nullptr) || port == 0) {
        return NETC_ER_INVALID_ARGUMENT;
    }
    std::vector<std::string> list;
    for (int32_t i = 0; i < count; ++i) {
        in_addr a;
        // Only numeric IPv4 addresses pass, so the probe needs no name lookup. The new list is
        // stored after the last host has been checked; one bad entry leaves the earlier settings
        // as they were.
        if (hosts[i] == nullptr || inet_pton(AF_INET, hosts[i], &a) != 1) {
            return NETC_ER_INVALID_ARGUMENT;
        }
        list.emplace_back(hosts[i]);
    }
    netc::setProbeHosts(list, port);
    return 0;
}

int32_t AddLanSearchTask(NETCSession* s) {
    const int32_t timeout = gModule.options.lanTimeoutMs.load();
    s->connect.lanElapsed = 0;
    // An option of 0 switches the search off: the result is 0, yet no task exists, so the caller
    // has to look at lanState to tell the two cases apart. A negative option means the default of
    // 60,000 ms.
    if (timeout == 0) {
        s->head.lanState = netc::LanState::Off;
        return 0;
    }
    if (!netc::addSessionTask(
            s, kTaskLanSearch, netc::kLanPeriodMs,
            timeout > 0 ? static_cast<uint32_t>(timeout) : netc::kLanDefaultTimeoutMs,
            netc::lanSearchTask)) {
        return -1;
    }
    // Set once the task exists; after a failed start the state keeps its earlier value.
    s->head.lanState = netc::LanState::Searching;
    return 0;
}

int32_t AddDetectNetworkTask(NETCSession* s) {
    // Started is what makes detectTask's first run open the probes. It is written before the task
    // is added, so the result, not the state, tells whether the detection is under way.
    s->connect.detectionState = netc::DetectionState::Started;
    return netc::addSessionTask(s, kTaskDetect, netc::kDetectPeriodMs, netc::kDetectTimeoutMs,
                                netc::detectTask)
               ? 0
               : -1;
}

int32_t AddUDPQueryDeviceInfoTask(NETCSession* s) {
    s->connect.preConnectState = netc::PreConnectState::Querying;
    // -1 stands for "no server group known yet", which clears a group found by an earlier connect.
    s->connect.serverIndex = -1;
    return netc::addSessionTask(s, kTaskUdpPreConnect, netc::kQueryPeriodMs, netc::kStageTimeoutMs,
                                netc::queryTask)
               ? 0
               : -1;
}

int32_t AddHelloServerTask(NETCSession* s) {
    s->connect.preConnectState = netc::PreConnectState::Hello;
    return netc::addSessionTask(s, kTaskUdpPreConnect, netc::kHelloPeriodMs, netc::kStageTimeoutMs,
                                netc::helloTask)
               ? 0
               : -1;
}

int32_t AddUDPPreCheckTask(NETCSession* s) {
    s->connect.preConnectState = netc::PreConnectState::PreCheck;
    // Has to be cleared with the state: a time left from an earlier pre-check would let the new
    // one end in its first run, before it has sent anything.
    s->connect.preCheckAnswerUs = 0;
    return netc::addSessionTask(s, kTaskUdpPreConnect, netc::kPreCheckPeriodMs,
                                netc::kStageTimeoutMs, netc::preCheckTask)
               ? 0
               : -1;
}

int32_t AddUDPP2PConnectTask(NETCSession* s, uint32_t defaultTimeout) {
    const int32_t option = gModule.options.p2pTimeoutMs.load();
    const int sum = netc::natSum(s);
    // Skipped returns 0 like a started task, with the state telling them apart. For relay kinds
    // below 10 the sums 5 and 6 aren't tried; from 10 on they are, with the special target and the
    // short time-out for them.
    if (option == 0 || (s->head.relayKind < 10 && (sum == 5 || sum == 6))) {
        s->connect.p2pState = netc::P2PState::Skipped;
        return 0;
    }
    const NETCDeviceCandidate& first = s->connect.candidates[0];
    char text[PFM_ADDRSTRLEN];
    // The first punch goes to the first candidate right here, so it doesn't wait for the task
    // manager.
    if (netc::addressText(first.udpAddress, text)) {
        _SendP2PPunch(first.version, text, first.udpAddress.port, s, nullptr, s->head.relayKind);
    }
    s->connect.p2pState = netc::P2PState::Punching;
    s->connect.p2pElapsed = 0;
    // A sum of 6 comes before the option: with the option at 3,000 the time-out is still 400 ms,
    // about four periods. With any other sum 3,000 is used as it is, and a negative option gives
    // the caller's default.
    const uint32_t timeout = sum == 6     ? 400
                             : option > 0 ? static_cast<uint32_t>(option)
                                          : defaultTimeout;
    return netc::addSessionTask(s, kTaskP2P, netc::kP2PPeriodMs, timeout, netc::p2pTask) ? 0 : -1;
}

int32_t AddUDPRelayConnectTask(NETCSession* s) {
    // Works from the state None only, so a second call while a relay connect is under way or
    // finished returns -1 and adds no second task.
    if (s->connect.relayState != netc::RelayState::None) {
        return -1;
    }
    if (!netc::addSessionTask(s, kTaskUdpRelay, netc::kRelayPeriodMs, netc::kStageTimeoutMs,
                              netc::relayConnectTask)) {
        return -1;
    }
    s->connect.relayState = netc::RelayState::Requested;
    return 0;
}

int32_t AddUDPRelaySessionInfoRequestTask(NETCSession* s) {
    // The first request goes out at once; the task then repeats it every 500 ms until the relay
    // session is made.
    netc::sendRelaySessionInfoRequests(s);
    return netc::addSessionTask(s, kTaskUdpRelay, netc::kRelayPeriodMs, netc::kStageTimeoutMs,
                                netc::relayInfoTask)
               ? 0
               : -1;
}

int32_t AddTCPConnectTask(NETCSession* s) {
    // The time-out passed is 0 because the stages carry their own limits, set by tcpStage; one
    // total for the whole path would cut the later stages short.
    if (!netc::addSessionTask(s, kTaskTcp, netc::kTcpPeriodMs, 0, netc::tcpTask)) {
        return -1;
    }
    s->connect.tcpState = netc::TcpState::ConnectMasters;
    return 0;
}

int32_t AddTCPRelayConnectTask(NETCSession* s) {
    if (!netc::addSessionTask(s, kTaskTcp, netc::kTcpPeriodMs, 0, netc::tcpRelayTask)) {
        return -1;
    }
    // tcpElapsed isn't reset here: the relay stage goes on counting from the value it finds, and
    // the candidates' timers stay comparable with it.
    s->connect.tcpState = netc::TcpState::RelayRequested;
    return 0;
}

int32_t AddSendKnockRWhenDeviceNotResponseTask(NETCSession* s) {
    return netc::addSessionTask(s, kTaskKnock, netc::kKnockPeriodMs, netc::kKnockTimeoutMs,
                                netc::knockTask)
               ? 0
               : -1;
}

void _SendP2PPunch(uint8_t version, const char* address, uint16_t port, NETCSession* s,
                   const NETCRandomID* /*id*/, uint8_t relayKind) {
    // The body grows with the relay kind and the server's version: 36 bytes below kind 10, 96 from
    // kind 10 on, and 272 when the version is 11 or more as well. The offsets are fixed, so a
    // shorter form is the beginning of a longer one.
    netc::NetcMessage m(NETC_MSG_P2P_PUNCH_REQUEST, 0x34);
    m.putBytes(0, s->head.uid, NETC_UID_LENGTH);
    uint16_t length = 36;
    if (relayKind >= 10) {
        // With the LAN search switched off or the local network unknown, our addresses are left
        // out, but the fields after them keep their places and the length stays 96.
        if (gModule.options.lanTimeoutMs.load() != 0 && netc::localNetworkKnown()) {
            uint8_t local[4][16];
            netc::localAddressEntries(local);
            m.putBytes(20, local, sizeof local);
        }
        m.putU32(84, s->head.randomId.id);
        m.putU32(88, s->head.randomId.second);
        m.putU32(92, gModule.network.natType.load());
        length = 96;
        if (version >= 11) {
            const netc::MappedAddresses mapped = netc::mappedAddresses();
            m.putBytes(96, mapped.addresses, sizeof mapped.addresses);
            m.putBytes(224, mapped.values, sizeof mapped.values);
            length = 272;
        }
    }
    m.setBodyLength(length);
    TConnection* main = netc::acquireMainUdp();
    netc::sendMessage(main, m.data(), m.length(), address, port);
    // The same message goes out a second time to the same address at a predicted port; the option
    // turns this second send off.
    if (!gModule.options.portPredictionOff.load()) {
        NETCNetAddr target;
        // The base is one above the port of the first known server that differs from the target.
        // It stays 10002 when there is no such server or the target address can't be read.
        uint32_t base = 10002;
        if (netc::parseAddress(address, port, &target)) {
            for (const NETCNetAddr& a : netc::allServerAddresses()) {
                if (!netc::sameAddress(a, target)) {
                    base = static_cast<uint32_t>(ntohs(a.port)) + 1;
                    break;
                }
            }
        }
        const int32_t wall = netc::wallMs32();
        // The clock contributes 0 to 295 in steps of 5, the counter 0 to 4, so together they cover
        // 0 to 299. A clock value of 1,234,567 leaves 7, which gives 35; a counter of 8 adds 3;
        // with the base 10002 the port is 10040. A clock value of -1 is replaced by the fixed term
        // 75.
        const uint32_t clockTerm = wall == -1 ? 75 : (static_cast<uint32_t>(wall) % 60u) * 5u;
        const uint32_t counter = netc::nextPortPrediction();
        const uint32_t offset = (clockTerm + counter % 5u) % 300u;
        const uint32_t predicted = base + offset;
        netc::sendMessage(main, m.data(), m.length(), address,
                          htons(static_cast<uint16_t>(predicted)));
    }
    TObject_decRef(main);
}

const char* ipAddrInt2Str(uint32_t address) {
    // One buffer per thread: the dispatcher and the tasks format addresses at the same time.
    thread_local char text[16];
    // Takes the lowest byte first: 0x04030201 becomes 1.2.3.4. The longest result has 15
    // characters, which with the terminator fills the buffer exactly. The next call on the same
    // thread overwrites the text, so keep a copy if it is needed longer.
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", address & 0xffu, (address >> 8) & 0xffu,
                  (address >> 16) & 0xffu, (address >> 24) & 0xffu);
    return text;
}

// Compares the public address a server reports for us with the one it reported before. The result
// is 1 for its first report, 0 for no change, 2 when just the port differs, 3 when the IP address
// differs, and -1 for unreadable input or a sender that isn't in the server list.
int32_t _CheckDeviceWANAddr(const char* address, uint16_t port, const uint8_t* public16,
                            int32_t* count) {
    NETCNetAddr sender;
    if (public16 == nullptr || !netc::parseAddress(address, port, &sender)) {
        return -1;
    }
    Lock guard(netc::gServerListLock);
    for (netc::ServerEntry& e : gModule.serverList) {
        for (uint16_t i = 0; i < e.count; ++i) {
            if (!netc::sameAddress(e.addresses[i], sender)) {
                continue;
            }
            // records and values run parallel to addresses, so index i means the same server in
            // all three. In the record the port is at offset 2 and the IP address at offset 4; a
            // port of 0 marks a record not filled yet.
            uint8_t* stored = e.records[i].data();
            if (netc::readU16(stored + 2) == 0) {
                std::memcpy(stored, public16, 16);
                return 1;
            }
            // The IP address is compared before the port, so a report in which both changed counts
            // as a new address and replaces the record.
            if (std::memcmp(stored + 4, public16 + 4, 4) != 0) {
                std::memcpy(stored, public16, 16);
                return 3;
            }
            if (std::memcmp(stored + 2, public16 + 2, 2) == 0) {
                return 0;
            }
            // The stored record keeps its old port here, so each further report with a port other
            // than the stored one is counted again. The count is handed out for this result only;
            // for the others *count isn't written.
            ++e.values[i];
            if (count != nullptr) {
                *count = static_cast<int32_t>(e.values[i]);
            }
            return 2;
        }
    }
    return -1;
}

}  // extern "C"
