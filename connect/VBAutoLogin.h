#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "connect/VBLoginChain.h"

namespace plat {
class AppContext;
}

// The application's automatic login and reconnect: VBLoginChain in automatic mode over the
// application delegate's state (VBAppDelegateBridge::shared().delegate): its reconnect flag,
// its login window (brought to the front with the alerts) and its own main window operation
// (the main window controller becomes fileMainWC and the current one; the backup pass runs
// 5 seconds later). One per application context (shared()); main thread only.
class VBAutoLogin {
  public:
    using AlertPresenter =
        std::function<void(const std::string&, const std::string&, const std::string&)>;

    static VBAutoLogin& shared();
    ~VBAutoLogin();

    // Fills the bridge's entry points (automatic login, reconnect, re-login).
    static void install();
    // The modal alert of the login window, kept by the current context's instance (the
    // windows' layer sets it when it loads; until then an alert is a console line).
    static void setAlertPresenter(AlertPresenter presenter);
    // The services (the application's by default); set before the first login.
    void setServices(VBLoginServices services);

    void startTRVPSearchDeviceForAutoLogin();
    void startTRVPSearchDeviceForAutoLoginForReconnect();
    void reLogin();
    // AppDelegate.showAllFileWindowWithUserName.
    void showAllFileWindowWithUserName(const std::string& userName);

    VBLoginChain& chain();

  private:
    friend class plat::AppContext;
    VBAutoLogin();

    std::unique_ptr<VBLoginChain> chain_;
    VBLoginServices services_;
    bool servicesSet_ = false;
    std::mutex presenterMu_;
    AlertPresenter presenter_;
};
