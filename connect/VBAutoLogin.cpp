#include "connect/VBAutoLogin.h"

#include <mutex>

#include "connect/VBAppDelegateBridge.h"
#include "platform/foundation/AppContext.h"
#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Log.h"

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

void VBAutoLogin::install() {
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
    chain_.reset();
}

VBLoginChain& VBAutoLogin::chain() {
    if (!chain_) {
        VBLoginHost host;
        host.bringLoginWindowToFront = [] {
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
            auto* d = VBAppDelegateBridge::shared().delegate;
            return d && d->reconnect();
        };
        host.setReconnect = [](bool on) {
            if (auto* d = VBAppDelegateBridge::shared().delegate) {
                d->setReconnect(on);
            }
        };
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
    d->setFileMainWC(wc);
    d->setCurrentWindowVC(wc);
    d->showWindow(wc);
    plat::mainQueue().after(5, [] {
        if (auto* del = VBAppDelegateBridge::shared().delegate) {
            del->autoBackup();
        }
    });
}
