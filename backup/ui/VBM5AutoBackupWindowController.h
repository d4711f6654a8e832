#pragma once

#include <memory>

#include "backup/ui/VBM5AutoBackupViewController.h"
#include "platform/ui/VBM5BaseWindowController.h"

// The backup folder list window "自动备份", opened from the main window's side bar, one level
// above the normal windows. Its content, a new VBM5AutoBackupViewController, is made when the
// window loads, so each new controller lists the folders afresh.
class VBM5AutoBackupWindowController : public VBM5BaseWindowController {
  public:
    VBM5AutoBackupWindowController();
    ~VBM5AutoBackupWindowController() override;

    std::shared_ptr<VBM5AutoBackupViewController> vc() const { return vc_; }

  protected:
    QWidget* loadWindow() override;
    void windowDidLoad() override;

  private:
    std::shared_ptr<VBM5AutoBackupViewController> vc_;
};
