// The client connect: NETC_Connect_ByUID and its parallel and non-blocking forms, the stops, the
// state checks that decide a connect from the fields the tasks and the dispatcher write, the
// success report and the status summary.
//
// A blocking connect waits on the layer's state signal (at most 10 ms between checks) and takes
// gSessionLock for each check, so it reads whole states and creates its tasks under the lock the
// tasks run with. Time is the task clock's (tests may scale it).
#include <arpa/inet.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <map>

#include "netc/Src/NETC/NetcConnect.h"
#include "netc/Src/NETC/NetcDispatch.h"
#include "netc/Src/NETC/NetcInternal.h"
#include "netc/Src/NETC/NetcMasters.h"
#include "netc/Src/NETC/NetcMessage.h"
#include "netc/Src/NETC/NetcModule.h"
#include "netc/Src/NETC/NetcSession.h"

namespace netc {
namespace {

constexpr uint32_t kPassMs = 10;
// A NAT result younger than this is reused by the next blocking connect; refreshNatStatus compares
// against it.
constexpr uint32_t kNatRefreshMs = 25000;
constexpr uint32_t kTcpReadyWaitMs = 5000;
constexpr int32_t kNbPeriodMs = 10;
// Limits a whole non-blocking connect. It is longer than the 60000 that parallelCheck gives the
// P2P task, so a parallel attempt that starts early can run out before the connect itself expires.
constexpr uint32_t kNbTimeoutMs = 65000;

// One random-id counter per entry point: a random non-zero 16-bit start, then +1 per use.
struct IdCounter {
    std::atomic<uint32_t> value{0};
    // Zero means not started yet, so the first call draws the random start and later calls add
    // one. The load and the store are separate steps; startConnect calls this with gSessionLock
    // held, which keeps two first calls from both drawing. A wrap to 0 makes the following call
    // draw afresh.
    uint32_t next() {
        uint32_t v = value.load();
        if (v == 0) {
            v = GenShortRandomID();
            value = v;
            return v;
        }
        return ++value;
    }
};
IdCounter gBlockingCounter;
IdCounter gNbCounter;

// 0 means that no refresh has been made, which is why refreshNatStatus stores 1 when the clock
// itself reads 0.
std::atomic<uint32_t> gLastNatRefreshMs{0};
// Shared by all connects: whichever pass first exchanges it to true resolves the custom masters,
// and the rest skip that until resetConnectState clears it.
std::atomic<bool> gCustomMastersDone{false};

// Values below zero are the states in which the UDP stage before the path choice has ended without
// success; preConnectCheck turns to the TCP state once it sees one.
bool negative(PreConnectState s) {
    return static_cast<int32_t>(s) < 0;
}

// True when the LAN search can no longer give a connection, either because it is off or because it
// failed. Until then several checks hold back their decision.
bool lanOver(LanState l) {
    return l == LanState::Off || l == LanState::Failed;
}

// The checks below compare raw TcpState numbers, both for equality and by order (>= 13), so
// renumbering that enum changes their verdicts.
int tcpValue(const NETCSession* s) {
    return static_cast<int>(s->connect.tcpState);
}

// Whether the device's servers report -64 for the device (gSessionLock held).
bool deviceServerVerdict(const NETCSession* s, uint32_t thresholdMs) {
    // Progress on a relay or on the TCP path outweighs what the servers say, so a -64 report
    // cannot end a connect that is already getting somewhere.
    if (static_cast<int>(s->connect.relayState) > static_cast<int>(RelayState::Busy) ||
        s->connect.tcpState == TcpState::RelayAnswered ||
        s->connect.tcpState == TcpState::InfoRequested ||
        s->connect.tcpState == TcpState::Connected) {
        return false;
    }
    const uint32_t d = s->connect.firstAnswerTimeUs == 0
                           ? 0
                           : nowMs() - static_cast<uint32_t>(s->connect.firstAnswerTimeUs);
    // This needs a loop of its own: the next loop may return at its first -64 candidate and must
    // already know whether a later candidate has a version from 1 to 17.
    bool versioned = false;
    for (const NETCDeviceCandidate& c : s->connect.candidates) {
        versioned = versioned || (c.version >= 1 && c.version <= 17);
    }
    bool seen64 = false;
    bool other = false;
    for (const NETCDeviceCandidate& c : s->connect.candidates) {
        // Both addresses of a candidate are looked at, and those with port 0 are ignored, so a
        // candidate without an address counts neither for nor against the verdict.
        for (const NETCNetAddr* a : {&c.udpAddress, &c.tcpAddress}) {
            if (a->port == 0) {
                continue;
            }
            if (c.status == -64) {
                seen64 = true;
                // With a versioned candidate in the list, one -64 is enough once the threshold has
                // passed. Before the first answer d is 0, so this test cannot succeed then.
                if (versioned && d > thresholdMs) {
                    return true;
                }
            } else {
                other = true;
            }
        }
    }
    // When the candidates that have an address agree on -64, the verdict stands at once, whatever
    // the elapsed time.
    if (seen64 && !other) {
        return true;
    }
    // From here on the reports are mixed. The 2000 is fixed and does not follow thresholdMs, so
    // verdictOr19, which passes 0, still cannot reach the ranking below early.
    if (versioned || d <= 2000) {
        return false;
    }
    // Mixed reports are settled by the lowest rank among UDP candidates with status -1 or -64.
    // With ranks 40 (status -1) and 75 (status -64) the result is false; with the two statuses
    // swapped it is true. No eligible candidate also gives false.
    const NETCDeviceCandidate* best = nullptr;
    for (const NETCDeviceCandidate& c : s->connect.candidates) {
        if (c.udpAddress.port != 0 && (c.status == -1 || c.status == -64) && c.rank != -1 &&
            c.rank < 600000 && (best == nullptr || c.rank < best->rank)) {
            best = &c;
        }
    }
    return best != nullptr && best->status == -64;
}

// Turns the flags that the dispatcher and the tasks leave in the session into one code; the first
// match wins, so the order of the tests is the priority. It returns 0 when nothing ends the
// connect. gSessionLock must be held, as the flags are read as one state.
int32_t connectErrors(const NETCSession* s) {
    if (gModule.sessions == nullptr) {
        return NETC_ER_NOT_INITIALISED;
    }
    // A connect on a preset id obeys only its own stop flag, a plain one only the global flag.
    // NETC_Connect_Stop therefore leaves preset connects running, and NETC_Connect_Stop_BySID has
    // no effect on a plain connect.
    if (s->stops.presetId != 0 ? s->stops.ownStop != 0 : gModule.stopAllConnects.load()) {
        return NETC_ER_CONNECT_STOPPED;
    }
    const ConnectErrors& e = s->stops.errors;
    if (e.refused) {
        // The peer's protocol picks the code: 6 gives NETC_ER_PEER_REFUSED_OLD, 7 gives
        // NETC_ER_PEER_REFUSED.
        return s->peer.remoteProtocol <= 6 ? NETC_ER_PEER_REFUSED_OLD : NETC_ER_PEER_REFUSED;
    }
    if (e.refused2) {
        return NETC_ER_PEER_REFUSED;
    }
    if (e.unknownUid) {
        return NETC_ER_INVALID_UID;
    }
    if (e.uidNotice) {
        return NETC_ER_REFUSED;
    }
    if (e.relayFull) {
        return NETC_ER_RELAY_STATUS_6;
    }
    // A busy relay is an error only once the connect depends on a relay, either over UDP or late
    // in the TCP states; before that the flag is kept and looked at again on the next pass.
    if (e.relayBusy && (static_cast<int>(s->connect.relayState) > 1 || tcpValue(s) >= 13)) {
        return NETC_ER_RELAY_STATUS_5;
    }
    if (deviceServerVerdict(s, 2000)) {
        return NETC_ER_SERVERS_REPORT_64;
    }
    return 0;
}

// Used where the connect is lost anyway and only the reason is open. A threshold of 0 lets a -64
// from a versioned list count without the usual delay.
int32_t verdictOr19(const NETCSession* s) {
    return deviceServerVerdict(s, 0) ? NETC_ER_SERVERS_REPORT_64 : NETC_ER_DEVICE_UNREACHABLE;
}

// 0 go on, 2 UDP ready, 3 use the TCP path, or an error (gSessionLock held).
int32_t preConnectCheck(NETCSession* s, bool tcpRefused) {
    const int t = tcpValue(s);
    const PreConnectState pre = s->connect.preConnectState;
    if (s->head.lanState == LanState::Failed &&
        masterResolveState() == MasterResolveState::Failed) {
        return NETC_ER_NO_MASTER_ADDRESS;
    }
    // LAN and UDP have both ended, so the TCP state alone decides. 10 leads to the TCP path, the
    // failure values give an error chosen by how far UDP got, and other values fall through so
    // that TCP gets more time.
    if (lanOver(s->head.lanState) && negative(pre)) {
        const bool failed = t == 3 || t == 6 || t == 8 || t == 11;
        if (pre == PreConnectState::PreCheckTimedOut) {
            if (failed) {
                return verdictOr19(s);
            }
            if (t == 10) {
                return 3;
            }
        } else if (pre == PreConnectState::HelloTimedOut) {
            if (failed) {
                return NETC_ER_NO_SERVER_ANSWER;
            }
            if (t == 10) {
                return 3;
            }
        } else {
            if (t == 3 || t == 6) {
                // Neither UDP nor TCP reached a master here, so the network detection task's
                // finding tells a missing network apart from silent masters.
                switch (s->connect.detectionState) {
                    case DetectionState::Unreachable:
                        return NETC_ER_NO_NETWORK;
                    case DetectionState::Reachable:
                        return NETC_ER_MASTERS_SILENT;
                    default:
                        return NETC_ER_TCP_PATH_FAILED;
                }
            }
            if (t == 8) {
                return NETC_ER_TCP_PATH_FAILED;
            }
            if (t == 10) {
                return 3;
            }
            if (t == 11) {
                return verdictOr19(s);
            }
        }
    }
    // The TCP path may also be taken while UDP is still undecided. An earlier TCP refusal closes
    // this route only; the branch above still returns 3 for state 10.
    if (!tcpRefused && t == 10) {
        if (s->connect.tcpReadyMs == 0) {
            s->connect.tcpReadyMs = static_cast<int32_t>(nowMs() | 1u);
        }
        const uint32_t readyFor = nowMs() - static_cast<uint32_t>(s->connect.tcpReadyMs);
        if ((pre == PreConnectState::Querying || readyFor >= kTcpReadyWaitMs) &&
            (s->connect.relayChoice == RelayChoice::Newer || lanOver(s->head.lanState))) {
            return 3;
        }
    }
    // At this stage a server has to be contacted, so at least one candidate must have an address
    // and a status other than -19. One such entry is enough to go on; an empty list ends the
    // connect.
    if (pre == PreConnectState::PreCheck || t == 9) {
        bool reachable = false;
        for (const NETCDeviceCandidate& c : s->connect.candidates) {
            const bool hasAddress = c.udpAddress.port != 0 || c.tcpAddress.port != 0;
            reachable = reachable || (hasAddress && c.status != -19);
        }
        if (!reachable) {
            return NETC_ER_SERVERS_UNREACHABLE;
        }
    }
    // connectPass starts no UDP query in this mode, so the connect cannot count on UDP reaching
    // one of its ended states; the TCP state is judged here without them.
    if (gModule.options.tcpRelayOnly.load()) {
        if (t == 3 || t == 6) {
            return NETC_ER_TCP_MASTERS_FAILED;
        }
        if (t == 8) {
            return NETC_ER_TCP_PATH_FAILED;
        }
        if (t == 10) {
            return 3;
        }
        if (t == 11) {
            return verdictOr19(s);
        }
    }
    // A stage is started here and its outcome is read from preConnectState on a later pass, which
    // is why both cases return 0 after adding their task.
    switch (pre) {
        case PreConnectState::DeviceKnown:
            AddHelloServerTask(s);
            return 0;
        case PreConnectState::HelloAnswered:
            AddUDPPreCheckTask(s);
            return 0;
        case PreConnectState::PreCheckAnswered:
            // UDP is ready, but the result is held back while the LAN search still runs, unless
            // the relay choice is Newer.
            return s->connect.relayChoice == RelayChoice::Newer || lanOver(s->head.lanState) ? 2
                                                                                             : 0;
        default:
            return 0;
    }
}

// P2P first and the UDP relay only after P2P was skipped or timed out. Returns 4 for P2P, 5 for
// the relay, 0 to keep waiting, or an error. gSessionLock is held by the caller.
int32_t sequentialCheck(NETCSession* s) {
    if (s->connect.relayState == RelayState::TimedOut) {
        return NETC_ER_ALL_PATHS_FAILED;
    }
    if (s->connect.preConnectState == PreConnectState::PreCheckAnswered &&
        s->connect.p2pState == P2PState::None) {
        // The two NAT types are added: 2 + 2 = 4 still tries P2P, 2 + 3 = 5 skips it. Skipped is
        // set before the next test, so the relay task is added in this same pass.
        if (s->head.remoteNatType + gModule.network.natType.load() > 4) {
            s->connect.p2pState = P2PState::Skipped;
        } else {
            // 6000 here against 60000 in parallelCheck: the relay has to wait for this task to
            // give up, so a long limit would delay every fallback.
            AddUDPP2PConnectTask(s, 6000);
        }
    }
    if (s->connect.p2pState == P2PState::Skipped || s->connect.p2pState == P2PState::TimedOut) {
        // Any state but None means that the relay was already started. Without this return each
        // pass would add another relay task.
        if (s->connect.relayState != RelayState::None) {
            return s->connect.relayState == RelayState::Connected ? 5 : 0;
        }
        AddUDPRelayConnectTask(s);
    }
    if (s->connect.p2pState == P2PState::Connected) {
        return 4;
    }
    return s->connect.relayState == RelayState::Connected ? 5 : 0;
}

// Runs P2P and the UDP relay side by side and takes whichever connects first, with P2P preferred
// if both are up in the same pass. It fails only when both are finished. Return values are those
// of sequentialCheck.
int32_t parallelCheck(NETCSession* s) {
    if ((s->connect.p2pState == P2PState::Skipped || s->connect.p2pState == P2PState::TimedOut) &&
        s->connect.relayState == RelayState::TimedOut) {
        return NETC_ER_ALL_PATHS_FAILED;
    }
    if (s->connect.preConnectState == PreConnectState::PreCheckAnswered &&
        s->connect.p2pState == P2PState::None) {
        // Only a remote NAT type of 10 rules P2P out here; the local type is not considered,
        // because the relay runs alongside and a hopeless P2P attempt costs no waiting.
        if (s->head.remoteNatType == 10) {
            s->connect.p2pState = P2PState::Skipped;
        } else {
            AddUDPP2PConnectTask(s, 60000);
        }
        AddUDPRelayConnectTask(s);
    }
    if (s->connect.p2pState == P2PState::Connected) {
        return 4;
    }
    return s->connect.relayState == RelayState::Connected ? 5 : 0;
}

// Throws away the measured NAT data so that the servers' next answers set it again, at most once
// per kNatRefreshMs. The caller holds gSessionLock, under which the session table is scanned.
void refreshNatStatus() {
    const uint32_t now = nowMs();
    const uint32_t last = gLastNatRefreshMs.load();
    // Unsigned subtraction keeps the age right when the millisecond clock wraps.
    if (last != 0 && now - last < kNatRefreshMs) {
        return;
    }
    gLastNatRefreshMs = now == 0 ? 1 : now;
    int connecting = 0;
    for (int32_t i = 0; i < gModule.sessionCount; ++i) {
        connecting += gModule.sessions[i].head.state == NETC_SESSION_CONNECTING ? 1 : 0;
    }
    // With more than one session connecting, another connect may be relying on the NAT type, so
    // nothing is wiped. The time was stored above all the same, so the next try waits out the full
    // period.
    if (connecting == 1) {
        gModule.network.serversAnswered = 0;
        gModule.network.natType = 0;
        gModule.network.natKnown = false;
        clearMappedAddresses();
    }
}

// Stores the UID in upper case by subtracting 32 from characters above 'Z', so 'a' (97) becomes
// 'A' (65), while digits stay. It reads NETC_UID_LENGTH characters without looking for a
// terminator, so callers must have passed the UID through _IsUIDVaild.
void storeUid(NETCSession* s, const char* uid) {
    for (int i = 0; i < NETC_UID_LENGTH; ++i) {
        char c = uid[i];
        if (c > 'Z') {
            c = static_cast<char>(c - 32);
        }
        s->head.uid[i] = c;
    }
    s->head.uid[NETC_UID_LENGTH] = '\0';
}

// Takes the pointer by reference and clears it in every case, so no session field is left pointing
// at a destroyed connection and a second call does nothing.
void destroy(TConnection*& c) {
    if (c != nullptr && gModule.sockets.manager != nullptr) {
        LinuxConnMgr_destroyConnection(gModule.sockets.manager, c);
    }
    c = nullptr;
}

// What a connect keeps once it succeeded: the chosen path's connections (gSessionLock held).
void releaseAfterSuccess(NETCSession* s) {
    for (TConnection*& c : s->masters.masterTcp) {
        destroy(c);
    }
    for (TConnection*& c : s->connect.probe) {
        destroy(c);
    }
    for (NETCDeviceCandidate& c : s->connect.candidates) {
        // The connection that now carries the session's traffic may belong to a candidate;
        // destroying it would cut the session just made.
        if (c.inUse == 0 && c.tcp != s->link.sendConnection) {
            destroy(c.tcp);
        }
    }
    SessionTaskCleanNodesWithType(&s->head.tasks, kTaskUdpPreConnect);
    SessionTaskCleanNodesWithType(&s->head.tasks, kTaskTcp);
    SessionTaskCleanNodesWithType(&s->head.tasks, kTaskDetect);
}

// Reports the result only to a server or relay of version 11 or lower; for newer ones it returns
// without sending. It reads the candidates and path connections, so it must run before
// releaseAfterSuccess destroys some of them.
void sendConnectSuccess(NETCSession* s) {
    NetcMessage m(NETC_MSG_CONNECT_SUCCESS, 0x24);
    m.putBytes(0, s->head.uid, NETC_UID_LENGTH);
    // For a peer address that is not IPv4 these bytes are not written. The port is copied as raw
    // bytes, so it keeps the byte order it is stored in.
    if (s->link.peerAddress.family == NETC_ADDR_FAMILY_IPV4) {
        m.putU8(21, AF_INET);
        m.putBytes(22, &s->link.peerAddress.port, 2);
        m.putBytes(24, s->link.peerAddress.address, 4);
    }
    m.putU8(36, s->head.remoteNatType);
    m.putU8(37, gModule.network.natType.load());
    m.putU8(38, s->link.connectionKind);
    m.setBodyLength(40);
    char text[PFM_ADDRSTRLEN];
    // A session over an old TCP relay reports through that relay and nowhere else. With a newer
    // relay version the code goes on to the chosen candidate.
    if (s->connect.tcpState == TcpState::Connected && s->peer.relayVersion <= 11) {
        if (s->link.pathConnection[NETC_PATH_TCP_RELAY] != nullptr) {
            sendMessage(s->link.pathConnection[NETC_PATH_TCP_RELAY], m.data(), m.length(),
                        "0.0.0.0", 0);
        }
        return;
    }
    // The index is used directly on the candidate array below, so an unset (negative) or too large
    // value ends the report here.
    if (s->connect.chosenCandidate < 0 || s->connect.chosenCandidate >= 32) {
        return;
    }
    const NETCDeviceCandidate& c = s->connect.candidates[s->connect.chosenCandidate];
    if (c.version > 11 || c.udpAddress.port == 0) {
        return;
    }
    // When the session runs over the UDP relay the report goes to the relay's own address,
    // otherwise to the server that was chosen.
    const NETCNetAddr& to = s->link.connectionKind == NETC_MODE_RELAY
                                ? s->link.pathAddress[NETC_PATH_UDP_RELAY]
                                : c.udpAddress;
    if (addressText(to, text)) {
        TConnection* main = acquireMainUdp();
        sendMessage(main, m.data(), m.length(), text, to.port);
        // Gives back the reference taken by acquireMainUdp; each successful pass through here must
        // pair the two.
        TObject_decRef(main);
    }
}

// What a pass returns while the connect is still undecided (no session id or error code).
constexpr int32_t kGoOn = INT32_MIN;

// One pass of a connect (gSessionLock held): kGoOn, the session id on success, or an error.
struct ConnectPass {
    bool preConnectOver = false;
    bool tcpMode = false;
};

// The order is errors, then tasks that need master addresses, then the choice between UDP and TCP,
// then the chosen path, then LAN. Both the blocking loop and nbTask repeat it until it returns
// something other than kGoOn, and they do the clean-up.
int32_t connectPass(int32_t sid, NETCSession* s, ConnectPass& pass) {
    if (const int32_t rc = connectErrors(s); rc != 0) {
        return rc;
    }
    const MasterResolveState resolved = masterResolveState();
    if (resolved == MasterResolveState::Resolved) {
        if (!gCustomMastersDone.exchange(true)) {
            _ResolveCustomMasters();
        }
        if (!gModule.options.tcpRelayOnly.load() &&
            s->connect.preConnectState == PreConnectState::None) {
            AddUDPQueryDeviceInfoTask(s);
        }
        if (s->connect.tcpState == TcpState::None) {
            AddTCPConnectTask(s);
        }
    } else if (resolved == MasterResolveState::Failed && !gCustomMastersDone.exchange(true)) {
        _ResolveCustomMasters();
        setMasterResolveState(MasterResolveState::Resolved);
    }
    if (!pass.preConnectOver) {
        const int32_t r = preConnectCheck(s, s->stops.errors.tcpRefused);
        if (r < 0) {
            return r;
        }
        // The path is now settled as TCP, so the relay step is added and the UDP pre-connect tasks
        // are dropped; the opposite choice below drops the TCP tasks instead.
        if (r == 3) {
            AddTCPRelayConnectTask(s);
            SessionTaskCleanNodesWithType(&s->head.tasks, kTaskUdpPreConnect);
            pass.preConnectOver = true;
            pass.tcpMode = true;
        } else if (r > 0) {
            SessionTaskCleanNodesWithType(&s->head.tasks, kTaskTcp);
            pass.preConnectOver = true;
        }
    }
    if (pass.preConnectOver && pass.tcpMode) {
        if (s->connect.tcpState == TcpState::RelayFailed ||
            s->connect.tcpState == TcpState::InfoFailed) {
            return NETC_ER_ALL_PATHS_FAILED;
        }
        // Tested before the refusal flag, so a refusal from one server does not undo a TCP path
        // that is already connected.
        if (s->connect.tcpState == TcpState::Connected) {
            return sid;
        }
        if (s->stops.errors.tcpRefused) {
            return NETC_ER_REFUSED;
        }
    } else if (pass.preConnectOver) {
        const bool parallelAllowed = gModule.options.parallelUdpAllowed.load();
        int32_t r = 0;
        // With parallel UDP allowed and the relay choice neither Newer nor Older, neither check
        // runs: the pass leaves r at 0 and waits for the choice. With it not allowed, the
        // sequential form is always used.
        if (parallelAllowed && s->connect.relayChoice == RelayChoice::Newer) {
            r = parallelCheck(s);
        } else if (!parallelAllowed || s->connect.relayChoice == RelayChoice::Older) {
            r = sequentialCheck(s);
        }
        if (r < 0) {
            return r;
        }
        if (r == 4 || r == 5) {
            return sid;
        }
    }
    // Tested on every pass, also after a path was chosen, so a LAN answer that comes late still
    // completes the connect.
    if (s->head.lanState == LanState::Connected) {
        return sid;
    }
    return kGoOn;
}

// The end of a connect that failed with code (gSessionLock taken inside).
void failConnect(int32_t sid, int32_t code) {
    // The layer is gone, so there is no session left to clean up.
    if (code == NETC_ER_NOT_INITIALISED) {
        return;
    }
    Lock guard(gSessionLock);
    // Tasks go first so that none acts on the slot while it is taken down, and the result is sent
    // before the reset, while the slot still holds this connect's data.
    if (NETCSession* s = sessionAt(sid)) {
        deleteAllTasks(&s->head);
    }
    SendConnectResultLocked(sid, code, -1, nullptr, 0, 1);
    if (NETCSession* s = sessionAt(sid)) {
        _ResetSessionLocked(s);
    }
}

// Runs after the blocking loop has released gSessionLock, so the session is looked up again and
// may be missing.
void succeedConnect(int32_t sid, bool knock) {
    Lock guard(gSessionLock);
    NETCSession* s = sessionAt(sid);
    if (s == nullptr) {
        return;
    }
    sendConnectSuccess(s);
    releaseAfterSuccess(s);
    // Only direct paths get the knock, and only while the device has not answered yet.
    if (knock &&
        (s->link.connectionKind == NETC_MODE_P2P || s->link.connectionKind == NETC_MODE_LAN) &&
        s->peer.deviceAnswered == 0) {
        AddSendKnockRWhenDeviceNotResponseTask(s);
    }
}

// Steps 4 to 10 of a connect on a taken slot (gSessionLock held): 0 or the socket error.
int32_t startConnect(NETCSession* s, const char* uid, IdCounter& counter, bool refresh) {
    storeUid(s, uid);
    if (refresh) {
        refreshNatStatus();
    }
    // Clears a stop left from earlier; otherwise connectErrors would end a plain connect on its
    // first pass.
    gModule.stopAllConnects = false;
    if (const int32_t rc = _OpenMainUdpSocket(); rc != 0) {
        return rc;
    }
    s->head.role = NETC_ROLE_CLIENT;
    UpdateLocalPort();
    const uint32_t n = counter.next();
    const MacSeed mac = macSeed();
    // The counter fills the low 16 bits and mac.high is shifted above it: counter 0x1234 with high
    // part 0x00AB gives 0x00AB1234.
    RandomIDValueUpdate(&s->head.randomId, NETC_RANDOM_ID_LONG, n + mac.high * 65536u, mac.low);
    s->peer.connectMarker = 1;
    // A slot may hold states of an earlier connect. They go back to None before any task is added,
    // because connectPass starts work only from None.
    s->head.lanState = LanState::None;
    s->connect.preConnectState = PreConnectState::None;
    s->connect.p2pState = P2PState::None;
    s->connect.relayState = RelayState::None;
    NETC_Resolve_MasterServer_Name();
    AddLanSearchTask(s);
    AddDetectNetworkTask(s);
    return 0;
}

void recordStart() {
    uint64_t us = 0;
    pfm_get_current_time(&us);
    setConnectStartUs(us);
}

// ---- the non-blocking connect

struct NbState {
    NETCConnectNBCallback callback;
    void* user;
    ConnectPass pass;
};
std::map<int32_t, NbState> gNb;  // per session id (gSessionLock)

// The periodic form of the blocking loop: each run makes one pass with the stored ConnectPass,
// under the gSessionLock that tasks run with. It reports once and removes its own task when the
// connect is decided.
void nbTask(TaskMngTask* task, uint32_t, uint16_t, void* user, int32_t expired) {
    NETCSession* s = static_cast<NETCSession*>(user);
    const int32_t sid = sidOf(s);
    if (sid < 0) {
        return;
    }
    NbState& nb = gNb[sid];
    // On the last run the UDP stage is declared over, so that preConnectCheck can still name a
    // specific reason. NETC_ER_TIMEOUT is used only when that pass stays undecided.
    if (expired != 0) {
        s->connect.preConnectState = PreConnectState::QueryTimedOut;
    }
    int32_t r = NETC_ER_INVALID_SESSION;
    // The dispatcher may have moved the session on between two runs; then its state is the answer
    // and no further pass is made.
    if (s->head.state == NETC_SESSION_CONNECTED) {
        r = sid;
    } else if (s->head.state == NETC_SESSION_CLOSED_BY_PEER) {
        r = NETC_ER_CLOSED_BY_PEER;
    } else if (s->head.state == NETC_SESSION_TIMED_OUT) {
        r = NETC_ER_SESSION_TIMEOUT;
    } else if (s->head.state == NETC_SESSION_CONNECTING) {
        r = connectPass(sid, s, nb.pass);
        if (r == kGoOn && expired != 0) {
            r = NETC_ER_TIMEOUT;
        }
    }
    if (r == kGoOn) {
        return;
    }
    // Copied out of the map entry because the deferred lambda runs later, when the entry may have
    // been replaced by a new connect on this id.
    const NETCConnectNBCallback cb = nb.callback;
    void* arg = nb.user;
    if (r >= 0) {
        sendConnectSuccess(s);
        releaseAfterSuccess(s);
        SessionTaskDeleteNode(&s->head.tasks, task, expired != 0 ? 0 : 1);
        if (cb != nullptr) {
            defer([cb, arg] { cb(2, 0, arg); });
        }
        return;
    }
    // The reason is sent to the other side before the reset. The user callback is only queued, as
    // gSessionLock is held here and the callback may call the API again.
    SessionTaskDeleteNode(&s->head.tasks, task, expired != 0 ? 0 : 1);
    deleteAllTasks(&s->head);
    SendConnectResultLocked(sid, r, -1, nullptr, 0, 1);
    _ResetSessionLocked(s);
    if (cb != nullptr) {
        defer([cb, arg, r] { cb(-1, r, arg); });
    }
}

// ---- the online check

struct OnlineCheck {
    NETCOnlineCheckCallback callback;
    void* user;
    bool reported;
};
std::map<int32_t, OnlineCheck> gOnline;  // per session id (gSessionLock)
IdCounter gOnlineCounter;

// Ends an online check once: a missing or already reported entry returns at once. The callback is
// copied before the entry is erased, and the slot is reset before the callback is queued, so the
// session is free again by then.
void onlineReport(NETCSession* s, int32_t result) {
    const int32_t sid = sidOf(s);
    auto it = gOnline.find(sid);
    if (it == gOnline.end() || it->second.reported) {
        return;
    }
    it->second.reported = true;
    const NETCOnlineCheckCallback cb = it->second.callback;
    void* user = it->second.user;
    gOnline.erase(it);
    deleteAllTasks(&s->head);
    _ResetSessionLocked(s);
    if (cb != nullptr) {
        defer([cb, result, user] { cb(result, user); });
    }
}

// Repeats until the master names are resolved, then adds the query tasks and deletes itself.
// Adding them earlier would leave them without addresses to ask.
void onlineStartTask(TaskMngTask* task, uint32_t, uint16_t, void* user, int32_t) {
    NETCSession* s = static_cast<NETCSession*>(user);
    if (masterResolveState() != MasterResolveState::Resolved) {
        return;
    }
    if (!gModule.options.tcpRelayOnly.load()) {
        AddUDPQueryDeviceInfoTask(s);
    }
    AddTCPConnectTask(s);
    SessionTaskDeleteNode(&s->head.tasks, task, 1);
}

// Uses only the error and pre-connect checks: results 2 and 3 show that the device can be reached,
// so the check ends with 0 without opening a P2P or relay path. Expiry without a verdict reports a
// timeout.
void onlineCheckTask(TaskMngTask*, uint32_t, uint16_t, void* user, int32_t expired) {
    NETCSession* s = static_cast<NETCSession*>(user);
    if (const int32_t rc = connectErrors(s); rc < 0) {
        onlineReport(s, rc);
        return;
    }
    const int32_t r = preConnectCheck(s, s->stops.errors.tcpRefused);
    if (r < 0) {
        onlineReport(s, r);
        return;
    }
    if (r >= 1) {
        SessionTaskCleanNodesWithType(&s->head.tasks, kTaskTcp);
    }
    if (r == 2 || r == 3) {
        onlineReport(s, 0);
    } else if (expired != 0) {
        onlineReport(s, NETC_ER_TIMEOUT);
    }
}

}  // namespace

// Clears the maps without taking gSessionLock, so the caller must make sure that no task or API
// call is using them.
void resetConnectState() {
    gCustomMastersDone = false;
    gLastNatRefreshMs = 0;
    gNb.clear();
    gOnline.clear();
    forgetOwnAddresses();
    resetMasterTcpPort();
}

}  // namespace netc

using netc::gModule;
using netc::Lock;
using netc::ModuleGate;

extern "C" {

// The blocking connect. It sets the slot up under the locks, repeats connectPass until a result
// comes, then cleans up and returns the session id or an error. A negative sid asks for a free
// slot.
int32_t NETC_Connect_UDP(const char* uid, int32_t sid) {
    netc::recordStart();
    {
        ModuleGate gate;
        if (!gate.ready()) {
            return NETC_ER_NOT_INITIALISED;
        }
        if (_IsUIDVaild(uid) == 0) {
            // A slot reserved for this call is given back even though the connect never started.
            if (sid >= 0) {
                Lock guard(netc::gSessionLock);
                if (NETCSession* s = netc::sessionAt(sid)) {
                    _ResetSessionLocked(s);
                }
            }
            return NETC_ER_INVALID_UID;
        }
    }
    const bool preset = sid >= 0;
    // Plain connects run one at a time (the lock is held to the end); a preset-id connect holds
    // it only while it sets the session up. gConnectLock comes before gSessionLock.
    Lock connectLock(netc::gConnectLock);
    int32_t result;
    {
        // The gate was released before waiting for gConnectLock, so the layer may have gone away
        // meanwhile and has to be tested again.
        ModuleGate gate;
        if (!gate.ready()) {
            return NETC_ER_NOT_INITIALISED;
        }
        Lock guard(netc::gSessionLock);
        if (!preset) {
            sid = netc::getFreeSessionSlotLocked();
            if (sid < 0) {
                return NETC_ER_NO_FREE_SESSION;
            }
        }
        NETCSession* s = netc::sessionAt(sid);
        if (s == nullptr) {
            return NETC_ER_INVALID_SESSION;
        }
        s->stops.presetId = preset ? 1 : 0;
        result = netc::startConnect(s, uid, netc::gBlockingCounter, true);
        if (result != 0) {
            _ResetSessionLocked(s);
            return result;
        }
    }
    if (preset) {
        connectLock.unlock();
    }
    netc::ConnectPass pass;
    for (;;) {
        // Read before the pass, so that a state change made during the pass is noticed by
        // waitStateChange instead of being slept through.
        const uint64_t seen = netc::stateGeneration();
        {
            // The gate and gSessionLock are held for one pass only; held over the wait they would
            // block the tasks this loop waits for, and de-initialisation too.
            ModuleGate gate;
            if (!gate.ready()) {
                result = NETC_ER_NOT_INITIALISED;
                break;
            }
            Lock guard(netc::gSessionLock);
            NETCSession* s = netc::sessionAt(sid);
            result = s == nullptr ? NETC_ER_INVALID_SESSION : netc::connectPass(sid, s, pass);
        }
        if (result != netc::kGoOn) {
            break;
        }
        netc::waitStateChange(seen, netc::kPassMs);
    }
    {
        ModuleGate gate;
        if (gate.ready()) {
            if (result >= 0) {
                netc::succeedConnect(sid, true);
            } else {
                netc::failConnect(sid, result);
            }
        }
    }
    return result;
}

int32_t NETC_Connect_ByUID(const char* uid) {
    return NETC_Connect_UDP(uid, -1);
}

// Reserves a slot that a parallel connect can later use; reservedSlot recognises it by its
// connecting state.
int32_t NETC_Get_SessionID(void) {
    ModuleGate gate;
    if (!gate.ready()) {
        return NETC_ER_NOT_INITIALISED;
    }
    Lock guard(netc::gSessionLock);
    const int32_t sid = netc::getFreeSessionSlotLocked();
    return sid < 0 ? NETC_ER_NO_FREE_SESSION : sid;
}

namespace {
bool reservedSlot(int32_t sid) {
    ModuleGate gate;
    if (!gate.ready() || sid < 0) {
        return false;
    }
    Lock guard(netc::gSessionLock);
    const NETCSession* s = netc::sessionAt(sid);
    return s != nullptr && s->head.state == NETC_SESSION_CONNECTING;
}
}  // namespace

int32_t NETC_Connect_ByUID_Parallel(const char* uid, int32_t sid) {
    // This one error code is let through unchecked. As a negative id it makes NETC_Connect_UDP
    // take a free slot and run as a plain connect.
    if (sid != NETC_ER_SERVERS_REPORT_64 && !reservedSlot(sid)) {
        return NETC_ER_INVALID_SESSION;
    }
    return NETC_Connect_UDP(uid, sid);
}

int32_t NETC_Connect_ByUID2(const char* /*uid*/) {
    return NETC_ER_NOT_SUPPORTED;
}

void NETC_Connect_Stop(void) {
    // The flag is atomic, so no lock is needed, and the signal wakes waiting connects at once
    // instead of at their next check.
    gModule.stopAllConnects = true;
    netc::signalStateChange();
}

int32_t NETC_Connect_Stop_BySID(int32_t sid) {
    ModuleGate gate;
    if (!gate.ready()) {
        return NETC_ER_NOT_INITIALISED;
    }
    if (sid < 0 || sid >= gModule.sessionCount) {
        return NETC_ER_INVALID_SESSION;
    }
    {
        Lock guard(netc::gSessionLock);
        gModule.sessions[sid].stops.ownStop = 1;
    }
    netc::signalStateChange();
    return 0;
}

int32_t NETC_Connect_UDPNB(const char* uid, int32_t sid, NETCConnectNBCallback callback,
                           void* user) {
    netc::recordStart();
    // Declared before the gate and the lock and so destroyed after them; callbacks queued during
    // the call are not tied to gSessionLock.
    netc::DeferScope deferred;
    ModuleGate gate;
    if (!gate.ready()) {
        return NETC_ER_NOT_INITIALISED;
    }
    if (_IsUIDVaild(uid) == 0) {
        return NETC_ER_INVALID_UID;
    }
    Lock guard(netc::gSessionLock);
    const bool preset = sid >= 0;
    if (!preset) {
        sid = netc::getFreeSessionSlotLocked();
        if (sid < 0) {
            return NETC_ER_NO_FREE_SESSION;
        }
    }
    NETCSession* s = netc::sessionAt(sid);
    if (s == nullptr) {
        return NETC_ER_INVALID_SESSION;
    }
    s->stops.presetId = preset ? 1 : 0;
    // Replaces any entry an earlier connect left under this id, which also starts with a fresh
    // ConnectPass.
    netc::gNb[sid] = netc::NbState{callback, user, {}};
    if (callback != nullptr) {
        netc::defer([callback, user] { callback(0, 0, user); });
    }
    // A failure here reaches the caller through the return value; no -1 callback is queued for it.
    if (const int32_t rc = netc::startConnect(s, uid, netc::gNbCounter, false); rc != 0) {
        _ResetSessionLocked(s);
        return rc;
    }
    if (!gModule.options.tcpRelayOnly.load()) {
        AddUDPQueryDeviceInfoTask(s);
    }
    AddTCPConnectTask(s);
    TaskMngTask* t = rado_TaskMng_Create(netc::kNbPeriodMs, netc::kNbTimeoutMs, 0, netc::nbTask, s);
    if (t == nullptr) {
        _ResetSessionLocked(s);
        return NETC_ER_RESOURCE;
    }
    SessionTaskAddNode(&s->head.tasks, kTaskNonBlocking, t);
    if (callback != nullptr) {
        netc::defer([callback, user] { callback(1, 0, user); });
    }
    return sid;
}

int32_t NETC_Connect_ByUIDNB(const char* uid, NETCConnectNBCallback callback, void* user) {
    return NETC_Connect_UDPNB(uid, -1, callback, user);
}

int32_t NETC_Connect_ByUID_ParallelNB(const char* uid, int32_t sid, NETCConnectNBCallback callback,
                                      void* user) {
    if (sid != NETC_ER_SERVERS_REPORT_64 && !reservedSlot(sid)) {
        return NETC_ER_INVALID_SESSION;
    }
    return NETC_Connect_UDPNB(uid, sid, callback, user);
}

// Borrows a session slot and two tasks: one starts the queries when the masters are known, the
// other watches for a verdict and frees the slot. A return of 0 means only that the check has
// begun; the outcome comes through the callback.
int32_t NETC_Check_Device_On_Line(const char* uid, int32_t timeout,
                                  NETCOnlineCheckCallback callback, void* user) {
    netc::recordStart();
    netc::DeferScope deferred;
    ModuleGate gate;
    if (!gate.ready()) {
        return NETC_ER_NOT_INITIALISED;
    }
    if (_IsUIDVaild(uid) == 0) {
        return NETC_ER_INVALID_UID;
    }
    Lock guard(netc::gSessionLock);
    const int32_t sid = netc::getFreeSessionSlotLocked();
    if (sid < 0) {
        return NETC_ER_NO_FREE_SESSION;
    }
    NETCSession* s = netc::sessionAt(sid);
    if (const int32_t rc = netc::startConnect(s, uid, netc::gOnlineCounter, false); rc != 0) {
        _ResetSessionLocked(s);
        return rc;
    }
    netc::gOnline[sid] = netc::OnlineCheck{callback, user, false};
    TaskMngTask* start = rado_TaskMng_Create(100, 0, 0, netc::onlineStartTask, s);
    // A timeout of zero or less becomes 1, so the check expires almost at once. Cast directly, -1
    // would turn into 4294967295.
    TaskMngTask* check = rado_TaskMng_Create(10, timeout > 0 ? static_cast<uint32_t>(timeout) : 1u,
                                             0, netc::onlineCheckTask, s);
    if (start == nullptr || check == nullptr) {
        if (start != nullptr) {
            rado_TaskMng_Delete(start);
        }
        if (check != nullptr) {
            rado_TaskMng_Delete(check);
        }
        return NETC_ER_NO_MEMORY;
    }
    SessionTaskAddNode(&s->head.tasks, 13, start);
    SessionTaskAddNode(&s->head.tasks, 12, check);
    return 0;
}

// Fills four integers: state, number of device sessions, how many of those are not accepted yet,
// and an error code. The caller must provide 16 bytes; the return value is 0 in every case, so the
// outcome is in the record.
int32_t NETC_Get_Device_Status(int32_t* record) {
    if (record == nullptr) {
        return 0;
    }
    std::memset(record, 0, 16);
    ModuleGate gate;
    if (!gate.ready()) {
        return 0;
    }
    record[0] = 1;
    Lock guard(netc::gSessionLock);
    if (gModule.device.refused) {
        record[0] = -1;
        record[3] = NETC_ER_SERVICE_REFUSED;
        return 0;
    }
    const netc::DeviceLoginState login = gModule.login.loginState;
    if (static_cast<int32_t>(login) > 0) {
        record[0] = login == netc::DeviceLoginState::LoggedIn ? 3 : 2;
    } else if (login == netc::DeviceLoginState::Failed) {
        record[0] = -2;
    }
    // Sessions override the login state, and connecting (4) outranks connected (5) whatever the
    // slot order. Two connected device sessions, one not accepted, plus a connecting slot give 4,
    // 2, 1, 0.
    for (int32_t i = 0; i < gModule.sessionCount; ++i) {
        const NETCSession& s = gModule.sessions[i];
        if (s.head.state == NETC_SESSION_CONNECTING) {
            record[0] = 4;
        } else if (s.head.state >= NETC_SESSION_CONNECTED && s.head.role == NETC_ROLE_DEVICE) {
            ++record[1];
            if (record[0] != 4) {
                record[0] = 5;
            }
            if (s.peer.accepted == 0) {
                ++record[2];
            }
        }
    }
    return 0;
}

// Closes the shared UDP sockets and opens the main one again on the given port. Sessions lose
// their path and must get a new one before they can send.
int32_t ReopenP2PSocket(uint16_t port) {
    ModuleGate gate;
    if (!gate.ready() || gModule.sockets.manager == nullptr) {
        return NETC_ER_SOCKET_SETUP;
    }
    {
        Lock guard(netc::gSessionLock);
        // Session pointers are cleared before the sockets are destroyed, so no session can send on
        // a dead one. The two locks are taken one after the other, never nested.
        for (int32_t i = 0; i < gModule.sessionCount; ++i) {
            NETCSession& s = gModule.sessions[i];
            for (TConnection*& c : s.link.pathConnection) {
                c = nullptr;
            }
            s.link.sendConnection = nullptr;
            s.link.path = NETC_PATH_NONE;
        }
    }
    {
        Lock guard(netc::gExtraSocketLock);
        for (int i = 0; i < netc::kExtraSocketCount; ++i) {
            if (gModule.sockets.extraSockets[i] != nullptr) {
                LinuxConnMgr_destroyConnection(gModule.sockets.manager,
                                               gModule.sockets.extraSockets[i]);
            }
            gModule.sockets.extraSockets[i] = nullptr;
            gModule.sockets.extraSocketRefs[i] = 0;
        }
        netc::forgetTryPortSockets();
        if (gModule.sockets.mainUdp != nullptr) {
            LinuxConnMgr_destroyConnection(gModule.sockets.manager, gModule.sockets.mainUdp);
            gModule.sockets.mainUdp = nullptr;
        }
        // Kept in network byte order, so port 5000 (0x1388) is stored as the bytes 13 88. It is
        // set before the socket is opened again.
        gModule.options.localPort = htons(port);
    }
    return _OpenMainUdpSocket();
}

// The diagnostic waits on the layer's state signal rather than sleeping, and ends when a
// connect stop is asked for or the layer goes away: a diagnostic that can only be killed would
// keep de-initialisation waiting for ever.
int32_t qarvTestDetectNetwork(void) {
    NETCSession* s = nullptr;
    {
        ModuleGate gate;
        if (!gate.ready()) {
            return NETC_ER_NOT_INITIALISED;
        }
        gModule.stopAllConnects = false;
        Lock guard(netc::gSessionLock);
        const int32_t sid = netc::getFreeSessionSlotLocked();
        if (sid < 0) {
            return NETC_ER_NO_FREE_SESSION;
        }
        s = netc::sessionAt(sid);
        s->peer.connectMarker = 1;
        if (rado_SockTaskMng_Init() != 0) {
            std::printf("rado_SockTaskMng_Init failed\n");
            _ResetSessionLocked(s);
            return -1;
        }
        AddDetectNetworkTask(s);
    }
    // Starting from Started means that this state is not printed; only changes away from it are.
    netc::DetectionState last = netc::DetectionState::Started;
    for (;;) {
        const uint64_t seen = netc::stateGeneration();
        {
            ModuleGate gate;
            if (!gate.ready()) {
                return NETC_ER_NOT_INITIALISED;
            }
            Lock guard(netc::gSessionLock);
            if (s->connect.detectionState != last) {
                last = s->connect.detectionState;
                std::printf("[qarvTestDetectNetwork] detection state %d\n", static_cast<int>(last));
                std::fflush(stdout);
            }
            // Tasks end first, then the connections they used are released, and the slot is reset
            // last.
            if (gModule.stopAllConnects.load()) {
                netc::deleteAllTasks(&s->head);
                netc::releaseSessionConnections(s);
                _ResetSessionLocked(s);
                return NETC_ER_CONNECT_STOPPED;
            }
        }
        // Outside the gate, so that de-initialisation never waits for this call.
        netc::waitStateChange(seen, 1000);
    }
}

int32_t NETC_ReInitSocket(uint16_t port) {
    // The NAT type was measured on the socket about to be closed, so it is dropped, and connects
    // may use UDP again.
    gModule.options.tcpRelayOnly = false;
    gModule.network.natType = 0;
    gModule.network.natKnown = false;
    return ReopenP2PSocket(port);
}

}  // extern "C"
