#pragma once

#include <memory>
#include <vector>

#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/VBM5BaseWindowController.h"

class VBM5DeviceInfoViewController;

// The window "设备信息", one level above normal windows. While a disk of the box is being
// formatted ("diskFormatStart" until "diskFormatEnd") its close button is disabled and the
// window refuses to close. Main thread only.
class VBM5DeviceInfoWindowController : public VBM5BaseWindowController {
  public:
    VBM5DeviceInfoWindowController();
    ~VBM5DeviceInfoWindowController() override;

    std::shared_ptr<VBM5DeviceInfoViewController> vc();
    // Whether the window's close button is enabled.
    bool closeButtonEnabled() const { return closeEnabled_; }

  protected:
    QWidget* loadWindow() override;
    void windowDidLoad() override;

  private:
    class CloseGuard;
    void formatActualStart();
    void formatActualEnd();
    void setCloseEnabled(bool enabled);

    std::shared_ptr<VBM5DeviceInfoViewController> vc_;
    std::vector<plat::ObserverToken> tokens_;
    CloseGuard* guard_ = nullptr;
    bool closeEnabled_ = true;
};
