#pragma once

#include <memory>

#include "platform/ui/VBM5BaseWindowController.h"

class VBIPLoginViewController;

// Controller of the login window: its content is the login form (vc()), the title the
// product's name, the window fixed at the form's size. The application makes it at launch and
// shows or hides it. Main thread only.
class VBIPLoginWindowController : public VBM5BaseWindowController {
  public:
    VBIPLoginWindowController();
    ~VBIPLoginWindowController() override;

    // The content view controller, made on first use.
    std::shared_ptr<VBIPLoginViewController> vc();

  protected:
    QWidget* loadWindow() override;
    void windowDidLoad() override;

  private:
    std::shared_ptr<VBIPLoginViewController> vc_;
};
