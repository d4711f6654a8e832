#pragma once

#include <optional>
#include <string>

#include "browser/VBM5BrowserViewController.h"

// My space: the box's disks as the rows of "/drives", and the folders of the disks below. The
// path bar shows a folder by its disk's caption ("/drives/照片(盘位1)/Photos"); the back and
// forward stores keep shown paths. Writes (new folder, the tool bar's delete) go only to a
// mounted disk. A failed listing or disk list sends the application back to the login window
// ("kNotiNetworkOffline"); a folder the user may not read shows "用户权限不足，无法访问!" and
// keeps the rows. It opens the folder of a finished transfer ("openFileLocation") and a backup
// folder ("openBackupFolder"). Main thread only.
class VBM5MySpaceViewController : public VBM5BrowserViewController {
  public:
    explicit VBM5MySpaceViewController(VBM5BrowserView& view);
    ~VBM5MySpaceViewController() override;

    // The box's disks as last listed (every type and state, share disk included).
    const VBDiskRowList& diskInfoList() const { return diskInfoList_; }
    // The disk last opened.
    const VBDiskRow& currentDisk() const { return currentDisk_; }

    // Asks the box for its disks and shows them as the root; with the HUD unless in the
    // background.
    void httpRequestForDiskListNeedBackground(bool background);
    // Whether the folder shown lies on a disk mounted read-write.
    bool supportReadWrite() const;
    // The box path of a shown path (or of a box path); nothing when it names no listed disk.
    std::optional<std::string> originPathFromModfiedPath(const std::string& shownPath) const;

    std::optional<std::string> currentFolderBoxPath() const override;
    void updateUploadCreateListButtons() override;
    void reloadViews() override;
    void loadDataWithPathString(const std::string& path) override;
    void homeButtonClick() override;
    void pathControlClick(const std::string& clickedShownPath) override;
    void refreshButtonClick() override;
    void openFolderAtIndex(size_t row) override;
    void taskComplete() override;

    // "openFileLocation" {"path": a finished transfer's box path}: shows the folder holding it.
    void openUploadFilePath(const std::string& boxPath);
    // "openBackupFolder" {"path": a backup folder's box path}: shows that folder.
    void openBackupFolderPath(const std::string& boxPath);
    // "deletePreviewImage" {"pathControl": the box folder of a picture the viewer deleted}:
    // the shown folder is refreshed when it is that folder.
    void operationAfterDeletePreviewImage(const std::string& folderBoxPath);

    void deleteMenuItemAction(size_t clickedRow) override;
    void menuDeleteItemWithIndexPath(size_t row) override;

  protected:
    void setupSubViews() override;
    void addNotifications() override;
    void requestRootList() override { httpRequestForDiskListNeedBackground(false); }
    std::string currentPosition() const override { return shownPath_; }
    void showFolderPath(const std::string& boxPath) override;
    bool atDiskList() const override { return shownPath_ == kDrives; }
    VBRowList visibleRows(const VBRowList& rows) const override;
    bool mayWrite() override;
    bool mayUpload() override;
    void openSearchFolder(const std::string& boxPath) override;
    void listingRefused(int64_t code) override;
    void listingFailed(const plat::Error& error) override;

  private:
    static constexpr const char* kDrives = "/drives";
    void openFolderOf(const std::string& folder, const std::string& diskOf);

    VBDiskRowList diskInfoList_;
    VBDiskRow currentDisk_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};
