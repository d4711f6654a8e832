#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "connect/VBLoginChain.h"
#include "platform/foundation/NotificationCenter.h"

namespace plat {
class AppContext;
}

// The application's automatic login and reconnect: VBLoginChain in automatic mode over the
// application delegate's state (VBAppDelegateBridge::shared().delegate): its reconnect flag,
// its login window (brought to the front with the alerts) and its own main window operation
// (the main window controller becomes fileMainWC and the current one; the backup pass runs
// 5 seconds later). One per application context (shared()); main thread only.
//
// A lost box: the heartbeat's first failed beat ("connectionLost") shows the user that the box
// went away (the status presenter); its third asks for a reconnect. A reconnect that cannot
// reach the box is tried again, backing off (retryDelay()), while the box stays away; each
// try shows its number. A reconnect that logs in clears the status; when the tries run out,
// or the user logs in by hand, nothing more is tried ("kNotiNetworkOffline" then takes the
// user to the login window).
class VBAutoLogin {
  public:
    using AlertPresenter =
        std::function<void(const std::string&, const std::string&, const std::string&)>;
    // Shows the connection's status over the window in front; an empty text hides it.
    using StatusPresenter = std::function<void(const std::string& text)>;

    static VBAutoLogin& shared();
    ~VBAutoLogin();

    // Fills the bridge's entry points (automatic login, reconnect, re-login).
    static void install();
    // The modal alert of the login window, kept by the current context's instance (the
    // windows' layer sets it when it loads; until then an alert is a console line).
    static void setAlertPresenter(AlertPresenter presenter);
    // The connection status (the windows' layer sets it; until then a console line).
    static void setStatusPresenter(StatusPresenter presenter);

    // Seconds to wait before reconnect try `n + 1` after `n` failed tries (n >= 1); negative
    // when no more tries follow. Starts at 3 s, backs off to 60 s, gives up after 20 tries
    // (about nine minutes).
    static double retryDelay(int failedTries);
    static constexpr const char* kLostText = "设备连接中断，正在重新连接…";
    // "%d": the number of the try.
    static constexpr const char* kRetryText = "设备离线，正在重新连接（第%d次）…";
    // The services (the application's by default); set before the first login.
    void setServices(VBLoginServices services);

    void startTRVPSearchDeviceForAutoLogin();
    void startTRVPSearchDeviceForAutoLoginForReconnect();
    void reLogin();
    // Reconnect tries that failed since the box was lost (0 when none is pending).
    int failedTries() const { return failedTries_; }
    // AppDelegate.showAllFileWindowWithUserName.
    void showAllFileWindowWithUserName(const std::string& userName);

    VBLoginChain& chain();

  private:
    friend class plat::AppContext;
    VBAutoLogin();

    void observe();
    void reconnectFailed();
    void stopRetrying();
    static void showStatus(const std::string& text);

    std::unique_ptr<VBLoginChain> chain_;
    std::vector<plat::ObserverToken> observers_;
    int failedTries_ = 0;
    uint64_t retryGeneration_ = 0;  // a scheduled try runs only while this is unchanged
    VBLoginServices services_;
    bool servicesSet_ = false;
    std::mutex presenterMu_;
    AlertPresenter presenter_;
    StatusPresenter statusPresenter_;
};
