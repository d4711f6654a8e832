#pragma once

#include <memory>

#include "platform/ui/VBM5BaseWindowController.h"

class VBM5OpinionFeedbackViewController;

// The window "意见反馈" around the feedback form. Its close button gives the form up the way
// the form's 取消 does (asking first when anything was entered). Main thread only.
class VBM5OpinionFeedbackWindowController : public VBM5BaseWindowController {
  public:
    VBM5OpinionFeedbackWindowController();
    ~VBM5OpinionFeedbackWindowController() override;
    std::shared_ptr<VBM5OpinionFeedbackViewController> vc();

  protected:
    QWidget* loadWindow() override;
    void windowDidLoad() override;

  private:
    class CloseButton;
    std::shared_ptr<VBM5OpinionFeedbackViewController> vc_;
    CloseButton* closeButton_ = nullptr;
};
