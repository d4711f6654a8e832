#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "connect/VBAppDelegateBridge.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/TaskHandle.h"

class QAction;
class QMenu;
class QObject;
class QSystemTrayIcon;
class VBBackupAppDelegate;
class VBHttpRequest;

// The application delegate: the launch sequence, the window in front, the dock menu (a tray
// icon's menu here, with a quit item of its own), the quit rule and the one way the program
// ends, and the handlers of the login notifications. Other layers contribute operations: the
// login paths (automatic login, reconnect, re-login) and the M2M route are reached through
// VBAppDelegateBridge; the backup operations are the backup layer's (VBBackupAppDelegate),
// forwarded.
// Main thread only; one per application (main() makes it; tests make their own inside a
// plat::testing::VirtualClock).
//
// Every way of quitting ends in terminate(): the basic menu's 退出, the tray's 退出, closing
// the window in front when there is no tray, the end of the session (a signal) and a later
// start asking to quit. The quit rule (applicationShouldTerminate) runs once per request; once
// quitting has been decided (isPriority) any further request ends the program at once.
class AppDelegate : public VBAppDelegateState {
  public:
    enum class TerminateReply { Now, Cancel };
    // Who asks the program to end: the user (who may be asked) or the system (the session
    // ends: nobody can answer, so running work is paused without a question).
    enum class QuitRequest { User, System };

    AppDelegate();
    ~AppDelegate() override;
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    // The delegate of the current application context, if one was made.
    static AppDelegate* current();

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

    // --- quitting ---
    // The quit rule: at once when quitting was decided already or the login window is in front;
    // else by the M2M route and the running work: the leave confirmation first when work runs
    // (not for the system), "prepareForAppExit", the route stopped, and the end 5 or 10 seconds
    // later through terminate(). Cancel while it waits.
    TerminateReply applicationShouldTerminate(QuitRequest who = QuitRequest::User);
    // Stops the M2M route (nothing when there is none).
    void applicationWillTerminate();
    // The one way to end the program: asks the quit rule and, when it answers now, stops the
    // route and ends the program (see setProcessEnd).
    void terminate(QuitRequest who = QuitRequest::User);
    // What ends the program (default: leaving the Qt event loop). Tests record it.
    void setProcessEnd(std::function<void()> end) { processEnd_ = std::move(end); }

    // --- dock items' actions ---
    void menuUserName() {}
    void menuParamSet();
    void menuSwitchUser();
    void menuSwitchDevice();
    void menuDeviceInfo();
    void menuAboutInfo();
    // The windows the dock opened, each kept while it is open.
    const std::vector<std::shared_ptr<VBM5BaseWindowController>>& dockWindows() const {
        return dockWindows_;
    }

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
    // The tray's menu: the dock items, then 退出 (quitItem), which runs terminate().
    QMenu* trayMenu();
    QAction* quitItem();
    // Shows the tray icon with trayMenu() (when the desktop has a tray); activating the icon
    // reopens the window in front.
    void installTrayIcon();
    // Whether the dock menu can be reached (a tray icon is shown).
    virtual bool hasDockMenu() const;

    // --- the login layer's operations (forwarded through VBAppDelegateBridge) ---
    virtual void startTRVPSearchDeviceForAutoLogin();
    virtual void startTRVPSearchDeviceForAutoLoginForReconnect();
    virtual void reLogin();

    // --- the backup layer's operations (forwarded to backupOperations()) ---
    void autoBackup() override;
    virtual void configNewBackupTime();
    virtual void deleteTempBackupFolder();
    virtual void addObserverPath(const plat::Notification& note);
    virtual void removeObserverForBackupPath(const plat::Notification& note);
    // The daily reminder was delivered: runs autoBackup.
    void userNotificationCenterDidDeliverNotification();
    // The backup layer's part of the delegate, made on first use.
    VBBackupAppDelegate& backupOperations();

    // --- state ---
    bool isPriority() const { return isPriority_; }
    void setIsPriority(bool v) { isPriority_ = v; }
    // Delayed work of the delegate that has not run yet.
    size_t pendingWork() const;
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
    class CloseWatcher;
    void registerObserver(const char* name, plat::NotificationCenter::Observer fn);
    void databaseMovedAside(const plat::Notification& note);
    QAction* item(std::unique_ptr<QAction>& slot, const char* title, void (AppDelegate::*action)());
    bool loginWindowInFront() const;
    void endProcess();
    void switchRule();
    void openDockWindow(std::shared_ptr<VBM5BaseWindowController> wc);
    void dockWindowWillClose(const plat::Notification& note);
    // The user closed the window in front (true when the close was taken over).
    bool windowInFrontClosing(QObject* window);
    // Runs `work` on the main queue after `seconds` (0: soon), held so that the delegate's end
    // cancels it, and forgotten once it ran. Any thread.
    void later(double seconds, std::function<void()> work);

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
    std::unique_ptr<QMenu> trayMenu_;
    std::unique_ptr<QAction> quitItem_;
    std::unique_ptr<CloseWatcher> closeWatcher_;
    std::unique_ptr<VBBackupAppDelegate> backup_;
    std::function<void()> processEnd_;
    bool endingProcess_ = false;  // the quit rule let the process end
    bool quitConfirmationOpen_ = false;
    std::vector<std::shared_ptr<VBM5BaseWindowController>> dockWindows_;
    plat::ObserverToken dockWindowsClosing_;
    std::vector<plat::ObserverToken> observers_;
    plat::ObserverToken movedAsideObserver_;
    mutable std::mutex pendingMutex_;
    std::map<uint64_t, plat::TaskHandle> pending_;  // guarded by pendingMutex_
    uint64_t nextPending_ = 0;                      // guarded by pendingMutex_
};
