#pragma once

#include "platform/ui/VBM5BaseWindowController.h"

// The backup folder list window "自动备份", opened from the main window's side bar. For now it
// holds the place of the list: a window with its title, one level above the normal windows.
class VBM5AutoBackupWindowController : public VBM5BaseWindowController {
  public:
    VBM5AutoBackupWindowController();

  protected:
    QWidget* loadWindow() override;
    void windowDidLoad() override;
};
