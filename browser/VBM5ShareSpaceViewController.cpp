/*
 * Drives the browser pane for the share disk, whose root folder is found by asking the box for its
 * disks. sharePath_ holds the box path of the folder shown and feeds the navigation stores, while
 * the path bar shows a form derived from it and shareRootPath_. Until httpRequestForDiskList has
 * found that root, refreshing and path bar clicks do nothing. Moves record the current folder and
 * then load the target from the cache or from the box.
 */
#include "browser/VBM5ShareSpaceViewController.h"

#include "browser/VBDiskListOperation.h"
#include "browser/VBDiskPathMapping.h"
#include "browser/VBSpaceControlModel.h"
#include "platform/foundation/Log.h"
#include "platform/store/Store.h"
#include "session/VBDeviceResults.h"
#include "session/VBHttpRequest.h"
#include "session/VBRequestParam.h"
#include "session/VBUserOperationItem.h"

VBM5ShareSpaceViewController::VBM5ShareSpaceViewController(VBM5BrowserView& view)
    : VBM5BrowserViewController(view, VBBrowserNavigation::Space::Share,
                                VBBrowserClipboard::Space::ShareSpace) {}

VBM5ShareSpaceViewController::~VBM5ShareSpaceViewController() {
    observers_.clear();  // no notification reaches the half-destroyed controller
}

std::string VBM5ShareSpaceViewController::showRootPath() const {
    return std::string(VBDiskPathMapping::kShowRootPath);
}

void VBM5ShareSpaceViewController::setupSubViews() {
    setShownPath(showRootPath());
    updateUploadCreateListButtons();
    updateDownloadDeleteShareButtons();
}

void VBM5ShareSpaceViewController::addNotifications() {
    observers_.push_back(plat::NotificationCenter::defaultCenter().addObserver(
        "VBTaskCompleteNoti", [this](const plat::Notification&) { taskComplete(); }));
}

void VBM5ShareSpaceViewController::viewWillAppear() {
    // One more share-space opening on the last usage record, if there is one.
    auto opened = plat::store::Database::openDefault();
    // The count is a side matter: a store that fails to open is logged, and the view appears all
    // the same.
    if (!opened) {
        plat::logf("realm error : %s", opened.error().describe().c_str());
        return;
    }
    auto db = *opened;
    auto items = db->objects<VBUserOperationItem>().all();
    if (items.empty()) {
        return;
    }
    // This is a copy of the last record, so the raised count reaches the store only through
    // addOrUpdate inside the write.
    VBUserOperationItem item = items.back();
    plat::Status st = db->write([&] {
        item.appShareSpaceCount += 1;
        db->addOrUpdate(item);
    });
    if (!st) {
        plat::logf("realm error : %s", st.error().describe().c_str());
    }
}

// --- the share disk ---

void VBM5ShareSpaceViewController::httpRequestForDiskList() {
    VBRequestParam param;
    param.action = "get_space";
    param.urlVersion = "1.0";
    view_.showHUD("正在加载…");
    cancelStream();
    // Taken after the old stream is cancelled; the reply handler compares it to learn whether
    // another request has been made since.
    const uint64_t generation = nextGeneration();
    // Expires together with the controller, which lets a late reply or error return before it uses
    // this.
    std::weak_ptr<int> alive = alive_;
    VBHttpRequest::allDisksInfoWithParam(
        param,
        [this, alive, generation](std::shared_ptr<VBAllDisksInfoResult> reply) {
            if (!alive.lock()) {
                return;
            }
            auto disks =
                VBSpaceControlModel::beanListFromDiskList(reply ? *reply : VBAllDisksInfoResult{});
            auto root = VBDiskListOperation::shareRootPathFromDisks(disks);
            if (!root) {
                // The old root, if any, stays; the main window hides share space.
                post("shareSpaceHideNotification");
                view_.dismissHUD();
                return;
            }
            // The root is kept even if the reply was overtaken, because translating paths in
            // either direction needs it; only the listing below depends on the generation.
            shareRootPath_ = *root;
            if (generation == this->generation()) {
                // The listing keeps the HUD up until the root's first rows are shown.
                httpRequestForFileListWithPath(shareRootPath_, false);
            }
        },
        [this, alive](const plat::Error& error) {
            if (!alive.lock()) {
                return;
            }
            requestFailed(error);
            view_.dismissHUD();
            alert("列表获取", "请求失败，请重试");
        });
}

// Changes the path bar only. Callers set sharePath_ themselves, and the two must name the same
// folder, since refreshing starts from the shown path and opening a row from sharePath_.
void VBM5ShareSpaceViewController::updatePathControl(const std::string& boxPath) {
    setShownPath(VBDiskPathMapping::sharedShownPath(boxPath, shareRootPath_));
}

void VBM5ShareSpaceViewController::showFolderPath(const std::string& boxPath) {
    sharePath_ = boxPath;
    updatePathControl(boxPath);
}

// An empty sharePath_ means no folder has been shown yet and is reported as no folder, not as an
// empty path.
std::optional<std::string> VBM5ShareSpaceViewController::currentFolderBoxPath() const {
    if (sharePath_.empty()) {
        return std::nullopt;
    }
    return sharePath_;
}

// Gives the root of the share, whichever folder is shown.
std::optional<std::string> VBM5ShareSpaceViewController::searchRoot() const {
    return shareRootPath_;
}

void VBM5ShareSpaceViewController::updateUploadCreateListButtons() {
    using B = VBM5BrowserView::Button;
    // Only search mode matters here; the share root takes uploads and new folders like the folders
    // below it.
    for (auto b : {B::Upload, B::Create, B::Sort}) {
        view_.setButtonEnabled(b, !searchMode_);
    }
}

// --- listing and navigation ---

void VBM5ShareSpaceViewController::loadDataWithPathString(const std::string& boxPath) {
    // A cached folder is shown at once, with sharePath_ and the path bar moved together, and is
    // then read again in the background.
    if (auto cached = model_.fileListFromSuperPath(boxPath)) {
        showCachedRows(*cached);
        sharePath_ = boxPath;
        updatePathControl(boxPath);
        updateUploadCreateListButtons();
        updateDownloadDeleteShareButtons();
        httpRequestForFileListWithPath(boxPath, true);
        return;
    }
    // With nothing cached, this method leaves sharePath_ and the path bar as they are and sends a
    // foreground request.
    httpRequestForFileListWithPath(boxPath, false);
}

void VBM5ShareSpaceViewController::homeButtonClick() {
    // At the root the click still counts during a search, since it leaves the results.
    if (shownPath_ == showRootPath() && !searchMode_) {
        return;
    }
    navigation_.recordWayBack(sharePath_);
    // Home asks for the disks again instead of loading the cached root, so a share root that has
    // changed or gone is noticed.
    httpRequestForDiskList();
    updateFrontAndBackButtonStatus();
}

void VBM5ShareSpaceViewController::pathControlClick(const std::string& clickedShownPath) {
    // Without the root a shown path cannot be turned into a box path, so the click is dropped
    // before any history is recorded.
    if (clickedShownPath == shownPath_ || shareRootPath_.empty()) {
        return;
    }
    navigation_.recordWayBack(sharePath_);
    loadDataWithPathString(VBDiskPathMapping::sharedBoxPath(clickedShownPath, shareRootPath_));
    updateFrontAndBackButtonStatus();
}

void VBM5ShareSpaceViewController::refreshButtonClick() {
    if (shareRootPath_.empty()) {
        return;
    }
    // The box path is rebuilt from the shown path, and the request goes out in the foreground
    // without consulting the cache.
    httpRequestForFileListWithPath(VBDiskPathMapping::sharedBoxPath(shownPath_, shareRootPath_),
                                   false);
}

void VBM5ShareSpaceViewController::openFolderAtIndex(size_t row) {
    // The range is checked before indexing; a bad index and a row that is no file both end up null
    // and are refused together.
    auto file = inRange(row) ? asFileRow(dataSource_[row]) : nullptr;
    if (!file || !file->isdir || sharePath_.empty()) {
        return;
    }
    const std::string box =
        !file->filePath.empty() ? file->filePath : sharePath_ + "/" + file->fileName;
    // Must precede the load, which overwrites sharePath_ at once when the folder is cached.
    navigation_.leaveFolder(sharePath_);
    loadDataWithPathString(box);
    updateFrontAndBackButtonStatus();
}

void VBM5ShareSpaceViewController::taskComplete() {
    // A batch of copies or moves may have changed the folder shown: it is read again.
    batchComplete([this] { refreshButtonClick(); });
}

// The code is ignored: whatever the refusal, the HUD goes and no message is shown.
void VBM5ShareSpaceViewController::listingRefused(int64_t) {
    view_.dismissHUD();
}

void VBM5ShareSpaceViewController::listingFailed(const plat::Error&) {
    view_.dismissHUD();
    alert("列表获取", "请求失败，请重试");
}

// Works on what selectionOrRow makes of the selection and the clicked row, whereas
// menuDeleteItemWithIndexPath ignores its row and acts like the delete button.
void VBM5ShareSpaceViewController::deleteMenuItemAction(size_t clickedRow) {
    deleteRowsAfterAsking(selectionOrRow(clickedRow));
}

void VBM5ShareSpaceViewController::menuDeleteItemWithIndexPath(size_t) {
    deleteButtonClick();
}

void VBM5ShareSpaceViewController::openSearchFolder(const std::string& boxPath) {
    // The back store receives the box path here, so the same form comes back to
    // loadDataWithPathString, which does no translation of its input.
    navigation_.leaveFolder(sharePath_);
    loadDataWithPathString(boxPath);
    updateFrontAndBackButtonStatus();
}
