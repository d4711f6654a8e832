#pragma once

#include <optional>
#include <string>

#include "browser/VBM5BrowserViewController.h"

// Share space: the box's share disk, shown as "/共享空间", and its folders. The back and
// forward stores keep box paths; a step removes every entry equal to where it goes. It finds
// its root in the disk list (the last share disk wins) and, when the box has none, posts
// "shareSpaceHideNotification". A failed listing or disk list shows "列表获取" / "请求失败，
// 请重试". A search looks through the whole share disk, whatever folder is shown. Each time
// its view appears it counts one share-space opening. Main thread only.
class VBM5ShareSpaceViewController : public VBM5BrowserViewController {
  public:
    explicit VBM5ShareSpaceViewController(VBM5BrowserView& view);
    ~VBM5ShareSpaceViewController() override;

    const std::string& shareRootPath() const { return shareRootPath_; }
    const std::string& sharePath() const { return sharePath_; }
    std::string showRootPath() const;

    // Finds the share disk and lists its root (with the HUD).
    void httpRequestForDiskList();
    // The path bar shows a box path of the share disk.
    void updatePathControl(const std::string& boxPath);

    void viewWillAppear() override;
    std::optional<std::string> currentFolderBoxPath() const override;
    void updateUploadCreateListButtons() override;
    void loadDataWithPathString(const std::string& boxPath) override;
    void homeButtonClick() override;
    void pathControlClick(const std::string& clickedShownPath) override;
    void refreshButtonClick() override;
    void openFolderAtIndex(size_t row) override;
    void taskComplete() override;
    void deleteMenuItemAction(size_t clickedRow) override;
    void menuDeleteItemWithIndexPath(size_t row) override;

  protected:
    void setupSubViews() override;
    void addNotifications() override;
    void requestRootList() override { httpRequestForDiskList(); }
    std::string currentPosition() const override { return sharePath_; }
    void showFolderPath(const std::string& boxPath) override;
    void listingRefused(int64_t code) override;
    void listingFailed(const plat::Error& error) override;
    bool showsRenameHUD() const override { return false; }
    bool isDiskRow(size_t) const override { return false; }
    std::optional<std::string> searchRoot() const override;
    void openSearchFolder(const std::string& boxPath) override;

  private:
    std::string shareRootPath_;
    std::string sharePath_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};
