#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "browser/VBFileInfoBean.h"

class VBM5BrowserView;
class VBSpaceControlModel;

// Downloads from one browser (my space or share space).
//
// Into the transfer list: the selected rows (files and whole folders) become one
// "addTransmitTask" post per file. A file that already lies in the download folder is asked
// about first ("是" removes it and queues the download, "否" leaves it; share space also offers
// "跳过", which leaves it too), one question at a time. Folders are rebuilt below the download
// folder as the box's tree is walked (streamed listings), each file queued as its folder's
// listing ends. Every file's local path below the download folder (relativePath) is its box
// path without the folder in which the batch started, whatever the browser shows meanwhile; the
// walks go on when the browser moves elsewhere. My space refuses a file already queued for
// download and asks the box (get_info) before queuing a file: one that is gone (-2009) gets "文件
// 不存在" and a refresh of the folder. Box names that cannot be local names ("", ".", "..", or
// holding "/") are left out with a console line.
//
// Download and open: one file fetched at once by the download engine, outside the transfer
// list, then opened with its default application (plat::Workspace). The download folder is made
// when missing; the file is written under a hidden temporary name and takes the place of a file
// of the same name only once it arrived whole, so a failed or cut download keeps the user's file.
// The HUD of the download ends with it, success or failure. A search result whose file already
// lies in the download folder with the size the box gave is opened without a download.
//
// Main thread only; the removal of an existing local file runs on a queue of its own
// ("com.corvinage.<name>") and comes back to the main queue.
class VBBrowserDownload {
  public:
    enum class Space { MySpace = 0, ShareSpace = 1 };

    struct Host {
        // The box folder shown now; nothing where nothing can be downloaded (my space's disk
        // list, search results).
        std::function<std::optional<std::string>()> shownFolder;
        // The rows shown now (the selection's numbers index them).
        std::function<const VBRowList&()> rows;
        // Refreshes the folder shown (the refresh button).
        std::function<void()> refresh;
    };

    VBBrowserDownload(Space space, VBM5BrowserView& view, VBSpaceControlModel& model, Host host);
    ~VBBrowserDownload();
    VBBrowserDownload(const VBBrowserDownload&) = delete;
    VBBrowserDownload& operator=(const VBBrowserDownload&) = delete;

    // The rows at these numbers of the shown rows, into the transfer list.
    void downloadFileWithSelectIndexs(const std::set<size_t>& rows);
    // Queues `rows`, which lie in the box folder `root`; `batchRoot` is the folder the batch
    // started in (relative paths are taken below it).
    void downloadWithItemList(const VBFileRowList& rows, const std::string& root,
                              const std::string& batchRoot);
    // Download and open of a row of the folder shown.
    void downloadFileWithFileInfo(const VBFileRow& row);
    // Download and open of a box file by its path (a search result); `size`: the size the box
    // gave for it, when known.
    void downloadFileWithPath(const std::string& boxPath, std::optional<int64_t> size);

    // A name of the box that may become a local name.
    static bool isLocalName(const std::string& name);
    // The local path below the download folder of a box path, as a batch that started in
    // `batchRoot` gives it ("/" + the rest of the path).
    static std::string relativePathOf(const std::string& boxPath, const std::string& batchRoot);

    // Share space: a batch is being queued ("已添加到传输列表" shows with each post).
    bool isDownload() const { return isDownload_; }
    // Folder walks and download-and-open fetches still running.
    size_t walksRunning() const;
    size_t opensRunning() const;

  private:
    struct Batch;
    struct Walk;
    struct Open;
    void handled(const std::shared_ptr<Batch>& batch);
    void askNext(const std::shared_ptr<Batch>& batch);
    void queueFile(const VBFileRow& row, const std::string& root, const std::string& batchRoot);
    void post(const VBFileRow& row, const std::string& root, const std::string& batchRoot);
    void walkFolder(const std::string& folder, const std::string& batchRoot);
    void fetchAndOpen(const std::string& boxPath, std::optional<int64_t> size, bool withHUD);
    void showAdded();

    Space space_;
    VBM5BrowserView& view_;
    VBSpaceControlModel& model_;
    Host host_;
    bool isDownload_ = false;
    bool refusalShown_ = false;  // "已添加过该任务" is on the HUD
    std::vector<std::shared_ptr<Walk>> walks_;
    std::vector<std::shared_ptr<Open>> opens_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};
