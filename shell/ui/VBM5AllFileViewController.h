#pragma once

#include <memory>
#include <vector>

#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/TaskHandle.h"
#include "platform/ui/VBM5BaseViewController.h"
#include "shell/ui/VBM5ViewFactory.h"

class QLabel;
class QPushButton;
class VBM5AllFileWindowController;
class VBM5BaseWindowController;

// The content of the main window: a side bar of four buttons along the left edge (150 px wide)
// and beside it one of three views: my space, the transfer list and share space (made by
// VBM5ViewFactory). 自动备份 does not switch the view: it opens the backup window. The content
// also answers the notices that force my space to the front ("openFileLocation",
// "openBackupFolder"), hide share space ("shareSpaceHideNotification") or end the session
// ("changePasswordNotification", "tokenInvailableNoti"), and sends the usage counters 5 seconds
// after it loads (VBUserOperationUpload).
//
// Exactly one of the three view buttons is on at any time. Widgets carry their field names as
// objectName ("mySapceButton", "transmitButton", "shareSpaceButton", "autoSaveButton",
// "mySpaceFlag", ...). Main thread only.
class VBM5AllFileViewController : public VBM5BaseViewController {
  public:
    VBM5AllFileViewController();
    ~VBM5AllFileViewController() override;

    // Set by the main window controller; the content never keeps it alive.
    void setWindowController(std::weak_ptr<VBM5AllFileWindowController> wc) {
        windowController_ = std::move(wc);
    }
    std::shared_ptr<VBM5AllFileWindowController> windowController() const {
        return windowController_.lock();
    }

    // Set by the first rejected-token notice; later notices are then ignored.
    bool isTokenInvalid() const { return isTokenInvalid_; }

    // The backup window's controller, made on first use; dropped when its window closes.
    std::shared_ptr<VBM5BaseWindowController> backupWindowController();
    // The same without making one.
    const std::shared_ptr<VBM5BaseWindowController>& existingBackupWindowController() const {
        return backupWindowController_;
    }

    // The side bar (made on first use).
    QPushButton* mySapceButton();
    QPushButton* transmitButton();
    QPushButton* shareSpaceButton();
    QPushButton* autoSaveButton();
    QLabel* mySpaceFlag();
    QLabel* transmitFlag();
    QLabel* shareSpaceFlag();
    QLabel* autoSaveFlag();

    // The three views (made on first use).
    const VBM5ContentPane& mySpaceVC();
    const VBM5ContentPane& transmitVC();
    const VBM5ContentPane& shareSpaceVC();

    // The side bar's actions; each click has toggled its button before.
    void showMySpace();
    void showTransmitList();
    void showShareSpace();
    void showAutoBackup();
    // Asks the window controller to bring the device information window to the front.
    void showDeviceInfoWindow();

    // Lays the side bar and the views out in the view's current size.
    void layoutSubViews();

  protected:
    QWidget* loadView() override;
    void viewDidLoad() override;

  private:
    enum class Pane { MySpace, Transmit, ShareSpace };
    QPushButton* sideButton(QPushButton*& slot, const char* name, const char* title,
                            void (VBM5AllFileViewController::*action)());
    QLabel* flag(QLabel*& slot, const char* name, const char* picture);
    const VBM5ContentPane& pane(std::unique_ptr<VBM5ContentPane>& slot, VBM5ContentPane (*make)());
    void setupSubViews();
    void addNotifications();
    // Brings one view to the front by the side bar's rules.
    void switchTo(Pane pane);
    void bringToFront(const VBM5ContentPane& pane);
    void postDestOperationChanged(bool canBeDest);

    // Notice handlers.
    void showMySpaceView();
    void changePassword();
    void tokenInvailable();
    void shareSpaceHide();
    void windowWillClose(const plat::Notification& note);

    std::weak_ptr<VBM5AllFileWindowController> windowController_;
    bool isTokenInvalid_ = false;
    std::shared_ptr<VBM5BaseWindowController> backupWindowController_;
    QPushButton* mySapceButton_ = nullptr;
    QPushButton* transmitButton_ = nullptr;
    QPushButton* shareSpaceButton_ = nullptr;
    QPushButton* autoSaveButton_ = nullptr;
    QLabel* mySpaceFlag_ = nullptr;
    QLabel* transmitFlag_ = nullptr;
    QLabel* shareSpaceFlag_ = nullptr;
    QLabel* autoSaveFlag_ = nullptr;
    std::unique_ptr<VBM5ContentPane> mySpaceVC_;
    std::unique_ptr<VBM5ContentPane> transmitVC_;
    std::unique_ptr<VBM5ContentPane> shareSpaceVC_;
    std::vector<plat::ObserverToken> observers_;
    std::vector<plat::TaskHandle> pending_;
};
