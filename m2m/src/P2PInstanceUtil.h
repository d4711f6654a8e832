#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ConnClient.h"
#include "ConnHost.h"
#include "TunnelInfo.h"

// The registry of running sessions: client sessions by server ID, host sessions by session ID.
// One lock guards both maps and is held for the map access only; a session's Stop and
// destruction run after it is released, so a stopping session never blocks the registry.
class CP2PInstanceUtil {
  public:
    CP2PInstanceUtil() = default;
    ~CP2PInstanceUtil();  // destroys the remaining sessions (without Stop)
    CP2PInstanceUtil(const CP2PInstanceUtil&) = delete;
    CP2PInstanceUtil& operator=(const CP2PInstanceUtil&) = delete;

    // Takes ownership; when the key is present already the new session is destroyed and the
    // entry stays. True when it was added.
    bool AppendNewClient(const std::string& serverId, std::unique_ptr<CConnClient> client);
    bool AppendNewHost(const std::string& sessionId, std::unique_ptr<CConnHost> host);

    bool IsClientExist(const std::string& serverId) const;
    bool IsHostExist(const std::string& sessionId) const;

    // Take the session out and erase its entry under the lock, then Stop and destroy it.
    void StopConnClient(const std::string& serverId);
    void StopConnHost(const std::string& sessionId);

    // The session's answer, asked after the lock is released (an empty record when absent).
    TunnelInfo GetClientTunnelInfomation(const std::string& serverId) const;

    // Runs fn with the registered session (null when absent). The session stays registered
    // meanwhile; it is kept alive by a shared hold even if stopped from another thread.
    template <class F>
    auto WithClient(const std::string& serverId, F fn) const {
        return fn(findClient(serverId).get());
    }
    template <class F>
    auto WithHost(const std::string& sessionId, F fn) const {
        return fn(findHost(sessionId).get());
    }

    size_t ClientCount() const;
    size_t HostCount() const;
    // Stops and destroys every session (for tests and orderly shutdown).
    void StopAll();

  private:
    std::shared_ptr<CConnClient> findClient(const std::string& serverId) const;
    std::shared_ptr<CConnHost> findHost(const std::string& sessionId) const;

    mutable std::mutex lock_;
    std::map<std::string, std::shared_ptr<CConnHost>> hosts_;
    std::map<std::string, std::shared_ptr<CConnClient>> clients_;
};
