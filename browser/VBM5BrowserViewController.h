#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "browser/VBBrowserClipboard.h"
#include "browser/VBBrowserDownload.h"
#include "browser/VBBrowserMenus.h"
#include "browser/VBBrowserNavigation.h"
#include "browser/VBBrowserUpload.h"
#include "browser/VBDeleteBatch.h"
#include "browser/VBFileInfoBean.h"
#include "browser/VBFileSearch.h"
#include "browser/VBFolderListing.h"
#include "browser/VBM5BrowserView.h"
#include "browser/VBNewFolderRequest.h"
#include "browser/VBRenameRequest.h"
#include "browser/VBSpaceControlModel.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/NotificationCenter.h"

// What my space and share space have in common: the shown rows and the folder's cache list,
// the selection shared by the grid and the list, search mode, the back and forward stores, the
// list model, the running stream (a listing or a search; each new listing, search or disk list
// cancels it), the enabling rules of the tool bar, listing, navigation, search, new folder,
// rename, delete, the grid's and list's data source and selection events, the menus, keys and
// view options, uploads and downloads, and the opening of a row. The two
// subclasses supply what differs: the root and the disk list, the folder's box path, the path
// bar, the read-only rule and the reaction to failures.
//
// Sound where the first design was loose:
//   - a selection number past the shown rows (search results arriving while a selection made
//     on the folder's rows stands) is dropped, never indexed;
//   - search results are never replaced by the folder's rows when scrolling;
//   - a listing the box refuses (an object with an error code, no list, no count) ends the
//     request: the HUD goes and the rows stay;
//   - a delete set that sends nothing closes the HUD at once;
//   - a reply to a request that a newer navigation has overtaken (a disk list, a new folder)
//     no longer changes the rows of the folder shown now;
//   - nothing is uploaded while search results are shown (their names are not the folder's,
//     so a same-name item of the folder could not be set aside first).
// Main thread only: view events, notifications and the replies all arrive there.
class VBM5BrowserViewController {
  public:
    // The list's four columns.
    enum class Column { Name, Time, Type, Size };

    // What the browsers purge from the thumbnail cache: by default the shared thumbnail
    // loader's exact and prefix purges of the path's key; unset parts do nothing.
    struct ThumbnailPurge {
        std::function<void(const std::string& boxPath)> exact;
        std::function<void(const std::string& boxPath)> prefix;
    };

    virtual ~VBM5BrowserViewController();
    VBM5BrowserViewController(const VBM5BrowserViewController&) = delete;
    VBM5BrowserViewController& operator=(const VBM5BrowserViewController&) = delete;

    // --- life cycle ---

    // The set-up of the views, the first disk list (with the HUD), the observations and the
    // back and forward buttons.
    void viewDidLoad();
    virtual void viewWillAppear() {}
    void viewWillDisappear() { clearSelectStatus(); }

    // --- state ---

    const VBRowList& dataSource() const { return dataSource_; }
    const VBRowList& cacheDataSource() const { return cacheDataSource_; }
    const std::set<size_t>& selectSet() const { return selectSet_; }
    bool searchMode() const { return searchMode_; }
    bool shiftSelect = false;
    const std::string& shownPath() const { return shownPath_; }
    const VBBrowserNavigation& navigation() const { return navigation_; }
    VBSpaceControlModel& model() { return model_; }
    // The stream id of the running listing or search.
    std::optional<int64_t> streamId() const;
    // The box folder shown (its box path); nothing at my space's disk list or when the shown
    // path names no listed disk.
    virtual std::optional<std::string> currentFolderBoxPath() const = 0;

    void setThumbnailPurge(ThumbnailPurge purge) { purge_ = std::move(purge); }
    VBBrowserUpload& upload() { return *upload_; }
    VBBrowserDownload& download() { return *download_; }

    // --- selection and reloads ---

    void clearSelectStatus();
    void clearSelectSet();
    virtual void reloadViews();
    void reloadViewsWithSpecificRow(size_t row);

    // --- enabling rules ---

    void updateFrontAndBackButtonStatus();
    virtual void updateUploadCreateListButtons() = 0;
    void updateDownloadDeleteShareButtons();
    void updateAllButtonsForSearchMode();

    // --- listing and navigation ---

    // Starts the streamed listing of a box folder; with the HUD unless in the background.
    void httpRequestForFileListWithPath(const std::string& boxPath, bool isBackground);
    // Shows a folder (my space: a shown or a box path; share space: a box path), from the
    // cache at once when it holds the folder, then refreshed in the background.
    virtual void loadDataWithPathString(const std::string& path) = 0;
    // The clip view of the grid or the list scrolled: shows the rest of the cache list when
    // its top passed 0.7 of the scroll range.
    void boundsDidChange(double visibleOriginY, double documentHeight, double visibleHeight);
    virtual void homeButtonClick() = 0;
    void backButtonClick();
    void frontButtonClick();
    // An item of the path bar was clicked; its path is a shown path.
    virtual void pathControlClick(const std::string& clickedShownPath) = 0;
    virtual void refreshButtonClick() = 0;
    // A folder row (or my space's disk row) was opened; other rows are opened elsewhere.
    virtual void openFolderAtIndex(size_t row) = 0;
    // A batch of device tasks ended ("VBTaskCompleteNoti"): the folder shown is read again.
    virtual void taskComplete() = 0;

    // --- search ---

    // Searches for the trimmed text of the search field (which then shows it trimmed).
    void httpRequestForSearchFiles();
    // A command of the search field's editor ("insertNewline:" is the Return key, which
    // searches); the field handles every command as usual, so the answer is always false.
    bool searchFieldDoCommand(const std::string& selector);
    // The search field was emptied (its clear button, or every character deleted): a running
    // search is cancelled and, when search results are shown, the folder (or the disk list)
    // where the search started is shown again as it was, with its buttons. Otherwise nothing.
    void searchFieldCleared();

    // --- cut, copy, paste ---

    // Cut ("move") or copy ("copy") of the rows at these numbers of the shown rows: the
    // clipboard holds them alone (none: it is emptied). Search results and the disk list are
    // not cut or copied.
    void storeTaskInfosWithSelectSet(const std::set<size_t>& rows, const std::string& action);
    // Paste into the folder shown (my space: only onto a mounted disk).
    VBBrowserClipboard::PasteResult httpRequestForTask();
    const VBBrowserClipboard& clipboard() const { return clipboard_; }

    // --- new folder, rename, delete ---

    void createFileButtonClick();
    void httpRequestForCreateFinder();
    void editSpecificRow(size_t row);
    // The edit field of a list cell or of a grid item ended with this name.
    void renameCurrentCellWithNewName(const std::string& name, size_t row);
    void renameCurrentItemWithNewName(const std::string& name, size_t row) {
        renameCurrentCellWithNewName(name, row);
    }
    // Renames the row on the box; `result` runs exactly once, whatever the outcome.
    void httpRequestForRenameFileWithNewName(const std::string& name, const VBFileRow& row,
                                             std::function<void()> result);
    // The tool bar's delete: deleteRowsAfterAsking(the selection).
    void deleteButtonClick();
    // Every delete of box files the user starts (tool bar, keys of the grid and the list,
    // context menus of both, grid items' menus) comes here: the read-only rule (my space: a
    // read-only disk deletes nothing and says so), then the question "删除后无法恢复，确定删除
    // 吗？"; only "确定" deletes the rows.
    void deleteRowsAfterAsking(const std::set<size_t>& rows);
    // Deletes the rows on the box at once (after deleteRowsAfterAsking's checks).
    void httpRequestForDeleteFileWithSelectIndexs(const std::set<size_t>& rows);
    // The number of leading bytes of a name that name editing selects: the name without its
    // last extension ("a.tar.gz" -> "a.tar"), or all of it.
    static size_t editableStemLength(const std::string& name);

    // --- the grid's and the list's data source and selection ---

    size_t numberOfItems() const { return dataSource_.size(); }
    // The text of one list cell; nothing where no cell is made.
    std::optional<std::string> listCellText(size_t row, Column column) const;
    void collectionViewDidSelectItems(const std::set<size_t>& rows);
    void collectionViewDidDeselectItems(const std::set<size_t>& rows);
    // The list proposes a selection; the answer is the proposal, unchanged.
    std::set<size_t> tableViewSelectionIndexesForProposedSelection(const std::set<size_t>& rows);
    void selectTableViewRowWithSet(const std::set<size_t>& rows);
    void changeTableViewSelectRowWithSet(const std::set<size_t>& rows);
    void selectCollectionViewItemWithSet(const std::set<size_t>& rows);
    void deselectCollectionViewItemWithSet(const std::set<size_t>& rows);
    void changeCollectionViewSelectIndexPathWithSet(const std::set<size_t>& rows);

    // --- the context menu ---

    // The main window brings this browser to the front (true) or another view: only the
    // browser in front answers right clicks (its grid and list carry the context menu; each
    // row's flag tells its grid item whether to offer its own).
    void setupMouseRightMenuShow(bool show);
    bool contextMenuAttached() const { return menuAttached_; }
    // The entries to show before the context menu opens; `clickedListRow`: the row of the list
    // the click hit, while the list is shown (nothing: a click beside the rows or in the grid).
    VBContextMenuEntries menuNeedsUpdate(std::optional<size_t> clickedListRow);
    void refreshMenuItemAction() { refreshButtonClick(); }
    void createMenuItemAction() { createFileButtonClick(); }
    void openMenuItemAction(size_t clickedRow) { doubleClickRowOrItemWithIndex(clickedRow); }
    void downloadMenuItemAction(size_t clickedRow);
    void moveMenuItemAction(size_t clickedRow);
    void dulpMenuItemAction(size_t clickedRow);
    void pasteMenuItemAction() { httpRequestForTask(); }
    // Opens the clicked row's name for editing; the selection becomes that row alone.
    void renameMenuItemAction(size_t clickedRow);
    // My space deletes at once; share space asks first.
    virtual void deleteMenuItemAction(size_t clickedRow) = 0;
    // The selection when it holds the row, else the row alone.
    std::set<size_t> selectionOrRow(size_t row) const;

    // --- a grid item's own menu ---

    VBItemMenuEntries menuUpdateWithIndexPath(size_t row);
    // The item's menu opens: the selection becomes the item alone unless it holds it.
    void openMenuInItemWithIndexPath(size_t row);
    void menuOpenItemWithIndexPath(size_t row) { doubleClickRowOrItemWithIndex(row); }
    void menuDownloadItemWithIndexPath(size_t row);
    void menuMoveItemWithIndexPath(size_t row);
    void menuDuplItemWithIndexPath(size_t row);
    void menuPasteItemWithIndexPath(size_t row);
    // My space asks (read-only rule); share space deletes the selection at once.
    virtual void menuDeleteItemWithIndexPath(size_t row) = 0;
    // A grid item's double click.
    void selectCurrentItemWithIndexPath(size_t row) { doubleClickRowOrItemWithIndex(row); }

    // --- keys ---

    // Operation codes of the grid's and the list's keys (VBOperationCode).
    void gridOperation(uint64_t code);
    void listOperation(uint64_t code);
    // A modifier code of either view: a console line only.
    void modifierChanged(uint64_t code);
    // The browser's own key events (releases and presses the views pass on), with their
    // modifier flags: Command alone or Shift alone turns shift-select on (release) or off
    // (press).
    void keyUp(uint64_t modifierFlags);
    void keyDown(uint64_t modifierFlags);

    // --- view options ---

    void gridMenuItemAction();
    void listMenuItemAction();
    // 0: the grid entries ticked, 1: the list entries; other values change nothing.
    void updateViewMenuItemState(int state);
    // Sorts the rows shown by name (size), folders first, and keeps them in the list cache.
    void nameMenuItemAction();
    void sizeMenuItemAction();
    // 0: the name entries ticked, 1: the size entries; other values change nothing.
    void updateListMenuItemState(int state);
    bool listShown() const { return listShown_; }
    int viewMenuState() const { return viewMenuState_; }
    std::optional<int> listMenuState() const { return listMenuState_; }

    // --- uploads ---

    // The upload button: my space refuses a read-only disk; then the open panel.
    void uploadButtonClick();
    // A batch of local paths from the open panel or a drop.
    void uploadWithURLs(const std::vector<std::string>& localPaths);
    // A drop of URIs ("text/uri-list"): the local files among them, in order.
    void dropURLs(const std::vector<std::string>& urls);
    // The transfer list's posts, handed to the upload.
    void uploadFileComplete(const std::string& boxPath) { upload_->uploadFileComplete(boxPath); }

    // --- downloads and opening ---

    // The download button: disabled for two seconds, then the selection.
    void downloadButtonClick();
    void downloadFileWithSelectIndexs(const std::set<size_t>& rows) {
        download_->downloadFileWithSelectIndexs(rows);
    }
    void downloadFileWithFileInfo(const VBFileRow& row) {
        download_->downloadFileWithFileInfo(row);
    }
    void downloadFileWithPath(const std::string& boxPath, std::optional<int64_t> size) {
        download_->downloadFileWithPath(boxPath, size);
    }
    // Opens a row (double click, "打开"): a disk or folder opens in place; in a folder listing
    // films and music are queued for download and other files are downloaded and opened;
    // search results go to doubleClickSearchRowOrItemWithIndex.
    void doubleClickRowOrItemWithIndex(size_t row);
    // Opens a search result: a folder opens, films and music play in the player window, a
    // picture shows in the picture window, other files are downloaded and opened.
    virtual void doubleClickSearchRowOrItemWithIndex(size_t row);
    // The list's double action: opens the selected row when exactly one is selected.
    void tableviewDoubleClick();

  protected:
    VBM5BrowserViewController(VBM5BrowserView& view, VBBrowserNavigation::Space space,
                              VBBrowserClipboard::Space clipboardSpace);
    // A batch of device tasks ended: the clipboard's part (my space empties it and closes its
    // task window), then `reload`.
    void batchComplete(const std::function<void()>& reload);

    // --- what the two spaces do differently ---

    virtual void setupSubViews() = 0;
    virtual void addNotifications() = 0;
    virtual void requestRootList() = 0;  // the first disk list
    // The position the stores keep: my space's shown path, share space's box path.
    virtual std::string currentPosition() const = 0;
    // The path bar follows a folder whose listing is shown.
    virtual void showFolderPath(const std::string& boxPath) = 0;
    // My space's disk list is shown: names are read-only, nothing may be downloaded or
    // deleted.
    virtual bool atDiskList() const { return false; }
    // The rows of a list that the views show (my space hides set-aside copies).
    virtual VBRowList visibleRows(const VBRowList& rows) const { return rows; }
    // My space: whether the folder shown may be written to; refused writes get the alert.
    virtual bool mayWrite() { return true; }
    // My space: whether the upload button may open its panel; a read-only disk gets the alert.
    virtual bool mayUpload() { return true; }
    // The listing was refused with a code, or failed.
    virtual void listingRefused(int64_t code) = 0;
    virtual void listingFailed(const plat::Error& error) = 0;
    virtual bool showsRenameHUD() const { return true; }
    // Where a search looks: nothing for the whole box, else below this box path.
    virtual std::optional<std::string> searchRoot() const { return std::nullopt; }
    // The rows of a disk row count as file rows here (share space has none).
    virtual bool isDiskRow(size_t row) const;
    // Observes the transfer list's notifications for uploads ("itemUploadFinish",
    // "allUploadFinished", "stopCertainTask", "cancelAllTransmit", "confirmCancelAllTransmit").
    void addTransferNotifications();
    // Opens a search result's folder by its box path.
    virtual void openSearchFolder(const std::string& boxPath) = 0;
    // Sorts the rows shown and stores them under the folder's box path.
    void sortShownRows(int sortType);

    // Cancels the running listing or search.
    void cancelStream();
    // Every new listing, search or disk list starts a new generation; a reply of an older
    // one finds its generation overtaken.
    uint64_t nextGeneration() { return ++generation_; }
    uint64_t generation() const { return generation_; }
    void setShownPath(const std::string& shownPath);
    // Shows cached rows at once (a folder seen before).
    void showCachedRows(const VBRowList& rows);
    void setSearchMode(bool on) { searchMode_ = on; }
    void replaceRows(const VBRowList& rows);
    // The shown rows become `rows`; the selection follows its rows to their new numbers and
    // drops those no longer shown.
    void setRowsKeepingSelection(VBRowList rows);
    void requestFailed(const plat::Error& error);
    void post(const std::string& name);
    void alert(const std::string& message, const std::string& informative);
    bool inRange(size_t row) const { return row < dataSource_.size(); }

    VBM5BrowserView& view_;
    VBSpaceControlModel model_;
    VBRowList dataSource_;
    VBRowList cacheDataSource_;
    std::set<size_t> selectSet_;
    bool searchMode_ = false;
    std::string shownPath_;
    VBBrowserNavigation navigation_;
    std::vector<plat::ObserverToken> observers_;
    ThumbnailPurge purge_;

  private:
    VBBrowserClipboard clipboard_;
    VBFolderListing listing_{model_};
    VBFileSearch search_;
    VBNewFolderRequest newFolder_{model_, dataSource_, cacheDataSource_};
    VBRenameRequest rename_{model_};
    VBDeleteBatch delete_{model_, dataSource_, cacheDataSource_};
    std::unique_ptr<VBBrowserUpload> upload_;
    std::unique_ptr<VBBrowserDownload> download_;
    bool menuAttached_ = false;
    bool lastViewSub_ = true;
    bool listShown_ = false;
    int viewMenuState_ = 0;
    std::optional<int> listMenuState_;
    uint64_t generation_ = 0;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};
