/*
 * Puts the login settings view in a window by handing the template base a title, a 360 by 180 size
 * and a name.
 */
#pragma once

#include "shell/ui/VBM5ContentWindowController.h"
#include "shell/ui/VBM5ParamSetViewController.h"

// The window "参数设置" (login settings).
class VBM5ParamSetWindowController
    : public VBM5ContentWindowController<VBM5ParamSetViewController> {
  public:
    VBM5ParamSetWindowController()
        : VBM5ContentWindowController("参数设置", QSize(360, 180), "VBM5ParamSetWindowController") {
    }
};
