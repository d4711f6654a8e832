#pragma once

#include <memory>

#include "backup/ui/VBM5BackupTimeViewController.h"
#include "platform/ui/VBM5BaseWindowController.h"

// The small window "定时备份设置" (one level above the normal windows) around a fresh
// VBM5BackupTimeViewController. The folder list makes one when its hours button is first
// pressed and drops it when the window closes, so each opening shows the stored hours anew.
class VBM5BackupTimeWindowController : public VBM5BaseWindowController {
  public:
    VBM5BackupTimeWindowController();
    ~VBM5BackupTimeWindowController() override;

    std::shared_ptr<VBM5BackupTimeViewController> vc() const { return vc_; }

  protected:
    QWidget* loadWindow() override;
    void windowDidLoad() override;

  private:
    std::shared_ptr<VBM5BackupTimeViewController> vc_;
};
