#pragma once

#include <string>

#include "platform/ui/VBM5BaseWindowController.h"

// Controller of the main window. For now a stand-in: a window that greets the logged-in user;
// the side bar and the browsers fill it later.
class VBM5AllFileWindowController : public VBM5BaseWindowController {
  public:
    VBM5AllFileWindowController();

    // The logged-in user's name (copied); set before the window loads.
    void setUserName(const std::string& name);
    const std::string& userName() const { return userName_; }

  protected:
    QWidget* loadWindow() override;

  private:
    std::string userName_;
};
