/*
 * Runs the login chain without the user and repeats a failed reconnect until it succeeds, is
 * cancelled or runs out of tries. install() points the bridge's entry points at the shared
 * instance, and those calls go through chain(). The host callbacks built there report back: a
 * failed reconnect reaches reconnectFailed(), which schedules the next try, and a successful one
 * reaches stopRetrying(). Notifications about the connection and a login act on the same failure
 * counter and generation number, so either can end a series that is waiting.
 */
#include "connect/VBAutoLogin.h"

#include <cstdio>
#include <mutex>

#include "connect/VBAppDelegateBridge.h"
#include "platform/foundation/AppContext.h"
#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"

namespace {

// Seconds between reconnect tries: quick for the first minute, while the box may be back any
// moment (a restart), then slower; 20 tries in all (about nine minutes with the tries).
constexpr double kRetryDelays[] = {3,  3,  3,  3,  5,  5,  5,  10, 10, 20,
                                   20, 30, 30, 60, 60, 60, 60, 60, 60};

}  // namespace

VBAutoLogin::VBAutoLogin() = default;
VBAutoLogin::~VBAutoLogin() = default;

VBAutoLogin& VBAutoLogin::shared() {
    return plat::AppContext::current().singleton<VBAutoLogin>();
}

void VBAutoLogin::setAlertPresenter(AlertPresenter p) {
    auto& self = shared();
    std::lock_guard lock(self.presenterMu_);
    self.presenter_ = std::move(p);
}

void VBAutoLogin::setStatusPresenter(StatusPresenter p) {
    auto& self = shared();
    std::lock_guard lock(self.presenterMu_);
    self.statusPresenter_ = std::move(p);
}

void VBAutoLogin::showStatus(const std::string& text) {
    StatusPresenter p;
    {
        // Copied under the lock and called after its release: presenterMu_ is not recursive, so a
        // presenter that installs another presenter would otherwise deadlock.
        auto& self = shared();
        std::lock_guard lock(self.presenterMu_);
        p = self.statusPresenter_;
    }
    if (p) {
        p(text);
    } else if (!text.empty()) {
        plat::log(text);
    }
}

double VBAutoLogin::retryDelay(int failedTries) {
    // n is 19, which makes 20 tries with the first one. retryDelay(1) is 3, retryDelay(10) is 20,
    // retryDelay(19) is 60, and retryDelay(20) is -1.
    constexpr int n = int(sizeof kRetryDelays / sizeof kRetryDelays[0]);
    if (failedTries < 1 || failedTries > n) {
        return -1;
    }
    return kRetryDelays[failedTries - 1];
}

void VBAutoLogin::observe() {
    // A second install() must not register the observers again, or each notification would be
    // handled twice.
    if (!observers_.empty()) {
        return;
    }
    auto& nc = plat::NotificationCenter::defaultCenter();
    // The heartbeat's first failure: the box went away.
    observers_.push_back(
        nc.addObserver("connectionLost", [](const plat::Notification&) { showStatus(kLostText); }));
    // The box answers the heartbeat again before a reconnect was needed.
    observers_.push_back(nc.addObserver("resumeNetwork", [this](const plat::Notification&) {
        // Once a try has failed, the status text belongs to the retry series and stays until
        // stopRetrying() clears it.
        if (failedTries_ == 0) {
            showStatus("");
        }
    }));
    // The user logged in by hand: nothing more to try.
    observers_.push_back(
        nc.addObserver("hasBeenLogin", [this](const plat::Notification&) { stopRetrying(); }));
}

void VBAutoLogin::stopRetrying() {
    // Disarms a try still waiting in the main queue: it finds a different generation when it runs
    // and returns.
    ++retryGeneration_;
    failedTries_ = 0;
    showStatus("");
}

void VBAutoLogin::reconnectFailed() {
    ++failedTries_;
    const double delay = retryDelay(failedTries_);
    // Reached at the 20th failure. The counter is reset before the notification goes out, so its
    // observers read failedTries() as 0.
    if (delay < 0) {
        plat::log("重新连接失败，不再重试");
        stopRetrying();
        plat::NotificationCenter::defaultCenter().post("kNotiNetworkOffline");
        return;
    }
    char text[160];
    // The text names the coming try: after the first failure failedTries_ is 1 and the user sees
    // number 2.
    std::snprintf(text, sizeof text, kRetryText, failedTries_ + 1);
    showStatus(text);
    // Taking a new generation also disarms a try scheduled earlier, so at most one is live.
    const uint64_t generation = ++retryGeneration_;
    plat::mainQueue().after(delay, [this, generation] {
        if (generation != retryGeneration_) {
            return;
        }
        // This try does not come through the bridge, whose caller sets both flags beforehand, so
        // they are set here.
        if (auto* d = VBAppDelegateBridge::shared().delegate) {
            d->setReconnect(true);
            d->setIgnoreMenu(true);
        }
        chain().startTRVPSearchDeviceForAutoLoginForReconnect();
    });
}

void VBAutoLogin::install() {
    VBAutoLogin::shared().observe();
    auto& bridge = VBAppDelegateBridge::shared();
    bridge.startTRVPSearchDeviceForAutoLogin = [] {
        VBAutoLogin::shared().startTRVPSearchDeviceForAutoLogin();
    };
    bridge.startTRVPSearchDeviceForAutoLoginForReconnect = [] {
        VBAutoLogin::shared().startTRVPSearchDeviceForAutoLoginForReconnect();
    };
    bridge.reLogin = [] { VBAutoLogin::shared().reLogin(); };
}

void VBAutoLogin::setServices(VBLoginServices services) {
    services_ = std::move(services);
    servicesSet_ = true;
    // The existing chain was built with the previous services; dropping it makes the next chain()
    // call build one with these.
    chain_.reset();
}

VBLoginChain& VBAutoLogin::chain() {
    if (!chain_) {
        // The callbacks can capture this because the chain that receives them is a member of this
        // object.
        VBLoginHost host;
        host.bringLoginWindowToFront = [this] {
            stopRetrying();  // the user is asked to act: nothing more is tried on its own
            auto* d = VBAppDelegateBridge::shared().delegate;
            if (d && d->mainWindow()) {
                d->setCurrentWindowVC(d->mainWindow());
                d->showWindow(d->mainWindow());
            }
        };
        host.alert = [this](const std::string& m, const std::string& i, const std::string& b) {
            AlertPresenter p;
            {
                std::lock_guard lock(presenterMu_);
                p = presenter_;
            }
            if (p) {
                p(m, i, b);
            } else {
                plat::log(m + ": " + i);
            }
        };
        host.showMainWindow = [this](const std::string& user) {
            showAllFileWindowWithUserName(user);
        };
        host.reconnect = [] {
            // Without a delegate the chain is told that no reconnect is under way.
            auto* d = VBAppDelegateBridge::shared().delegate;
            return d && d->reconnect();
        };
        host.setReconnect = [](bool on) {
            if (auto* d = VBAppDelegateBridge::shared().delegate) {
                d->setReconnect(on);
            }
        };
        host.reconnectFailed = [this] { reconnectFailed(); };
        host.reconnected = [this] { stopRetrying(); };
        chain_ = std::make_unique<VBLoginChain>(
            VBLoginChain::Mode::Automatic, servicesSet_ ? services_ : VBLoginServices::standard(),
            host);
    }
    return *chain_;
}

void VBAutoLogin::startTRVPSearchDeviceForAutoLogin() {
    chain().startTRVPSearchDeviceForAutoLogin();
}

void VBAutoLogin::startTRVPSearchDeviceForAutoLoginForReconnect() {
    // The delegate has set reconnect and ignoreMenu already.
    chain().startTRVPSearchDeviceForAutoLoginForReconnect();
}

void VBAutoLogin::reLogin() {
    chain().reLogin();
}

void VBAutoLogin::showAllFileWindowWithUserName(const std::string& userName) {
    auto* d = VBAppDelegateBridge::shared().delegate;
    if (!d) {
        plat::log("no application delegate: the main window cannot open");
        return;
    }
    auto wc = d->makeMainWindowController(userName);
    // Both references are set before showWindow() loads the window, so code that asks the delegate
    // during loading gets the new controller.
    d->setFileMainWC(wc);
    d->setCurrentWindowVC(wc);
    d->showWindow(wc);
    plat::mainQueue().after(5, [] {
        // The delegate is looked up again because the pointer may have changed or been cleared
        // during the five seconds.
        if (auto* del = VBAppDelegateBridge::shared().delegate) {
            del->autoBackup();
        }
    });
}
