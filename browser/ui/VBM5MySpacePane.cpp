/*
 * Sets up the shared browser pane with my space's controller.
 */
#include "browser/ui/VBM5MySpacePane.h"

VBM5MySpacePane::VBM5MySpacePane() : VBM5BrowserPane(true) {
    setController(std::make_unique<VBM5MySpaceViewController>(*this));
}
