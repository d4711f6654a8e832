// Punch-to (0x0301) from a master or, in its short form, from a client on the LAN, and the NAT
// port prediction it starts when one end's NAT keeps its mapping (type 2) and the other's
// changes it (type 3): try-port jobs walked by one task, the 230 try-port sockets that send with
// a short time-to-live, and the register sent to a port near the master's so that the master
// sees a fresh mapping.
//
// The jobs, their cursor and the try-port sockets are guarded by gExtraSocketLock (the try-port
// lock, a leaf); the task runs on "netc_sktaskmgr" with gSessionLock held and takes the try-port
// lock inside it.
#include <arpa/inet.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <vector>

#include "netc/Src/NETC/NetcConnect.h"
#include "netc/Src/NETC/NetcDispatch.h"
#include "netc/Src/NETC/NetcInternal.h"
#include "netc/Src/NETC/NetcMessage.h"
#include "netc/Src/NETC/NetcModule.h"
#include "netc/Src/NETC/NetcSession.h"
#include "netc/Src/NETC/NetcWire.h"

namespace netc {
namespace {

constexpr int kMaxBases = 8;
constexpr uint32_t kJobLifeMs = 60000;
constexpr uint32_t kLastPredictionRound = 1022;
constexpr uint32_t kDevicePredictionPeriodMs = 20;
constexpr uint32_t kPeriodMs = 1;
constexpr uint32_t kSweepPeriodMs = 5001;
constexpr uint32_t kTaskTimeoutMs = 60000;
constexpr uint8_t kShortTtl = 12;
constexpr uint8_t kNormalTtl = 128;
constexpr int kLanSendRepeats = 17;
constexpr uint16_t kNoPredictionBase = 10002;

// How a try-port job reaches the peer's NAT: from many sockets of its own, or by predicting
// the ports the peer's NAT gives out next.
enum class TryPortMode : int32_t { ManySockets = 0, Prediction = 1 };

struct TryPortJob {
    uint32_t jobId = 0;
    uint32_t round = 0;  // prediction: the step n; many sockets: the next socket
    NETCNetAddr bases[kMaxBases] = {};
    uint16_t basePorts[kMaxBases] = {};  // host order
    int32_t baseCount = 0;
    TryPortMode mode = TryPortMode::ManySockets;
    uint32_t roundLimit = 0;
    uint32_t wraps = 0;
    int32_t role = NETC_ROLE_CLIENT;
    NETCRandomID randomId = {0, 0, NETC_RANDOM_ID_LONG};
    char uid[NETC_UID_LENGTH + 1] = {};
    uint32_t createdMs = 0;  // task clock
};

struct TryPortState {
    std::vector<TryPortJob> jobs;
    size_t cursor = 0;
    uint32_t nextJobId = 1;
    bool socketsHeld = false;  // the jobs hold one use of every try-port socket
};

TryPortState gTryPort;                        // gExtraSocketLock
std::atomic<uint32_t> gPredictionCounter{0};  // the predicted-port rule's send counter
std::atomic<uint32_t> gTryPortProbes{0};      // try-port probes sent (for tests)

bool sameId(const NETCRandomID& a, const NETCRandomID& b) {
    return a.id == b.id && a.second == b.second;
}

// A random port of 1,025 or more, drawn in 64 bits (the product overflows 32).
uint16_t randomPort() {
    for (;;) {
        const uint64_t r = static_cast<uint64_t>(rado_platform_rand()) & 0x7fffffffu;
        const uint64_t port = r * 65535u / 2147483647u;
        if (port >= 1025 && port <= 65535) {
            return static_cast<uint16_t>(port);
        }
    }
}

void ipv4Text(const NETCNetAddr& a, char* text) {
    if (!addressText(a, text)) {
        text[0] = '\0';
    }
}

// Opens the try-port sockets (the empty slots) and adds the jobs' use to every slot; false when
// one cannot be opened (try-port lock held).
bool holdTryPortSockets() {
    if (gTryPort.socketsHeld) {
        return true;
    }
    TConnManager* m = gModule.sockets.manager;
    if (m == nullptr) {
        return false;
    }
    for (int i = 0; i < kExtraSocketCount; ++i) {
        if (gModule.sockets.extraSockets[i] == nullptr) {
            TConnection* c = nullptr;
            if (LinuxConnMgr_createConnection(m, TCONN_TYPE_UDP, TCONN_ROLE_BIND, 0, &c) !=
                TERROR_OK) {
                return false;
            }
            uint16_t port = 0;
            // A session may keep the socket it joined through: full data messages must fit.
            const uint32_t size = kMainUdpReceiveSize;
            if (LinuxTConnection_setRecvCallback(c, _NETC_UdpRecvCB, nullptr) != TERROR_OK ||
                LinuxTConnection_setup(c, nullptr, &port, nullptr, _NoopConnectedCB, nullptr,
                                       _NoopErrorCB, nullptr) != TERROR_OK ||
                LinuxTConnection_setOption(c, TCONN_OPTION_RECEIVE_SIZE, &size) != TERROR_OK) {
                LinuxConnMgr_destroyConnection(m, c);
                return false;
            }
            gModule.sockets.extraSockets[i] = c;
            gModule.sockets.extraSocketRefs[i] = 0;
        }
        ++gModule.sockets.extraSocketRefs[i];
    }
    gTryPort.socketsHeld = true;
    return true;
}

// Drops the jobs' use of every try-port socket; a socket no session keeps is destroyed
// (try-port lock held).
void releaseTryPortSockets() {
    if (!gTryPort.socketsHeld) {
        return;
    }
    gTryPort.socketsHeld = false;
    for (int i = 0; i < kExtraSocketCount; ++i) {
        if (gModule.sockets.extraSockets[i] != nullptr &&
            --gModule.sockets.extraSocketRefs[i] <= 0) {
            if (gModule.sockets.manager != nullptr) {
                LinuxConnMgr_destroyConnection(gModule.sockets.manager,
                                               gModule.sockets.extraSockets[i]);
            }
            gModule.sockets.extraSockets[i] = nullptr;
            gModule.sockets.extraSocketRefs[i] = 0;
        }
    }
}

// Ends every job and lets the sockets go (try-port lock held).
void endAllJobs() {
    gTryPort.jobs.clear();
    gTryPort.cursor = 0;
    releaseTryPortSockets();
}

// The base ports of a job after a wrap: their own ports while the wrap count is below 2 or odd,
// else all one random port.
void resetBasePorts(TryPortJob& job) {
    if (job.wraps < 2 || (job.wraps & 1u) != 0) {
        for (int i = 0; i < job.baseCount; ++i) {
            job.basePorts[i] = ntohs(job.bases[i].port);
        }
        return;
    }
    const uint16_t port = randomPort();
    for (uint16_t& p : job.basePorts) {
        p = port;
    }
}

// The port of prediction step n from base b: b + n/3, b - n/3, then a random port.
uint16_t predictionPort(uint16_t base, uint32_t n) {
    const int32_t step = static_cast<int32_t>(n / 3);
    switch (n % 3) {
        case 0:
            return static_cast<uint16_t>(base + step);
        case 1:
            return static_cast<uint16_t>(base - step);
        default:
            return randomPort();
    }
}

void sendTryPortProbe(TConnection* c, const char* address, uint16_t port, const TryPortJob& job) {
    _SendTryPortProbe(c, address, port, job.uid, &job.randomId);
}

void tryPortTask(TaskMngTask* task, uint32_t period, uint16_t, void*, int32_t expired);

// Creates the try-port task with the period unless it runs (gSessionLock held); false when it
// cannot be created.
bool ensureTryPortTask(uint32_t period) {
    if (gModule.tasks.tryPortTask != nullptr) {
        return true;
    }
    gModule.tasks.tryPortTask =
        rado_TaskMng_Create(period, kTaskTimeoutMs, 0, tryPortTask, nullptr);
    return gModule.tasks.tryPortTask != nullptr;
}

void tryPortTask(TaskMngTask* task, uint32_t /*period*/, uint16_t, void*, int32_t expired) {
    ModuleGate gate;
    bool sweepDone = false;
    {
        Lock guard(gExtraSocketLock);
        if (expired != 0 || gTryPort.jobs.empty() || !gate.ready()) {
            endAllJobs();
            if (gModule.tasks.tryPortTask == task) {
                gModule.tasks.tryPortTask = nullptr;
            }
            if (expired == 0) {
                rado_TaskMng_Delete(task);
            }
            return;
        }
        if (gTryPort.cursor >= gTryPort.jobs.size()) {
            gTryPort.cursor = 0;
        }
        TryPortJob& job = gTryPort.jobs[gTryPort.cursor];
        if (job.mode == TryPortMode::Prediction) {
            TConnection* main = acquireMainUdpLocked();
            for (int i = 0; i < job.baseCount; ++i) {
                char text[PFM_ADDRSTRLEN];
                ipv4Text(job.bases[i], text);
                const uint16_t port = predictionPort(job.basePorts[i], job.round);
                if (text[0] != '\0' && main != nullptr) {
                    sendTryPortProbe(main, text, htons(port), job);
                }
            }
            TObject_decRef(main);
            if (++job.round > kLastPredictionRound) {
                job.round = 0;
                ++job.wraps;
                resetBasePorts(job);
            }
        } else {
            const uint32_t c = job.round;
            if (TConnection* socket = gModule.sockets.extraSockets[c]) {
                LinuxTConnection_setTTL(socket, kShortTtl);
                for (int i = 0; i < job.baseCount; ++i) {
                    char text[PFM_ADDRSTRLEN];
                    ipv4Text(job.bases[i], text);
                    if (text[0] != '\0') {
                        sendTryPortProbe(socket, text, job.bases[i].port, job);
                    }
                }
                LinuxTConnection_setTTL(socket, kNormalTtl);
            }
            job.round = c + 1 < static_cast<uint32_t>(kExtraSocketCount) ? c + 1 : 0;
            sweepDone = job.round == 0;
        }
        const bool over = nowMs() - job.createdMs > kJobLifeMs || job.wraps >= job.roundLimit;
        if (over) {
            gTryPort.jobs.erase(gTryPort.jobs.begin() +
                                static_cast<std::ptrdiff_t>(gTryPort.cursor));
        } else {
            ++gTryPort.cursor;
        }
        if (gTryPort.cursor >= gTryPort.jobs.size()) {
            gTryPort.cursor = 0;
        }
    }
    if (sweepDone) {
        // After a full sweep of the sockets the task slows down.
        rado_TaskMng_Delete(task);
        gModule.tasks.tryPortTask = nullptr;
        ensureTryPortTask(kSweepPeriodMs);
    }
}

// Adds a job or refreshes the one of the same random id or UID; false when the sockets cannot be
// opened (no job then).
bool addTryPortJob(const NETCRandomID& id, uint32_t value, int32_t role,
                   const std::vector<NETCNetAddr>& addresses, TryPortMode mode, const char* uid) {
    if (addresses.empty() || addresses[0].port == 0) {
        return true;
    }
    Lock guard(gExtraSocketLock);
    if (!holdTryPortSockets()) {
        return false;
    }
    for (TryPortJob& job : gTryPort.jobs) {
        if (!sameId(job.randomId, id) && std::strncmp(job.uid, uid, NETC_UID_LENGTH) != 0) {
            continue;
        }
        for (const NETCNetAddr& a : addresses) {
            bool known = false;
            for (int i = 0; i < job.baseCount; ++i) {
                known = known || sameAddress(job.bases[i], a);
            }
            if (known) {
                continue;
            }
            // The new address goes first; the others move down (eight at most).
            for (int i = kMaxBases - 1; i > 0; --i) {
                job.bases[i] = job.bases[i - 1];
                job.basePorts[i] = job.basePorts[i - 1];
            }
            job.bases[0] = a;
            job.basePorts[0] = ntohs(a.port);
            job.baseCount = job.baseCount < kMaxBases ? job.baseCount + 1 : kMaxBases;
            job.roundLimit = job.wraps + value;
        }
        job.createdMs = nowMs();
        if (job.mode == TryPortMode::ManySockets) {
            ++job.roundLimit;
        }
        return true;
    }
    TryPortJob job;
    job.jobId = gTryPort.nextJobId++;
    job.role = role;
    job.randomId = id;
    for (const NETCNetAddr& a : addresses) {
        if (job.baseCount == kMaxBases) {
            break;
        }
        job.bases[job.baseCount] = a;
        job.basePorts[job.baseCount] = ntohs(a.port);
        ++job.baseCount;
    }
    job.roundLimit = value;
    job.mode = mode;
    job.createdMs = nowMs();
    copyText(job.uid, sizeof job.uid, uid);
    gTryPort.jobs.push_back(job);
    return true;
}

// The port near the sender's where a register goes (host order): the sender's server-table port
// + 1 (else 10,002) plus an offset of 0-299 from the clock and the send counter.
uint16_t predictedPortFor(const char* address) {
    uint32_t base = kNoPredictionBase;
    NETCNetAddr sender;
    if (parseAddress(address, 0, &sender)) {
        Lock guard(gServerListLock);
        bool found = false;
        for (const ServerEntry& e : gModule.serverList) {
            for (uint16_t i = 0; !found && i < e.count; ++i) {
                if (e.addresses[i].family == sender.family &&
                    std::memcmp(e.addresses[i].address, sender.address, 16) == 0) {
                    base = static_cast<uint32_t>(ntohs(e.addresses[i].port)) + 1;
                    found = true;
                }
            }
        }
    }
    const int32_t wall = wallMs32();
    const uint32_t clockTerm = wall == -1 ? 75 : (static_cast<uint32_t>(wall) % 60u) * 5u;
    const uint32_t offset = (clockTerm + gPredictionCounter.fetch_add(1) % 5u) % 300u;
    return static_cast<uint16_t>(base + offset);
}

void registerAtPredictedPort(const char* sender) {
    if (gModule.options.portPredictionOff.load()) {
        return;
    }
    TConnection* main = acquireMainUdp();
    _SendMasterRegister(main, sender, htons(predictedPortFor(sender)), 0);
    TObject_decRef(main);
}

// A UID of the short form: 20 letters or digits, or fewer followed by a zero byte.
bool wellFormedUid(const Uid& uid) {
    for (int i = 0; i < NETC_UID_LENGTH; ++i) {
        const auto c = static_cast<unsigned char>(uid[static_cast<size_t>(i)]);
        if (c == 0) {
            return i > 0;
        }
        if (std::isalnum(c) == 0) {
            return false;
        }
    }
    return true;
}

// The short form: a client on the LAN (or an older master) names the address to punch.
void handleShortPunchTo(const Packet& p, const PunchTo& m) {
    Lock hold(gSessionLock);  // the look-up, the answer timer and the probe read the table
    const char* uid = m.uid.data();
    const int32_t sid = findSessionByUIDLocked(uid);
    bool device = true;
    if (sid < 0) {
        if (!wellFormedUid(m.uid)) {
            return;
        }
    } else {
        NETCSession* s = sessionAt(sid);
        if (s == nullptr) {
            return;
        }
        device = s->head.role == NETC_ROLE_DEVICE;
        if (!device) {
            s->connect.punchToSeen = 1;
            if (s->head.randomId.kind != NETC_RANDOM_ID_SHORT) {
                shortenRandomId(&s->head.randomId);
            }
        }
    }
    if (!device) {
        startAnswerTimerLocked(sid);
    }
    NETCNetAddr target;
    char text[PFM_ADDRSTRLEN];
    if (fromSockaddrForm(m.target.data(), &target) && addressText(target, text)) {
        sendPunchProbeLocked(text, target.port, uid, 0, NETCRandomID{0, 0, NETC_RANDOM_ID_SHORT}, 0,
                             device);
    }
    if (device) {
        registerAtPredictedPort(p.sender);
    }
}

// The long forms (2 and 3) from a master: where the peer can be reached, its NAT type and the
// session's random id.
void handlePeerInfo(const Packet& p, const PunchTo& m) {
    // Held throughout: the session found is the one punched for, and the probes and the LAN
    // searches read the session table.
    Lock hold(gSessionLock);
    const NETCRandomID id = m.randomId;
    if (isRecentClosedRandomIDLocked(&id)) {
        return;
    }
    const bool form3 = m.form == PunchTo::Form::PeerMore;
    const bool lanSearch = gModule.options.lanTimeoutMs.load() != 0;
    const bool noPrediction = gModule.options.portPredictionOff.load();
    const char* uid = m.uid.data();
    // The peer's addresses: the external one, then form 3's further ones (eight at most).
    std::vector<NETCNetAddr> peers;
    auto addPeer = [&](const uint8_t* record) {
        NETCNetAddr a;
        if (peers.size() < kMaxBases && fromSockaddrForm(record, &a)) {
            for (const NETCNetAddr& t : peers) {
                if (sameAddress(t, a)) {
                    return;
                }
            }
            peers.push_back(a);
        }
    };
    addPeer(m.target.data());
    if (form3) {
        for (const Address16& a : m.further) {
            addPeer(a.data());
        }
    }
    bool device = false;
    bool clientSide = false;  // a client session (connecting, or connected on another path)
    bool firstPunchTo = false;
    int32_t clientSid = -1;  // a connecting client session
    uint8_t rid[12] = {};
    {
        int32_t sid = findSessionByRandomIDLocked(&id, 1);
        if (sid < 0) {
            sid = findSessionByRandomIDLocked(&id, 0);
        }
        if (NETCSession* s = sessionAt(sid)) {
            if (s->connect.p2pState == P2PState::Connected) {
                char text[PFM_ADDRSTRLEN];
                if (addressText(s->link.lastPeerAddress, text)) {
                    sendPunchProbeLocked(text, s->link.lastPeerAddress.port, uid, 0, id, 18, false);
                }
                return;
            }
            if (s->head.state == NETC_SESSION_CONNECTING &&
                (s->connect.p2pState == P2PState::Skipped ||
                 s->connect.p2pState == P2PState::TimedOut)) {
                return;
            }
            device = s->head.role == NETC_ROLE_DEVICE;
            clientSide = !device;
            if (device) {
                s->head.remoteNatType = static_cast<uint8_t>(m.clientNatType);
            } else if (s->head.state == NETC_SESSION_CONNECTING) {
                clientSid = sid;
                firstPunchTo = s->connect.punchToSeen == 0;
                s->connect.punchToSeen = 1;
                for (int i = 0; i < 4; ++i) {
                    rid[i] = static_cast<uint8_t>(s->head.randomId.id >> (8 * i));
                    rid[4 + i] = static_cast<uint8_t>(s->head.randomId.second >> (8 * i));
                }
            }
        } else if (const int32_t pre = findPreSessionByRandomIDLocked(&id, 0); pre >= 0) {
            device = true;
            gModule.preSessions[pre].remoteNatType = static_cast<uint8_t>(m.clientNatType);
        } else {
            char own[NETC_UID_LENGTH + 1];
            if (!deviceUidLocked(own) || own[0] == '\0' ||
                std::strncmp(own, uid, NETC_UID_LENGTH) != 0) {
                return;
            }
            const int32_t fresh = getFreePreSessionLocked();
            if (fresh < 0) {
                return;
            }
            NETCSessionHead& h = gModule.preSessions[fresh];
            h.role = NETC_ROLE_DEVICE;
            h.relayKind = 10;
            h.remoteNatType = static_cast<uint8_t>(m.clientNatType);
            std::memcpy(h.uid, uid, sizeof h.uid);
            h.randomId = id;
            if (_AddPreSessionTimeoutTask(&h) != 0) {
                h = NETCSessionHead{};
                return;
            }
            device = true;
        }
    }
    // The LAN addresses of the peer (its local interfaces, as it announced them).
    std::vector<NETCNetAddr> lan;
    for (const Address16& record : m.lan) {
        NETCNetAddr a;
        if (fromSockaddrForm(record.data(), &a) && a.port != 0) {
            lan.push_back(a);
        }
    }
    if (clientSid >= 0) {
        // The punch targets, kept for the connect report.
        {
            if (NETCSession* s = sessionAt(clientSid)) {
                for (size_t i = 0; i < 4; ++i) {
                    std::memcpy(s->connect.punchLan[i], m.lan[i].data(), 16);
                }
                std::memset(s->connect.punchPeers, 0, sizeof s->connect.punchPeers);
                for (size_t i = 0; i < peers.size(); ++i) {
                    toSockaddrForm(peers[i], s->connect.punchPeers[i]);
                }
                for (size_t i = 0; i < 2; ++i) {
                    std::memcpy(s->connect.punchRecords[i], m.records[i].data(), 16);
                }
            }
        }
        startAnswerTimerLocked(clientSid);
        if (firstPunchTo && lanSearch) {
            const uint16_t port = htons(gModule.options.lanSearchPort.load());
            const NETCSession* s = sessionAt(clientSid);
            for (const NETCNetAddr& a : lan) {
                char text[PFM_ADDRSTRLEN];
                if (s == nullptr || a.family != NETC_ADDR_FAMILY_IPV4 || !addressText(a, text)) {
                    continue;
                }
                _SendLanSearch(0, s, rid, 1, text, port, 0);
                for (int i = 0; !noPrediction && i < kLanSendRepeats; ++i) {
                    AddSendLANSearch(s, rid, 1, text, port, i, 0, 0);
                }
            }
        }
    }
    // NAT port prediction when one end keeps its mapping and the other changes it.
    if (!noPrediction && (device || clientSide)) {
        const uint32_t own = gModule.network.natType.load();
        const uint32_t peer = device ? m.clientNatType : m.deviceNatType;
        if (own + peer == 5) {
            uint32_t value = 1;
            TryPortMode mode = TryPortMode::ManySockets;
            uint32_t period = kPeriodMs;
            if ((device && own == 2) || (!device && own != 3)) {
                value = 3;
                mode = TryPortMode::Prediction;
                period = device ? kDevicePredictionPeriodMs : kPeriodMs;
            }
            char jobUid[NETC_UID_LENGTH + 1] = {};
            if (device) {
                deviceUidLocked(jobUid);
            } else {
                std::memcpy(jobUid, uid, sizeof jobUid);
            }
            if (!addTryPortJob(id, value, device ? NETC_ROLE_DEVICE : NETC_ROLE_CLIENT, peers, mode,
                               jobUid)) {
                return;
            }
            if (!ensureTryPortTask(period)) {
                return;
            }
        }
    }
    // The probes: the external address, the LAN addresses, form 3's further addresses.
    auto probe = [&](const NETCNetAddr& a) {
        char text[PFM_ADDRSTRLEN];
        if (addressText(a, text)) {
            sendPunchProbeLocked(text, a.port, uid, 0, id, 18, device);
        }
    };
    NETCNetAddr external;
    if (fromSockaddrForm(m.target.data(), &external)) {
        probe(external);
    }
    if (lanSearch) {
        for (const NETCNetAddr& a : lan) {
            probe(a);
        }
    }
    if (form3 && !noPrediction) {
        for (const Address16& record : m.further) {
            NETCNetAddr a;
            if (fromSockaddrForm(record.data(), &a)) {
                probe(a);
            }
        }
    }
    if (device) {
        registerAtPredictedPort(p.sender);
    }
}

}  // namespace

void onPunchTo(const Packet& p, const PunchTo& m) {
    if (m.form == PunchTo::Form::Short) {
        handleShortPunchTo(p, m);
    } else {
        handlePeerInfo(p, m);
    }
}

void resetTryPortLocked() {
    gTryPort.jobs.clear();
    gTryPort.cursor = 0;
    gTryPort.socketsHeld = false;
}

void endTryPortJobs() {
    Lock guard(gExtraSocketLock);
    endAllJobs();
}

void forgetTryPortSockets() {
    Lock guard(gExtraSocketLock);
    gTryPort.socketsHeld = false;
}

uint32_t tryPortProbesSent() {
    return gTryPortProbes.load();
}

size_t tryPortJobCount() {
    Lock guard(gExtraSocketLock);
    return gTryPort.jobs.size();
}

}  // namespace netc

extern "C" {

void _RemoveTryPortJob(const NETCRandomID* id) {
    if (id == nullptr) {
        return;
    }
    netc::Lock guard(netc::gExtraSocketLock);
    auto& jobs = netc::gTryPort.jobs;
    for (size_t i = 0; i < jobs.size(); ++i) {
        if (netc::sameId(jobs[i].randomId, *id)) {
            jobs.erase(jobs.begin() + static_cast<std::ptrdiff_t>(i));
            if (netc::gTryPort.cursor > i) {
                --netc::gTryPort.cursor;
            }
            return;
        }
    }
}

int32_t _SendTryPortProbe(TConnection* connection, const char* address, uint16_t port,
                          const char* uid, const NETCRandomID* id) {
    if (connection == nullptr || address == nullptr || uid == nullptr || id == nullptr) {
        return -1;
    }
    netc::NetcMessage m(0, 0);
    netc::buildProbe(m, NETC_MSG_PUNCH_PROBE, uid, *id, 18, false, 0, 0);
    netc::gTryPortProbes.fetch_add(1);
    return netc::sendMessage(connection, m.data(), m.length(), address, port);
}

}  // extern "C"
