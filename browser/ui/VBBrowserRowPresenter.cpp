#include "browser/ui/VBBrowserRowPresenter.h"

#include <QPixmapCache>

#include "browser/VBDiskListOperation.h"
#include "browser/VBSpaceControlModel.h"
#include "platform/ui/Images.h"

namespace {

// A kind picture ("folder", "tex", "disk_abn", ...), read once: every row of a kind shows the
// same pixmap, so rows set up while scrolling neither read nor decode it again and share its
// scaled copies.
QPixmap kindImage(const std::string& name) {
    const QString key = QStringLiteral("vb-kind:") + QString::fromStdString(name);
    QPixmap pm;
    if (!QPixmapCache::find(key, &pm)) {
        pm = plat::ui::namedImage(name);
        if (!pm.isNull()) {
            QPixmapCache::insert(key, pm);
        }
    }
    return pm;
}

}  // namespace

void VBBrowserRowPresenter::changed() {
    if (onChange) {
        onChange();
    }
}

void VBBrowserRowPresenter::showThumbnail(const std::string& image) {
    QPixmap pm;
    if (pm.loadFromData(reinterpret_cast<const uchar*>(image.data()), uint(image.size()))) {
        icon = pm;
        changed();
    }
}

void VBBrowserRowPresenter::showPlaceholder(plat::media::Placeholder which) {
    icon = kindImage(which == plat::media::Placeholder::Picture ? "pic" : "vid");
    changed();
}

void VBBrowserRowPresenter::setupRow(const VBRow& row, const char* diskIcon,
                                     VBThumbnailViewKind kind) {
    diskInfo = asDiskRow(row);
    fileInfo = asFileRow(row);
    if (diskInfo) {
        caption = QString::fromStdString(
            VBDiskListOperation::diskNameWithDiskInfo(*diskInfo).value_or(diskInfo->diskName));
        icon = kindImage(diskIcon);
        return;
    }
    if (!fileInfo) {
        caption.clear();
        return;
    }
    caption = QString::fromStdString(fileInfo->fileName);
    // A folder shows the folder icon whatever its name ends in.
    if (!VBThumbnailLoader::sharedInstance().showRow(shared_from_this(), kind, fileInfo->isdir)) {
        icon = kindImage(VBSpaceControlModel::logoNameWithFileInfo(*fileInfo));
    }
}

VBItemRename::Outcome VBBrowserRowPresenter::checkEditedName(const std::string& text) const {
    if (!fileInfo) {
        return {text, false};
    }
    return VBItemRename::checkNameNow(text, fileInfo->fileName, currentPath);
}
