#pragma once

#include "browser/VBM5MySpaceViewController.h"
#include "browser/ui/VBImagePreviewWindowController.h"
#include "browser/ui/VBM5BrowserPane.h"

// My space's window content: the browser pane over a VBM5MySpaceViewController (the box's disks
// at "/drives" and their folders). Main thread only.
class VBM5MySpacePane : public VBM5BrowserPane {
  public:
    VBM5MySpacePane();
    VBM5MySpaceViewController& mySpace() {
        return static_cast<VBM5MySpaceViewController&>(controller());
    }
    // The picture viewer's window, made on first use (no command opens it).
    const std::shared_ptr<VBImagePreviewWindowController>& imagePreviewWC() {
        if (!imagePreviewWC_) {
            imagePreviewWC_ = VBM5BaseWindowController::create<VBImagePreviewWindowController>();
        }
        return imagePreviewWC_;
    }

  private:
    std::shared_ptr<VBImagePreviewWindowController> imagePreviewWC_;
};
