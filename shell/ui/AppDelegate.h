#pragma once

#include <memory>
#include <string>
#include <vector>

#include "connect/VBAppDelegateBridge.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/TaskHandle.h"

class QAction;
class QMenu;
class QSystemTrayIcon;
class VBHttpRequest;

// The application delegate: the launch sequence, the window in front, the dock menu (a tray
// icon's menu here) and the handlers of the login notifications. Other layers contribute
// operations: the login paths (automatic login, reconnect, re-login) and the M2M route's stop
// are reached through VBAppDelegateBridge; the backup operations are no-ops until the backup
// layer fills them. Main thread only; one per application (main() makes it; tests make
// their own inside a plat::testing::VirtualClock).
class AppDelegate : public VBAppDelegateState {
  public:
    AppDelegate();
    ~AppDelegate() override;
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    // The launch sequence: exception handler and crash reporter, defaults reset, observers,
    // the default database, the login and main window controllers, the automatic-login
    // decision (automatic login, or the login window in front), the start counted.
    void applicationDidFinishLaunching();

    // --- window switching ---
    // "hasBeenLogin": takes userInfo["windowVC"] as currentWindowVC and runs autoBackup 5
    // seconds later.
    virtual void windowChanged(const plat::Notification& note);
    // "backToLogin": drops the main window, stops the M2M route, brings a new login window to
    // the front (not key) and removes the dock items.
    virtual void showLoginWindow();
    // "notiIsLogin": adds the dock items, unless ignoreMenu is set (then only clears it).
    virtual void actionIsLogin();

    // A later start of the program (or the desktop) asks to see the client: brings the window
    // in front, if any, to the front as the key window. Answers true.
    bool applicationShouldHandleReopen();

    // --- dock menu ---
    void addMenuItemsAfterLogin();
    void removeMenuItemsAfterLogout();
    QMenu* applicationDockMenu() { return dockerMenu(); }
    QMenu* dockerMenu();
    QAction* userNameItem();
    QAction* paramSetItem();
    QAction* switchUserItem();
    QAction* switchDeviceItem();
    QAction* deviceInfoItem();
    QAction* aboutInfoItem();
    // Shows the dock menu as a tray icon's menu (when the desktop has a tray).
    void installTrayIcon();

    // --- the login layer's operations (forwarded through VBAppDelegateBridge) ---
    virtual void startTRVPSearchDeviceForAutoLogin();
    virtual void startTRVPSearchDeviceForAutoLoginForReconnect();
    virtual void reLogin();

    // --- the backup layer's operations (no-ops until it exists) ---
    void autoBackup() override;
    virtual void configNewBackupTime();
    virtual void deleteTempBackupFolder();
    virtual void addObserverPath(const plat::Notification& note);
    virtual void removeObserverForBackupPath(const plat::Notification& note);
    // The daily reminder was delivered: runs autoBackup.
    void userNotificationCenterDidDeliverNotification();

    // --- state ---
    bool isPriority() const { return isPriority_; }
    void setIsPriority(bool v) { isPriority_ = v; }
    bool reconnect() const override { return reconnect_; }
    void setReconnect(bool v) override { reconnect_ = v; }
    bool ignoreMenu() const override { return ignoreMenu_; }
    void setIgnoreMenu(bool v) override { ignoreMenu_ = v; }
    std::shared_ptr<VBM5BaseWindowController> mainWindow() const override { return mainWindow_; }
    std::shared_ptr<VBM5BaseWindowController> fileMainWC() const override { return fileMainWC_; }
    void setFileMainWC(std::shared_ptr<VBM5BaseWindowController> wc) override;
    std::shared_ptr<VBM5BaseWindowController> currentWindowVC() const override {
        return currentWindowVC_;
    }
    void setCurrentWindowVC(std::shared_ptr<VBM5BaseWindowController> wc) override;
    VBHttpRequest& loginRequest() override;

    std::shared_ptr<VBM5BaseWindowController> makeMainWindowController(
        const std::string& userName) override;
    std::shared_ptr<VBM5BaseWindowController> makeLoginWindowController() override;
    void showWindow(const std::shared_ptr<VBM5BaseWindowController>& wc) override;
    void orderFront(const std::shared_ptr<VBM5BaseWindowController>& wc) override;
    void orderOut(const std::shared_ptr<VBM5BaseWindowController>& wc) override;

    // The usage counter of launches (one more start; the record made on the first launch with
    // the first upload day, the 10th to 14th of next month).
    static void countApplicationStart();

  private:
    void registerObserver(const char* name, plat::NotificationCenter::Observer fn);
    void databaseMovedAside(const plat::Notification& note);
    QAction* item(std::unique_ptr<QAction>& slot, const char* title);

    bool reconnect_ = false;
    bool ignoreMenu_ = false;
    bool isPriority_ = false;
    std::shared_ptr<VBM5BaseWindowController> mainWindow_;
    std::shared_ptr<VBM5BaseWindowController> fileMainWC_;
    std::shared_ptr<VBM5BaseWindowController> currentWindowVC_;
    std::shared_ptr<VBHttpRequest> loginRequest_;
    std::unique_ptr<QMenu> dockerMenu_;
    std::unique_ptr<QAction> userNameItem_, paramSetItem_, switchUserItem_, switchDeviceItem_,
        deviceInfoItem_, aboutInfoItem_;
    std::unique_ptr<QSystemTrayIcon> trayIcon_;
    std::vector<plat::ObserverToken> observers_;
    plat::ObserverToken movedAsideObserver_;
    std::vector<plat::TaskHandle> pending_;
};
