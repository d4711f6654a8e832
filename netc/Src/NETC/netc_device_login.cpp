// The device side's login: registering the device's UID with the masters and its server group
// and keeping it registered (the login task's register every 1 or 10 seconds, the NAT
// keep-alive every 5 seconds), blocking and non-blocking, and what the dispatcher tells it.
// When the masters are silent over UDP the login asks the custom masters, then the masters over
// TCP (TCP mode: registers go over a TCP connection to a server of the group); after 150 rounds
// without an answer the main UDP socket is opened again on a new port.
//
// The login's bookkeeping lives in gModule.login under gSessionLock (NetcDeviceLogin.h says why);
// the device's identity in gModule.device (NetcDeviceIdentity.h), which this unit owns too. The
// tasks run on "netc_sktaskmgr" with gSessionLock held. The login's callbacks are called without
// any lock of the layer only where the caller's thread reports (the blocking login); from tasks
// they run on "netc_sktaskmgr" with the session lock held and must not call back into the layer's
// blocking calls.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "netc/Src/NETC/NetcConnect.h"
#include "netc/Src/NETC/NetcInternal.h"
#include "netc/Src/NETC/NetcMasters.h"
#include "netc/Src/NETC/NetcMessage.h"
#include "netc/Src/NETC/NetcModule.h"
#include "netc/Src/NETC/NetcSession.h"

namespace netc {
namespace {

constexpr uint32_t kQueryWaitMs = 5000;
constexpr uint32_t kQueryResendMs = 500;
constexpr uint32_t kKeepNatMs = 5000;
constexpr uint32_t kDailyMs = 86400000;
constexpr uint32_t kRefreshQueryMs = 500;
constexpr uint32_t kRefreshTimeoutMs = 5000;
constexpr uint32_t kVpgRetryMs = 300000;
constexpr uint32_t kUnansweredRounds = 6;
constexpr int32_t kPacingSlowDown = 11;
constexpr uint32_t kNbPeriodMs = 10;
constexpr uint32_t kNbTimeoutMs = 30000;
constexpr uint32_t kNbStatePeriodMs = 20;
constexpr uint32_t kNbStateTimeoutMs = 60000;
constexpr uint32_t kHelloWaitMs = 5000;
constexpr uint32_t kHelloResendMs = 100;
constexpr uint32_t kVpgWatchMs = 30000;
// Login rounds without an answer after which the main UDP socket is opened again on a new port
// (a NAT that lost the mapping of the old one may keep dropping what the servers send to it).
constexpr int32_t kReopenRounds = 150;
// The device login's flags, as NETC_Get_Login_Info and the login-result callback hand them out.
constexpr uint32_t kLoginFlagRan = 1u;       // a login ran in this process
constexpr uint32_t kLoginFlagTasks = 2u;     // its tasks run; cleared when a master refused the UID
constexpr uint32_t kLoginFlagAnswered = 4u;  // the servers answer its registers
constexpr uint32_t kLoginFlagMasterSet = 8u;  // the masters set the login flag

// Logins refused for a malformed UID; from the third on every login is refused (process-wide).
std::atomic<int> gInvalidUidLogins{0};
// The daily refresh's period (tests shorten it).
std::atomic<uint32_t> gDailyMs{kDailyMs};

DeviceLogin& deviceLogin() {
    return gModule.login;
}

// A copy of the device's own UID (empty when it has none).
struct OwnUid {
    char text[NETC_UID_LENGTH + 1];
    OwnUid() { deviceUid(text); }
};

void report(DeviceLoginState state, int32_t result) {
    DeviceLogin& d = deviceLogin();
    d.loginState = state;
    d.loginResult = result;
    if (auto cb = d.loginCallback) {
        void* user = d.loginUser;
        const int32_t reported = static_cast<int32_t>(state);
        defer([cb, reported, result, user] { cb(reported, result, user); });
    }
}

void reportFlags() {
    if (const NETCLoginResultCallback cb = gModule.options.loginResultCallback.load()) {
        const uint32_t flags = deviceLogin().loginFlags;
        defer([cb, flags] { cb(flags); });
    }
}

std::vector<NETCNetAddr> groupAddresses() {
    return serverAddresses(findServerGroup(OwnUid().text));
}

void sendRegister() {
    NetcMessage m(0, 0);
    buildRegisterLocked(m);
    if (gModule.network.tcpMode.load()) {
        if (deviceLogin().vpg != nullptr) {
            sendMessage(deviceLogin().vpg, m.data(), m.length(), "0.0.0.0", 0);
        }
        return;
    }
    TConnection* main = acquireMainUdp();
    for (const NETCNetAddr& a : groupAddresses()) {
        char text[PFM_ADDRSTRLEN];
        if (!addressText(a, text)) {
            continue;
        }
        if (const NETCLoginPacketCallback cb = gModule.options.loginPacketCallback.load()) {
            uint32_t ipv4 = 0;
            std::memcpy(&ipv4, a.address, 4);
            cb(m.data(), m.length(), ipv4, a.port, gModule.network.tcpMode.load() ? 1 : 0);
        }
        sendMessage(main, m.data(), m.length(), text, a.port);
    }
    TObject_decRef(main);
}

void loginTask(TaskMngTask* task, uint32_t, uint16_t, void*, int32_t);

// Whether a session connects or is connected (gSessionLock held).
bool anySessionInUse() {
    for (int32_t i = 0; i < gModule.sessionCount; ++i) {
        const uint8_t state = gModule.sessions[i].head.state;
        if (state == NETC_SESSION_CONNECTING || state == NETC_SESSION_CONNECTED) {
            return true;
        }
    }
    return false;
}

// (Re)creates the login task with the period (gSessionLock held).
bool startLoginTask(uint32_t seconds) {
    deleteModuleTaskPointer(gModule.tasks.deviceLoginTask);
    deviceLogin().intervalS = seconds;
    gModule.tasks.deviceLoginTask = rado_TaskMng_Create(seconds * 1000u, 0, 0, loginTask, nullptr);
    return gModule.tasks.deviceLoginTask != nullptr;
}

void loginTask(TaskMngTask*, uint32_t, uint16_t, void*, int32_t) {
    ModuleGate gate;
    if (!gate.ready()) {
        return;
    }
    DeviceLogin& d = deviceLogin();
    if (gModule.device.refused) {
        return;
    }
    if (static_cast<uint32_t>(d.loginAttempts) == kUnansweredRounds) {
        startLoginTask(1);
        d.loginFlags &= ~kLoginFlagAnswered;
        reportFlags();
        report(DeviceLoginState::Lost, 0);
    } else if (d.loginAttempts == 1 && gModule.options.loginPacing.load() >= kPacingSlowDown &&
               d.intervalS != 10) {
        startLoginTask(10);
    }
    ++d.loginAttempts;
    if (d.loginAttempts >= kReopenRounds && !d.reopenedSinceAnswer &&
        !gModule.options.portGiven.load() && !gModule.network.tcpMode.load() &&
        !anySessionInUse()) {
        d.reopenedSinceAnswer = true;
        _ReopenMainUdpOnNewPort();
    }
    if (_FindDeviceTableEntry(OwnUid().text) < 0) {
        return;
    }
    if (d.uidRefused) {
        deleteModuleTaskPointer(gModule.tasks.deviceLoginTask);
        return;
    }
    sendRegister();
}

void keepNatTask(TaskMngTask*, uint32_t, uint16_t, void*, int32_t) {
    ModuleGate gate;
    if (!gate.ready() || gModule.network.tcpMode.load()) {
        return;
    }
    static const uint8_t kKeepAlive[4] = {0xCC, 0xAA, 0xAB, 0xAB};  // 0xABABAACC little-endian
    TConnection* main = acquireMainUdp();
    for (const NETCNetAddr& a : groupAddresses()) {
        char text[PFM_ADDRSTRLEN];
        if (a.port != 0 && addressText(a, text) && main != nullptr) {
            uint32_t length = sizeof kKeepAlive;
            LinuxTConnection_sendTo(main, text, a.port, kKeepAlive, &length);
        }
    }
    TObject_decRef(main);
}

void sendOwnQuery();
void closeMasterTcp(NETCSession* record);
void closeMasterTcpLocked(NETCSession* record);
void sendOwnQueryLocked();
NETCSession* loginRecord();

// The refresh's server query: every 500 ms until the masters name the group again, at most 5 s
// (in TCP mode once over each master connection as it connects; they are closed at the end).
void refreshQueryTask(TaskMngTask* task, uint32_t, uint16_t, void*, int32_t expired) {
    ModuleGate gate;
    DeviceLogin& d = deviceLogin();
    if (expired != 0 || !gate.ready() || !d.refreshPending) {
        d.refreshPending = false;
        if (d.refreshTask == task) {
            d.refreshTask = nullptr;
        }
        if (gate.ready() && gModule.network.tcpMode.load() && d.loginRecord != nullptr) {
            closeMasterTcpLocked(d.loginRecord.get());
        }
        if (expired == 0) {
            rado_TaskMng_Delete(task);
        }
        return;
    }
    sendOwnQueryLocked();
}

// The daily server-list refresh: its first run (at creation) only marks that it ran; each later
// run asks the masters for the device's group again, so servers added since the login are
// registered with too. In TCP mode the masters are not connected after the login: the refresh
// connects to them first, and asks only when those connects could be started.
void dailyTask(TaskMngTask*, uint32_t, uint16_t, void*, int32_t) {
    ModuleGate gate;
    if (!gate.ready()) {
        return;
    }
    DeviceLogin& d = deviceLogin();
    if (!d.dailyRanOnce) {
        d.dailyRanOnce = true;
        return;
    }
    if (gModule.network.tcpMode.load()) {
        NETCSession* record = loginRecord();
        if (record == nullptr || NETC_TcpConnectToMasterNBLocked(record) != 0) {
            return;
        }
        std::memset(d.tcpQuerySent, 0, sizeof d.tcpQuerySent);
    }
    d.refreshPending = true;
    deleteModuleTaskPointer(d.refreshTask);
    d.refreshTask =
        rado_TaskMng_Create(kRefreshQueryMs, kRefreshTimeoutMs, 0, refreshQueryTask, nullptr);
}

// The LAN search port's listener (a UDP socket bound to any address): 0, -61, -6.
int32_t openLanListener() {
    if (gModule.sockets.manager == nullptr) {
        return NETC_ER_RESOURCE;
    }
    if (deviceLogin().lanListener != nullptr) {
        return 0;
    }
    TConnection* c = nullptr;
    if (LinuxConnMgr_createConnection(gModule.sockets.manager, TCONN_TYPE_UDP, TCONN_ROLE_BIND, 0,
                                      &c) != TERROR_OK) {
        return NETC_ER_SOCKET_SETUP;
    }
    uint16_t port = htons(gModule.options.lanSearchPort.load());
    const uint32_t size = kMainUdpReceiveSize;
    if (LinuxTConnection_setRecvCallback(c, _NETC_UdpRecvCB, nullptr) != TERROR_OK ||
        LinuxTConnection_setup(c, nullptr, &port, nullptr, _NoopConnectedCB, nullptr, _NoopErrorCB,
                               nullptr) != TERROR_OK ||
        LinuxTConnection_setOption(c, TCONN_OPTION_RECEIVE_SIZE, &size) != TERROR_OK) {
        LinuxConnMgr_destroyConnection(gModule.sockets.manager, c);
        return NETC_ER_SOCKET_SETUP;
    }
    deviceLogin().lanListener = c;
    return 0;
}

NetcMessage ownQueryMessage() {
    NetcMessage m(NETC_MSG_QUERY_DEVICE, 0x18);
    m.putBytes(0, OwnUid().text, NETC_UID_LENGTH);
    m.putU8(36, 6);
    m.putU8(37, 1);
    m.setBodyLength(38);
    return m;
}

// The device's own query 0x1007: over the main UDP socket to every master entry; in TCP mode
// once over each master connection of the login record that has connected (tcpQuerySent marks
// the ones done; whoever starts a query clears it).
void sendOwnQueryLocked() {
    NetcMessage m = ownQueryMessage();
    if (gModule.network.tcpMode.load()) {
        netc::requireHeld(netc::gSessionLock);
        NETCSession* record = deviceLogin().loginRecord.get();
        for (int i = 0; record != nullptr && i < NETC_MASTER_TABLE_SIZE; ++i) {
            if (record->masters.masterTcpState[i] == netc::MasterTcpState::Connected &&
                record->masters.masterTcp[i] != nullptr && !deviceLogin().tcpQuerySent[i]) {
                deviceLogin().tcpQuerySent[i] = true;
                sendMessage(record->masters.masterTcp[i], m.data(), m.length(), "0.0.0.0", 0);
                if (deviceLogin().vpgPort == 0) {
                    deviceLogin().vpgPort = masterTcpPort(i);
                }
            }
        }
        return;
    }
    MasterTable table;
    copyMasterTable(&table);
    TConnection* main = acquireMainUdp();
    for (const MasterEntry& e : table.entries) {
        if (e.port != 0 && e.address[0] != '\0') {
            sendMessage(main, m.data(), m.length(), e.address, e.port);
        }
    }
    TObject_decRef(main);
}

void sendOwnQuery() {
    netc::Lock guard(netc::gSessionLock);
    return sendOwnQueryLocked();
}

// Asks the masters for the device's server group: its server-list index, or -10, -60.
int32_t queryServers() {
    {
        Lock guard(gSessionLock);
        if (deviceLogin().serversKnown) {
            const int32_t group = findServerGroup(OwnUid().text);
            if (group >= 0) {
                return group;
            }
        }
    }
    const uint32_t start = nowMs();
    uint32_t nextSend = start;
    for (;;) {
        const uint64_t seen = stateGeneration();
        {
            ModuleGate gate;
            if (!gate.ready()) {
                return NETC_ER_NOT_INITIALISED;
            }
            Lock guard(gSessionLock);
            if (deviceLogin().uidRefused) {
                return NETC_ER_INVALID_UID;
            }
            if (deviceLogin().serversKnown) {
                const int32_t group = findServerGroup(OwnUid().text);
                return group >= 0 ? group : NETC_ER_NO_SERVER_LIST;
            }
        }
        const uint32_t now = nowMs();
        if (now - start >= kQueryWaitMs) {
            return NETC_ER_MASTERS_SILENT;
        }
        if (static_cast<int32_t>(now - nextSend) >= 0) {
            nextSend = now + kQueryResendMs;
            ModuleGate gate;
            if (gate.ready()) {
                sendOwnQuery();
            }
        }
        waitStateChange(seen, 10);
    }
}

// Steps 1 and 2 of both logins: 0, or the refusal (gSessionLock held).
int32_t acceptLogin(const char* uid, const char* name, const char* password) {
    if (gInvalidUidLogins.load() >= 3) {
        return NETC_ER_INVALID_UID;
    }
    DeviceLogin& d = deviceLogin();
    if (d.loginRunning) {
        return NETC_ER_LOGIN_RUNNING;
    }
    if (_IsUIDVaild(uid) == 0) {
        ++gInvalidUidLogins;
        return NETC_ER_INVALID_UID;
    }
    d.uidRefused = false;
    d.serversKnown = false;
    d.loginRunning = true;
    char upper[NETC_UID_LENGTH + 1];
    for (int i = 0; i < NETC_UID_LENGTH; ++i) {
        const char c = uid[i];
        upper[i] = c > 'Z' ? static_cast<char>(c - 32) : c;
    }
    upper[NETC_UID_LENGTH] = '\0';
    setDeviceUid(upper);
    if (name != nullptr && password != nullptr) {
        std::memset(d.namePassword, 0, sizeof d.namePassword);
        std::strncpy(reinterpret_cast<char*>(d.namePassword), name, 24);
        std::strncpy(reinterpret_cast<char*>(d.namePassword) + 24, password, 24);
    }
    return 0;
}

// Step 10: the login tasks (gSessionLock held): 0 or -61.
int32_t startLoginTasks(bool keepNat) {
    requireHeld(gSessionLock);
    UpdateLocalNetworkInfo();
    UpdateLocalPort();
    if (!ownLocalAddressKnown()) {
        TConnection* main = acquireMainUdp();
        _RecordLocalAddress(main, 1);
        TObject_decRef(main);
    }
    if (!startLoginTask(1)) {
        return NETC_ER_RESOURCE;
    }
    deleteModuleTaskPointer(deviceLogin().updateTask);
    deviceLogin().dailyRanOnce = false;
    deviceLogin().updateTask = rado_TaskMng_Create(gDailyMs.load(), 0, 0, dailyTask, nullptr);
    if (keepNat) {
        deleteModuleTaskPointer(deviceLogin().keepNatTask);
        deviceLogin().keepNatTask = rado_TaskMng_Create(kKeepNatMs, 0, 0, keepNatTask, nullptr);
    }
    if (deviceLogin().updateTask == nullptr || (keepNat && deviceLogin().keepNatTask == nullptr)) {
        return NETC_ER_RESOURCE;
    }
    deviceLogin().loginFlags |= kLoginFlagTasks;
    gModule.device.loggedIn = true;
    return 0;
}

// The device's network check: true when a probe host accepts a TCP connection within the
// network-detection time-out.
bool deviceDetectNetwork() {
    std::vector<std::string> hosts;
    uint16_t port = 0;
    probeHosts(&hosts, &port);
    std::vector<pollfd> fds;
    for (const std::string& h : hosts) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        if (inet_pton(AF_INET, h.c_str(), &a.sin_addr) != 1) {
            continue;
        }
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            continue;
        }
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 || errno == EINPROGRESS) {
            fds.push_back({fd, POLLOUT, 0});
        } else {
            ::close(fd);
        }
    }
    bool reached = false;
    const auto deadline = deadlineAfter(gModule.options.detectTimeoutMs.load());
    while (!reached && !fds.empty() && !passed(deadline)) {
        if (::poll(fds.data(), fds.size(), 50) <= 0) {
            continue;
        }
        for (pollfd& p : fds) {
            if (p.fd >= 0 && p.revents != 0) {
                int error = 0;
                socklen_t length = sizeof error;
                ::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &length);
                sockaddr_in own{};
                socklen_t ownLength = sizeof own;
                char text[INET_ADDRSTRLEN];
                if (error == 0 && !ownLocalAddressKnown() &&
                    ::getsockname(p.fd, reinterpret_cast<sockaddr*>(&own), &ownLength) == 0 &&
                    inet_ntop(AF_INET, &own.sin_addr, text, sizeof text) != nullptr) {
                    recordOwnLocalAddress(text, true);
                }
                reached = reached || error == 0;
                ::close(p.fd);
                p.fd = -1;
            }
        }
        bool open = false;
        for (const pollfd& p : fds) {
            open = open || p.fd >= 0;
        }
        if (!open) {
            break;
        }
    }
    for (const pollfd& p : fds) {
        if (p.fd >= 0) {
            ::close(p.fd);
        }
    }
    return reached;
}

// ---- TCP mode: the masters and the group's server over TCP

NETCSession* loginRecord() {
    DeviceLogin& d = deviceLogin();
    if (d.loginRecord == nullptr) {
        d.loginRecord.reset(new (std::nothrow) NETCSession());
    }
    return d.loginRecord.get();
}

// Asks the connected masters over TCP for the device's group: its index, or -10, -60.
int32_t queryServersTcp(NETCSession* record) {
    NetcMessage m = ownQueryMessage();
    {
        Lock guard(gSessionLock);
        for (int i = 0; i < NETC_MASTER_TABLE_SIZE; ++i) {
            if (record->masters.masterTcpState[i] == netc::MasterTcpState::Connected &&
                record->masters.masterTcp[i] != nullptr) {
                sendMessage(record->masters.masterTcp[i], m.data(), m.length(), "0.0.0.0", 0);
                if (deviceLogin().vpgPort == 0) {
                    deviceLogin().vpgPort = masterTcpPort(i);
                }
            }
        }
    }
    const uint32_t start = nowMs();
    for (;;) {
        const uint64_t seen = stateGeneration();
        {
            Lock guard(gSessionLock);
            if (deviceLogin().uidRefused) {
                return NETC_ER_INVALID_UID;
            }
            if (deviceLogin().serversKnown) {
                const int32_t group = findServerGroup(OwnUid().text);
                return group >= 0 ? group : NETC_ER_NO_SERVER_LIST;
            }
        }
        if (nowMs() - start >= kQueryWaitMs) {
            return NETC_ER_MASTERS_SILENT;
        }
        waitStateChange(seen, 10);
    }
}

// The server query over whatever reaches the masters: their TCP connections in TCP mode, else
// the main UDP socket.
int32_t queryMasters(NETCSession* record) {
    return gModule.network.tcpMode.load() ? queryServersTcp(record) : queryServers();
}

int32_t startVpgConnects(bool retry);
int32_t startVpgConnectsLocked(bool retry);

// Runs at its creation (which only arms it) and five minutes later, when it tries once more.
void vpgRetryTask(TaskMngTask* task, uint32_t, uint16_t, void*, int32_t expired) {
    ModuleGate gate;
    DeviceLogin& d = deviceLogin();
    if (expired == 0 && !d.vpgRetryArmed) {
        d.vpgRetryArmed = true;
        return;
    }
    d.vpgRetryArmed = false;
    if (d.vpgRetryTask == task) {
        d.vpgRetryTask = nullptr;
    }
    if (expired == 0) {
        rado_TaskMng_Delete(task);
    }
    if (gate.ready() && d.vpg == nullptr && d.vpgAttempts == 0) {
        startVpgConnectsLocked(false);
    }
}

// An attempt settled (gSessionLock held): when none is left and none connected, a retry asked
// for tries once more after five minutes.
void vpgAttemptSettled() {
    DeviceLogin& d = deviceLogin();
    if (d.vpgAttempts > 0) {
        --d.vpgAttempts;
    }
    if (d.vpgAttempts == 0 && d.vpg == nullptr && d.vpgRetry && d.vpgRetryTask == nullptr) {
        d.vpgRetry = false;
        d.vpgRetryArmed = false;
        d.vpgRetryTask =
            rado_TaskMng_Create(kVpgRetryMs, 2 * kVpgRetryMs, 0, vpgRetryTask, nullptr);
    }
}

// The VPG connection went (the server closed it or it failed): a new set of connects replaces
// it.
void vpgLost(TConnection* c, int32_t, void*) {
    ModuleGate gate;
    if (!gate.ready()) {
        return;
    }
    Lock guard(gSessionLock);
    if (deviceLogin().vpg != c) {
        return;
    }
    deviceLogin().vpg = nullptr;
    if (gModule.sockets.manager != nullptr) {
        LinuxConnMgr_destroyConnection(gModule.sockets.manager, c);
    }
    startVpgConnectsLocked(true);
    signalStateChange();
}

void vpgConnected(TConnection* c, void*) {
    ModuleGate gate;
    if (!gate.ready()) {
        return;
    }
    Lock guard(gSessionLock);
    if (deviceLogin().vpg == nullptr) {
        deviceLogin().vpg = c;
        LinuxTConnection_setErrorCallback(c, vpgLost, nullptr);
    } else if (deviceLogin().vpg != c && gModule.sockets.manager != nullptr) {
        LinuxConnMgr_destroyConnection(gModule.sockets.manager, c);
    }
    vpgAttemptSettled();
    signalStateChange();
}

// A connect to a server of the group failed.
void vpgFailed(TConnection* c, int32_t, void*) {
    ModuleGate gate;
    if (!gate.ready()) {
        return;
    }
    Lock guard(gSessionLock);
    if (deviceLogin().vpg == c) {
        deviceLogin().vpg = nullptr;
    }
    if (gModule.sockets.manager != nullptr) {
        LinuxConnMgr_destroyConnection(gModule.sockets.manager, c);
    }
    vpgAttemptSettled();
    signalStateChange();
}

// Connects to every server of the group at the masters' TCP port (the first to connect becomes
// the VPG connection): the number of connects started.
int32_t startVpgConnectsLocked(bool retry) {
    const uint16_t port = deviceLogin().vpgPort;
    if (port == 0 || gModule.sockets.manager == nullptr) {
        return 0;
    }
    const std::vector<NETCNetAddr> servers = groupAddresses();
    // The connection callbacks take the session lock: holding it here keeps them from settling
    // (and destroying) a connection before its set-up is complete.
    netc::requireHeld(netc::gSessionLock);
    deviceLogin().vpgRetry = retry;
    int32_t started = 0;
    for (const NETCNetAddr& a : servers) {
        char text[PFM_ADDRSTRLEN];
        if (!addressText(a, text)) {
            continue;
        }
        TConnection* c = nullptr;
        if (LinuxConnMgr_createConnection(gModule.sockets.manager, TCONN_TYPE_TCP,
                                          TCONN_ROLE_CLIENT, 0, &c) != TERROR_OK) {
            continue;
        }
        uint16_t portNet = htons(port);
        const uint32_t size = 16;
        ++deviceLogin().vpgAttempts;
        if (LinuxTConnection_setRecvCallback(c, _NETC_TcpRecvCB, nullptr) != TERROR_OK ||
            LinuxTConnection_setup(c, text, &portNet, nullptr, vpgConnected, nullptr, vpgFailed,
                                   nullptr) != TERROR_OK ||
            LinuxTConnection_setOption(c, TCONN_OPTION_RECEIVE_SIZE, &size) != TERROR_OK) {
            LinuxConnMgr_destroyConnection(gModule.sockets.manager, c);
            --deviceLogin().vpgAttempts;
            continue;
        }
        ++started;
    }
    if (started == 0) {
        ++deviceLogin().vpgAttempts;
        vpgAttemptSettled();
    }
    return started;
}

int32_t startVpgConnects(bool retry) {
    netc::Lock guard(netc::gSessionLock);
    return startVpgConnectsLocked(retry);
}

// Connects to every server of the group and waits for the first: 0 or -33.
int32_t connectVpg() {
    if (startVpgConnects(false) == 0) {
        return NETC_ER_TCP_PATH_FAILED;
    }
    const auto deadline = deadlineAfter(90000);
    for (;;) {
        const uint64_t seen = stateGeneration();
        {
            Lock guard(gSessionLock);
            if (deviceLogin().vpg != nullptr) {
                return 0;
            }
            if (deviceLogin().vpgAttempts == 0) {
                return NETC_ER_TCP_PATH_FAILED;
            }
        }
        if (passed(deadline)) {
            return NETC_ER_TCP_PATH_FAILED;
        }
        waitStateChange(seen, 10);
    }
}

void closeMasterTcpLocked(NETCSession* record) {
    netc::requireHeld(netc::gSessionLock);
    for (TConnection*& c : record->masters.masterTcp) {
        if (c != nullptr && gModule.sockets.manager != nullptr) {
            LinuxConnMgr_destroyConnection(gModule.sockets.manager, c);
        }
        c = nullptr;
    }
}

void closeMasterTcp(NETCSession* record) {
    netc::Lock guard(netc::gSessionLock);
    return closeMasterTcpLocked(record);
}

int32_t failLogin(int32_t rc) {
    Lock guard(gSessionLock);
    deviceLogin().loginRunning = false;
    return rc;
}

// ---- the non-blocking login: a task resolves the masters (at most 30 s), then a state task
// (at most 60 s) asks for the group over UDP and, when the masters are silent there, over TCP,
// and reaches the group by a hello (UDP) or a connection to one of its servers (TCP mode).

// The non-blocking probes' state after one more failed to start or to connect: Failed when none
// had settled, FailedThenMore after a failure, Reached left as it is.
NbProbeState afterProbeFailure(NbProbeState s) {
    if (s == NbProbeState::Reached) {
        return s;
    }
    return s == NbProbeState::None ? NbProbeState::Failed : NbProbeState::FailedThenMore;
}

// The non-blocking probes' state: a connect makes it Reached (from None or Reached) or
// FailedThenMore (after a failure).
void probeSettled(TConnection* c, bool reached) {
    ModuleGate gate;
    if (!gate.ready()) {
        return;
    }
    Lock guard(gSessionLock);
    DeviceLogin& d = deviceLogin();
    auto it = std::find(d.probes.begin(), d.probes.end(), c);
    if (it == d.probes.end()) {
        return;
    }
    d.probes.erase(it);
    if (reached) {
        d.probeReached = true;
        d.probeState =
            d.probeState == NbProbeState::Failed || d.probeState == NbProbeState::FailedThenMore
                ? NbProbeState::FailedThenMore
                : NbProbeState::Reached;
    } else {
        d.probeState = afterProbeFailure(d.probeState);
    }
    if (gModule.sockets.manager != nullptr) {
        LinuxConnMgr_destroyConnection(gModule.sockets.manager, c);
    }
    signalStateChange();
}

void nbProbeConnected(TConnection* c, void*) {
    probeSettled(c, true);
}

void nbProbeFailed(TConnection* c, int32_t, void*) {
    probeSettled(c, false);
}

// TCP connections to the probe hosts (gSessionLock held, which keeps their callbacks from
// settling a connection before its set-up is complete).
void startProbesNb() {
    if (gModule.sockets.manager == nullptr) {
        return;
    }
    std::vector<std::string> hosts;
    uint16_t port = 0;
    probeHosts(&hosts, &port);
    for (size_t i = 0; i < hosts.size() && i < 4; ++i) {
        TConnection* c = nullptr;
        if (LinuxConnMgr_createConnection(gModule.sockets.manager, TCONN_TYPE_TCP,
                                          TCONN_ROLE_CLIENT, 0, &c) != TERROR_OK) {
            continue;
        }
        uint16_t portNet = htons(port);
        if (LinuxTConnection_setup(c, hosts[i].c_str(), &portNet, nullptr, nbProbeConnected,
                                   nullptr, nbProbeFailed, nullptr) != TERROR_OK) {
            LinuxConnMgr_destroyConnection(gModule.sockets.manager, c);
            deviceLogin().probeState = afterProbeFailure(deviceLogin().probeState);
            continue;
        }
        deviceLogin().probes.push_back(c);
    }
}

// Ends the non-blocking login (gSessionLock held): success starts the login tasks, a failure
// reports -1 with the result; the probes still open go.
void endNb(TaskMngTask* task, int32_t expired, int32_t result) {
    DeviceLogin& d = deviceLogin();
    for (TConnection* c : d.probes) {
        if (gModule.sockets.manager != nullptr) {
            LinuxConnMgr_destroyConnection(gModule.sockets.manager, c);
        }
    }
    d.probes.clear();
    if (d.loginRecord != nullptr) {
        closeMasterTcpLocked(d.loginRecord.get());
    }
    d.nbTask = nullptr;
    if (expired == 0) {
        rado_TaskMng_Delete(task);
    }
    if (result == 0) {
        report(DeviceLoginState::TasksStarted,
               startLoginTasks(false) == 0 ? 0 : NETC_ER_SOCKET_SETUP);
        return;
    }
    d.loginRunning = false;
    report(DeviceLoginState::Failed, result);
}

void nbStateTask(TaskMngTask* task, uint32_t, uint16_t, void*, int32_t expired);

void nbResolveTask(TaskMngTask* task, uint32_t, uint16_t, void*, int32_t expired) {
    ModuleGate gate;
    if (!gate.ready()) {
        return;
    }
    DeviceLogin& d = deviceLogin();
    const MasterResolveState state = masterResolveState();
    if (expired != 0 || state == MasterResolveState::Failed) {
        endNb(task, expired, NETC_ER_NO_MASTER_ADDRESS);
        return;
    }
    if (state != MasterResolveState::Resolved) {
        if (!d.probesStarted) {
            d.probesStarted = true;
            startProbesNb();
        }
        return;
    }
    // Resolved: ask for the group, probe again, and follow the answers in the state task.
    d.nbPhase = NbPhase::Query;
    d.nbStartMs = nowMs();
    d.nbQueryMs = 0;
    d.nbTcpTried = false;
    d.nbSecondTcp = false;
    std::memset(d.tcpQuerySent, 0, sizeof d.tcpQuerySent);
    startProbesNb();
    TaskMngTask* next =
        rado_TaskMng_Create(kNbStatePeriodMs, kNbStateTimeoutMs, 0, nbStateTask, nullptr);
    if (next == nullptr) {
        endNb(task, expired, NETC_ER_SOCKET_SETUP);
        return;
    }
    rado_TaskMng_Delete(task);
    d.nbTask = next;
}

// Asks the masters over TCP (the login record's connections); false when no connect started.
bool startTcpMastersNb() {
    NETCSession* record = loginRecord();
    std::memset(deviceLogin().tcpQuerySent, 0, sizeof deviceLogin().tcpQuerySent);
    return record != nullptr && NETC_TcpConnectToMasterNBLocked(record) == 0;
}

void nbStateTask(TaskMngTask* task, uint32_t, uint16_t, void*, int32_t expired) {
    ModuleGate gate;
    if (!gate.ready()) {
        return;
    }
    DeviceLogin& d = deviceLogin();
    if (expired != 0) {
        endNb(task, expired,
              d.probeState == NbProbeState::FailedThenMore ? NETC_ER_NO_NETWORK : NETC_ER_TIMEOUT);
        return;
    }
    const uint32_t now = nowMs();
    switch (d.nbPhase) {
        case NbPhase::Query:
            if (d.uidRefused) {
                endNb(task, expired, NETC_ER_INVALID_UID);
            } else if (d.serversKnown && findServerGroup(OwnUid().text) >= 0) {
                d.nbStartMs = now;
                d.nbQueryMs = 0;
                if (gModule.network.tcpMode.load()) {
                    // The group's servers over TCP; the first to connect answers for the group.
                    if (loginRecord() != nullptr) {
                        closeMasterTcpLocked(loginRecord());
                    }
                    d.nbPhase = NbPhase::Vpg;
                    if (startVpgConnectsLocked(false) == 0) {
                        endNb(task, expired, NETC_ER_TCP_PATH_FAILED);
                    }
                } else {
                    d.nbPhase = NbPhase::Hello;
                    gModule.network.serversAnswered = 0;
                }
            } else if (now - d.nbStartMs >= kQueryWaitMs) {
                // The masters are silent: once over TCP, else nothing more until the end.
                if (!d.nbTcpTried) {
                    d.nbTcpTried = true;
                    d.nbPhase = startTcpMastersNb() ? NbPhase::TcpMasters : NbPhase::Waiting;
                } else {
                    d.nbPhase = NbPhase::Waiting;
                }
            } else if (gModule.network.tcpMode.load()) {
                sendOwnQueryLocked();
            } else if (d.nbQueryMs == 0 || now - d.nbQueryMs >= kQueryResendMs) {
                d.nbQueryMs = now | 1u;
                sendOwnQueryLocked();
            }
            break;
        case NbPhase::TcpMasters: {
            NETCSession* record = loginRecord();
            const MasterTcpNbState tcp =
                record != nullptr ? record->masters.tcpNbState : MasterTcpNbState::Failed;
            if (tcp == MasterTcpNbState::Connected) {
                // A master answered over TCP (TCP mode, NAT type 10): ask for the group there.
                d.nbPhase = NbPhase::Query;
                d.nbStartMs = now;
                d.nbQueryMs = 0;
            } else if (tcp == MasterTcpNbState::Failed && d.probeReached) {
                // Every master refused although the network answers: from the names once more
                // when they are not resolved, and a second TCP attempt, whose failure ends it.
                const MasterResolveState state = masterResolveState();
                if (d.nbSecondTcp) {
                    endNb(task, expired, NETC_ER_TCP_MASTERS_FAILED);
                } else if (state == MasterResolveState::Pending ||
                           state == MasterResolveState::Failed) {
                    // Resolved on the resolver's thread; this task waits for it.
                    d.nbSecondTcp = true;
                    d.nbPhase = NbPhase::ResolvingAgain;
                    NETC_Resolve_MasterServer_Name();
                } else {
                    d.nbPhase = NbPhase::Waiting;
                }
            } else if (tcp == MasterTcpNbState::Failed && d.probes.empty()) {
                d.nbPhase = NbPhase::Waiting;
            }
            break;
        }
        case NbPhase::ResolvingAgain: {
            const MasterResolveState state = masterResolveState();
            if (state == MasterResolveState::Failed) {
                endNb(task, expired, NETC_ER_NO_MASTER_ADDRESS);
            } else if (state == MasterResolveState::Resolved) {
                if (startTcpMastersNb()) {
                    d.nbPhase = NbPhase::TcpMasters;
                } else {
                    endNb(task, expired, NETC_ER_TCP_MASTERS_FAILED);
                }
            }
            break;
        }
        case NbPhase::Hello:
            if ((gModule.network.serversAnswered.load() & 1) != 0) {
                endNb(task, expired, 0);
            } else if (now - d.nbStartMs >= kHelloWaitMs) {
                endNb(task, expired, NETC_ER_NO_SERVER_ANSWER);
            } else if (d.nbQueryMs == 0 || now - d.nbQueryMs >= kHelloResendMs) {
                d.nbQueryMs = now | 1u;
                TConnection* main = acquireMainUdp();
                for (const NETCNetAddr& a : groupAddresses()) {
                    char text[PFM_ADDRSTRLEN];
                    if (addressText(a, text)) {
                        _NETC_SendHello1Locked(main, text, a.port, 0, 0);
                    }
                }
                TObject_decRef(main);
            }
            break;
        case NbPhase::Vpg:
            if (d.vpg != nullptr) {
                endNb(task, expired, 0);
            } else if (d.vpgAttempts == 0 || now - d.nbStartMs >= kVpgWatchMs) {
                endNb(task, expired, NETC_ER_TCP_PATH_FAILED);
            }
            break;
        default:
            break;
    }
}

}  // namespace

void buildRegisterLocked(NetcMessage& m) {
    netc::requireHeld(netc::gSessionLock);
    m = NetcMessage(NETC_MSG_REGISTER, 0x14);
    m.putBytes(0, OwnUid().text, NETC_UID_LENGTH);
    // The address the device reached its servers from, not merely its first interface's.
    uint8_t own[16];
    ownLocalAddressRecord(own);
    m.putBytes(20, own, 16);
    m.putU32(36, gModule.network.natType.load());
    m.putU32(40, NETC_SDK_VERSION);
    const MappedAddresses mapped = mappedAddresses();
    m.putBytes(44, mapped.addresses, sizeof mapped.addresses);
    m.putBytes(172, mapped.values, sizeof mapped.values);
    m.putU32(220, deviceLogin().registerCounter++);
    m.putU16(224, helloId());
    uint8_t first[16];
    if (firstLocalEntry(first)) {
        m.putU16(228, 1);
        m.putBytes(230, first + 4, 4);
        m.putBytes(234, first + 2, 2);
    }
    m.setBodyLength(272);
}

void buildRegister(NetcMessage& m) {
    netc::Lock guard(netc::gSessionLock);
    return buildRegisterLocked(m);
}

void deleteModuleTaskPointer(TaskMngTask*& task) {
    if (task != nullptr) {
        rado_TaskMng_Delete(task);
        task = nullptr;
    }
}

void deviceLoginAnswered() {
    Lock guard(gSessionLock);
    DeviceLogin& d = deviceLogin();
    if (!gModule.device.loginRan) {
        return;
    }
    d.loginFlags |= kLoginFlagAnswered;
    reportFlags();
    if (d.loginState != DeviceLoginState::LoggedIn) {
        report(DeviceLoginState::LoggedIn, 0);
    }
    d.loginAttempts = 0;
    d.reopenedSinceAnswer = false;
}

void deviceFlag3(bool on) {
    Lock guard(gSessionLock);
    DeviceLogin& d = deviceLogin();
    if (on) {
        d.loginFlags |= kLoginFlagMasterSet;
        if (d.loginState != DeviceLoginState::FlagSet) {
            report(DeviceLoginState::FlagSet, 0);
        }
    } else {
        d.loginFlags &= ~kLoginFlagMasterSet;
        if (d.loginState != DeviceLoginState::LoggedIn) {
            report(DeviceLoginState::LoggedIn, 0);
        }
    }
}

void deviceUidRefused() {
    Lock guard(gSessionLock);
    deviceLogin().loginFlags &= ~kLoginFlagTasks;
    deviceLogin().uidRefused = true;
}

pfm_mutex gIdentityLock;

void resetDeviceIdentity() {
    DeviceIdentity& d = gModule.device;
    {
        Lock guard(gIdentityLock);
        std::memset(d.uid, 0, sizeof d.uid);
        std::memset(d.identity, 0, sizeof d.identity);
    }
    d.loginRan = false;
    d.loggedIn = false;
    d.refused = false;
}

void setDeviceUid(const char* uid) {
    DeviceIdentity& d = gModule.device;
    Lock guard(gIdentityLock);
    std::memset(d.uid, 0, sizeof d.uid);
    std::memset(d.identity, 0, sizeof d.identity);
    if (uid != nullptr) {
        copyText(d.uid, sizeof d.uid, uid);
        std::memcpy(d.identity, d.uid, NETC_UID_LENGTH);
    }
}

bool deviceUid(char* out) {
    {
        Lock guard(gIdentityLock);
        std::memcpy(out, gModule.device.uid, NETC_UID_LENGTH + 1);
    }
    return gModule.device.loginRan;
}

bool deviceUidLocked(char* out) {
    requireHeld(gSessionLock);
    return deviceUid(out);
}

void deviceIdentityRecord(uint8_t out[28]) {
    Lock guard(gIdentityLock);
    std::memcpy(out, gModule.device.identity, 28);
}

void deviceServersKnown() {
    Lock guard(gSessionLock);
    deviceLogin().serversKnown = true;
    deviceLogin().refreshPending = false;
}

void setDailyRefreshPeriod(uint32_t ms) {
    gDailyMs = ms;
}

}  // namespace netc

using netc::gModule;
using netc::Lock;
using netc::ModuleGate;

extern "C" {

int32_t _SendMasterRegister(TConnection* connection, const char* address, uint16_t port,
                            int32_t notify) {
    if (connection == nullptr || address == nullptr) {
        return -1;
    }
    netc::requireHeld(netc::gSessionLock);
    netc::NetcMessage m(0, 0);
    netc::buildRegisterLocked(m);
    if (notify != 0) {
        if (const NETCLoginPacketCallback cb = gModule.options.loginPacketCallback.load()) {
            NETCNetAddr a;
            uint32_t ipv4 = 0;
            if (netc::parseAddress(address, port, &a)) {
                std::memcpy(&ipv4, a.address, 4);
            }
            cb(m.data(), m.length(), ipv4, port, gModule.network.tcpMode.load() ? 1 : 0);
        }
    }
    return netc::sendMessage(connection, m.data(), m.length(), address, port);
}

int32_t NETC_Device_Login(const char* uid, const char* name, const char* password) {
    netc::DeferScope deferred;
    {
        if (netc::gInvalidUidLogins.load() >= 3) {
            return NETC_ER_INVALID_UID;
        }
        ModuleGate gate;
        if (!gate.ready()) {
            return NETC_ER_NOT_INITIALISED;
        }
        Lock guard(netc::gSessionLock);
        if (const int32_t rc = netc::acceptLogin(uid, name, password); rc != 0) {
            return rc;
        }
        if (const int32_t rc = _OpenMainUdpSocket(); rc != 0) {
            netc::deviceLogin().loginRunning = false;
            return rc;
        }
        if (const int32_t rc = netc::openLanListener(); rc != 0) {
            netc::deviceLogin().loginRunning = false;
            return rc;
        }
        netc::deviceLogin().loginFlags |= netc::kLoginFlagRan;
        gModule.device.loginRan = true;
    }
    netc::setMasterResolveState(netc::MasterResolveState::Pending);
    if (netc::netc_resolve_master_all() != 0) {
        return netc::failLogin(netc::deviceDetectNetwork() ? NETC_ER_NO_MASTER_ADDRESS
                                                           : NETC_ER_NO_NETWORK);
    }
    NETCSession* record = nullptr;
    {
        Lock guard(netc::gSessionLock);
        record = netc::loginRecord();
    }
    if (record == nullptr) {
        return netc::failLogin(NETC_ER_RESOURCE);
    }
    int32_t group = NETC_ER_MASTERS_SILENT;
    if (!gModule.options.tcpRelayOnly.load()) {
        group = netc::queryServers();
        if (group == NETC_ER_MASTERS_SILENT) {
            // Masters of our own (NETC_Add_MasterServer) take the table's place and are asked.
            const int32_t custom = netc::useCustomMastersFromFirst();
            if (custom == 0) {
                return netc::failLogin(NETC_ER_NO_MASTER_ADDRESS);
            }
            if (custom > 0) {
                group = netc::queryServers();
            }
        }
    }
    if (group == NETC_ER_MASTERS_SILENT) {
        // The masters do not answer over UDP: over TCP (TCP mode once one connects).
        if (NETC_TcpConnectToMaster(record) < 0 && !netc::deviceDetectNetwork()) {
            netc::closeMasterTcp(record);
            return netc::failLogin(NETC_ER_NO_NETWORK);
        }
        group = netc::queryMasters(record);
        if (group == NETC_ER_MASTERS_SILENT) {
            // Once more from the names, in case the addresses changed.
            netc::setMasterResolveState(netc::MasterResolveState::Pending);
            if (netc::netc_resolve_master_all() != 0) {
                netc::closeMasterTcp(record);
                return netc::failLogin(NETC_ER_NO_MASTER_ADDRESS);
            }
            group = netc::queryMasters(record);
        }
        if (group == NETC_ER_MASTERS_SILENT) {
            if (NETC_TcpConnectToMaster(record) < 0) {
                netc::closeMasterTcp(record);
                return netc::failLogin(NETC_ER_TCP_MASTERS_FAILED);
            }
            group = netc::queryMasters(record);
        }
    }
    netc::closeMasterTcp(record);
    if (group < 0) {
        return netc::failLogin(group);
    }
    gModule.network.serversAnswered = 0;
    if (gModule.network.tcpMode.load()) {
        if (netc::connectVpg() != 0) {
            return netc::failLogin(NETC_ER_TCP_PATH_FAILED);
        }
    } else if (_NETC_Check_Server() != 0) {
        return netc::failLogin(NETC_ER_NO_SERVER_ANSWER);
    }
    ModuleGate gate;
    if (!gate.ready()) {
        return NETC_ER_NOT_INITIALISED;
    }
    Lock guard(netc::gSessionLock);
    if (const int32_t rc = netc::startLoginTasks(true); rc != 0) {
        netc::deviceLogin().loginRunning = false;
        return rc;
    }
    return 0;
}

int32_t NETC_Device_LoginNB(const char* uid, const char* name, const char* password,
                            NETCDeviceLoginCallback callback, void* user) {
    netc::DeferScope deferred;
    if (netc::gInvalidUidLogins.load() >= 3) {
        return NETC_ER_INVALID_UID;
    }
    ModuleGate gate;
    if (!gate.ready()) {
        return NETC_ER_NOT_INITIALISED;
    }
    Lock guard(netc::gSessionLock);
    if (const int32_t rc = netc::acceptLogin(uid, name, password); rc != 0) {
        return rc;
    }
    netc::DeviceLogin& d = netc::deviceLogin();
    d.loginCallback = callback;
    d.loginUser = user;
    netc::report(netc::DeviceLoginState::Started, 0);
    int32_t rc = _OpenMainUdpSocket();
    if (rc == 0) {
        rc = netc::openLanListener();
    }
    if (rc != 0) {
        d.loginRunning = false;
        netc::report(netc::DeviceLoginState::Failed, rc);
        return rc;
    }
    d.loginFlags |= netc::kLoginFlagRan;
    gModule.device.loginRan = true;
    netc::report(netc::DeviceLoginState::SocketsOpen, 0);
    if (netc::masterResolveState() != netc::MasterResolveState::Resolved) {
        NETC_Resolve_MasterServer_Name();
    }
    d.nbPhase = netc::NbPhase::Resolving;
    d.probeState = netc::NbProbeState::None;
    d.probeReached = false;
    d.probesStarted = false;
    d.nbTask =
        rado_TaskMng_Create(netc::kNbPeriodMs, netc::kNbTimeoutMs, 0, netc::nbResolveTask, nullptr);
    if (d.nbTask == nullptr) {
        d.loginRunning = false;
        netc::report(netc::DeviceLoginState::Failed, NETC_ER_RESOURCE);
        return NETC_ER_RESOURCE;
    }
    return 0;
}

}  // extern "C"
