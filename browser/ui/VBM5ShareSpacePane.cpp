/*
 * Sets up the shared browser pane with share space's controller.
 */
#include "browser/ui/VBM5ShareSpacePane.h"

VBM5ShareSpacePane::VBM5ShareSpacePane() : VBM5BrowserPane(false) {
    setController(std::make_unique<VBM5ShareSpaceViewController>(*this));
}
