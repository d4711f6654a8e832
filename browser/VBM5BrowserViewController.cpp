/*
 * Drives the file browser window: it turns listings, searches, clicks, keys and menu choices into
 * requests and view updates. dataSource_ holds the rows shown, cacheDataSource_ the folder's rows
 * known so far, and selectSet_ the selected indexes into dataSource_, so a change of rows must
 * also settle the selection. Listing and search share one slot, as starting either cancels both.
 * Request callbacks hold a weak copy of alive_ and do nothing once the controller is gone.
 * searchMode_ marks rows that come from several folders and blocks the actions that need one
 * folder.
 */
#include "browser/VBM5BrowserViewController.h"

#include <utility>

#include "browser/VBDiskListOperation.h"
#include "browser/VBThumbnailLoader.h"
#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Log.h"
#include "session/VBDetailTypeTool.h"
#include "session/VBM5DeviceEntity.h"
#include "session/VBSessionHooks.h"
#include "session/VBSizeOperationTool.h"
#include "transfer/VBTransferNotifications.h"

namespace {
constexpr const char* kLoading = "正在加载…";
constexpr const char* kOk = "确定";
}  // namespace

VBM5BrowserViewController::VBM5BrowserViewController(VBM5BrowserView& view,
                                                     VBBrowserNavigation::Space space,
                                                     VBBrowserClipboard::Space clipboardSpace)
    : view_(view), navigation_(space), clipboard_(clipboardSpace) {
    auto key = [](const std::string& boxPath) { return VBThumbnailLoader::keyForPath(boxPath); };
    purge_.exact = [key](const std::string& boxPath) {
        VBThumbnailLoader::sharedInstance().exactPurge(key(boxPath));
    };
    purge_.prefix = [key](const std::string& boxPath) {
        VBThumbnailLoader::sharedInstance().prefixPurge(key(boxPath));
    };
    // The upload and download helpers reach the controller through these callbacks, which read its
    // state when they are called. They therefore see the folder and rows shown at that moment, not
    // those at construction.
    const bool my = clipboardSpace == VBBrowserClipboard::Space::MySpace;
    // Uploads and downloads go to the folder shown; search results are no folder.
    auto folder = [this]() -> std::optional<std::string> {
        if (searchMode_) {
            return std::nullopt;
        }
        return currentFolderBoxPath();
    };
    VBBrowserUpload::Host up;
    up.shownFolder = folder;
    // Returns the first shown file row of that name, or null when there is none; disk rows are
    // passed over.
    up.shownRow = [this](const std::string& name) -> VBFileRow {
        for (const auto& r : dataSource_) {
            if (auto f = asFileRow(r); f && f->fileName == name) {
                return f;
            }
        }
        return nullptr;
    };
    up.refreshInBackground = [this](const std::string& boxFolder) {
        httpRequestForFileListWithPath(boxFolder, true);
    };
    upload_ = std::make_unique<VBBrowserUpload>(
        my ? VBBrowserUpload::Space::MySpace : VBBrowserUpload::Space::ShareSpace, view_,
        std::move(up));
    VBBrowserDownload::Host down;
    down.shownFolder = folder;
    down.rows = [this]() -> const VBRowList& { return dataSource_; };
    down.refresh = [this] { refreshButtonClick(); };
    download_ = std::make_unique<VBBrowserDownload>(
        my ? VBBrowserDownload::Space::MySpace : VBBrowserDownload::Space::ShareSpace, view_,
        model_, std::move(down));
}

VBM5BrowserViewController::~VBM5BrowserViewController() {
    // The notification callbacks capture this without the alive_ check the requests use, so they
    // are dropped before anything else is taken down.
    observers_.clear();
    cancelStream();
}

void VBM5BrowserViewController::viewDidLoad() {
    searchMode_ = false;
    setupSubViews();
    updateViewMenuItemState(0);
    requestRootList();
    addNotifications();
    addTransferNotifications();
    updateFrontAndBackButtonStatus();
    // Copies set aside for uploads that did not survive the last run go back to their names.
    upload_->restoreInterrupted();
}

void VBM5BrowserViewController::addTransferNotifications() {
    auto& center = plat::NotificationCenter::defaultCenter();
    observers_.push_back(center.addObserver(
        vbnote::kItemUploadFinish,
        [this](const plat::Notification& n) { uploadFileComplete(n.userInfo.string("path")); }));
    observers_.push_back(center.addObserver(
        vbnote::kAllUploadFinished,
        [this](const plat::Notification&) { upload_->clearAllUploadTempFiles(); }));
    observers_.push_back(
        center.addObserver(vbnote::kStopCertainTask, [this](const plat::Notification& n) {
            // A notification without an item of this type is ignored. The two handlers below pass
            // -1 when the status is missing.
            if (auto item = n.userInfo.get<VBM5TransmitModelPtr>("item")) {
                upload_->cancelCertainUpload(*item);
            }
        }));
    observers_.push_back(
        center.addObserver(vbnote::kCancelAllTransmit, [this](const plat::Notification& n) {
            upload_->stopTypeOfUpload(n.userInfo.integer("status").value_or(-1));
        }));
    observers_.push_back(
        center.addObserver(vbnote::kConfirmCancelAllTransmit, [this](const plat::Notification& n) {
            upload_->cancelAllConfirmed(n.userInfo.integer("status").value_or(-1));
        }));
}

std::optional<int64_t> VBM5BrowserViewController::streamId() const {
    // At most one of the two has an id, because both request methods call cancelStream() before
    // they start their own stream.
    if (auto id = listing_.streamId()) {
        return id;
    }
    return search_.streamId();
}

void VBM5BrowserViewController::cancelStream() {
    listing_.cancel();
    search_.cancel();
}

void VBM5BrowserViewController::setShownPath(const std::string& shownPath) {
    shownPath_ = shownPath;
    view_.setShownPath(shownPath);
}

void VBM5BrowserViewController::requestFailed(const plat::Error& error) {
    VBSessionHooks::shared().requestFailed(error);
}

void VBM5BrowserViewController::post(const std::string& name) {
    plat::NotificationCenter::defaultCenter().post(name);
}

void VBM5BrowserViewController::alert(const std::string& message, const std::string& informative) {
    view_.showInfoAlert(message, informative, kOk);
}

bool VBM5BrowserViewController::isDiskRow(size_t row) const {
    // An index out of range counts as no disk row, so callers need no check of their own before
    // asking.
    return inRange(row) && asDiskRow(dataSource_[row]) != nullptr;
}

// --- selection and reloads ---

void VBM5BrowserViewController::clearSelectSet() {
    // The selection is held twice, as indexes here and as a mark on each row object, and both are
    // cleared together. This must run while dataSource_ still holds the rows the indexes were made
    // for; afterwards the marks of the old rows could no longer be found.
    for (size_t i : selectSet_) {
        if (inRange(i)) {
            dataSource_[i]->isSelected = false;
        }
    }
    selectSet_.clear();
}

void VBM5BrowserViewController::clearSelectStatus() {
    clearSelectSet();
    // The grid takes its selected look from the marks just cleared, so a reload is enough for it.
    // The list keeps a selection of its own and has to be told.
    view_.reloadGrid();
    view_.deselectAllListRows();
}

void VBM5BrowserViewController::reloadViews() {
    view_.reloadViews();
}

void VBM5BrowserViewController::reloadViewsWithSpecificRow(size_t row) {
    if (inRange(row)) {
        view_.reloadRow(row);
    }
}

void VBM5BrowserViewController::replaceRows(const VBRowList& rows) {
    // The selection is cleared before the rows are exchanged, since its indexes only fit the old
    // rows.
    clearSelectSet();
    dataSource_ = rows;
    reloadViews();
}

void VBM5BrowserViewController::setRowsKeepingSelection(VBRowList rows) {
    // Selected rows are remembered as objects, because their positions may change. With rows a, b,
    // c and index 2 selected, the new order c, a, b gives index 0. A selected row absent from the
    // new list drops out of the selection. The pointers are only compared, never followed, so it
    // does no harm if a row has been freed meanwhile.
    std::set<const VBBrowserRow*> selected;
    for (size_t i : selectSet_) {
        if (inRange(i)) {
            selected.insert(dataSource_[i].get());
        }
    }
    dataSource_ = std::move(rows);
    selectSet_.clear();
    for (size_t i = 0; i < dataSource_.size() && !selected.empty(); ++i) {
        if (selected.count(dataSource_[i].get())) {
            selectSet_.insert(i);
        }
    }
}

void VBM5BrowserViewController::showCachedRows(const VBRowList& rows) {
    // A stream still running could replace these rows a moment later, so it is cancelled first. A
    // cancelled stream calls no handler, which is why the HUD is closed here.
    cancelStream();
    nextGeneration();
    view_.dismissHUD();
    clearSelectSet();
    searchMode_ = false;  // the folder's rows are shown, not search results
    dataSource_ = rows;
    cacheDataSource_ = rows;
    reloadViews();
}

// --- enabling rules ---

void VBM5BrowserViewController::updateFrontAndBackButtonStatus() {
    view_.setButtonEnabled(VBM5BrowserView::Button::Back, navigation_.canGoBack());
    view_.setButtonEnabled(VBM5BrowserView::Button::Front, navigation_.canGoForward());
}

void VBM5BrowserViewController::updateDownloadDeleteShareButtons() {
    // Both buttons need at least one selected row in a real folder; search results and the disk
    // list leave them off.
    const bool on = !selectSet_.empty() && !searchMode_ && !atDiskList();
    view_.setButtonEnabled(VBM5BrowserView::Button::Download, on);
    view_.setButtonEnabled(VBM5BrowserView::Button::Delete, on);
}

void VBM5BrowserViewController::updateAllButtonsForSearchMode() {
    // The five buttons get the same state whatever is selected. When search mode ends, the finer
    // rules must therefore be applied after this, as searchFieldCleared() does.
    const bool on = !searchMode_;
    for (auto b : {VBM5BrowserView::Button::Upload, VBM5BrowserView::Button::Create,
                   VBM5BrowserView::Button::Sort, VBM5BrowserView::Button::Download,
                   VBM5BrowserView::Button::Delete}) {
        view_.setButtonEnabled(b, on);
    }
}

// --- listing and navigation ---

void VBM5BrowserViewController::httpRequestForFileListWithPath(const std::string& boxPath,
                                                               bool isBackground) {
    plat::logf("列表请求 %s", boxPath.c_str());
    // A background refresh works without the HUD; the rest of the request is the same, including
    // the cancelling of a running stream.
    if (!isBackground) {
        view_.showHUD(kLoading);
    }
    cancelStream();
    nextGeneration();
    // The lambdas below capture this as a plain pointer, so each one checks the weak copy before
    // it touches a member.
    std::weak_ptr<int> alive = alive_;
    VBFolderListing::Handler h;
    h.firstPart = [this, alive, boxPath](const VBFileRowList& rows) {
        if (!alive.lock()) {
            return;
        }
        // The folder's rows replace whatever was shown, search results included.
        searchMode_ = false;
        replaceRows(toRowList(rows));
        showFolderPath(boxPath);
        // The cache starts with the first part alone and grows later, in boundsDidChange() or when
        // the listing ends.
        cacheDataSource_ = toRowList(rows);
        view_.dismissHUD();
        updateUploadCreateListButtons();
        updateDownloadDeleteShareButtons();
    };
    h.finished = [this, alive](const VBFileRowList& rows) {
        if (!alive.lock()) {
            return;
        }
        searchMode_ = false;
        // Only the cache gets the full list; the shown rows stay as they are until the user
        // scrolls. With a first part of 50 rows out of 120, dataSource_ keeps 50 and
        // cacheDataSource_ holds 120. The gap between the two sizes is what boundsDidChange()
        // hands to the scroll check.
        cacheDataSource_ = toRowList(rows);
        updateUploadCreateListButtons();
        updateDownloadDeleteShareButtons();
    };
    h.refused = [this, alive](int64_t code) {
        if (alive.lock()) {
            listingRefused(code);
        }
    };
    h.failed = [this, alive](const plat::Error& error) {
        if (alive.lock()) {
            requestFailed(error);
            listingFailed(error);
        }
    };
    listing_.start(boxPath, std::move(h));
}

void VBM5BrowserViewController::boundsDidChange(double visibleOriginY, double documentHeight,
                                                double visibleHeight) {
    // Rows that arrived after the first part are still with the running listing.
    if (listing_.isRunning()) {
        cacheDataSource_ = toRowList(listing_.cacheList());
    }
    if (VBBrowserNavigation::shouldShowRest(visibleOriginY, documentHeight, visibleHeight,
                                            dataSource_.size(), cacheDataSource_.size(),
                                            searchMode_)) {
        // Once all is shown (hidden rows aside) further scrolling reloads nothing.
        VBRowList rows = visibleRows(cacheDataSource_);
        // The cache may count more rows than can ever be shown. With 120 cached and 2 hidden, 118
        // are visible; once dataSource_ has 118 the sizes match and nothing is reloaded, although
        // the cache is still larger.
        if (rows.size() != dataSource_.size()) {
            setRowsKeepingSelection(std::move(rows));
            reloadViews();
        }
    }
}

void VBM5BrowserViewController::backButtonClick() {
    // The current position is handed over with the step, and an empty result means there is
    // nowhere to go. The buttons are refreshed in both cases.
    if (auto q = navigation_.back(currentPosition())) {
        loadDataWithPathString(*q);
    }
    updateFrontAndBackButtonStatus();
}

void VBM5BrowserViewController::frontButtonClick() {
    if (auto q = navigation_.forward(currentPosition())) {
        loadDataWithPathString(*q);
    }
    updateFrontAndBackButtonStatus();
}

// --- search ---

void VBM5BrowserViewController::httpRequestForSearchFiles() {
    const std::string keyword = VBFileSearch::trimmedKeyword(view_.searchText());
    // The trimmed text is written back, so the field shows what is searched for. A blank text
    // stops right after that: the rows, the selection and a running stream are left alone.
    view_.setSearchText(keyword);
    if (keyword.empty()) {
        return;
    }
    clearSelectSet();
    cancelStream();
    nextGeneration();
    view_.showHUD(kLoading);
    std::weak_ptr<int> alive = alive_;
    VBFileSearch::Handler h;
    // The HUD closes with the first object, while the matches appear only when the search has
    // ended. Until then the folder's rows stay visible and can be selected.
    h.answered = [this, alive] {
        if (alive.lock()) {
            view_.dismissHUD();
        }
    };
    h.finished = [this, alive](const VBFileRowList& results) {
        if (!alive.lock()) {
            return;
        }
        searchMode_ = true;
        updateAllButtonsForSearchMode();
        // A selection made on the folder's rows while the search ran keeps only the numbers
        // that still name a row; the marks follow the rows now shown.
        for (size_t i : selectSet_) {
            // These row objects may also be in cacheDataSource_ and return when the search field
            // is cleared, so a mark left on them would show a selection that no longer exists.
            if (inRange(i)) {
                dataSource_[i]->isSelected = false;
            }
        }
        // cacheDataSource_ is left untouched, which lets searchFieldCleared() bring the folder
        // back without a request.
        dataSource_ = toRowList(results);
        // With rows 1 and 7 selected and three results, 7 is dropped and 1 stays, now meaning the
        // second result.
        std::erase_if(selectSet_, [&](size_t i) { return !inRange(i); });
        for (size_t i : selectSet_) {
            dataSource_[i]->isSelected = true;
        }
        reloadViews();
    };
    h.refused = [this, alive](int64_t) {
        if (alive.lock()) {
            view_.dismissHUD();
        }
    };
    h.failed = [this, alive](const plat::Error& error) {
        if (!alive.lock()) {
            return;
        }
        plat::logf("搜索失败 %s", error.describe().c_str());
        view_.dismissHUD();
        // The HUD is closed before the error is passed on, and searchMode_ is not changed, so the
        // rows shown before the search remain usable.
        requestFailed(error);
    };
    search_.start(keyword, searchRoot(), std::move(h));
}

void VBM5BrowserViewController::searchFieldCleared() {
    // A cancelled search calls no handler, so the HUD it may have opened is closed here.
    if (search_.isRunning()) {
        search_.cancel();
        nextGeneration();
        view_.dismissHUD();
    }
    if (!searchMode_) {
        return;  // the folder's rows are still shown
    }
    // The marks on the results are cleared while dataSource_ still holds them; the next lines put
    // the folder's cached rows back.
    clearSelectSet();
    searchMode_ = false;
    dataSource_ = visibleRows(cacheDataSource_);
    reloadViews();
    // The order matters: this call turns all five buttons on, and the two after it apply the rules
    // for the folder and for the selection, which is empty now.
    updateAllButtonsForSearchMode();
    updateUploadCreateListButtons();
    updateDownloadDeleteShareButtons();
}

bool VBM5BrowserViewController::searchFieldDoCommand(const std::string& selector) {
    if (selector == "insertNewline:") {
        httpRequestForSearchFiles();
    } else if (selector == "deleteBackward:") {
        plat::log("删除");
    }
    // The result is false for every selector, including the one that started a search, so no
    // command is reported as handled here.
    return false;
}

// --- cut, copy, paste ---

void VBM5BrowserViewController::storeTaskInfosWithSelectSet(const std::set<size_t>& rows,
                                                            const std::string& action) {
    auto folder = currentFolderBoxPath();
    if (!folder || searchMode_) {
        return;  // search results lie in other folders; disks are not copied
    }
    // The row numbers only have a meaning for the rows shown now, so the rows and their folder are
    // passed along with them.
    clipboard_.storeSelection(dataSource_, rows, *folder, action);
}

VBBrowserClipboard::PasteResult VBM5BrowserViewController::httpRequestForTask() {
    if (!mayWrite()) {
        return VBBrowserClipboard::PasteResult::Nothing;
    }
    auto folder = currentFolderBoxPath();
    if (!folder || searchMode_) {
        return VBBrowserClipboard::PasteResult::Nothing;
    }
    // The destination is the folder shown when the batch is built; should no folder be shown
    // by then (the disk list), the folder shown now.
    std::weak_ptr<int> alive = alive_;
    // The destination is a function, asked when the batch is built. If the paste began in "/a" and
    // "/b" is shown by then, the files go to "/b". With search results shown, or the controller
    // gone, it stays "/a".
    auto destination = [this, alive, asked = *folder] {
        if (!alive.lock() || searchMode_) {
            return asked;
        }
        return currentFolderBoxPath().value_or(asked);
    };
    return clipboard_.paste(destination, VBM5DeviceEntity::sharedEntity().deviceVersion(), model_,
                            view_);
}

void VBM5BrowserViewController::batchComplete(const std::function<void()>& reload) {
    clipboard_.onBatchComplete(view_, reload);
}

// --- new folder, rename, delete ---

void VBM5BrowserViewController::createFileButtonClick() {
    if (!mayWrite()) {
        return;
    }
    httpRequestForCreateFinder();
}

void VBM5BrowserViewController::httpRequestForCreateFinder() {
    auto folder = currentFolderBoxPath();
    if (!folder || searchMode_) {
        return;
    }
    view_.showHUD(kLoading);
    std::weak_ptr<int> alive = alive_;
    VBNewFolderRequest::Handler h;
    // Tells the request whether its folder is still the one on screen. The path is compared with
    // the one captured at the start, so a move to another folder or a finished search makes it
    // false.
    h.stillShown = [this, alive, f = *folder] {
        return alive.lock() && !searchMode_ && currentFolderBoxPath() == f;
    };
    h.created = [this, alive](const VBFileRow& row) {
        if (!alive.lock()) {
            return;
        }
        listing_.rowCreated(row);  // a listing of the folder still running keeps it
        view_.dismissHUD();
        clearSelectSet();
        // This relies on the new folder already being the first row of dataSource_ when the
        // handler runs; an empty list here would be indexed out of range.
        selectSet_.insert(0);
        dataSource_[0]->isSelected = true;
        // The views are reloaded before editing begins, so that they have an item for the new row
        // whose name can be opened.
        reloadViews();
        editSpecificRow(0);
        updateDownloadDeleteShareButtons();
    };
    h.createdElsewhere = [this, alive](const VBFileRow&) {
        if (alive.lock()) {
            view_.dismissHUD();
        }
    };
    h.refused = [this, alive] {
        if (!alive.lock()) {
            return;
        }
        view_.dismissHUD();
        alert("新建文件夹", "创建失败，请重试");
    };
    h.failed = [this, alive](const plat::Error& error) {
        if (!alive.lock()) {
            return;
        }
        requestFailed(error);
        view_.dismissHUD();
        alert("新建文件夹", "请求失败，请重试");
    };
    newFolder_.start(*folder, std::move(h));
}

size_t VBM5BrowserViewController::editableStemLength(const std::string& name) {
    // The last dot counts: "photo.tar.gz" gives 9, the length of "photo.tar". A name without a dot
    // is selected whole, "notes" giving 5, and ".profile" gives 0. The length is in bytes, not
    // characters.
    auto dot = name.rfind('.');
    return dot == std::string::npos ? name.size() : dot;
}

void VBM5BrowserViewController::editSpecificRow(size_t row) {
    // Disk rows and indexes out of range give no file row, so their names are never opened for
    // editing.
    auto file = inRange(row) ? asFileRow(dataSource_[row]) : nullptr;
    if (!file) {
        return;
    }
    view_.editName(row, editableStemLength(file->fileName));
}

void VBM5BrowserViewController::renameCurrentCellWithNewName(const std::string& name, size_t row) {
    auto file = inRange(row) ? asFileRow(dataSource_[row]) : nullptr;
    // An unchanged name ends here, before thumbnails are purged or a request is made. A name
    // refused by the check in VBItemRename is reported as the old one and so ends here too.
    if (!file || name == file->fileName) {
        return;
    }
    auto folder = currentFolderBoxPath();
    if (!folder) {
        return;
    }
    // The old path is built while the row still has its old name. Both purges run, whether the row
    // is a file or a folder: the exact one for the item itself, the prefix one for what is stored
    // below it.
    const std::string oldPath = *folder + "/" + file->fileName;
    if (purge_.exact) {
        purge_.exact(oldPath);
    }
    if (purge_.prefix) {
        purge_.prefix(oldPath);
    }
    std::weak_ptr<int> alive = alive_;
    httpRequestForRenameFileWithNewName(name, file, [this, alive, row, file] {
        if (!alive.lock()) {
            return;
        }
        // The row may have moved meanwhile; it is reloaded where it stands now.
        if (inRange(row) && dataSource_[row] == file) {
            reloadViewsWithSpecificRow(row);
        }
    });
}

void VBM5BrowserViewController::httpRequestForRenameFileWithNewName(const std::string& name,
                                                                    const VBFileRow& row,
                                                                    std::function<void()> result) {
    auto folder = currentFolderBoxPath();
    // The answer is kept for the whole request, so the HUD is dismissed exactly when this call has
    // shown it.
    const bool hud = showsRenameHUD();
    if (hud) {
        view_.showHUD(kLoading);
    }
    std::weak_ptr<int> alive = alive_;
    // Used both when the rename is done and when nothing was sent. The result callback reloads the
    // row, which shows the new name in the first case and the old one in the second.
    auto finish = [this, alive, hud, result] {
        if (!alive.lock()) {
            return;
        }
        if (result) {
            result();
        }
        if (hud) {
            view_.dismissHUD();
        }
    };
    VBRenameRequest::Handler h;
    h.done = finish;
    h.refused = [this, alive] {
        if (alive.lock()) {
            alert("重命名", "重命名失败，请重试");
        }
    };
    h.failed = [this, alive](const plat::Error& error) {
        if (!alive.lock()) {
            return;
        }
        requestFailed(error);
        alert("重命名", "请求失败，请重试");
    };
    // A name naming no single item, or an unchanged one, sends nothing: the old name shows.
    if (!folder || !rename_.start(row, name, *folder, std::move(h))) {
        finish();
    }
}

void VBM5BrowserViewController::deleteButtonClick() {
    deleteRowsAfterAsking(selectSet_);
}

void VBM5BrowserViewController::deleteRowsAfterAsking(const std::set<size_t>& rows) {
    if (rows.empty() || !mayWrite()) {
        return;
    }
    const std::set<size_t> chosen = rows;  // may be the selection, which the alert may change
    // The alert blocks until a button is pressed; only the first button leads to the request.
    if (view_.runWarningAlert("文件删除", "删除后无法恢复，确定删除吗？", kOk, "取消")) {
        httpRequestForDeleteFileWithSelectIndexs(chosen);
    }
}

void VBM5BrowserViewController::httpRequestForDeleteFileWithSelectIndexs(
    const std::set<size_t>& rows) {
    const std::set<size_t> chosen = rows;  // may be the selection itself
    // Cleared before the batch starts, because deleted rows shift the ones behind them and the old
    // indexes would then point at other rows.
    clearSelectSet();
    view_.showHUD(kLoading);
    auto folder = currentFolderBoxPath();
    std::weak_ptr<int> alive = alive_;
    VBDeleteBatch::Handler h;
    h.deleted = [this, alive](const VBFileRow& row, const std::string& path) {
        if (!alive.lock()) {
            return;
        }
        listing_.rowDeleted(row.get());  // a listing still running does not bring it back
        // A folder is purged by prefix, to catch the thumbnails of everything below it; a file
        // needs only its own entry removed.
        auto& purge = row->isdir ? purge_.prefix : purge_.exact;
        if (purge) {
            purge(path);
        }
    };
    h.requestFailed = [this, alive](const plat::Error& error) {
        if (alive.lock()) {
            requestFailed(error);
        }
    };
    h.finished = [this, alive](int64_t succeeded, int64_t failed) {
        if (!alive.lock()) {
            return;
        }
        view_.dismissHUD();
        alert("提醒", VBDeleteBatch::resultMessage(succeeded, failed));
        // The views are reloaded once, after the whole batch, and not for each deleted row.
        reloadViews();
        updateDownloadDeleteShareButtons();
    };
    // Without a folder or in search mode the batch is not started at all, and the count of 0 leads
    // to the clean-up below.
    const size_t sent = folder && !searchMode_ ? delete_.start(chosen, *folder, std::move(h)) : 0;
    if (sent == 0) {
        // Nothing to delete: no answer will come to close the HUD.
        view_.dismissHUD();
        updateDownloadDeleteShareButtons();
    }
}

// --- the grid's and the list's data source and selection ---

std::optional<std::string> VBM5BrowserViewController::listCellText(size_t row,
                                                                   Column column) const {
    // No value means the cell has no text to give: a bad index, or a column other than the name
    // for a disk. A folder's size is different, an empty string.
    if (!inRange(row)) {
        return std::nullopt;
    }
    if (auto disk = asDiskRow(dataSource_[row])) {
        if (column != Column::Name) {
            return std::nullopt;
        }
        return VBDiskListOperation::diskNameWithDiskInfo(*disk).value_or(disk->diskName);
    }
    auto file = asFileRow(dataSource_[row]);
    if (!file) {
        return std::nullopt;
    }
    switch (column) {
        case Column::Name:
            return file->fileName;
        case Column::Time:
            return model_.detailTimeStringFromTimeStamp(double(file->mTimestamp));
        case Column::Type:
            return VBSpaceControlModel::typeStringWithFileInfo(*file);
        case Column::Size:
            return file->isdir ? std::string()
                               : VBSizeOperationTool::transformedValue(double(file->fileSize));
    }
    return std::nullopt;
}

void VBM5BrowserViewController::collectionViewDidSelectItems(const std::set<size_t>& rows) {
    std::set<size_t> valid;
    for (size_t r : rows) {
        if (inRange(r)) {
            valid.insert(r);
        }
    }
    // A name can be edited only when this call selects a single item outside the disk list, so
    // selecting several at once locks their names.
    const bool editable = rows.size() == 1 && !atDiskList();
    for (size_t r : valid) {
        view_.selectGridItems({r});
        dataSource_[r]->isSelected = true;
        view_.setGridItemNameEditable(r, editable && !isDiskRow(r));
        // Items are added to the selection, not put in its place; the grid reports those that left
        // it through collectionViewDidDeselectItems().
        selectSet_.insert(r);
    }
    updateDownloadDeleteShareButtons();
    // The list is emptied and then given the whole selection, so it matches the grid even if it
    // showed other rows before.
    view_.deselectAllListRows();
    view_.selectListRows(selectSet_);
}

void VBM5BrowserViewController::collectionViewDidDeselectItems(const std::set<size_t>& rows) {
    // While shiftSelect is set, deselections reported by the grid are ignored and the selection
    // can only grow.
    if (shiftSelect) {
        return;
    }
    for (size_t r : rows) {
        if (!inRange(r)) {
            // An index beyond the rows has no item or mark to update, but it still has to leave
            // the set.
            selectSet_.erase(r);
            continue;
        }
        view_.deselectGridItems({r});
        dataSource_[r]->isSelected = false;
        view_.setGridItemNameEditable(r, false);
        selectSet_.erase(r);
    }
    updateDownloadDeleteShareButtons();
}

std::set<size_t> VBM5BrowserViewController::tableViewSelectionIndexesForProposedSelection(
    const std::set<size_t>& rows) {
    // Without shiftSelect the proposed rows replace the selection; with it they are added. The
    // grid is updated before the set is cleared, because the set tells which items lose their
    // look.
    if (!shiftSelect) {
        deselectCollectionViewItemWithSet(selectSet_);
        clearSelectSet();
    }
    if (rows.size() == 1 && !atDiskList() && inRange(*rows.begin()) && !isDiskRow(*rows.begin())) {
        view_.setListCellNameEditable(*rows.begin(), true);
        selectSet_.insert(*rows.begin());
        updateDownloadDeleteShareButtons();
    } else {
        for (size_t r : rows) {
            if (inRange(r)) {
                selectSet_.insert(r);
            }
        }
        updateDownloadDeleteShareButtons();
    }
    // The grid gets the complete selection, which with shiftSelect may be larger than the rows
    // proposed.
    selectCollectionViewItemWithSet(selectSet_);
    // The proposal is returned unchanged, so the list is not kept from selecting any of it.
    return rows;
}

void VBM5BrowserViewController::selectTableViewRowWithSet(const std::set<size_t>& rows) {
    view_.selectListRows(rows);
}

void VBM5BrowserViewController::changeTableViewSelectRowWithSet(const std::set<size_t>& rows) {
    view_.deselectAllListRows();
    // The grid follows too, so the two views never show different selections.
    deselectCollectionViewItemWithSet(selectSet_);
    // Clearing comes after the grid has been told, since the call above reads selectSet_ itself.
    clearSelectSet();
    selectTableViewRowWithSet(rows);
    for (size_t r : rows) {
        if (inRange(r)) {
            selectSet_.insert(r);
        }
    }
    selectCollectionViewItemWithSet(selectSet_);
    updateDownloadDeleteShareButtons();
}

void VBM5BrowserViewController::selectCollectionViewItemWithSet(const std::set<size_t>& rows) {
    std::set<size_t> valid;
    for (size_t r : rows) {
        if (inRange(r)) {
            valid.insert(r);
        }
    }
    // Indexes out of range are left out above, so the view is only given rows that exist in
    // dataSource_.
    view_.selectGridItems(valid);
}

void VBM5BrowserViewController::deselectCollectionViewItemWithSet(const std::set<size_t>& rows) {
    std::set<size_t> valid;
    for (size_t r : rows) {
        if (inRange(r)) {
            valid.insert(r);
        }
    }
    view_.deselectGridItems(valid);
}

void VBM5BrowserViewController::changeCollectionViewSelectIndexPathWithSet(
    const std::set<size_t>& rows) {
    // The counterpart for the grid: it replaces the selection and the grid's look but sends
    // nothing to the list.
    deselectCollectionViewItemWithSet(selectSet_);
    clearSelectSet();
    selectCollectionViewItemWithSet(rows);
    for (size_t r : rows) {
        if (inRange(r)) {
            selectSet_.insert(r);
        }
    }
    updateDownloadDeleteShareButtons();
}

// --- the context menu ---

void VBM5BrowserViewController::setupMouseRightMenuShow(bool show) {
    menuAttached_ = show;
    view_.setContextMenuAttached(show);
    // The setting is also stored on each row shown, and the reload afterwards lets both views pick
    // it up.
    for (const auto& r : dataSource_) {
        r->isRightMouseDisable = !show;
    }
    view_.reloadViews();
}

VBContextMenuEntries VBM5BrowserViewController::menuNeedsUpdate(
    std::optional<size_t> clickedListRow) {
    plat::log("item menu need update");
    // A clicked row counts only while the list is visible and the index is valid; in the grid this
    // is false.
    const bool rowClick = listShown_ && clickedListRow && inRange(*clickedListRow);
    auto e = vbmenus::contextMenuEntries(searchMode_, atDiskList(), rowClick, !clipboard_.empty(),
                                         lastViewSub_);
    // The value is kept and passed in again at the next update, so each menu is built with the
    // outcome of the one before.
    lastViewSub_ = e.viewSub;
    return e;
}

std::set<size_t> VBM5BrowserViewController::selectionOrRow(size_t row) const {
    // A click inside the selection acts on all of it, a click outside on that row alone. With 1, 2
    // and 5 selected, clicking 2 gives all three and clicking 3 gives just 3. The selection itself
    // is not changed.
    if (selectSet_.count(row)) {
        return selectSet_;
    }
    return {row};
}

void VBM5BrowserViewController::downloadMenuItemAction(size_t clickedRow) {
    downloadFileWithSelectIndexs(selectionOrRow(clickedRow));
}

void VBM5BrowserViewController::moveMenuItemAction(size_t clickedRow) {
    storeTaskInfosWithSelectSet(selectionOrRow(clickedRow), "move");
}

void VBM5BrowserViewController::dulpMenuItemAction(size_t clickedRow) {
    storeTaskInfosWithSelectSet(selectionOrRow(clickedRow), "copy");
}

void VBM5BrowserViewController::renameMenuItemAction(size_t clickedRow) {
    auto file = inRange(clickedRow) ? asFileRow(dataSource_[clickedRow]) : nullptr;
    if (!file) {
        return;
    }
    // The clicked row becomes the only selected one in both views before its name is opened.
    changeTableViewSelectRowWithSet({clickedRow});
    view_.editName(clickedRow, editableStemLength(file->fileName));
}

// --- a grid item's own menu ---

VBItemMenuEntries VBM5BrowserViewController::menuUpdateWithIndexPath(size_t) {
    return vbmenus::itemMenuEntries(searchMode_, atDiskList(), !clipboard_.empty());
}

void VBM5BrowserViewController::openMenuInItemWithIndexPath(size_t row) {
    // The grid item actions below ignore the index they get and work on selectSet_, so the clicked
    // item must be in it before the menu is used. An item already selected keeps the whole
    // selection.
    if (!selectSet_.count(row)) {
        changeCollectionViewSelectIndexPathWithSet({row});
    }
    std::string text;
    for (size_t i : selectSet_) {
        // The separator is left out for the first number, so 0 and 2 are logged as "0, 2".
        text += (text.empty() ? "" : ", ") + std::to_string(i);
    }
    plat::logf("select set:{(%s)}", text.c_str());
}

void VBM5BrowserViewController::menuDownloadItemWithIndexPath(size_t) {
    downloadFileWithSelectIndexs(selectSet_);
}

void VBM5BrowserViewController::menuMoveItemWithIndexPath(size_t) {
    storeTaskInfosWithSelectSet(selectSet_, "move");
}

void VBM5BrowserViewController::menuDuplItemWithIndexPath(size_t) {
    storeTaskInfosWithSelectSet(selectSet_, "copy");
}

void VBM5BrowserViewController::menuPasteItemWithIndexPath(size_t) {
    httpRequestForTask();
}

// --- keys ---

void VBM5BrowserViewController::gridOperation(uint64_t code) {
    // Search results accept no key operation at all, and the disk list refuses copy and cut.
    if (searchMode_ || (atDiskList() && (code == VBOperationCopy || code == VBOperationCut))) {
        return;
    }
    switch (code) {
        case VBOperationDelete:
            if (!selectSet_.empty()) {
                deleteButtonClick();
            }
            break;
        case VBOperationCopy:
            storeTaskInfosWithSelectSet(selectSet_, "copy");
            break;
        case VBOperationPaste:
            httpRequestForTask();
            break;
        case VBOperationCut:
            storeTaskInfosWithSelectSet(selectSet_, "move");
            break;
        case VBOperationBack:
            if (navigation_.canGoBack()) {
                backButtonClick();
            }
            break;
        default:
            plat::logf("operation %llu", static_cast<unsigned long long>(code));
    }
}

void VBM5BrowserViewController::listOperation(uint64_t code) {
    // The list also refuses delete on the disk list. Apart from delete, the keys are handled as in
    // the grid.
    if (searchMode_ || (atDiskList() && (code == VBOperationCopy || code == VBOperationCut ||
                                         code == VBOperationDelete))) {
        return;
    }
    if (code == VBOperationDelete) {
        deleteButtonClick();
        return;
    }
    gridOperation(code);
}

void VBM5BrowserViewController::modifierChanged(uint64_t code) {
    plat::log(vbmenus::modifierConsoleText(code));
}

void VBM5BrowserViewController::keyUp(uint64_t modifierFlags) {
    if (vbmenus::isShiftSelectFlags(modifierFlags)) {
        shiftSelect = true;
    }
}

void VBM5BrowserViewController::keyDown(uint64_t modifierFlags) {
    if (vbmenus::isShiftSelectFlags(modifierFlags)) {
        shiftSelect = false;
    }
}

// --- view options ---

void VBM5BrowserViewController::gridMenuItemAction() {
    // listShown_ has to follow the visible view, because menuNeedsUpdate() uses it to decide
    // whether a clicked list row counts.
    listShown_ = false;
    view_.showGridView(true);
    updateViewMenuItemState(0);
}

void VBM5BrowserViewController::listMenuItemAction() {
    listShown_ = true;
    view_.showGridView(false);
    updateViewMenuItemState(1);
}

void VBM5BrowserViewController::updateViewMenuItemState(int state) {
    // Only 0 (grid) and 1 (list) are accepted; another value changes neither the stored state nor
    // the ticks.
    if (state != 0 && state != 1) {
        return;
    }
    viewMenuState_ = state;
    view_.setViewMenuTicks(state == 0);
}

void VBM5BrowserViewController::sortShownRows(int sortType) {
    auto folder = currentFolderBoxPath();
    if (!folder || searchMode_) {
        return;  // disks and search results are not sorted
    }
    VBRowList sorted = toRowList(
        VBSpaceControlModel::classifyArrayForIsDirWithArray(fileRowsOf(dataSource_), sortType));
    // Sorting moves rows to new indexes, so the selection is carried over by row object and the
    // same files stay selected.
    setRowsKeepingSelection(std::move(sorted));
    // The sorted rows are stored under the folder's path, so the model's copy of this folder has
    // the order now shown.
    model_.cacheFileListWithFileList(dataSource_, *folder);
    reloadViews();
}

void VBM5BrowserViewController::nameMenuItemAction() {
    sortShownRows(1);
    // The tick is set even when sortShownRows() returned early, as it does for disks and search
    // results.
    updateListMenuItemState(0);
}

void VBM5BrowserViewController::sizeMenuItemAction() {
    sortShownRows(5);
    updateListMenuItemState(1);
}

void VBM5BrowserViewController::updateListMenuItemState(int state) {
    if (state != 0 && state != 1) {
        return;
    }
    listMenuState_ = state;
    view_.setSortMenuTicks(state);
}

// --- uploads ---

void VBM5BrowserViewController::uploadButtonClick() {
    if (!mayUpload()) {
        return;
    }
    std::weak_ptr<int> alive = alive_;
    view_.beginUploadPanel([this, alive](std::vector<std::string> paths) {
        if (!alive.lock()) {
            return;
        }
        // The system's application folders themselves are not offered for upload.
        std::erase_if(paths, [](const std::string& p) {
            std::string url = "file://" + p;
            if (url.empty() || url.back() != '/') {
                url += '/';
            }
            return !VBBrowserUpload::panelValidateURL(url);
        });
        if (!paths.empty()) {
            uploadWithURLs(paths);
        }
    });
}

void VBM5BrowserViewController::uploadWithURLs(const std::vector<std::string>& localPaths) {
    upload_->uploadWithURLs(localPaths);
}

void VBM5BrowserViewController::dropURLs(const std::vector<std::string>& urls) {
    // Only local paths are taken from the dropped URLs; a drop without any is logged and starts no
    // upload.
    auto paths = VBBrowserUpload::localPathsFromURLs(urls);
    if (paths.empty()) {
        plat::log("拖入的不是本地文件");
        return;
    }
    uploadWithURLs(paths);
}

// --- downloads and opening ---

void VBM5BrowserViewController::downloadButtonClick() {
    // The button goes off at once, and after two seconds the normal rule sets it again. A change
    // of selection in between applies the same rule earlier.
    view_.setButtonEnabled(VBM5BrowserView::Button::Download, false);
    std::weak_ptr<int> alive = alive_;
    plat::mainQueue().after(2.0, [this, alive] {
        if (alive.lock()) {
            updateDownloadDeleteShareButtons();
        }
    });
    downloadFileWithSelectIndexs(selectSet_);
}

void VBM5BrowserViewController::doubleClickRowOrItemWithIndex(size_t row) {
    if (!inRange(row)) {
        return;
    }
    // Search results are handled first, because their rows lie in different folders and must be
    // opened by their own path, not by index in the folder shown.
    if (searchMode_) {
        doubleClickSearchRowOrItemWithIndex(row);
        return;
    }
    if (isDiskRow(row)) {
        openFolderAtIndex(row);
        return;
    }
    auto file = asFileRow(dataSource_[row]);
    if (!file) {
        return;
    }
    if (file->isdir) {
        openFolderAtIndex(row);
        return;
    }
    const auto kind = VBDetailTypeTool::fileTypeWithFileName(file->fileName);
    // A film or a piece of music is downloaded along with the selection it belongs to; another
    // kind of file is downloaded alone, even if more rows are selected.
    if (kind == VBDetailTypeTool::kVideo || kind == VBDetailTypeTool::kAudio) {
        downloadFileWithSelectIndexs(selectionOrRow(row));
        return;
    }
    downloadFileWithFileInfo(file);
}

void VBM5BrowserViewController::doubleClickSearchRowOrItemWithIndex(size_t row) {
    auto file = inRange(row) ? asFileRow(dataSource_[row]) : nullptr;
    // The stored path is the only way to reach a search result, so a row without one does nothing.
    if (!file || file->filePath.empty()) {
        return;
    }
    if (file->isdir) {
        openSearchFolder(file->filePath);
        return;
    }
    // Films and music are opened in the player and pictures in the picture window, without a
    // download. Other kinds are downloaded by path and size.
    const auto kind = VBDetailTypeTool::fileTypeWithFileName(file->fileName);
    if (kind == VBDetailTypeTool::kVideo || kind == VBDetailTypeTool::kAudio) {
        view_.openVideoWindow(file->filePath);
        return;
    }
    if (kind == VBDetailTypeTool::kPicture) {
        view_.openImageWindow(file->filePath);
        return;
    }
    downloadFileWithPath(file->filePath, static_cast<int64_t>(file->fileSize));
}

void VBM5BrowserViewController::tableviewDoubleClick() {
    // The row comes from the selection, not from the click, so a double click with no row or
    // several rows selected opens nothing.
    if (selectSet_.size() == 1) {
        doubleClickRowOrItemWithIndex(*selectSet_.begin());
    }
}
