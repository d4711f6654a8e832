/*
 * Registers a host session with the rendezvous server and adds port mappings for the tunnels that
 * come up. connectHostWithSID() makes the start attempts on the caller's thread, then leaves a
 * thread waiting in startHost(), while the core reports back through onTunnel() and onMessage().
 * They are tied together by reconnectFlag_: 1 asks for a start, -1 means started, -2 means
 * stopped. A change to -2 is made under mu_ and followed by a notify, so that waiting threads do
 * not miss it.
 */
#include "m2m/NXM2MHostManager.h"

#include <chrono>
#include <cstdio>

#include "ConnInvoker.h"
#include "TunnelInfo.h"
#include "WriteLog.h"
#include "m2m/NXM2MKit.h"
#include "platform/foundation/AppContext.h"
#include "platform/foundation/NotificationCenter.h"

namespace {
constexpr int kHostStartTimeoutMs = 10000;
constexpr uint16_t kHostRemotePort = 8554;

// Both arguments pass through WithoutConnectionToken() before they are printed. A format may hold
// at most two %s; printf ignores the arguments it does not use.
void say(const char* format, const std::string& a = {}, const std::string& b = {}) {
    std::printf(format, WithoutConnectionToken(a).c_str(), WithoutConnectionToken(b).c_str());
    std::fflush(stdout);
}
}  // namespace

NXM2MHostManager& NXM2MHostManager::defaultManager() {
    return plat::AppContext::current().singleton<NXM2MHostManager>();
}

NXM2MHostManager::NXM2MHostManager() : NXM2MHostManager(NXM2MBuiltInRendezvousHost()) {}

NXM2MHostManager::NXM2MHostManager(std::string rendezvousHost)
    : rendezvousHost_(std::move(rendezvousHost)) {
    NXM2MApplyEnvironment();
}

NXM2MHostManager::~NXM2MHostManager() {
    // A host already stopped, or one that was given no SID, needs no stop in the core. The flag is
    // set to -2 below in either case, so that the startHost() waits end before the joins.
    if (reconnectFlag_.load() != -2 && !sessionID().empty()) {
        stopConnectHost();
    }
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mu_);
        reconnectFlag_.store(-2);
        flagChanged_.notify_all();
    }
    // Threads may add a stopper thread while they end: take the list until it stays empty.
    for (int round = 0; round < 4; ++round) {
        {
            std::lock_guard lock(mu_);
            threads.swap(threads_);
        }
        // Joined without mu_: startHost() and stopConnectHost() both lock it, so a join under the
        // lock could wait forever.
        for (auto& t : threads) {
            if (t.joinable()) {
                t.join();
            }
        }
        threads.clear();
    }
}

std::string NXM2MHostManager::sessionID() const {
    std::lock_guard lock(mu_);
    return sessionID_;
}

void NXM2MHostManager::setRetryPauses(int firstMs, int maxMs) {
    std::lock_guard lock(mu_);
    firstPauseMs_ = firstMs;
    maxPauseMs_ = maxMs;
}

void NXM2MHostManager::connectHostWithSID(const std::string& sid, uint16_t localPort) {
    if (sid.empty() || !NXM2MIsASCII(sid)) {
        say("SID invaliated\n");
        return;
    }
    localPort_.store(localPort);
    remotePort_.store(kHostRemotePort);
    {
        std::lock_guard lock(mu_);
        // A repeated call with the current SID leaves the flag alone. While the host is up (-1),
        // such a call only stores the ports, posts the notification and adds another waiting
        // thread.
        if (sid != sessionID_) {
            reconnectFlag_.store(1);
            sessionID_ = sid;
        }
    }
    plat::NotificationCenter::defaultCenter().post(NXM2MHostWillStartNotification);
    if (reconnectFlag_.load() == 1) {
        int pauseMs = 0;
        for (;;) {
            ConnInvoker::StopConnHost(sid);
            const P2PResultValue r = ConnInvoker::StartConnHost(
                sid, rendezvousHost_, kHostStartTimeoutMs,
                [this](const TunnelInfo& info) { onTunnel(info); },
                [this](const std::string& message) { onMessage(message); });
            if (r.code == P2P_SUCCESS) {
                break;
            }
            say("Host Error: %s\n", ConnInvoker::PrintErrorCode(r));
            // mu_ is held from here to the wait, which releases it, so a stop either shows in this
            // check or wakes the wait.
            std::unique_lock lock(mu_);
            // A stop that came while the start was under way must not be written over.
            if (reconnectFlag_.load() == -2 || sessionID_ != sid) {
                return;
            }
            // With the default settings the pauses run 500, 1000, 2000, 4000, 8000, 8000 ms. The
            // first pause is not capped.
            pauseMs = pauseMs == 0 ? firstPauseMs_ : std::min(pauseMs * 2, maxPauseMs_);
            reconnectFlag_.store(1);
            // A stop (or a new SID) while waiting ends the attempts.
            if (flagChanged_.wait_for(lock, std::chrono::milliseconds(pauseMs), [&] {
                    return reconnectFlag_.load() == -2 || sessionID_ != sid;
                })) {
                return;
            }
        }
        say("Host SessionID=%s Success\n", sid);
        plat::NotificationCenter::defaultCenter().post(NXM2MHostDidSuccessNotification);
        ConnInvoker::updateDeviceInfo(sid, rendezvousHost_, "", "", "", "", "");
        std::lock_guard lock(mu_);
        // Only a 1 becomes -1. A -2 set in the meantime stays, and the thread started below then
        // ends at once.
        if (reconnectFlag_.load() == 1) {
            reconnectFlag_.store(-1);
        }
    }
    std::lock_guard lock(mu_);
    threads_.emplace_back([this] { startHost(); });
}

void NXM2MHostManager::startHost() {
    std::unique_lock lock(mu_);
    // The predicate is tested before sleeping, so a stop that came before this thread ran is not
    // lost.
    flagChanged_.wait(lock, [this] { return reconnectFlag_.load() == -2; });
    lock.unlock();
    say("break host\n");
}

void NXM2MHostManager::stopConnectHost() {
    std::string sid;
    {
        std::lock_guard lock(mu_);
        reconnectFlag_.store(-2);
        sid = sessionID_;
        flagChanged_.notify_all();
    }
    // Called without mu_: the stop joins the session's loop thread, whose callbacks may themselves
    // be waiting for that lock.
    ConnInvoker::StopConnHost(sid);
    say("Stop Host SessionID=%s\n", sid);
}

// Must be called without mu_, as sessionID() locks it. With a local port of 0 no mapping is added
// and no notification is posted.
void NXM2MHostManager::onTunnel(const TunnelInfo& info) {
    const uint16_t local = localPort_.load();
    if (local == 0) {
        return;
    }
    say("add port mapping: %s\n", info.serverId);
    const P2PResultValue r =
        ConnInvoker::AddHostPortMapping(sessionID(), info.serverId, local, remotePort_.load());
    if (r.code != P2P_SUCCESS) {
        say("add port mapping fail, reason: %s\n", ConnInvoker::PrintErrorCode(r));
        return;
    }
    std::printf("add host port mapping success: %d, remote: %d\n", local, remotePort_.load());
    std::fflush(stdout);
    plat::NotificationCenter::defaultCenter().post(NXM2MHostDidConnectedNotification);
}

void NXM2MHostManager::onMessage(const std::string& message) {
    say("notify: %s\n", message);
    plat::NotificationCenter::defaultCenter().post(NXM2MNotifyMessageNotification, message);
    if (message.find("host disconnect to tat server") != std::string::npos) {
        // Stopping joins the session's loop thread, which runs this callback: stop elsewhere.
        std::lock_guard lock(mu_);
        threads_.emplace_back([this] { stopConnectHost(); });
    }
}

void NXM2MHostManager::NXM2MHostTunnelInfoCallback(const TunnelInfo& info) {
    defaultManager().onTunnel(info);
}

void NXM2MHostManager::NXM2MHostMessageCallback(const std::string& message) {
    defaultManager().onMessage(message);
}
