#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "connect/VBM2MKit.h"
#include "platform/foundation/DispatchQueue.h"

namespace vbfake {

// A stand-in for the M2M kit's connection manager (client role) with its surface, codes,
// threads and notifications: connects run on a serial queue per session ID
// ("nx.m2mkit.queue.<sid>"), results and "NXM2MConnnectionDidConnectNotification" come on the
// main queue, argument errors (3003 empty ID, 3007 bad ports) at once on the caller's thread, a
// port that cannot be mapped on the session's queue. Local ports are handed out from 10001
// (nothing listens on them). What a connect gives is scripted (pushPlan). Thread-safe.
class NXM2MConnectionManager : public VBM2MKit {
  public:
    struct ConnectPlan {
        bool success = true;
        int64_t type = 1;  // m2mConnectionType of the connection made
        std::string serverId = "tat-server-01";
        long errorCode = 3010;            // the kit's result code of a failure
        std::vector<int64_t> unmapped{};  // remote ports given no local port (error on the queue)
        std::vector<int64_t> omitted{};   // remote ports left out of mappedPortDict silently
    };
    static constexpr const char* kRendezvousHost = "rendezvous.m2m.invalid";

    NXM2MConnectionManager() = default;

    void asyncConnectWithSID(const std::string& sid, const std::vector<int64_t>& ports,
                             ConnectCallback callback) override;
    std::optional<VBM2MConnection> getConnectionWithSID(const std::string& sid) override;
    bool isAlreadyConnectedWithSID(const std::string& sid) override;
    void endConnectionWithConnectionKey(const std::string& sid) override;
    void cleanUpTerminatedConnectionWithSID(const std::string& sid) override;

    // Script and observation.
    void pushPlan(ConnectPlan plan);
    // The renew task found a better path: adds a connection of `type` for the session ID and
    // posts "NXM2MConnectionDidRefreshNotification" on the main queue.
    void refresh(const std::string& sid, int64_t type);
    // A client tunnel ended on the kit's loop thread: posts "NXM2MConnectionDidEndNotification"
    // (and the relay variant for a relay path) on a thread of its own.
    void endFromLoop(const std::string& sid);
    struct Stats {
        int connects = 0;
        int ends = 0;
        int cleanUps = 0;
        std::vector<std::string> sids;
        std::vector<int64_t> lastPorts;
    };
    Stats stats();

  private:
    plat::DispatchQueue queueFor(const std::string& sid);

    std::mutex mu_;  // guards everything below (the kit uses one lock for its tables)
    std::vector<ConnectPlan> plans_;
    std::map<std::string, std::vector<VBM2MConnection>> connections_;
    std::map<std::string, plat::DispatchQueue> queues_;
    int64_t nextLocalPort_ = 10001;
    Stats stats_;
};

}  // namespace vbfake
