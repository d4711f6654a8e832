/*
 * Answers connection requests from a script instead of a network. A connect checks its arguments
 * on the caller's thread, then works on the queue of its session ID, where it reuses a stored
 * connection or takes the next plan, and usually reports on the main queue. One mutex guards
 * plans, connections, queues and counters; it is released before a callback runs or a notification
 * is posted, so observers may call back into the manager. refresh and endFromLoop raise events
 * nobody requested, and refresh needs a connection made earlier.
 */
#include "tests/connect/fakes/FakeNXM2MConnectionManager.h"

#include <algorithm>
#include <thread>

#include "platform/foundation/NotificationCenter.h"

namespace vbfake {

namespace {
plat::Error kitError(long code, const std::string& text) {
    return plat::Error(NXM2MConnectionManager::kRendezvousHost, code, text);
}
void post(const char* name) {
    plat::NotificationCenter::defaultCenter().post(name);
}
}  // namespace

// Takes no lock itself: the caller must hold mu_, which is not recursive.
plat::DispatchQueue NXM2MConnectionManager::queueFor(const std::string& sid) {
    auto it = queues_.find(sid);
    if (it == queues_.end()) {
        it = queues_.emplace(sid, plat::DispatchQueue("nx.m2mkit.queue." + sid)).first;
    }
    return it->second;
}

void NXM2MConnectionManager::asyncConnectWithSID(const std::string& sid,
                                                 const std::vector<int64_t>& ports,
                                                 ConnectCallback callback) {
    // Argument errors reach the callback before this method returns, and they are neither counted
    // in the stats nor allowed to use up a plan.
    if (sid.empty()) {
        callback(std::nullopt, kitError(3003, "session id is empty"));
        return;
    }
    if (ports.empty() ||
        std::any_of(ports.begin(), ports.end(), [](int64_t p) { return p <= 0 || p > 65535; })) {
        callback(std::nullopt, kitError(3007, "invalid port list"));
        return;
    }
    plat::DispatchQueue queue("");
    {
        std::lock_guard lock(mu_);
        ++stats_.connects;
        stats_.sids.push_back(sid);
        stats_.lastPorts = ports;
        queue = queueFor(sid);
    }
    // The work captures this, so the manager must outlive whatever is still queued.
    queue.async([this, sid, ports, callback] {
        std::optional<VBM2MConnection> made;
        std::optional<plat::Error> error;
        bool onQueue = false;
        {
            std::lock_guard lock(mu_);
            auto existing = connections_.find(sid);
            if (existing != connections_.end() && !existing->second.empty()) {
                // Reuse takes no plan and maps no new ports: after a connect for {80}, one for
                // {80, 443} gets the same connection with only 80 mapped.
                made = existing->second.front();  // reused
            } else {
                ConnectPlan plan;
                // Plans are taken when the work runs, not when the connect is called, so between
                // different session IDs the order of their queues decides who gets which.
                if (!plans_.empty()) {
                    plan = plans_.front();
                    plans_.erase(plans_.begin());
                }
                if (!plan.success) {
                    error = kitError(plan.errorCode, "connect failed");
                } else if (!plan.unmapped.empty()) {
                    // Any entry in unmapped fails the whole connect; the list is not compared with
                    // the requested ports.
                    error = kitError(3012, "cannot map local port");
                    onQueue = true;
                } else {
                    VBM2MConnection c;
                    c.serverId = plan.serverId;
                    c.m2mConnectionType = plan.type;
                    // Only mapped ports use up a number: {80, 443, 554} with 443 omitted gives 80
                    // -> 10001 and 554 -> 10002 on a fresh manager.
                    for (int64_t p : ports) {
                        if (std::find(plan.omitted.begin(), plan.omitted.end(), p) ==
                            plan.omitted.end()) {
                            c.mappedPortDict[p] = nextLocalPort_++;
                        }
                    }
                    connections_[sid].push_back(c);
                    made = c;
                }
            }
        }
        if (onQueue) {
            callback(std::nullopt, error);
            return;
        }
        plat::mainQueue().async([made, error, callback] {
            // Observers are notified before the callback runs, for a reused connection too; a
            // failure posts nothing.
            if (made)
                post(kNXM2MConnnectionDidConnectNotification);
            callback(made, error);
        });
    });
}

std::optional<VBM2MConnection> NXM2MConnectionManager::getConnectionWithSID(
    const std::string& sid) {
    std::lock_guard lock(mu_);
    auto it = connections_.find(sid);
    if (sid.empty() || it == connections_.end() || it->second.empty())
        return std::nullopt;
    // Prefers the first connection that is not a relay (type 8), so after a relay was refreshed to
    // type 1 the newer one is returned. A lone relay still counts as a connection.
    for (const auto& c : it->second) {
        if (c.m2mConnectionType != 8)
            return c;
    }
    return it->second.front();
}

bool NXM2MConnectionManager::isAlreadyConnectedWithSID(const std::string& sid) {
    std::lock_guard lock(mu_);
    auto it = connections_.find(sid);
    return it != connections_.end() && !it->second.empty();
}

// Posts the end even if nothing was stored for the ID, and keeps the session's queue.
void NXM2MConnectionManager::endConnectionWithConnectionKey(const std::string& sid) {
    {
        std::lock_guard lock(mu_);
        ++stats_.ends;
        connections_.erase(sid);
    }
    plat::DispatchQueue::global().async(
        [] { plat::mainQueue().async([] { post(kNXM2MConnectionDidEndNotification); }); });
}

// Unlike endConnectionWithConnectionKey this drops the queue as well and posts nothing.
void NXM2MConnectionManager::cleanUpTerminatedConnectionWithSID(const std::string& sid) {
    if (sid.empty())
        return;
    std::lock_guard lock(mu_);
    ++stats_.cleanUps;
    connections_.erase(sid);
    queues_.erase(sid);
}

void NXM2MConnectionManager::pushPlan(ConnectPlan plan) {
    std::lock_guard lock(mu_);
    plans_.push_back(std::move(plan));
}

void NXM2MConnectionManager::refresh(const std::string& sid, int64_t type) {
    {
        std::lock_guard lock(mu_);
        auto it = connections_.find(sid);
        if (it == connections_.end() || it->second.empty())
            return;
        // The new path is a copy with the same server and port map, appended behind the old one,
        // which stays first.
        VBM2MConnection c = it->second.front();
        c.m2mConnectionType = type;
        it->second.push_back(c);
    }
    plat::mainQueue().async([] { post(kNXM2MConnectionDidRefreshNotification); });
}

void NXM2MConnectionManager::endFromLoop(const std::string& sid) {
    bool relay = false;
    {
        std::lock_guard lock(mu_);
        auto it = connections_.find(sid);
        if (it != connections_.end()) {
            for (const auto& c : it->second)
                relay |= c.m2mConnectionType == 8;
        }
    }
    // Joined, so the posts have returned when this method does, yet they ran on a foreign thread.
    // The stored connections are left in place until they are ended or cleaned up.
    std::thread([relay] {
        post(kNXM2MConnectionDidEndNotification);
        if (relay)
            post(kNXM2MConnectionDidEndTCPRelayNotification);
    }).join();
}

NXM2MConnectionManager::Stats NXM2MConnectionManager::stats() {
    std::lock_guard lock(mu_);
    return stats_;
}

}  // namespace vbfake
