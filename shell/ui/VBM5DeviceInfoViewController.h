#pragma once

#include <memory>
#include <vector>

#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/VBM5BaseViewController.h"
#include "session/VBDeviceResults.h"

class QLabel;
class QListWidget;
class QPushButton;
class QFrame;
class VBBatchRequest;
class VBM5CertainDiskView;
class VBM5QrCodeWindowController;

// The device information window's content: the box's serial number, firmware version, address
// and MAC address, one row (VBM5CertainDiskView) per disk of type "disk_a" or "disk_b" in reply
// order, and the button that opens the box's QR window.
//
// At load it asks the box for "get_sys_info" and "get_space" together (one batch); a failure
// of either leaves the labels and the rows as they were, with no HUD. A format started from a
// row shows "正在格式化…", then the result for 0.3 s; after a successful format the
// information is fetched again.
//
// Replies that arrive after the controller went away touch nothing (they hold it weakly).
// Main thread only.
class VBM5DeviceInfoViewController : public VBM5BaseViewController {
  public:
    VBM5DeviceInfoViewController();
    ~VBM5DeviceInfoViewController() override;

    // Fetches the information again (also after a successful format).
    void httpRequest();
    // Fills the window from the two replies.
    void refreshUIAfterRequestWithDevice(const VBDeviceInfoResult& device,
                                         const VBAllDisksInfoResult& disks);
    void qrCodeButtonClick();

    // The rows' entries ("disk_a" and "disk_b" only, in reply order).
    std::vector<VBCertainDiskInfoResult> dataSource;
    std::shared_ptr<VBM5QrCodeWindowController> qrCodeWindowController;
    // The row widget of entry `index` (null when there is none).
    VBM5CertainDiskView* diskRow(int index) const;
    // Whether the shared HUD is over this view.
    bool hudShown() const;
    // Whether a fetch is under way.
    bool fetching() const { return static_cast<bool>(batch_); }

    QLabel* basicInfoHeader = nullptr;
    QLabel* serialNoField = nullptr;
    QLabel* firmwareNoField = nullptr;
    QLabel* ipAddressField = nullptr;
    QLabel* macAddressField = nullptr;
    QLabel* diskInfoHeader = nullptr;
    QFrame* firstLine = nullptr;
    QFrame* secondLine = nullptr;
    QListWidget* tableView = nullptr;
    QPushButton* qrCodeButton = nullptr;

  protected:
    QWidget* loadView() override;
    void viewDidLoad() override;

  private:
    void setupSubViews();
    void registerNotifications();
    void reloadTable();
    void formatStart();
    void formatEnd(const plat::Notification& n);

    std::shared_ptr<VBBatchRequest> batch_;
    std::vector<plat::ObserverToken> tokens_;
};
