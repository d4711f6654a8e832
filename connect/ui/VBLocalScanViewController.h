#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "connect/VBActivationFlow.h"
#include "connect/VBLoginChain.h"
#include "connect/VBM5DeviceInfoBean.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/VBM5BaseViewController.h"
#include "session/VBDeviceResults.h"

class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class VBM5CertainDiskView;
class VBM5DeviceView;

// The LAN scan window: a 4-second search shows every box of the four models as a tile of a
// one-tile carousel (tiles ordered by serial number); an activated box goes to the connected
// page, a box that needs activation through its first password ("admin"), a first login over
// the LAN and a look at its disks. Finishing posts "PostDeviceInfoNoti" {"deviceInfo": the
// chosen bean, "isActive": YES when it was activated before}. The found bean's isActive (YES:
// needs activation) and the window's isActive (YES: was active) stay opposite.
//
// The activation's requests and records are VBActivationFlow's; this window keeps the pages, the
// tiles and the alerts. The view is its own application-modal window (present()). Main thread
// only.
class VBLocalScanViewController : public VBM5BaseViewController {
  public:
    VBLocalScanViewController();
    ~VBLocalScanViewController() override;

    // Makes one, shows it as a modal window over `parent` and starts the first scan.
    static std::shared_ptr<VBLocalScanViewController> present(QWidget* parent,
                                                              VBLoginServices services = {});
    // The search and the login operation (the application's when not set).
    VBLoginServices services;

    // --- the list page ---
    void scanLocalDevice();
    void loadDeviceViews();
    void scrollDeviceInfoViewWithFlag(int flag);
    void updateScrollButtonStatus();
    void lastStepButtonClick();
    void nextStepButtonClick();
    void frontStartButtonClick();
    void diskFormatNextButtonClick();
    void startButtonClick();
    void formatStart();
    void formatEnd(const plat::Notification& note);
    // Shows the page (the list page shows none of the three overlays).
    void showTheViewWithStatus(VBActivationPage page);
    void clearCreatePassWdViewData();
    // --- activation and first login ---
    void createLastStepButtonClick();
    void createNextStepButtonClick();
    void httpRequestForLogin();
    void httpRequestForDeviceCap();
    void httpRequestForAllDisk();

    std::vector<std::shared_ptr<VBM5DeviceInfoBean>> deviceArray() const;
    VBActivationPage status() const { return status_; }
    // The shared HUD (KKProgressHUD) is shown over this window.
    bool hudShown();
    bool closed() const { return closed_; }

    std::map<std::string, std::shared_ptr<VBM5DeviceInfoBean>> searchDeviceDic;
    std::vector<VBM5DeviceView*> deviceViewArray;
    std::shared_ptr<VBM5DeviceInfoBean> selectedDeviceInfo;
    VBM5DeviceView* selectedDeviceView = nullptr;
    bool isActive = false;
    bool canExperience = false;
    std::vector<VBCertainDiskInfoResult> diskDataSource;
    // The row view of the disk table at `row` (nullptr past the end).
    VBM5CertainDiskView* diskRow(int row) const;

    QLabel* searchImageView = nullptr;
    QLabel* searchRemindLabel = nullptr;
    QPushButton* lastStep = nullptr;
    QPushButton* nextStep = nullptr;
    QPushButton* lastDeviceButton = nullptr;
    QPushButton* nextDeviceButton = nullptr;
    QWidget* deviceView = nullptr;
    QLabel* checkImageView = nullptr;
    QLineEdit* passWdTextField = nullptr;
    QLineEdit* passWdSureTextField = nullptr;
    QListWidget* tableView = nullptr;
    QPushButton* formatLastStep = nullptr;
    QPushButton* formatNextStep = nullptr;
    QLabel* usingRemindLabel = nullptr;
    QLabel* passWdRemindLabel = nullptr;
    QPushButton* lastStepButton = nullptr;
    QPushButton* nextStepButton = nullptr;
    QLabel* remindLabel = nullptr;
    QPushButton* startButton = nullptr;
    QPushButton* connectedLastStep = nullptr;
    QWidget* createPassWdView = nullptr;
    QWidget* diskFormatView = nullptr;
    QWidget* connectedView = nullptr;

  protected:
    QWidget* loadView() override;
    void viewDidLoad() override;

  private:
    void foundBox(const plat::Dict& d);
    void searchEnded();
    VBActivationFlow& flow();
    void showHUD(const std::string& text);
    void dismissHUD();
    void closeWindow();
    void reloadDisks();
    void placeTiles(int selected);

    VBActivationPage status_ = VBActivationPage::List;
    bool closed_ = false;
    std::shared_ptr<VBActivationFlow> flow_;
    std::vector<plat::ObserverToken> observers_;
};
