/*
 * Puts the about view in a titled window of 360 by 340, the size its loadView sets.
 */
#pragma once

#include "shell/ui/VBM5AboutViewController.h"
#include "shell/ui/VBM5ContentWindowController.h"

// The window "关于".
class VBM5AboutWindowController : public VBM5ContentWindowController<VBM5AboutViewController> {
  public:
    VBM5AboutWindowController()
        : VBM5ContentWindowController("关于", QSize(360, 340), "VBM5AboutWindowController") {}
};
