/*
 * Fills a list cell from its row and reports an edited name to the browser. A refused edit is
 * reported too, and the field then shows the reported name instead of the typed text.
 */
#include "browser/ui/VBM5MySpaceCell.h"

#include "browser/VBM5BrowserViewController.h"

void VBM5MySpaceCell::setupCellWithFileInfo(const VBRow& info, int64_t rowIndex,
                                            VBM5BrowserViewController* browser) {
    row = rowIndex;
    delegate = browser;
    setupRow(info, "mainView_disk_def", VBThumbnailViewKind::ListCell);
}

std::string VBM5MySpaceCell::controlTextDidEndEditing(const std::string& text) {
    auto outcome = checkEditedName(text);
    if (delegate && row >= 0) {
        delegate->renameCurrentCellWithNewName(outcome.reported, static_cast<size_t>(row));
    }
    return outcome.refused ? outcome.reported : text;
}
