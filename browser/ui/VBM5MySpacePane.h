#pragma once

#include "browser/VBM5MySpaceViewController.h"
#include "browser/ui/VBM5BrowserPane.h"

// My space's window content: the browser pane over a VBM5MySpaceViewController (the box's disks
// at "/drives" and their folders). Main thread only.
class VBM5MySpacePane : public VBM5BrowserPane {
  public:
    VBM5MySpacePane();
    VBM5MySpaceViewController& mySpace() {
        return static_cast<VBM5MySpaceViewController&>(controller());
    }
};
