/*
 * Opens, shares, renews and ends tunnels per SID on top of the ConnInvoker calls. connectRequest
 * checks a request and puts an empty entry into connections_ to mark a connect under way, then
 * connectWorker runs on that SID's queue; later callers are parked in waiters_ and answered by
 * finish. A relay connection is followed by renew, which looks for a direct path and files it
 * beside the first. connLock_ guards the tables and is released before core calls, completions and
 * notifications, since these block or come back into the manager.
 */
#include "m2m/NXM2MConnectionManager.h"

#include <cmath>
#include <cstdio>

#include "ConnInvoker.h"
#include "TunnelInfo.h"
#include "platform/foundation/AppContext.h"
#include "platform/foundation/Paths.h"

namespace {

// Every start of the core sets the process-wide path mask (and configuration folder) right
// before it; starts run one at a time so each runs with its own mask.
std::mutex gStartMu;

constexpr const char* kSidEmpty = "SID is empty.";
constexpr const char* kSidNotAscii = "SID is invalidated, only ASCII characters are allowed.";
constexpr const char* kHostNotAscii =
    "Rendezvous server name is invalidated, only ASCII characters are allowed.";
constexpr const char* kPortsInvalid = "RemotePorts is invalidated, all values must be NSNumber.";

// Milliseconds allowed for a start: masks 9 and 8 get the shorter limits, and other masks, such as
// the 15 of syncConnectWithSID, get 10000.
int32_t timeoutForMask(int mask) {
    return mask == 9 ? 3000 : mask == 8 ? 2000 : 10000;
}

}  // namespace

// Shuts the manager down explicitly when the application context drops it. Releasing the pointer
// would not be enough, because queued blocks hold shared pointers and can keep the object alive
// longer.
struct NXM2MConnectionManager::Holder {
    std::shared_ptr<NXM2MConnectionManager> manager;
    Holder() : manager(create(NXM2MBuiltInRendezvousHost())) { manager->printVersion(); }
    ~Holder() { manager->shutdown(); }
};

NXM2MConnectionManager& NXM2MConnectionManager::defaultManager() {
    return *plat::AppContext::current().singleton<Holder>().manager;
}

// The observers need weak_from_this(), which works only once a shared_ptr owns the object. They
// are therefore registered here and not in the constructor.
std::shared_ptr<NXM2MConnectionManager> NXM2MConnectionManager::create(
    const std::string& rendezvousHost) {
    std::shared_ptr<NXM2MConnectionManager> m(new NXM2MConnectionManager(rendezvousHost));
    m->observe();
    return m;
}

NXM2MConnectionManager::NXM2MConnectionManager(std::string rendezvousHost)
    : rendezvousHost_(std::move(rendezvousHost)) {
    NXM2MApplyEnvironment();
}

NXM2MConnectionManager::~NXM2MConnectionManager() {
    endObs_.reset();
    endRelayObs_.reset();
}

void NXM2MConnectionManager::observe() {
    // The observers hold the manager weakly, so a registration does not keep it alive; lock() then
    // keeps it for the length of one callback.
    std::weak_ptr<NXM2MConnectionManager> weak = weak_from_this();
    auto& center = plat::NotificationCenter::defaultCenter();
    // Ends reported by the core's loop threads forget the connection there and then.
    endObs_ =
        center.addObserver(NXM2MConnectionDidEndNotification, [weak](const plat::Notification& n) {
            auto self = weak.lock();
            // The notification that endConnectionWithConnectionKey posts has the SID as object and
            // no user info. It is skipped here, its tables having been cleaned before posting.
            if (self && !n.userInfo.empty()) {
                self->cleanUpTerminatedConnectionWithServerId(
                    n.userInfo.string(NXM2MConnectionServerID));
            }
        });
    endRelayObs_ = center.addObserver(NXM2MConnectionDidEndTCPRelayNotification,
                                      [weak](const plat::Notification& n) {
                                          auto self = weak.lock();
                                          if (self && n.object.has_value() && !n.userInfo.empty()) {
                                              self->cleanUpTerminatedConnectionWithServerId(
                                                  n.userInfo.string(NXM2MConnectionServerID));
                                          }
                                      });
}

std::string NXM2MConnectionManager::DuzivaM2MKitVersionNumber() {
    // The buffer cuts the version text to 63 characters.
    char text[64];
    std::snprintf(text, sizeof text, "%s", ConnInvoker::getVersion().c_str());
    return text;
}

void NXM2MConnectionManager::printVersion() {
    // The kit's version line names the framework bundle it was loaded from; this build loads
    // no such bundle, so nothing is printed.
}

std::string NXM2MConnectionManager::rendezvousServerDomainName() const {
    std::lock_guard lock(hostMu_);
    return rendezvousHost_;
}

void NXM2MConnectionManager::setRendezvousServerDomainName(const std::string& host) {
    std::lock_guard lock(hostMu_);
    rendezvousHost_ = host;
}

// Takes hostMu_ through the getter, so it must not be called with that lock held. An error made
// after the host was changed carries the new host name.
plat::Error NXM2MConnectionManager::managerError(int32_t code, const std::string& text) const {
    return plat::Error(rendezvousServerDomainName(), code, text);
}

plat::Error NXM2MConnectionManager::coreError(int32_t code) const {
    return managerError(code, errorDescriptionWithErrorCode(code));
}

std::string NXM2MConnectionManager::errorDescriptionWithErrorCode(int32_t code) {
    return ConnInvoker::PrintErrorCode(P2PResultValue{code, ""});
}

std::string NXM2MConnectionManager::docRootPath() {
    const std::string library = plat::paths::join(plat::paths::appDataDir(), "Library");
    // The Library folder is created here; the path below it is returned without being created.
    plat::paths::makeDirectories(library);
    return plat::paths::join(library, "Documentation");
}

// any_cast matches the stored type exactly, so each integer type has its own test. Other types, a
// string or a float for instance, give -1, which the range check in checkRemotePortsValidated
// refuses. An unsigned value too large for int64_t turns negative and is refused the same way.
int64_t NXM2MConnectionManager::portOf(const std::any& value) {
    if (const auto* v = std::any_cast<int>(&value)) {
        return *v;
    }
    if (const auto* v = std::any_cast<long>(&value)) {
        return *v;
    }
    if (const auto* v = std::any_cast<long long>(&value)) {
        return *v;
    }
    if (const auto* v = std::any_cast<unsigned>(&value)) {
        return *v;
    }
    if (const auto* v = std::any_cast<unsigned long>(&value)) {
        return static_cast<int64_t>(*v);
    }
    if (const auto* v = std::any_cast<unsigned long long>(&value)) {
        return static_cast<int64_t>(*v);
    }
    if (const auto* v = std::any_cast<short>(&value)) {
        return *v;
    }
    if (const auto* v = std::any_cast<unsigned short>(&value)) {
        return *v;
    }
    if (const auto* v = std::any_cast<double>(&value)) {
        // Whole doubles count as ports, so 81.0 gives 81 and 81.5 gives -1. The bound keeps the
        // cast to int64_t within range.
        if (std::isfinite(*v) && std::floor(*v) == *v && std::fabs(*v) < 1e9) {
            return static_cast<int64_t>(*v);
        }
    }
    return -1;
}

// An empty list passes, so a connection can be opened without mapping a port.
bool NXM2MConnectionManager::checkRemotePortsValidated(const PortList& ports) {
    // A number outside 1-65535 would reach the core cut to 16 bits, mapping another port.
    for (const auto& p : ports) {
        const int64_t port = portOf(p);
        if (port < 1 || port > 65535) {
            return false;
        }
    }
    return true;
}

bool NXM2MConnectionManager::shouldRetryConnectingForConnectionResult(
    const P2PResultValue& result) {
    return result.code >= 3000 && result.code <= 3003;
}

// One queue per SID, made on first use. Entries are not erased when a connection ends, so a
// reconnect lands on the same queue and shutdown can wait on each of them.
plat::DispatchQueue NXM2MConnectionManager::queueFor(const std::string& sid) {
    std::lock_guard lock(connLock_);
    auto it = connectionQueue_.find(sid);
    if (it == connectionQueue_.end()) {
        it = connectionQueue_.emplace(sid, plat::DispatchQueue("nx.m2mkit.queue." + sid)).first;
    }
    return it->second;
}

// ---- tables ----

NXM2MConnectionManager::ConnectionPtr NXM2MConnectionManager::preferredLocked(
    const std::string& sid) {
    // The caller holds connLock_.
    auto it = connections_.find(sid);
    if (it == connections_.end()) {
        return nullptr;
    }
    // The first connection that is not a relay wins; with relays alone the last one is returned.
    // The empty entry of a connect under way gives null.
    ConnectionPtr last;
    for (const auto& [serverId, conn] : it->second) {
        if (conn->m2mConnectionType() != NXM2MTypeRelay) {
            return conn;
        }
        last = conn;
    }
    return last;
}

NXM2MConnectionManager::ConnectionPtr NXM2MConnectionManager::getConnectionWithSID(
    const std::string& sid) {
    if (sid.empty()) {
        return nullptr;
    }
    std::lock_guard lock(connLock_);
    return preferredLocked(sid);
}

// The empty entry of a connect still under way does not count as connected here, whereas hasEntry
// reports it.
bool NXM2MConnectionManager::isAlreadyConnectedWithSID(const std::string& sid) {
    if (sid.empty()) {
        return false;
    }
    std::lock_guard lock(connLock_);
    auto it = connections_.find(sid);
    return it != connections_.end() && !it->second.empty();
}

// renew uses this to notice that the SID was ended between two attempts.
bool NXM2MConnectionManager::hasEntry(const std::string& sid) {
    std::lock_guard lock(connLock_);
    return connections_.count(sid) > 0;
}

std::optional<int64_t> NXM2MConnectionManager::retryTimesFor(const std::string& sid) {
    std::lock_guard lock(connLock_);
    auto it = retryTimes_.find(sid);
    if (it == retryTimes_.end()) {
        return std::nullopt;
    }
    return it->second;
}

std::map<std::string, std::vector<int64_t>> NXM2MConnectionManager::mappingPortsSnapshot() {
    std::lock_guard lock(connLock_);
    return mappingPorts_;
}

// Forgets the connections and nothing else: the ports filed in mappingPorts_ stay, and no client
// is stopped.
void NXM2MConnectionManager::cleanUpTerminatedConnectionWithSID(const std::string& sid) {
    if (sid.empty()) {
        return;
    }
    std::lock_guard lock(connLock_);
    connections_.erase(sid);
}

void NXM2MConnectionManager::cleanUpTerminatedConnectionWithServerId(const std::string& serverId) {
    if (serverId.empty()) {
        return;
    }
    const std::string sid = NXM2MSessionIdOfServerId(serverId);
    std::lock_guard lock(connLock_);
    auto it = connections_.find(sid);
    // The count test also protects an empty entry: an end report for an old server ID must not
    // remove the marker of a new connect under way.
    if (it != connections_.end() && it->second.count(serverId)) {
        Entry copy = it->second;
        copy.erase(serverId);
        // The key has to go with its last connection. An empty entry left behind would read as a
        // connect under way, and later callers would be parked in waiters_ with nobody to answer
        // them.
        if (copy.empty()) {
            connections_.erase(it);
        } else {
            it->second = std::move(copy);
        }
    }
    // Done even when the connection is not in the table, because connectWorker and renew file
    // ports under the server ID before they store the connection.
    mappingPorts_.erase(serverId);
}

// Gives the number after the highest one filed over all connections, without filling gaps: nothing
// filed gives 10001, and 10001 with 10003 gives 10004. A highest of 20001 still gives 20002, while
// 20002 gives -1, which mappingRemotePort refuses as a start. Nothing is reserved by this call.
// Two callers may get the same start, and the search moves on when the core reports the port in
// use.
int64_t NXM2MConnectionManager::retriveNextFreePort() {
    std::lock_guard lock(connLock_);
    int64_t highest = 0;
    for (const auto& [serverId, ports] : mappingPorts_) {
        for (int64_t p : ports) {
            highest = std::max(highest, p);
        }
    }
    if (highest == 0) {
        return 10001;
    }
    if (highest <= 20001) {
        return highest + 1;
    }
    return -1;
}

void NXM2MConnectionManager::registerMappedPort(int64_t port, const std::string& serverId) {
    std::lock_guard lock(connLock_);
    auto& list = mappingPorts_[serverId];
    // A remote port that is already mapped returns the same local port again; it is filed once so
    // that the totals renew adds up are not inflated.
    if (std::find(list.begin(), list.end(), port) == list.end()) {
        list.push_back(port);
    }
}

// The text of a successful start result is the server ID, which becomes the connection's
// identifier.
NXM2MConnectionManager::ConnectionPtr NXM2MConnectionManager::instantiateConnectionWithSID(
    const std::string& sid, const P2PResultValue& result) {
    return std::make_shared<NXM2MConnection>(sid, result.text);
}

void NXM2MConnectionManager::postWithConnection(const char* name, const ConnectionPtr& conn) {
    plat::Dict userInfo;
    const std::string peer = conn->peerAddress();
    // Both values are set or neither. Without a peer address the user info stays empty and
    // receivers have only the connection passed as object.
    if (!conn->serverId().empty() && !peer.empty()) {
        userInfo.set(NXM2MConnectionServerID, conn->serverId());
        userInfo.set(NXM2MConnectionPeerAddress, peer);
    }
    plat::NotificationCenter::defaultCenter().post(name, conn, std::move(userInfo));
}

// ---- connect ----

void NXM2MConnectionManager::asyncConnectWithSID(const std::string& sid,
                                                 const PortList& remotePorts,
                                                 Completion completion) {
    asyncConnectWithSID(sid, remotePorts, NXM2MTypeDirectTCP | NXM2MTypeRelay,
                        std::move(completion));
}

void NXM2MConnectionManager::asyncConnectWithSID(const std::string& sid,
                                                 const PortList& remotePorts, int type,
                                                 Completion completion) {
    connectRequest(sid, remotePorts, type, std::move(completion), nullptr);
}

void NXM2MConnectionManager::asyncConnectWithSIDSpecifyLocalPorts(const std::string& sid,
                                                                  const PortList& localPorts,
                                                                  const PortList& remotePorts,
                                                                  Completion completion) {
    asyncConnectWithSIDSpecifyLocalPorts(
        sid, localPorts, remotePorts, NXM2MTypeDirectTCP | NXM2MTypeRelay, std::move(completion));
}

void NXM2MConnectionManager::asyncConnectWithSIDSpecifyLocalPorts(const std::string& sid,
                                                                  const PortList& localPorts,
                                                                  const PortList& remotePorts,
                                                                  int type, Completion completion) {
    // An empty SID skips this test so that connectRequest can answer with the SID error, which
    // comes first in its own order of checks too.
    if (!sid.empty() && !checkRemotePortsValidated(localPorts)) {
        if (completion) {
            completion(
                nullptr,
                managerError(P2P_CLIENT_PORT_NOT_MAPPED,
                             "Specify localPorts is invalidated, all values must be NSNumber."));
        }
        return;
    }
    connectRequest(sid, remotePorts, type, std::move(completion),
                   std::make_shared<const PortList>(localPorts));
}

// Picks the port at which the search for a local port starts; null localPorts means the caller
// specified none. A remote port listed twice uses the position of its first occurrence: remote 81,
// 554, 81 with local 9000, 9001, 9002 gives 9000 for the third item. A position past the end of
// the local list falls back to the next free port.
int64_t NXM2MConnectionManager::askedLocalPort(const PortList& ports, size_t index,
                                               const LocalPorts& localPorts) {
    if (!localPorts) {
        return retriveNextFreePort();
    }
    const int64_t remote = portOf(ports[index]);
    size_t first = index;
    for (size_t i = 0; i < ports.size(); ++i) {
        if (portOf(ports[i]) == remote) {
            first = i;
            break;
        }
    }
    return first < localPorts->size() ? portOf((*localPorts)[first]) : retriveNextFreePort();
}

// Ends in one of four ways: refused by a check, served from an existing connection, parked behind
// a connect under way, or handed to connectWorker. Refusals are answered on the calling thread
// before this returns, so a caller must not rely on its completion running later.
void NXM2MConnectionManager::connectRequest(const std::string& sid, const PortList& remotePorts,
                                            int type, Completion completion,
                                            const LocalPorts& localPorts) {
    auto answer = [&](ConnectionPtr c, std::optional<plat::Error> e) {
        if (completion) {
            completion(std::move(c), std::move(e));
        }
    };
    if (sid.empty()) {
        return answer(nullptr, managerError(P2P_CLIENT_NO_SERVER_ID, kSidEmpty));
    }
    if (!NXM2MIsASCII(sid) || sid.find('\0') != std::string::npos) {
        return answer(nullptr, managerError(P2P_CLIENT_NO_SERVER_ID, kSidNotAscii));
    }
    if (!checkRemotePortsValidated(remotePorts)) {
        return answer(nullptr, managerError(P2P_CLIENT_PORT_NOT_MAPPED, kPortsInvalid));
    }
    std::string host = rendezvousServerDomainName();
    // The built-in host is stored as well as used, because renew and the error texts read it again
    // through the getter.
    if (host.empty()) {
        host = NXM2MBuiltInRendezvousHost();
        setRendezvousServerDomainName(host);
    }
    if (!NXM2MIsASCII(host)) {
        return answer(nullptr, managerError(P2P_CLIENT_NO_SERVER_ID, kHostNotAscii));
    }
    // shutdown sets this flag for good, so later connects are refused and cannot add clients after
    // the tables were emptied.
    if (closed_.load()) {
        return answer(nullptr, coreError(P2P_CLIENT_NO_TUNNEL));
    }

    int64_t retries = 0;
    {
        std::unique_lock lock(connLock_);
        auto it = connections_.find(sid);
        if (it != connections_.end() && !it->second.empty()) {
            // Released by hand because the code below takes connLock_ again, in mapRemotePorts and
            // getConnectionWithSID, and runs completions.
            lock.unlock();
            if (!localPorts) {
                mapRemotePorts(remotePorts, sid, completion);
                return;
            }
            // Specified ports: a connection that has one of the ports already is returned
            // unchanged; otherwise each port is mapped from its asked local port.
            ConnectionPtr conn = getConnectionWithSID(sid);
            // The connection may have ended between the unlock and this lookup.
            if (!conn) {
                return answer(nullptr, NXM2MErrorFromResultValue(P2P_CLIENT_NO_TUNNEL));
            }
            NXM2MConnection::PortMap dict = conn->mappedPortDict();
            for (const auto& p : remotePorts) {
                if (dict.count(portOf(p))) {
                    return answer(conn, std::nullopt);
                }
            }
            for (size_t i = 0; i < remotePorts.size(); ++i) {
                const int64_t remote = portOf(remotePorts[i]);
                plat::Error error;
                auto local = conn->localMappedPortWithRemotePort(
                    remote, askedLocalPort(remotePorts, i, localPorts), &error);
                // One port that cannot be mapped makes the manager forget the connection, so the
                // next connect for this SID starts a new client.
                if (!local) {
                    cleanUpTerminatedConnectionWithServerId(conn->serverId());
                    return answer(nullptr, error);
                }
                registerMappedPort(*local, conn->serverId());
                dict[remote] = *local;
            }
            conn->setMappedPortDict(dict);
            return answer(conn, std::nullopt);
        }
        if (it != connections_.end()) {
            // A connect is under way: this caller gets its outcome too.
            waiters_[sid].push_back(Waiter{remotePorts, std::move(completion)});
            return;
        }
        // The empty entry marks the connect under way. It is set under the same lock as the lookup
        // above, otherwise two callers could both find nothing and both start a client.
        connections_[sid] = Entry{};
        // emplace leaves an existing count alone: a first connect gets 1, and its retry finds the
        // 0 that connectWorker wrote.
        retries = retryTimes_.emplace(sid, 1).first->second;
    }
    // Posted without the lock: an observer may call back into the manager. The connecting
    // entry is in already, so a connect it starts for this SID waits for this one.
    plat::NotificationCenter::defaultCenter().post(NXM2MConnectionWillStartConnectNotification,
                                                   sid);
    // A retry arrives with 0 and keeps the timeout that connectWorker raised for it; setting it
    // here again would undo the raise.
    if (retries == 1) {
        timeOut_.store(timeoutForMask(type));
    }
    // The block owns a reference, so the manager outlives the queued work.
    auto self = shared_from_this();
    queueFor(sid).async([self, sid, remotePorts, type, completion, host, localPorts] {
        self->connectWorker(sid, remotePorts, type, completion, host, localPorts);
    });
}

// Blocks for the whole start with gStartMu held, so starts for different SIDs wait for each other
// even though they run on separate queues. Mask and path have to be set inside the lock, since the
// core reads them process-wide. On success the text of the result is the new client's server ID.
P2PResultValue NXM2MConnectionManager::startClient(const std::string& sid, const std::string& host,
                                                   int timeoutMs, int mask, bool setConfigPath) {
    std::lock_guard start(gStartMu);
    if (setConfigPath) {
        ConnInvoker::setConfigPath(docRootPath());
    }
    ConnInvoker::setConfigType(mask);
    return ConnInvoker::StartConnClient(sid, host, timeoutMs, NXM2MClientTunnelInfoCallback,
                                        NXM2MClientMessageCallback);
}

// Answers the original caller first and then everyone parked during the connect. The entry in
// connections_ must be filled or removed before this is called: a caller who still found it empty
// would be parked after the waiters were collected here and would get no answer from this round.
void NXM2MConnectionManager::finish(const std::string& sid, const Completion& completion,
                                    ConnectionPtr conn, std::optional<plat::Error> error) {
    std::vector<Waiter> waiting;
    {
        std::lock_guard lock(connLock_);
        auto it = waiters_.find(sid);
        if (it != waiters_.end()) {
            // Moved out under the lock and answered without it, because a completion may start
            // another connect for the same SID and add new waiters.
            waiting = std::move(it->second);
            waiters_.erase(it);
        }
    }
    if (completion) {
        completion(conn, error);
    }
    for (auto& w : waiting) {
        if (conn) {
            mapRemotePorts(w.ports, sid, w.completion);  // its own ports on the new connection
        } else if (w.completion) {
            // A failed connect gives each waiter the same error as the first caller.
            w.completion(nullptr, error);
        }
    }
}

// Undoes a start that the core reported as successful but that cannot be used. Mappings are
// released while the client still runs, then the client is stopped, and the tables are cleaned
// last. conn is null when no port had been mapped yet.
void NXM2MConnectionManager::abandonStart(const std::string& sid, const ConnectionPtr& conn,
                                          const std::string& serverId) {
    if (conn) {
        conn->unmapAllPortMappings();
    }
    ConnInvoker::StopConnClient(serverId);
    std::lock_guard lock(connLock_);
    auto it = connections_.find(sid);
    // An entry that already holds a connection belongs to someone else and stays.
    if (it != connections_.end() && it->second.empty()) {
        connections_.erase(it);
    }
    // Dropping the count gives the next connect a fresh timeout and its retry back.
    retryTimes_.erase(sid);
    mappingPorts_.erase(serverId);
}

void NXM2MConnectionManager::connectWorker(const std::string& sid, const PortList& ports, int type,
                                           const Completion& completion, const std::string& host,
                                           const LocalPorts& localPorts) {
    auto self = shared_from_this();
    // The timeout is read when the block runs, not when it was queued, so it is the latest value
    // set by any connect.
    const P2PResultValue started = startClient(sid, host, timeOut_.load(), type, true);
    if (started.code != P2P_SUCCESS) {
        int64_t n = 0;
        {
            std::lock_guard lock(connLock_);
            auto it = connections_.find(sid);
            // The marker has to go before the retry is queued. The retry comes back through
            // connectRequest, which would otherwise find it and park the request behind itself.
            if (it != connections_.end() && it->second.empty()) {
                connections_.erase(it);
            }
            auto r = retryTimes_.find(sid);
            // The count allows one retry: the first failure finds 1, writes 0 and retries; the
            // next finds 0 and gives up. A missing count is taken as 0.
            n = r == retryTimes_.end() ? 0 : r->second;
            if (n >= 1) {
                r->second = n - 1;
            }
        }
        const plat::Error error = coreError(started.code);
        // Codes outside this range end the connect at once, as does a shutdown that began
        // meanwhile.
        const bool retry = n >= 1 && started.code >= P2P_CLIENT_RDZ_ERROR &&
                           started.code <= P2P_CLIENT_CONNECT_FAIL && !closed_.load();
        // Retries and answers run on the main queue. While a retry is pending finish is not
        // called, so parked callers stay in waiters_ until the last attempt has ended.
        plat::mainQueue().async([self, sid, ports, type, completion, error, retry, localPorts] {
            if (retry && localPorts) {
                // The specified-ports connect retries with 3 s more and its default mask.
                self->timeOut_.fetch_add(3000);
                self->asyncConnectWithSIDSpecifyLocalPorts(sid, *localPorts, ports, completion);
            } else if (retry) {
                self->timeOut_.fetch_add(kRetryExtraMs);
                self->asyncConnectWithSID(sid, ports, type, completion);
            } else {
                self->finish(sid, completion, nullptr, error);
            }
        });
        return;
    }
    const std::string serverId = started.text;
    // shutdown waits for this queue and afterwards stops just the clients it finds in
    // connections_. This one is not there yet, so it has to be stopped here.
    if (closed_.load()) {
        ConnInvoker::StopConnClient(serverId);
        return;
    }
    const TunnelInfo info = ConnInvoker::GetClientTunnelInfomation(serverId);
    if (info.type == 0) {
        // The start reported success but the tunnel is gone already.
        abandonStart(sid, nullptr, serverId);
        const plat::Error error = NXM2MErrorFromResultValue(P2P_CLIENT_NO_TUNNEL);
        plat::mainQueue().async(
            [self, sid, completion, error] { self->finish(sid, completion, nullptr, error); });
        return;
    }
    ConnectionPtr conn = instantiateConnectionWithSID(sid, started);
    NXM2MConnection::PortMap dict;
    for (size_t i = 0; i < ports.size(); ++i) {
        const int64_t remote = portOf(ports[i]);
        plat::Error error;
        auto local = conn->localMappedPortWithRemotePort(
            remote, askedLocalPort(ports, i, localPorts), &error);
        // Connecting is all or nothing: if the second of three ports fails, the first mapping is
        // released and the client stopped before the error is reported.
        if (!local) {
            abandonStart(sid, conn, serverId);
            finish(sid, completion, nullptr, error);  // on this queue
            return;
        }
        if (localPorts) {
            // The specified-ports connect sets none of the three port fields.
        } else if (remote == 81) {
            conn->setHttpMappedPort(*local);
        } else if (remote == 9001) {
            conn->setSocketMappedPort(*local);
        } else if (remote == 554) {
            conn->setRtspMappedPort(*local);
        }
        dict[remote] = *local;
        // Filed at once, so that retriveNextFreePort starts above this number for the next port in
        // the list.
        registerMappedPort(*local, serverId);
    }
    // The ports, type and address are filled in before the connection enters the table, since any
    // thread may pick it up from there.
    conn->setMappedPortDict(dict);
    conn->setM2mConnectionType(info.type);
    if (!info.peerAddress.empty() || localPorts) {
        conn->setPeerAddress(info.peerAddress);
    }
    {
        std::lock_guard lock(connLock_);
        // If the marker was cleaned up while the start ran, the subscript creates the entry anew.
        Entry copy = connections_[sid];
        copy[conn->serverId()] = conn;
        connections_[sid] = std::move(copy);
        // With the count gone, the next connect begins at 1 again, with its timeout reset and one
        // retry.
        if (!localPorts) {
            retryTimes_.erase(sid);
        }
    }
    // Observers hear of the connection before the completion and the parked callers do.
    plat::mainQueue().async([self, sid, conn, completion] {
        self->postWithConnection(NXM2MConnnectionDidConnectNotification, conn);
        self->finish(sid, completion, conn, std::nullopt);
    });
    // Runs in this same block, after the answer was queued, so the caller has a usable relay
    // connection while the attempts go on. It returns at once when the tunnel is already direct.
    renew(sid, ports, localPorts);
}

// ---- reuse ----

void NXM2MConnectionManager::mapRemotePorts(const PortList& remotePorts, const std::string& sid,
                                            const Completion& completion) {
    // Looked up anew under the lock, because the connection the caller saw may have ended or been
    // joined by a direct one since.
    ConnectionPtr conn;
    {
        std::lock_guard lock(connLock_);
        conn = preferredLocked(sid);
    }
    if (!conn) {
        if (completion) {
            completion(nullptr, NXM2MErrorFromResultValue(P2P_CLIENT_NO_TUNNEL));
        }
        return;
    }
    NXM2MConnection::PortMap dict = conn->mappedPortDict();
    for (const auto& p : remotePorts) {
        const int64_t remote = portOf(p);
        plat::Error error;
        // A port that is already mapped returns its present local port; the start number is then
        // unused.
        auto local = conn->localMappedPortWithRemotePort(remote, retriveNextFreePort(), &error);
        if (!local) {
            // As in connectRequest, one failed port drops the connection from the tables and the
            // remaining ports are not tried.
            cleanUpTerminatedConnectionWithServerId(conn->serverId());
            if (completion) {
                completion(nullptr, error);
            }
            return;
        }
        if (!dict.count(remote)) {
            dict[remote] = *local;
            registerMappedPort(*local, conn->serverId());
        }
    }
    conn->setMappedPortDict(dict);
    {
        std::lock_guard lock(connLock_);
        auto it = connections_.find(sid);
        // Stored again only if it is still listed. A connection that ended while its ports were
        // being mapped must not be brought back.
        if (it != connections_.end() && it->second.count(conn->serverId())) {
            Entry copy = it->second;
            copy[conn->serverId()] = conn;
            it->second = std::move(copy);
        }
    }
    if (completion) {
        completion(conn, std::nullopt);
    }
}

// ---- renewal ----

void NXM2MConnectionManager::startRenewTask(const std::string& sid, const PortList& remotePorts) {
    renew(sid, remotePorts, nullptr);
}

// Tries to find a direct path for a SID that has relay connections alone, blocking the calling
// queue while it does. The new connection is filed beside the relay, which keeps running with its
// mappings, so local ports already handed out go on working. From then on preferredLocked prefers
// the direct one.
void NXM2MConnectionManager::renew(const std::string& sid, const PortList& remotePorts,
                                   const LocalPorts& localPorts) {
    {
        std::lock_guard lock(connLock_);
        auto it = connections_.find(sid);
        if (it == connections_.end()) {
            return;
        }
        for (const auto& [serverId, conn] : it->second) {
            if (conn->m2mConnectionType() != NXM2MTypeRelay) {
                return;
            }
        }
    }
    const std::string host = rendezvousServerDomainName();
    auto self = shared_from_this();
    for (int attempt = 0; attempt < kRenewAttempts; ++attempt) {
        // Checked before each attempt, because a start can take long enough for the SID to be
        // ended or the manager to be shut down.
        if (closed_.load() || !hasEntry(sid)) {
            return;
        }
        const P2PResultValue r =
            startClient(sid, host, kTimeoutRenewMs, NXM2MTypeStunTCP | NXM2MTypeStunUDP, false);
        if (r.code != P2P_SUCCESS) {
            // Codes below 2000 end the renewal; other failures use up one attempt and go on to the
            // next.
            if (r.code < 2000) {
                return;
            }
            continue;
        }
        const TunnelInfo info = ConnInvoker::GetClientTunnelInfomation(r.text);
        if (attempt == kRenewAttempts - 1 || closed_.load()) {
            ConnInvoker::StopConnClient(r.text);
            return;
        }
        // Another relay would gain nothing over the connection already held, so its client is
        // stopped before the next attempt.
        if (info.type == 0 || info.type == NXM2MTypeRelay) {
            ConnInvoker::StopConnClient(r.text);
            continue;
        }
        ConnectionPtr conn = instantiateConnectionWithSID(sid, r);
        NXM2MConnection::PortMap dict;
        // Counted over all connections, once, before the loop files new ports. If the relay holds
        // 9000 and 9001 as its specified ports and nothing else is filed, the total is 2 and the
        // searches start at 9002 and 9003.
        size_t filed = 0;
        if (localPorts) {
            std::lock_guard lock(connLock_);
            for (const auto& [id, list] : mappingPorts_) {
                filed += list.size();
            }
        }
        for (size_t i = 0; i < remotePorts.size(); ++i) {
            const int64_t remote = portOf(remotePorts[i]);
            // Specified ports search from the asked port above the numbers filed so far.
            const int64_t start = localPorts ? askedLocalPort(remotePorts, i, localPorts) +
                                                   static_cast<int64_t>(filed)
                                             : retriveNextFreePort();
            // A port that cannot be mapped on the new path stays without local port.
            auto local = conn->localMappedPortWithRemotePort(remote, start, nullptr);
            // 0 stands for no local port in the fields and the dictionary. It is not filed, and
            // unlike in connectWorker the missing port does not end the connection.
            const int64_t port = local ? *local : 0;
            // Here these fields are set for specified ports too, unlike in connectWorker.
            if (remote == 81) {
                conn->setHttpMappedPort(port);
            } else if (remote == 9001) {
                conn->setSocketMappedPort(port);
            } else if (remote == 554) {
                conn->setRtspMappedPort(port);
            }
            dict[remote] = port;
            if (local) {
                registerMappedPort(port, conn->serverId());
            }
        }
        conn->setMappedPortDict(dict);
        conn->setM2mConnectionType(info.type);
        conn->setPeerAddress(info.peerAddress);
        bool stored = false;
        {
            std::lock_guard lock(connLock_);
            auto it = connections_.find(sid);
            // A missing or empty entry means that the connection being renewed ended in the
            // meantime. Filing the new one would revive a SID the application has let go.
            if (it != connections_.end() && !it->second.empty()) {
                Entry copy = it->second;
                copy[conn->serverId()] = conn;
                it->second = std::move(copy);
                stored = true;
            }
        }
        if (stored) {
            plat::mainQueue().async([self, conn] {
                self->postWithConnection(NXM2MConnectionDidRefreshNotification, conn);
            });
        } else {
            // Undone in reverse: first the mappings, then the client, then the port numbers filed
            // for it above.
            conn->unmapAllPortMappings();
            ConnInvoker::StopConnClient(conn->serverId());
            cleanUpTerminatedConnectionWithServerId(conn->serverId());
        }
        return;
    }
}

// ---- ending ----

void NXM2MConnectionManager::endConnectionWithConnectionKey(const std::string& sid) {
    // The entry leaves the table under the lock, so lookups stop finding the connections at once.
    // The slower core calls follow on a global queue, where these shared pointers keep the objects
    // alive.
    std::vector<ConnectionPtr> taken;
    {
        std::lock_guard lock(connLock_);
        auto it = connections_.find(sid);
        // A connect still under way is left alone: its empty entry belongs to the worker, which
        // will fill or remove it.
        if (sid.empty() || it == connections_.end() || it->second.empty()) {
            return;
        }
        for (const auto& [serverId, conn] : it->second) {
            taken.push_back(conn);
        }
        connections_.erase(it);
    }
    auto self = shared_from_this();
    plat::DispatchQueue::global().async([self, sid, taken] {
        for (const auto& conn : taken) {
            conn->unmapAllPortMappings();
            ConnInvoker::StopConnClient(conn->serverId());
            // The connections were taken out above; what this still removes is the list of ports
            // filed under the server ID.
            self->cleanUpTerminatedConnectionWithServerId(conn->serverId());
        }
        // Posted after all clients of the SID were stopped, with the SID as object and without
        // user info.
        plat::mainQueue().async([sid] {
            plat::NotificationCenter::defaultCenter().post(NXM2MConnectionDidEndNotification, sid);
        });
    });
}

void NXM2MConnectionManager::shutdown() {
    // The exchange lets the first caller through and turns repeated calls into no-ops. Setting the
    // flag before waiting matters too: workers and renew test it, so renew gives up after its
    // current attempt and does not use them all.
    if (closed_.exchange(true)) {
        return;
    }
    // The observers go first, so end reports caused by stopping the clients below no longer reach
    // the tables.
    endObs_.reset();
    endRelayObs_.reset();
    // The queues are copied out because waiting with connLock_ held would deadlock with a worker
    // that needs the lock to finish. For the same reason this must not be called from one of these
    // queues.
    std::vector<plat::DispatchQueue> queues;
    {
        std::lock_guard lock(connLock_);
        for (const auto& [sid, q] : connectionQueue_) {
            queues.push_back(q);
        }
    }
    // Starts under way finish (a start made now is stopped at once) before the clients go.
    for (const auto& q : queues) {
        q.sync([] {});
    }
    std::vector<ConnectionPtr> all;
    {
        // Connections are collected and the tables emptied in one step; unmapping and stopping
        // then run without the lock.
        std::lock_guard lock(connLock_);
        for (const auto& [sid, entry] : connections_) {
            for (const auto& [serverId, conn] : entry) {
                all.push_back(conn);
            }
        }
        connections_.clear();
        mappingPorts_.clear();
        waiters_.clear();
    }
    for (const auto& conn : all) {
        conn->unmapAllPortMappings();
        ConnInvoker::StopConnClient(conn->serverId());
    }
}

// ---- other entry points ----

NXM2MConnectionManager::ConnectionPtr NXM2MConnectionManager::syncConnectWithSID(
    const std::string& sid, plat::Error* error) {
    return syncConnectWithSID(sid, 15, error);
}

// Starts the client on the calling thread and blocks until the core answers. It maps no ports and
// makes no retry or renewal; ports can be added later through addPort. It sets no marker either,
// so connects arriving meanwhile do not wait for it.
NXM2MConnectionManager::ConnectionPtr NXM2MConnectionManager::syncConnectWithSID(
    const std::string& sid, int type, plat::Error* error) {
    auto fail = [&](plat::Error e) -> ConnectionPtr {
        if (error) {
            *error = std::move(e);
        }
        return nullptr;
    };
    if (sid.empty()) {
        return fail(managerError(P2P_CLIENT_NO_SERVER_ID, kSidEmpty));
    }
    if (!NXM2MIsASCII(sid)) {
        return fail(managerError(P2P_CLIENT_NO_SERVER_ID, kSidNotAscii));
    }
    {
        std::lock_guard lock(connLock_);
        // An existing connection is returned whatever type was asked for, and *error is left
        // untouched.
        if (auto existing = preferredLocked(sid)) {
            return existing;
        }
    }
    // timeOut_ is shared by the whole manager, so this value also applies to connects that are
    // queued but not yet started.
    timeOut_.store(timeoutForMask(type));
    const P2PResultValue r =
        startClient(sid, rendezvousServerDomainName(), timeOut_.load(), type, false);
    if (r.code != P2P_SUCCESS) {
        return fail(coreError(r.code));
    }
    const TunnelInfo info = ConnInvoker::GetClientTunnelInfomation(r.text);
    // A start can succeed and its tunnel be gone by now; the client is stopped so that it does not
    // linger without a table entry.
    if (info.type == 0) {
        ConnInvoker::StopConnClient(r.text);
        return fail(NXM2MErrorFromResultValue(P2P_CLIENT_NO_TUNNEL));
    }
    ConnectionPtr conn = instantiateConnectionWithSID(sid, r);
    conn->setM2mConnectionType(info.type);
    conn->setPeerAddress(info.peerAddress);
    std::lock_guard lock(connLock_);
    Entry copy = connections_[sid];
    copy[conn->serverId()] = conn;
    connections_[sid] = std::move(copy);
    return conn;
}

// Maps one more port on a connection that is already up. Unlike mapRemotePorts, a failure leaves
// the connection in place, and the new port shows up in the connection's portMappings() but not in
// mappedPortDict(). A port mapped before is answered with its present local port.
void NXM2MConnectionManager::addPort(
    int64_t remotePort, const std::string& sid,
    const std::function<void(int64_t, std::optional<plat::Error>)>& completion) {
    ConnectionPtr conn = getConnectionWithSID(sid);
    if (!conn) {
        if (completion) {
            completion(-1, NXM2MErrorFromResultValue(P2P_CLIENT_NO_TUNNEL));
        }
        return;
    }
    plat::Error error;
    auto local = conn->localMappedPortWithRemotePort(remotePort, retriveNextFreePort(), &error);
    if (!local) {
        if (completion) {
            completion(-1, error);
        }
        return;
    }
    registerMappedPort(*local, conn->serverId());
    if (completion) {
        completion(*local, std::nullopt);
    }
}

// Chooses like preferredLocked, a direct path before a relay, but among connections whose
// authorized value is exactly 1. Without one the result is null, even if the SID is connected.
NXM2MConnectionManager::ConnectionPtr NXM2MConnectionManager::getAuthorizedConnectionWithSID(
    const std::string& sid) {
    if (sid.empty()) {
        return nullptr;
    }
    std::lock_guard lock(connLock_);
    auto it = connections_.find(sid);
    if (it == connections_.end()) {
        return nullptr;
    }
    ConnectionPtr last;
    for (const auto& [serverId, conn] : it->second) {
        if (conn->authorized() != 1) {
            continue;
        }
        if (conn->m2mConnectionType() != NXM2MTypeRelay) {
            return conn;
        }
        last = conn;
    }
    return last;
}

// Hands back the bare start result and files nothing in the tables. The client is therefore
// unknown to the lookups, to endAllConnections and to shutdown, and the caller has to keep the
// server ID in the text to stop it. The mask leaves out the relay, so this succeeds over a direct
// path or not at all.
P2PResultValue NXM2MConnectionManager::connectToDeviceWithConnectionKey(const std::string& sid) {
    if (sid.empty() || !NXM2MIsASCII(sid)) {
        return P2PResultValue{P2P_CLIENT_NO_SERVER_ID, ""};
    }
    return startClient(sid, rendezvousServerDomainName(), 10000,
                       NXM2MTypeDirectTCP | NXM2MTypeStunTCP | NXM2MTypeStunUDP, false);
}

NXM2MConnectionManager::ConnectionPtr NXM2MConnectionManager::connectionWithServerId(
    const std::string& serverId) {
    const std::string sid = NXM2MSessionIdOfServerId(serverId);
    std::lock_guard lock(connLock_);
    auto it = connections_.find(sid);
    if (it == connections_.end()) {
        return nullptr;
    }
    for (const auto& [id, conn] : it->second) {
        if (conn->connectionSID() == sid) {
            return conn;
        }
    }
    return nullptr;
}

void NXM2MConnectionManager::endConnectionWithServerId(const std::string& serverId) {
    ConnectionPtr conn = connectionWithServerId(serverId);
    if (!conn) {
        return;
    }
    // connections_ is not changed here; the entry goes when an end notification carrying the
    // server ID reaches the observers. The ID is copied into the block so that it does not depend
    // on the connection object.
    conn->unmapAllPortMappings();
    plat::DispatchQueue::global().async(
        [id = conn->serverId()] { ConnInvoker::StopConnClient(id); });
}

void NXM2MConnectionManager::endAllConnections() {
    auto self = shared_from_this();
    plat::DispatchQueue::global().async([self] {
        // The SIDs are copied first, because ending one takes connLock_ itself and erases from the
        // map being walked. SIDs whose connect is still under way are passed over there.
        std::vector<std::string> sids;
        {
            std::lock_guard lock(self->connLock_);
            for (const auto& [sid, entry] : self->connections_) {
                sids.push_back(sid);
            }
        }
        for (const auto& sid : sids) {
            self->endConnectionWithConnectionKey(sid);
        }
    });
}

void NXM2MConnectionManager::notifyConnectionWithStatus(bool status, const std::string& sid,
                                                        int64_t port,
                                                        const std::optional<plat::Error>& error) {
    plat::Dict userInfo{{"status", status}, {"SID", sid}, {"port", port}};
    // The error key is present only when there is an error, so receivers have to test for it.
    if (error) {
        userInfo.set("error", *error);
    }
    plat::NotificationCenter::defaultCenter().post(NX_CONNECTION_NOTIFICATION_NAME, {},
                                                   std::move(userInfo));
}
