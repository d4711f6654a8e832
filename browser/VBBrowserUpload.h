#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "browser/VBFileInfoBean.h"
#include "browser/VBSetAsideCopy.h"
#include "transfer/VBM5TransmitModel.h"
#include "transfer/VBTransferParams.h"
#include "transfer/VBTransferTask.h"

class VBM5BrowserView;

namespace vbbrowser {
// A local item as stat saw it (a folder, or a regular file that can be read, and its size).
struct LocalItem {
    bool isFolder = false;
    int64_t size = 0;
    // A file read ahead for a large batch: its record key and encoded box path, worked out on
    // the work queue with the reading (null otherwise).
    std::shared_ptr<const VBTransferTask::Keyed> keyed;
};
}  // namespace vbbrowser

// Uploads from one browser (my space or share space): the user's local files and folders,
// chosen in the open panel or dropped on the grid or the list, become "addTransmitTask" posts
// (VBTransferTask) for the transfer list. uploadWithURLs() is the one entry of the open panel's
// choice and of a drop.
//
// A batch goes to the box folder shown when it was taken, whatever the browser shows later.
// For each item: one already queued (any stored upload record with its local path) is refused
// with a HUD message; one whose name the folder shows is asked about ("是"/"否", with a check
// box for all further conflicts of the batch) and, on "是", the box's copy is moved aside to
// "<name>_temp" first; a folder's tree is made on the box with a chain of mkdir requests (one
// per sub-folder, or the folder itself when it has none) and its files are posted one at a
// time, 150 ms apart; a single file is posted on the main queue after it was taken. Each file
// is read (stat) once, when it is taken or walked (the items of a batch of 256 or more are read
// on the work queue, in order, a little ahead of being taken); its post (a VBTransferTask)
// carries that size, so nothing reads it again. Single files posted together in one slice get
// one console line and one change of the batch total. A vanished or unreadable local item is skipped with a console
// line and the rest goes on (a file that vanishes after it was taken fails when its upload
// starts). The batch total ("uploadTotalSizeKey") grows by each queued file's size, in memory
// at once; the settings file is written with the transfer records, off the main thread
// (VBTransferRecordWriter). An item is refused as already queued when a stored upload record
// or one still being written has its local path (the stored records are read once per batch).
// A batch of thousands is taken, and its single files posted, in slices of a few milliseconds
// per turn of the main queue, in order, so the window keeps painting; a confirmed cancel of all
// uploads drops the batch's items not yet taken or posted.
//
// Copies set aside are kept as VBSetAsideCopy records (box path and the files still to finish):
//   - "itemUploadFinish" ticks a file off its copy's record;
//   - "allUploadFinished" deletes the copies whose files have all finished, and no other;
//   - "stopCertainTask" for an unfinished upload moves its copy back to its plain path (my space
//     also deletes the upload's partial file on the box);
//   - a confirmed cancel of all uploads moves every unfinished copy back;
//   - restoreInterrupted() (at the browser's start) moves back the copies whose files have no
//     queued upload left, so an item set aside before the program ended returns to its name.
// A copy the box refuses to move back (its name taken, as by a partly uploaded folder) stays
// under its "_temp" name: nothing is deleted that was not confirmed finished. A user's own item
// named like a copy is never touched.
//
// Main thread only; the folder walk runs on the queue "com.corvinage.uploadFile" and comes back
// to the main queue.
class VBBrowserUpload {
  public:
    enum class Space { MySpace = 0, ShareSpace = 1 };

    // What the upload asks of its browser.
    struct Host {
        // The box folder shown now; nothing where nothing may be uploaded (my space's disk
        // list, search results).
        std::function<std::optional<std::string>()> shownFolder;
        // The file row of the folder shown with this name; null when none.
        std::function<VBFileRow(const std::string& name)> shownRow;
        // Lists the folder shown again in the background.
        std::function<void(const std::string& boxFolder)> refreshInBackground;
    };

    VBBrowserUpload(Space space, VBM5BrowserView& view, Host host);
    ~VBBrowserUpload();
    VBBrowserUpload(const VBBrowserUpload&) = delete;
    VBBrowserUpload& operator=(const VBBrowserUpload&) = delete;

    // A batch of local paths (files and folders), in order.
    void uploadWithURLs(const std::vector<std::string>& localPaths);
    // Local paths of file URLs ("file:///a/b%20c" -> "/a/b c"); other URIs are left out.
    static std::vector<std::string> localPathsFromURLs(const std::vector<std::string>& urls);
    // The open panel refuses the system's Applications folders themselves.
    static bool panelValidateURL(const std::string& url);
    // A large batch's read-ahead blocks pass `gate`, with the run they are about to take,
    // before taking it; none by default. Tests hold the blocks back with it.
    static void setReadAheadGate(std::function<void(size_t run)> gate);

    // --- notifications (the browser observes them and hands them on) ---
    void uploadFileComplete(const std::string& boxPath);    // "itemUploadFinish"
    void clearAllUploadTempFiles();                         // "allUploadFinished"
    void cancelCertainUpload(const VBM5TransmitModelPtr&);  // "stopCertainTask"
    void stopTypeOfUpload(int64_t status);                  // "cancelAllTransmit"
    void cancelAllConfirmed(int64_t status);                // "confirmCancelAllTransmit"

    // At the browser's start: copies whose uploads are gone are moved back.
    void restoreInterrupted();

    // --- state ---
    const std::string& uploadSelPath() const { return uploadSelPath_; }
    bool cancelAllUpload() const { return cancelAllUpload_; }
    // The set-aside records of this browser, user and box.
    std::vector<VBSetAsideCopy> setAsideCopies() const;
    // Requests about copies still unanswered (moves back, settling unconfirmed records).
    size_t busy() const { return busy_; }

    // The HUD's dismissal after a batch of `count` items: 1 s below 20, 5 s below 100, else
    // 10 s.
    static double hudSeconds(size_t count);

  private:
    struct Batch;
    struct Walk;
    // Takes the batch's items in order, a slice per turn of the main queue; asks about the
    // conflicts once all are taken.
    void takeItems(const std::shared_ptr<Batch>& batch);
    // Reads a large batch's items on a work queue, ahead of takeItems().
    void readItems(const std::shared_ptr<Batch>& batch);
    // `read`: the item as read ahead; null: it is read now.
    void takeItem(const std::shared_ptr<Batch>& batch, const std::string& localPath,
                  std::optional<vbbrowser::LocalItem>* read);
    void askConflict(const std::shared_ptr<Batch>& batch, size_t index);
    void setAsideAndUpload(const std::shared_ptr<Batch>& batch, const std::string& localPath);
    void uploadFolder(const std::shared_ptr<Batch>& batch, const std::string& localPath,
                      bool setAside);
    void folderWalked(const std::shared_ptr<Batch>& batch, const std::string& localPath,
                      bool setAside, std::shared_ptr<Walk> walk);
    void postFolderFile(const std::shared_ptr<Walk>& walk, size_t index);
    void uploadSingleFile(const std::shared_ptr<Batch>& batch, const std::string& localPath);
    // Queues a file taken (with its size as taken) for postFiles().
    void queueFile(std::string boxPath, const std::string& localPath, int64_t size,
                   std::shared_ptr<const VBTransferTask::Keyed> keyed = nullptr);
    // Posts the single files taken, in order, a slice per turn of the main queue.
    void postFiles();
    void post(const std::string& localPath, const std::string& boxPath, int64_t size);
    void addToTotal(int64_t bytes);
    VBSetAsideCopy keepCopy(const std::string& boxPath, bool isFolder, const VBFileRow& row);
    void confirmCopy(const std::string& itemID);
    // Asks the box whether an unconfirmed move happened; `settled` runs with the record (now
    // confirmed) when the copy is on the box, and not at all when it is not (record removed).
    void settle(const VBSetAsideCopy& copy, std::function<void(const VBSetAsideCopy&)> settled);
    void restoreIfLost(const VBSetAsideCopy& copy);
    void setCopyFiles(const std::string& boxPath, const std::vector<std::string>& files);
    void moveBack(const VBSetAsideCopy& copy, const char* why);
    void removeCopy(const std::string& itemID);
    std::vector<VBSetAsideCopy> copies() const;
    static VBUploadFileParam paramFor(std::string localPath, std::string boxPath);

    Space space_;
    VBM5BrowserView& view_;
    Host host_;
    std::string uploadSelPath_;
    bool cancelAllUpload_ = false;
    size_t busy_ = 0;
    struct PendingPost {
        std::string localPath;
        std::string boxPath;
        int64_t size = 0;
        std::shared_ptr<const VBTransferTask::Keyed> keyed;
    };
    std::deque<PendingPost> posts_;
    // What the read-ahead made for the files posted (allocated by the reading blocks): let go of
    // on the work queue once the posts are through, not one by one on the main thread.
    std::vector<std::shared_ptr<const VBTransferTask::Keyed>> spent_;
    bool postsScheduled_ = false;
    uint64_t cancels_ = 0;  // confirmed cancels of all uploads
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};
