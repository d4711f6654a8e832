/*
 * Drives a browser pane whose root is the box's list of disks and whose lower levels are folders
 * on those disks. A folder has two names here: the shown path in shownPath_, which the navigation
 * stores also keep, and the box path, which keys the cached lists and the listing requests.
 * diskInfoList_ translates between the two, so a disk list must have arrived before a folder path
 * can be resolved. A move first records the folder being left, then goes through
 * loadDataWithPathString, which shows cached rows at once and reads them again in the background,
 * or sends a foreground request. Replies to the disk request check that the controller still lives
 * and that no newer request has overtaken them.
 */
#include "browser/VBM5MySpaceViewController.h"

#include <chrono>

#include "browser/VBDiskListOperation.h"
#include "browser/VBDiskPathMapping.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Log.h"
#include "session/VBDeviceResults.h"
#include "session/VBHttpRequest.h"
#include "session/VBRequestParam.h"
#include "session/VBStaticInfoManager.h"

namespace {

// The length test comes first because the subtraction is unsigned: for "a" and "_temp", 1 - 5
// would wrap to a huge position and compare would throw.
bool endsWith(const std::string& s, std::string_view end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// The folder holding a box path ("/drives/a/b" -> "/drives/a"); "/" for a top-level path.
std::string parentOf(std::string path) {
    // Trailing slashes go first, or "/drives/a/" would yield "/drives/a" instead of "/drives". The
    // size test keeps a lone "/" from being emptied.
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    auto slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) {
        return "/";
    }
    return path.substr(0, slash);
}

// Gives "b" for "/drives/b/" and an empty string for "/".
std::string lastComponent(std::string path) {
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole string is returned.
    return path.substr(path.rfind('/') + 1);
}

}  // namespace

VBM5MySpaceViewController::VBM5MySpaceViewController(VBM5BrowserView& view)
    : VBM5BrowserViewController(view, VBBrowserNavigation::Space::My,
                                VBBrowserClipboard::Space::MySpace) {}

VBM5MySpaceViewController::~VBM5MySpaceViewController() {
    observers_.clear();  // no notification reaches the half-destroyed controller
}

void VBM5MySpaceViewController::setupSubViews() {
    // The path is set before the buttons are updated, because updateUploadCreateListButtons reads
    // it through atDiskList.
    setShownPath(kDrives);
    updateUploadCreateListButtons();
    updateDownloadDeleteShareButtons();
}

void VBM5MySpaceViewController::addNotifications() {
    auto& center = plat::NotificationCenter::defaultCenter();
    observers_.push_back(center.addObserver(
        "openFileLocation",
        [this](const plat::Notification& n) { openUploadFilePath(n.userInfo.string("path")); }));
    observers_.push_back(center.addObserver(
        "openBackupFolder",
        [this](const plat::Notification& n) { openBackupFolderPath(n.userInfo.string("path")); }));
    observers_.push_back(center.addObserver("VBTaskCompleteNoti",
                                            [this](const plat::Notification&) { taskComplete(); }));
    observers_.push_back(
        center.addObserver("deletePreviewImage", [this](const plat::Notification& n) {
            operationAfterDeletePreviewImage(n.userInfo.string("pathControl"));
        }));
    // A reconnection changes nothing here.
}

// At the disk list currentFolderBoxPath is empty, and an empty optional equals no string, so a
// deletion there refreshes nothing.
void VBM5MySpaceViewController::operationAfterDeletePreviewImage(const std::string& folderBoxPath) {
    // The viewer names the folder by its box path; the path bar shows it as a shown path.
    if (!folderBoxPath.empty() && currentFolderBoxPath() == folderBoxPath) {
        refreshButtonClick();
    }
}

// --- disks ---

void VBM5MySpaceViewController::httpRequestForDiskListNeedBackground(bool background) {
    const auto start = plat::now();
    VBRequestParam param;
    param.action = "get_space";
    param.urlVersion = "1.0";
    if (!background) {
        view_.showHUD("正在加载…");
    }
    cancelStream();
    // The number is captured by the reply handler; if generation() has moved on by the time the
    // reply comes, a newer request owns the view.
    const uint64_t generation = nextGeneration();
    // alive_ is a member, so this weak pointer expires with the controller. Both handlers test it
    // before they touch anything through the captured this.
    std::weak_ptr<int> alive = alive_;
    VBHttpRequest::allDisksInfoWithParam(
        param,
        [this, alive, start, generation](std::shared_ptr<VBAllDisksInfoResult> reply) {
            if (!alive.lock()) {
                return;
            }
            const double seconds = std::chrono::duration<double>(plat::now() - start).count();
            VBStaticInfoManager::sharedManager().addResponseTime(seconds);
            // A null reply is handled as an empty result, so the code below needs no null case.
            auto disks =
                VBDiskListOperation::mySpaceDisksFromReply(reply ? *reply : VBAllDisksInfoResult{});
            // The disk list and the cache are updated even for an overtaken reply: path
            // translation depends on the list, and the next visit to the root can start from the
            // cached rows.
            diskInfoList_ = disks.all;
            if (disks.showDeviceInfo) {
                post("showDeviceInfoWindowNoti");
            }
            model_.cacheFileListWithFileList(toRowList(disks.shown), kDrives);
            if (generation != this->generation()) {
                return;  // another folder was asked for meanwhile; it shows instead
            }
            clearSelectSet();
            // Search mode ends before the buttons are updated below, since searchMode_ alone would
            // keep upload, create and sort disabled.
            setSearchMode(false);
            dataSource_ = toRowList(disks.shown);
            cacheDataSource_ = dataSource_;
            reloadViews();
            setShownPath(kDrives);
            updateUploadCreateListButtons();
            updateDownloadDeleteShareButtons();
            view_.dismissHUD();
        },
        [this, alive](const plat::Error& error) {
            if (!alive.lock()) {
                return;
            }
            requestFailed(error);
            view_.dismissHUD();
            post("kNotiNetworkOffline");
        });
}

// --- paths ---

std::optional<std::string> VBM5MySpaceViewController::originPathFromModfiedPath(
    const std::string& shownPath) const {
    return VBDiskPathMapping::originPathFromModfiedPath(shownPath, diskInfoList_);
}

// The result is also empty when the shown path names no listed disk, so callers must handle that
// case as well as the disk list.
std::optional<std::string> VBM5MySpaceViewController::currentFolderBoxPath() const {
    if (atDiskList()) {
        return std::nullopt;
    }
    return originPathFromModfiedPath(shownPath_);
}

void VBM5MySpaceViewController::showFolderPath(const std::string& boxPath) {
    // If no listed disk matches, the path bar keeps what it showed.
    if (auto shown = VBDiskPathMapping::shownPathFromBoxPath(boxPath, diskInfoList_)) {
        setShownPath(*shown);
    }
}

bool VBM5MySpaceViewController::supportReadWrite() const {
    auto folder = currentFolderBoxPath();
    // No current folder counts as not writable, so the answer at the disk list is false.
    return folder && VBDiskListOperation::supportReadWrite(model_, *folder);
}

bool VBM5MySpaceViewController::mayWrite() {
    if (supportReadWrite()) {
        return true;
    }
    alert("提醒", "操作失败，硬盘权限为只读");
    return false;
}

// --- buttons and rows ---

void VBM5MySpaceViewController::updateUploadCreateListButtons() {
    using B = VBM5BrowserView::Button;
    if (atDiskList() || searchMode_) {
        view_.setButtonEnabled(B::Upload, false);
        view_.setButtonEnabled(B::Create, false);
        view_.setButtonEnabled(B::Sort, false);
        return;
    }
    // A shown path such as "/drives/照片(盘位1)/Users" turns upload and create off but leaves sorting
    // on.
    const bool users = endsWith(shownPath_, "Users");
    view_.setButtonEnabled(B::Upload, !users);
    view_.setButtonEnabled(B::Create, !users);
    view_.setButtonEnabled(B::Sort, true);
}

VBRowList VBM5MySpaceViewController::visibleRows(const VBRowList& rows) const {
    // Set-aside copies of uploads ("…_temp") stay in the cache list but are never shown.
    VBRowList kept;
    kept.reserve(rows.size());
    for (const auto& row : rows) {
        auto file = asFileRow(row);
        // Disk rows give a null file and are kept whatever their name; a file row named
        // "a.txt_temp" is dropped.
        if (!file || !endsWith(file->fileName, "_temp")) {
            kept.push_back(row);
        }
    }
    return kept;
}

void VBM5MySpaceViewController::reloadViews() {
    // The first row decides for the whole list: rows of disks are passed on unfiltered. The filter
    // runs before the base class reloads, and the rows are replaced only if something was dropped,
    // for example when 2 of 3 remain.
    if (!dataSource_.empty() && asFileRow(dataSource_.front())) {
        VBRowList kept = visibleRows(dataSource_);
        if (kept.size() != dataSource_.size()) {
            setRowsKeepingSelection(std::move(kept));
        }
    }
    VBM5BrowserViewController::reloadViews();
}

// --- listing and navigation ---

void VBM5MySpaceViewController::loadDataWithPathString(const std::string& path) {
    // Both path forms are accepted. The root needs its own case because it lies on no disk and so
    // cannot be looked up in the disk list.
    std::optional<std::string> box =
        path == kDrives ? std::optional<std::string>(kDrives) : originPathFromModfiedPath(path);
    if (!box) {
        plat::logf("no disk for %s", path.c_str());
        return;
    }
    // Cached rows appear without waiting, and the background request then brings them up to date.
    if (auto cached = model_.fileListFromSuperPath(*box)) {
        showCachedRows(*cached);
        // The path bar shows the folder by its disk's caption, whichever form came in.
        setShownPath(
            *box == kDrives
                ? std::string(kDrives)
                : VBDiskPathMapping::shownPathFromBoxPath(*box, diskInfoList_).value_or(path));
        updateUploadCreateListButtons();
        updateDownloadDeleteShareButtons();
        if (*box == kDrives) {
            httpRequestForDiskListNeedBackground(true);
        } else {
            httpRequestForFileListWithPath(*box, true);
        }
        return;
    }
    // With nothing cached the request runs in the foreground. For the disk list this raises the
    // HUD, and the path bar moves to the root only when the reply is in.
    if (*box == kDrives) {
        httpRequestForDiskListNeedBackground(false);
    } else {
        httpRequestForFileListWithPath(*box, false);
    }
}

void VBM5MySpaceViewController::homeButtonClick() {
    // During a search the shown path can still be the root, so the click is then let through to
    // leave the results.
    if (atDiskList() && !searchMode_) {
        return;
    }
    // The way back is recorded before loading, because a cached folder replaces shownPath_
    // immediately and the old place would be lost.
    navigation_.recordWayBack(shownPath_);
    loadDataWithPathString(kDrives);
    updateFrontAndBackButtonStatus();
}

void VBM5MySpaceViewController::pathControlClick(const std::string& clickedShownPath) {
    auto boxOf = [this](const std::string& shown) -> std::optional<std::string> {
        return shown == kDrives ? std::optional<std::string>(kDrives)
                                : originPathFromModfiedPath(shown);
    };
    auto clicked = boxOf(clickedShownPath);
    // Comparing box paths makes two spellings of the same folder equal, so a click on the folder
    // already shown adds no history entry.
    if (!clicked || clicked == boxOf(shownPath_)) {
        return;
    }
    navigation_.recordWayBack(shownPath_);
    loadDataWithPathString(*clicked);
    updateFrontAndBackButtonStatus();
}

// Goes straight to the box and bypasses the cached list. A shown path that resolves to no listed
// disk is left alone.
void VBM5MySpaceViewController::refreshButtonClick() {
    if (atDiskList()) {
        httpRequestForDiskListNeedBackground(false);
    } else if (auto folder = currentFolderBoxPath()) {
        httpRequestForFileListWithPath(*folder, false);
    }
}

void VBM5MySpaceViewController::openFolderAtIndex(size_t row) {
    if (!inRange(row)) {
        return;
    }
    if (auto disk = asDiskRow(dataSource_[row])) {
        navigation_.leaveFolder(kDrives);
        currentDisk_ = disk;
        loadDataWithPathString(disk->diskPath);
        updateFrontAndBackButtonStatus();
        return;
    }
    auto file = asFileRow(dataSource_[row]);
    if (!file || !file->isdir) {
        return;
    }
    // A search result names its own path; a folder's row lies in the folder shown.
    std::optional<std::string> box = file->filePath;
    // With the current folder at "/drives/d1" and a row named "Photos", the path becomes
    // "/drives/d1/Photos". An unresolved current folder returns before leaveFolder, so the history
    // stays unchanged.
    if (file->filePath.empty()) {
        box = currentFolderBoxPath();
        if (!box) {
            return;
        }
        *box += "/" + file->fileName;
    }
    navigation_.leaveFolder(shownPath_);
    loadDataWithPathString(*box);
    updateFrontAndBackButtonStatus();
}

void VBM5MySpaceViewController::taskComplete() {
    batchComplete([this] { refreshButtonClick(); });
}

// For "/drives/d1/Photos/a.jpg" both arguments are "/drives/d1/Photos": the folder to show also
// tells the disk.
void VBM5MySpaceViewController::openUploadFilePath(const std::string& boxPath) {
    openFolderOf(parentOf(boxPath), parentOf(boxPath));
}

// The folder itself is shown, while the disk is read from its parent: "/drives/d1/Backup" gives
// "/drives/d1", hence "d1".
void VBM5MySpaceViewController::openBackupFolderPath(const std::string& boxPath) {
    openFolderOf(boxPath, parentOf(boxPath));
}

void VBM5MySpaceViewController::openFolderOf(const std::string& folder, const std::string& diskOf) {
    // The disk is the first component after "/drives/" of the item's folder.
    const std::string prefix = std::string(kDrives) + "/";
    // A bare "/drives" is shorter than the prefix and does not match, so currentDisk_ then keeps
    // its value, as it does when no listed disk has the name.
    if (diskOf.compare(0, prefix.size(), prefix) == 0) {
        std::string rest = diskOf.substr(prefix.size());
        // "d1/Photos" gives "d1"; without a slash find returns npos and substr takes the whole
        // rest.
        const std::string disk = rest.substr(0, rest.find('/'));
        for (const auto& d : diskInfoList_) {
            if (!disk.empty() && lastComponent(d->diskPath) == disk) {
                currentDisk_ = d;
            }
        }
    }
    // Unlike the clicks, this jump records no way back itself; it only drops the forward entries.
    loadDataWithPathString(folder);
    navigation_.clearForward();
    updateFrontAndBackButtonStatus();
    setupMouseRightMenuShow(true);  // the main window has just brought my space to the front
}

// Codes other than -1110 merely take the HUD down, without a message.
void VBM5MySpaceViewController::listingRefused(int64_t code) {
    view_.dismissHUD();
    if (code == -1110) {
        view_.showInfoAlert("用户权限不足，无法访问!", "", "确定");
    }
}

void VBM5MySpaceViewController::listingFailed(const plat::Error&) {
    view_.dismissHUD();
    plat::log("列表获取失败");
    post("kNotiNetworkOffline");
}

// Applies the same test as mayWrite but words the refusal for uploads.
bool VBM5MySpaceViewController::mayUpload() {
    if (supportReadWrite()) {
        return true;
    }
    view_.showInfoAlert("提醒", "只读盘内无法上传文件", "确定");
    return false;
}

void VBM5MySpaceViewController::deleteMenuItemAction(size_t clickedRow) {
    deleteRowsAfterAsking(selectionOrRow(clickedRow));
}

void VBM5MySpaceViewController::menuDeleteItemWithIndexPath(size_t) {
    deleteButtonClick();
}

// The folder being left is stored as a shown path, while the target comes in as a box path;
// loadDataWithPathString takes either.
void VBM5MySpaceViewController::openSearchFolder(const std::string& boxPath) {
    navigation_.leaveFolder(shownPath_);
    loadDataWithPathString(boxPath);
    updateFrontAndBackButtonStatus();
}
