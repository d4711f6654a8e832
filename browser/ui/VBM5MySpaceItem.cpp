/*
 * Fills a grid item from its row, writes the item's position back into a file row, and reports an
 * edited name to the browser, refused or not.
 */
#include "browser/ui/VBM5MySpaceItem.h"

#include "browser/VBM5BrowserViewController.h"

void VBM5MySpaceItem::setupItemWithFileInfo(const VBRow& info, const VBIndexPath& path,
                                            VBM5BrowserViewController* browser) {
    indexPath = path;
    delegate = browser;
    icon = QPixmap();  // a new icon view at every set-up
    if (auto file = asFileRow(info)) {
        file->currentPath = currentPath;
        file->indexPath = path;
    }
    setupRow(info, "disk_abn", VBThumbnailViewKind::GridItem);
    // Without a disk or file to show, hasMenu and isSelected keep their earlier values.
    if (info && (diskInfo || fileInfo)) {
        hasMenu = !info->isRightMouseDisable;
        setIsSelected(info->isSelected);
    }
}

std::string VBM5MySpaceItem::controlTextDidEndEditing(const std::string& text) {
    auto outcome = checkEditedName(text);
    // A negative item would wrap to a huge row number in the cast below.
    if (delegate && indexPath.item >= 0) {
        delegate->renameCurrentItemWithNewName(outcome.reported,
                                               static_cast<size_t>(indexPath.item));
    }
    return outcome.refused ? outcome.reported : text;
}
