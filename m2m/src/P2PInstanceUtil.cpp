/*
 * Keeps the running client and host sessions in two maps and hands out shared holds on them.
 * Lookups copy the shared pointer under lock_, and the caller works with the session after the
 * lock is released. The stop methods first take the entry out of its map and then call Stop, so a
 * slow stop does not hold up other threads. A session is destroyed when its last hold goes, which
 * may be on a thread still inside WithClient or WithHost.
 */
#include "P2PInstanceUtil.h"

CP2PInstanceUtil::~CP2PInstanceUtil() {
    // The remaining entries are dropped with lock_ held. The mutex is not recursive, so a session
    // destructor must not call back into this registry.
    std::lock_guard<std::mutex> lock(lock_);
    clients_.clear();
    hosts_.clear();
}

// The check and the insertion happen under one lock, so of two threads adding the same ID exactly
// one gets true.
bool CP2PInstanceUtil::AppendNewClient(const std::string& serverId,
                                       std::unique_ptr<CConnClient> client) {
    std::shared_ptr<CConnClient> refused;
    {
        std::lock_guard<std::mutex> lock(lock_);
        if (clients_.count(serverId) == 0) {
            clients_[serverId] = std::move(client);
            return true;
        }
        refused = std::move(client);
    }
    return false;  // refused is destroyed here, outside the lock
}

bool CP2PInstanceUtil::AppendNewHost(const std::string& sessionId,
                                     std::unique_ptr<CConnHost> host) {
    std::shared_ptr<CConnHost> refused;
    {
        std::lock_guard<std::mutex> lock(lock_);
        if (hosts_.count(sessionId) == 0) {
            hosts_[sessionId] = std::move(host);
            return true;
        }
        refused = std::move(host);
    }
    return false;
}

// The answer can be outdated as soon as the lock is released. To add a session, rely on the result
// of AppendNewClient instead of asking here first.
bool CP2PInstanceUtil::IsClientExist(const std::string& serverId) const {
    std::lock_guard<std::mutex> lock(lock_);
    return clients_.count(serverId) != 0;
}

bool CP2PInstanceUtil::IsHostExist(const std::string& sessionId) const {
    std::lock_guard<std::mutex> lock(lock_);
    return hosts_.count(sessionId) != 0;
}

std::shared_ptr<CConnClient> CP2PInstanceUtil::findClient(const std::string& serverId) const {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = clients_.find(serverId);
    return it == clients_.end() ? nullptr : it->second;
}

std::shared_ptr<CConnHost> CP2PInstanceUtil::findHost(const std::string& sessionId) const {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = hosts_.find(sessionId);
    return it == hosts_.end() ? nullptr : it->second;
}

void CP2PInstanceUtil::StopConnClient(const std::string& serverId) {
    std::shared_ptr<CConnClient> client;
    {
        std::lock_guard<std::mutex> lock(lock_);
        auto it = clients_.find(serverId);
        if (it == clients_.end()) {
            return;
        }
        client = std::move(it->second);
        // From here on the ID is free: a new session can be registered under it while the old one
        // is still stopping.
        clients_.erase(it);
    }
    client->Stop();
    client.reset();
}

void CP2PInstanceUtil::StopConnHost(const std::string& sessionId) {
    std::shared_ptr<CConnHost> host;
    {
        std::lock_guard<std::mutex> lock(lock_);
        auto it = hosts_.find(sessionId);
        if (it == hosts_.end()) {
            return;
        }
        host = std::move(it->second);
        hosts_.erase(it);
    }
    host->Stop();
    // Drops only this hold; if WithHost is still using the session on another thread, it is
    // destroyed there.
    host.reset();
}

TunnelInfo CP2PInstanceUtil::GetClientTunnelInfomation(const std::string& serverId) const {
    std::shared_ptr<CConnClient> client = findClient(serverId);
    return client ? client->GetTunnelInfomation() : TunnelInfo{};
}

size_t CP2PInstanceUtil::ClientCount() const {
    std::lock_guard<std::mutex> lock(lock_);
    return clients_.size();
}

size_t CP2PInstanceUtil::HostCount() const {
    std::lock_guard<std::mutex> lock(lock_);
    return hosts_.size();
}

void CP2PInstanceUtil::StopAll() {
    std::map<std::string, std::shared_ptr<CConnClient>> clients;
    std::map<std::string, std::shared_ptr<CConnHost>> hosts;
    {
        std::lock_guard<std::mutex> lock(lock_);
        // Swapping empties the registry in one step. A session added while the loops below run
        // stays registered and is not stopped by this call.
        clients.swap(clients_);
        hosts.swap(hosts_);
    }
    for (auto& entry : clients) {
        entry.second->Stop();
    }
    for (auto& entry : hosts) {
        entry.second->Stop();
    }
}
