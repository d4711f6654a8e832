#pragma once

#include "shell/ui/VBM5BasicSetViewController.h"
#include "shell/ui/VBM5ContentWindowController.h"

// The window "基本设置" (download folder). Its buttons only order it out; the title bar's
// close button ends it.
class VBM5BasicSetWindowController
    : public VBM5ContentWindowController<VBM5BasicSetViewController> {
  public:
    VBM5BasicSetWindowController()
        : VBM5ContentWindowController("基本设置", QSize(520, 300), "VBM5BasicSetWindowController") {
    }
};
