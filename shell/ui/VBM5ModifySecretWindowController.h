/*
 * Declares a 420 by 280 window for the password form by handing title, size and name to the shared
 * window template.
 */
#pragma once

#include "shell/ui/VBM5ContentWindowController.h"
#include "shell/ui/VBM5ModifySecretViewController.h"

// The window "修改密码" around VBM5ModifySecretViewController.
class VBM5ModifySecretWindowController
    : public VBM5ContentWindowController<VBM5ModifySecretViewController> {
  public:
    VBM5ModifySecretWindowController()
        : VBM5ContentWindowController("修改密码", QSize(420, 280),
                                      "VBM5ModifySecretWindowController") {}
};
