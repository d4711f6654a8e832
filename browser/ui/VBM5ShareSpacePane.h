#pragma once

#include "browser/VBM5ShareSpaceViewController.h"
#include "browser/ui/VBM5BrowserPane.h"

// Share space's window content: the browser pane over a VBM5ShareSpaceViewController (the box's
// share disk, shown as "/共享空间"). Main thread only.
class VBM5ShareSpacePane : public VBM5BrowserPane {
  public:
    VBM5ShareSpacePane();
    VBM5ShareSpaceViewController& shareSpace() {
        return static_cast<VBM5ShareSpaceViewController&>(controller());
    }
};
