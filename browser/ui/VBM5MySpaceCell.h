#pragma once

#include <cstdint>
#include <string>

#include "browser/ui/VBBrowserRowPresenter.h"

class VBM5BrowserViewController;

// The name cell of a browser's list: caption and icon of one row ("mainView_disk_def" for a
// disk), the thumbnail of a picture or a film, and the check of a name edited in place, which
// it reports to its browser. While a film's thumbnail loads it keeps the picture it showed.
// Main thread only.
class VBM5MySpaceCell : public VBBrowserRowPresenter {
  public:
    int64_t row = -1;
    VBM5BrowserViewController* delegate = nullptr;

    // The list's data source sets `currentPath` first (nothing for a disk row).
    void setupCellWithFileInfo(const VBRow& info, int64_t rowIndex,
                               VBM5BrowserViewController* browser);
    // Editing of the name ended with `text`: the checked name goes to the browser. Returns the
    // text the field shows afterwards (the old name when the new one is refused).
    std::string controlTextDidEndEditing(const std::string& text);
};
