#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/TaskHandle.h"
#include "platform/ui/VBM5BaseWindowController.h"

class QAction;
class QMenu;
class QPushButton;
class VBM5AllFileViewController;

// Controller of the main window that the user sees after a login: its content (side bar and
// views, VBM5AllFileViewController), the strip at the window's top with the two title-bar
// buttons and their menus, the child windows it opens (device information, password, about,
// basic settings, login settings, feedback; made by VBM5ViewFactory), and every way back to
// the login window: 切换设备, 切换账号, the advanced 退出, the box going off line
// ("kNotiNetworkOffline"), the dock's switch items ("actionToLogout") and the leave requests of
// its content.
//
// It also holds the two checks that quitting shares: the running-work test (VBRunningWork) and
// the leave confirmation. Widgets carry their field names as objectName ("titleBarView",
// "basicButton", "advanceButton", "deviceInfoMenuItem", ...). Main thread only; held by
// std::shared_ptr (the application delegate keeps the one in front).
class VBM5AllFileWindowController : public VBM5BaseWindowController {
  public:
    VBM5AllFileWindowController();
    ~VBM5AllFileWindowController() override;

    // The logged-in user's name (copied); set before the window loads. The advanced button's
    // title.
    void setUserName(const std::string& name);
    const std::string& userName() const { return userName_; }

    bool isFeedbackOpen() const { return isFeedbackOpen_; }

    // The content, made on first use.
    std::shared_ptr<VBM5AllFileViewController> vc();

    // The child window controllers, made on first use; the first four are dropped when their
    // window closes, the login settings kept for this controller's life.
    std::shared_ptr<VBM5BaseWindowController> deviceInfoWindowController();
    std::shared_ptr<VBM5BaseWindowController> modifySecretWindowController();
    std::shared_ptr<VBM5BaseWindowController> aboutWindowController();
    std::shared_ptr<VBM5BaseWindowController> basicSetWindowController();
    std::shared_ptr<VBM5BaseWindowController> paramSetWindowController();
    // The feedback window controller last opened (each opening makes a new one).
    const std::shared_ptr<VBM5BaseWindowController>& opinionFeedbackWC() const {
        return opinionFeedbackWC_;
    }
    // The child controllers as they are, none made.
    struct Children {
        VBM5BaseWindowController* deviceInfo;
        VBM5BaseWindowController* modifySecret;
        VBM5BaseWindowController* about;
        VBM5BaseWindowController* basicSet;
        VBM5BaseWindowController* paramSet;
        VBM5BaseWindowController* feedback;
    };
    Children existingChildren() const;

    // The strip at the window's top and its two buttons and menus (the window loads first).
    QWidget* titleBarView();
    QPushButton* advanceButton();
    QPushButton* basicButton();
    QMenu* advanceConfigMenu();
    QMenu* basicConfigMenu();

    // --- actions ---
    void basicConfig();    // pops up the basic menu under its button
    void advanceConfig();  // pops up the advanced menu under its button
    void deviceInfoMenuItemAction();
    void paramSetMenuItemAction();
    void basicSetMenuItemAction();
    void aboutMenuItemAction();
    void opinionFeedbackMenuItemAction();
    // Asks the application to quit (the quit rule decides).
    void exitBasicMenuItemAction();
    // 切换设备, 切换账号 and the advanced 退出: back to the login window, after the leave
    // confirmation when work runs.
    void deviceChangeMenuItemAction();
    void accountChangeMenuItem();
    void exitAdvanceMenuItemAction();
    // 修改密码: the password window, after the leave confirmation when work runs.
    void passWdChangeMenuItemAction();

    // Brings the device information window to the front as the key window.
    void orderFrontDeviceInfoWindow();

    // The return to the login window: posts "backToLogin" (the delegate lets go of this
    // controller and brings a new login window), closes the child windows that exist (not the
    // login settings) and the main window. The controller stays valid until it returns.
    void orderBackLoginWindow();

    // --- the checks shared with quitting ---

    // Whether work runs that leaving would pause (VBRunningWork).
    static bool hasRunningWork();
    // The leave confirmation: "您当前有任务正在进行确定要退出吗" / "退出后任务暂停但不取消" with
    // 确定 and 取消, as a sheet on `window` (application-modal when it is null or not shown).
    // `onSure` runs for 确定, `onCancel` for 取消, later on the main queue.
    static void confirmLeave(QWidget* window, std::function<void()> onSure,
                             std::function<void()> onCancel = {});

  protected:
    QWidget* loadWindow() override;
    void windowDidLoad() override;

  private:
    using ChildSlot = std::shared_ptr<VBM5BaseWindowController>;
    ChildSlot& child(ChildSlot& slot, ChildSlot (*make)());
    void bringToFront(ChildSlot& slot, ChildSlot (*make)());
    void leaveAfterConfirmation(std::function<void()> end);
    void closeChildWindows();
    void feedbackClosed();
    void networkOffLine();
    void windowWillClose(const plat::Notification& note);
    void setupTitleBar();
    void setupMenus();
    void showUserName();

    std::string userName_;
    bool isFeedbackOpen_ = false;
    bool offLine_ = false;
    std::shared_ptr<VBM5AllFileViewController> vc_;
    ChildSlot deviceInfoWindowController_;
    ChildSlot modifySecretWindowController_;
    ChildSlot aboutWindowController_;
    ChildSlot basicSetWindowController_;
    ChildSlot paramSetWindowController_;
    ChildSlot opinionFeedbackWC_;
    QWidget* titleBarView_ = nullptr;
    QPushButton* advanceButton_ = nullptr;
    QPushButton* basicButton_ = nullptr;
    std::unique_ptr<QMenu> advanceConfigMenu_;
    std::unique_ptr<QMenu> basicConfigMenu_;
    std::vector<plat::ObserverToken> observers_;
    std::vector<plat::TaskHandle> pending_;
};
