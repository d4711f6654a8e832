#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <QPixmap>
#include <QString>

#include "browser/VBFileInfoBean.h"
#include "browser/VBItemRename.h"
#include "browser/VBThumbnailLoader.h"

// What a list cell (VBM5MySpaceCell) and a grid item (VBM5MySpaceItem) share: the row they
// show now (a disk or a file row), the box folder it lies in, its caption and its icon or
// thumbnail, and the check of a name edited in place. They are no widgets: the views paint them
// through their delegates, and one exists per row in sight, reused for another row as the view
// scrolls (the thumbnail loader reads their present row again when a download ends).
// Main thread only.
class VBBrowserRowPresenter : public VBThumbnailView,
                              public std::enable_shared_from_this<VBBrowserRowPresenter> {
  public:
    ~VBBrowserRowPresenter() override = default;

    VBDiskRow diskInfo;
    VBFileRow fileInfo;
    std::string currentPath;  // box folder of the row (set before each set-up)
    QString caption;
    QPixmap icon;
    // The icon at the size last drawn, and the icon it was made from.
    QPixmap scaledIcon;
    qint64 scaledFrom = 0;
    // Asks the view to paint the row again (the icon changed).
    std::function<void()> onChange;
    // Kept by the view's pool: the row number it is set up for, with which row object, in
    // which generation of the rows (every reload starts a new one).
    int poolRow = -1;
    const VBBrowserRow* shownRow = nullptr;
    uint64_t setupGeneration = 0;

    // --- VBThumbnailView ---
    std::string thumbnailFolderPath() const override { return currentPath; }
    std::string thumbnailFileName() const override { return fileInfo ? fileInfo->fileName : ""; }
    void showThumbnail(const std::string& image) override;
    void showPlaceholder(plat::media::Placeholder which) override;

    // The name to report when editing ends with `text` (VBItemRename's rules; the backup
    // targets of the session).
    VBItemRename::Outcome checkEditedName(const std::string& text) const;

  protected:
    // Shows `row`: a disk row gets its caption and `diskIcon`; a file row its name and, for a
    // picture or a film, its thumbnail (kind icons otherwise). Any other object shows nothing.
    void setupRow(const VBRow& row, const char* diskIcon, VBThumbnailViewKind kind);
    void changed();
};
