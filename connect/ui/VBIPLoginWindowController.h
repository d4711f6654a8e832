#pragma once

#include "platform/ui/VBM5BaseWindowController.h"

// Controller of the login window. For now an empty window; the login form fills it.
class VBIPLoginWindowController : public VBM5BaseWindowController {
  public:
    VBIPLoginWindowController();

  protected:
    QWidget* loadWindow() override;
};
