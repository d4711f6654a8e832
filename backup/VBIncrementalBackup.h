#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backup/VBBackupModel.h"
#include "backup/VBBackupPrepare.h"
#include "backup/VBBackupScanner.h"

class VBBackupUpload;

// The incremental engine: keeps the box copy of every finished backup folder up to date. One
// pass covers every folder of the current user and box that finished a full run once and is
// done or failed (state 2 or 3): the folder is walked off the main thread (attributes only,
// never contents), sub-folders new since the last pass are made on the box, new files are
// uploaded, and files whose modification text or size changed are replaced by the set-aside
// sequence (the box copy moved aside to "_temp", the new content uploaded, the "_temp" copy
// deleted). A file whose upload did not finish (its record's offset differs from its size) is
// sent again in every pass, from what the box holds when the content is the same. Local
// deletions and renames are not carried to the box. A folder whose full run failed keeps the
// older box copy that run set aside ("<box folder>_temp") until a pass ends with every file of
// the folder on the box; then that copy is deleted (never for a folder not found on the disk).
//
// Passes never overlap: a pass asked for while one runs makes one more after it. A pass skips
// when the session has no box folder for backups yet, and skips a folder that is gone. Uploads
// run at most kMaxUploads at once, one per file.
//
// Owned by the application delegate's backup operations (VBBackupAppDelegate). Main thread
// only.
class VBIncrementalBackup {
  public:
    VBIncrementalBackup();
    ~VBIncrementalBackup();
    VBIncrementalBackup(const VBIncrementalBackup&) = delete;
    VBIncrementalBackup& operator=(const VBIncrementalBackup&) = delete;

    // One pass over every folder that takes part (or one more after the running one).
    void autoBackup();

    bool isRunning() const { return running_; }
    // Told on the main thread when a pass has ended (every folder walked, every upload ended).
    void setPassEnded(std::function<void()> block) { passEnded_ = std::move(block); }

    struct Stats {
        int64_t passesStarted = 0;
        int64_t passesEnded = 0;
        int64_t uploadsStarted = 0;
        int64_t uploadsSucceeded = 0;
        int64_t uploadsFailed = 0;
        int64_t mostUploadsAtOnce = 0;
        int64_t sameFileTwiceAtOnce = 0;  // never more than 0
    };
    const Stats& stats() const { return stats_; }

    static constexpr int kMaxUploads = 4;

    using JobKind = vbbackup::JobKind;
    using Job = vbbackup::PassJob;

  private:
    struct Pass;

    void startPass();
    void nextFolder();
    void folderScanned(uint64_t passId, std::shared_ptr<vbbackup::PassWork> work);
    void makeFolders(uint64_t passId, std::shared_ptr<vbbackup::PassWork> work, size_t index);
    void pump();
    void runJob(const Job& job);
    void upload(const Job& job, bool deleteSetAsideAfter);
    void jobEnded(const std::string& localPath, bool succeeded);
    void endPassIfDone();
    void dropSetAsideCopiesOfWholeFolders(const Pass& p);

    bool running_ = false;
    bool again_ = false;
    uint64_t passCounter_ = 0;
    std::unique_ptr<Pass> pass_;
    std::set<std::string> active_;  // local paths being uploaded
    std::vector<std::shared_ptr<VBBackupUpload>> uploads_;
    std::function<void()> passEnded_;
    Stats stats_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
