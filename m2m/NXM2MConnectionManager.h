#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "P2PResultValue.h"
#include "m2m/NXM2MConnection.h"
#include "m2m/NXM2MKit.h"
#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/NotificationCenter.h"

namespace plat {
class AppContext;
}

// The client side of the M2M kit as the application sees it: turns a device's session ID (SID)
// and a list of the device's TCP ports into a running tunnel whose ports are reachable on
// 127.0.0.1, remembers every SID's connections, tries to move a relay connection onto a STUN
// path afterwards, ends connections, and reports through the notifications of NXM2MKit.h.
//
// Threads: each SID's connects and renewals run on a serial queue "nx.m2mkit.queue.<SID>";
// completions after a start, the connect and refresh notifications and the end notification of
// an ending run on the main queue; argument errors and the reuse of a connection answer on the
// caller's thread; a port that cannot be mapped after a start answers on the SID's queue. The
// tables are guarded by one lock (connLock_, not recursive) that is never held across a call
// into the core, a completion or a notification, and never taken twice by one thread. Starts of
// the core run one at a time, each with its own path mask (the core's mask is process-wide).
//
// One manager per application context (defaultManager()); destroying it stops its clients.
class NXM2MConnectionManager : public std::enable_shared_from_this<NXM2MConnectionManager> {
  public:
    using ConnectionPtr = std::shared_ptr<NXM2MConnection>;
    using Completion = std::function<void(ConnectionPtr, std::optional<plat::Error>)>;
    // Port numbers of any type; only integers in 1-65535 are valid ports.
    using PortList = std::vector<std::any>;

    static constexpr int kTimeoutRenewMs = 10000;
    static constexpr int kRetryExtraMs = 7000;
    static constexpr int kRenewAttempts = 7;

    static NXM2MConnectionManager& defaultManager();
    // A manager of its own (not the shared one); stopped by shutdown() or its last owner.
    static std::shared_ptr<NXM2MConnectionManager> create(const std::string& rendezvousHost);
    static std::string DuzivaM2MKitVersionNumber();
    ~NXM2MConnectionManager();

    // Used by the application.
    void asyncConnectWithSID(const std::string& sid, const PortList& remotePorts,
                             Completion completion);
    void asyncConnectWithSID(const std::string& sid, const PortList& remotePorts, int type,
                             Completion completion);
    ConnectionPtr getConnectionWithSID(const std::string& sid);
    bool isAlreadyConnectedWithSID(const std::string& sid);
    void endConnectionWithConnectionKey(const std::string& sid);
    void cleanUpTerminatedConnectionWithSID(const std::string& sid);

    // Used inside the manager (and by the other entry points below).
    std::string rendezvousServerDomainName() const;
    void setRendezvousServerDomainName(const std::string& host);
    int32_t timeOutMilliseconds() const { return timeOut_.load(); }
    int64_t retriveNextFreePort();
    void registerMappedPort(int64_t port, const std::string& serverId);
    void mapRemotePorts(const PortList& remotePorts, const std::string& sid,
                        const Completion& completion);
    ConnectionPtr instantiateConnectionWithSID(const std::string& sid,
                                               const P2PResultValue& result);
    void startRenewTask(const std::string& sid, const PortList& remotePorts);
    void cleanUpTerminatedConnectionWithServerId(const std::string& serverId);
    static bool checkRemotePortsValidated(const PortList& ports);
    static std::string errorDescriptionWithErrorCode(int32_t code);
    // The configuration folder handed to the core: Library/Documentation in the application's
    // data folder, without a trailing separator (the core's files are "Documentationclient.json"
    // beside it). Its parent folder is made when missing.
    static std::string docRootPath();
    void printVersion();

    // Other entry points (not used by the application).
    // Connect with local ports asked for: remote port r gets the search from the local port at
    // the index where r first occurs in remotePorts (from the next free number when the local
    // list is shorter). Mask 9 unless given.
    void asyncConnectWithSIDSpecifyLocalPorts(const std::string& sid, const PortList& localPorts,
                                              const PortList& remotePorts, Completion completion);
    void asyncConnectWithSIDSpecifyLocalPorts(const std::string& sid, const PortList& localPorts,
                                              const PortList& remotePorts, int type,
                                              Completion completion);
    ConnectionPtr syncConnectWithSID(const std::string& sid, plat::Error* error);
    ConnectionPtr syncConnectWithSID(const std::string& sid, int type, plat::Error* error);
    void addPort(int64_t remotePort, const std::string& sid,
                 const std::function<void(int64_t, std::optional<plat::Error>)>& completion);
    ConnectionPtr getAuthorizedConnectionWithSID(const std::string& sid);
    P2PResultValue connectToDeviceWithConnectionKey(const std::string& sid);
    static bool shouldRetryConnectingForConnectionResult(const P2PResultValue& result);
    ConnectionPtr connectionWithServerId(const std::string& serverId);
    void endConnectionWithServerId(const std::string& serverId);
    void endAllConnections();
    void notifyConnectionWithStatus(bool status, const std::string& sid, int64_t port,
                                    const std::optional<plat::Error>& error);

    // Stops every client and waits for the work of the SID queues; later calls do nothing.
    void shutdown();

    // Test view of the tables.
    std::map<std::string, std::vector<int64_t>> mappingPortsSnapshot();
    std::optional<int64_t> retryTimesFor(const std::string& sid);
    bool hasEntry(const std::string& sid);

  private:
    friend class plat::AppContext;
    struct Holder;
    explicit NXM2MConnectionManager(std::string rendezvousHost);
    void observe();

    using Entry = std::map<std::string, ConnectionPtr>;  // server ID -> connection
    struct Waiter {
        PortList ports;
        Completion completion;
    };

    plat::Error managerError(int32_t code, const std::string& text) const;
    plat::Error coreError(int32_t code) const;
    plat::DispatchQueue queueFor(const std::string& sid);
    ConnectionPtr preferredLocked(const std::string& sid);
    P2PResultValue startClient(const std::string& sid, const std::string& host, int timeoutMs,
                               int mask, bool setConfigPath);
    using LocalPorts = std::shared_ptr<const PortList>;  // null: ports from the next free number
    void connectRequest(const std::string& sid, const PortList& remotePorts, int type,
                        Completion completion, const LocalPorts& localPorts);
    void connectWorker(const std::string& sid, const PortList& ports, int type,
                       const Completion& completion, const std::string& host,
                       const LocalPorts& localPorts);
    // The local port asked for remote port number `index` of ports (specified connects).
    int64_t askedLocalPort(const PortList& ports, size_t index, const LocalPorts& localPorts);
    void renew(const std::string& sid, const PortList& remotePorts, const LocalPorts& localPorts);
    // Ends a start that could not be used: stops the client, drops the connecting entry, the
    // retry count and the server ID's port numbers.
    void abandonStart(const std::string& sid, const ConnectionPtr& conn,
                      const std::string& serverId);
    // Hands an outcome to the first caller and to the callers that came while it ran.
    void finish(const std::string& sid, const Completion& completion, ConnectionPtr conn,
                std::optional<plat::Error> error);
    void postWithConnection(const char* name, const ConnectionPtr& conn);
    static int64_t portOf(const std::any& value);

    mutable std::mutex connLock_;  // guards the five tables below
    std::map<std::string, Entry> connections_;
    std::map<std::string, std::vector<int64_t>> mappingPorts_;
    std::map<std::string, int64_t> retryTimes_;
    std::map<std::string, plat::DispatchQueue> connectionQueue_;
    std::map<std::string, std::vector<Waiter>> waiters_;
    std::atomic<int32_t> timeOut_{10000};
    mutable std::mutex hostMu_;
    std::string rendezvousHost_;
    std::atomic<bool> closed_{false};
    plat::ObserverToken endObs_, endRelayObs_;
};
