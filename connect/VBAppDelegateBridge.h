#pragma once

#include <functional>
#include <memory>
#include <string>

namespace plat {
class AppContext;
}
class VBHttpRequest;
class VBM5BaseWindowController;  // platform/ui; this layer only holds controllers

// The state of the application delegate (the shell's AppDelegate) that the login paths of
// this layer read and write, and the window operations they need of it. The shell implements
// it and installs it in VBAppDelegateBridge at start-up; this layer never includes the shell.
class VBAppDelegateState {
  public:
    virtual ~VBAppDelegateState() = default;

    // An automatic re-login after a lost connection is under way.
    virtual bool reconnect() const = 0;
    virtual void setReconnect(bool value) = 0;
    // The next "notiIsLogin" must not add the dock items (they are still there).
    virtual bool ignoreMenu() const = 0;
    virtual void setIgnoreMenu(bool value) = 0;

    // The login window controller made at launch.
    virtual std::shared_ptr<VBM5BaseWindowController> mainWindow() const = 0;
    // The main window controller (VBM5AllFileWindowController).
    virtual std::shared_ptr<VBM5BaseWindowController> fileMainWC() const = 0;
    virtual void setFileMainWC(std::shared_ptr<VBM5BaseWindowController> wc) = 0;
    // The window controller whose window is in front; null while none.
    virtual std::shared_ptr<VBM5BaseWindowController> currentWindowVC() const = 0;
    virtual void setCurrentWindowVC(std::shared_ptr<VBM5BaseWindowController> wc) = 0;
    // The request object of the automatic login, made on first use.
    virtual VBHttpRequest& loginRequest() = 0;

    // A new main window controller (VBM5AllFileWindowController) that was given the user
    // name; its window is not loaded yet.
    virtual std::shared_ptr<VBM5BaseWindowController> makeMainWindowController(
        const std::string& userName) = 0;
    // A new login window controller (VBIPLoginWindowController).
    virtual std::shared_ptr<VBM5BaseWindowController> makeLoginWindowController() = 0;
    // Loads the controller's window, makes it key and brings it to the front.
    virtual void showWindow(const std::shared_ptr<VBM5BaseWindowController>& wc) = 0;
    // Brings it to the front without making it key.
    virtual void orderFront(const std::shared_ptr<VBM5BaseWindowController>& wc) = 0;
    // Hides the controller's window.
    virtual void orderOut(const std::shared_ptr<VBM5BaseWindowController>& wc) = 0;
    // The incremental backup pass after a login (the backup layer's; nothing until it exists).
    virtual void autoBackup() = 0;
};

// Where the shell and this layer meet at start-up; one per application context (shared()).
//
// The composition root (shell/AppAssembly) sets `delegate` and fills the entry points below
// with this layer's login paths and M2M route at launch; the program does not start with one
// left empty. In a test context an entry point left empty does nothing (the shell writes a
// console line).
class VBAppDelegateBridge {
  public:
    static VBAppDelegateBridge& shared();

    VBAppDelegateState* delegate = nullptr;

    // The automatic login of the remembered box (AppDelegate.startTRVPSearchDeviceForAutoLogin).
    std::function<void()> startTRVPSearchDeviceForAutoLogin;
    // The same after a lost connection; the shell has set reconnect and ignoreMenu before.
    std::function<void()> startTRVPSearchDeviceForAutoLoginForReconnect;
    // Logs in again to the remembered box without a search ("reloginForTimeout"); the shell
    // has set reconnect and ignoreMenu before.
    std::function<void()> reLogin;
    // Stops the M2M route (VBNxManager.stopDuziva); synchronous.
    std::function<void()> stopDuziva;
    // Whether an M2M route exists (VBNxManager.model is present).
    std::function<bool()> hasM2MRoute;

  private:
    friend class plat::AppContext;
    VBAppDelegateBridge() = default;
};
