#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backup/VBBackupModel.h"
#include "backup/VBBackupPrepare.h"
#include "backup/VBBackupScanner.h"
#include "platform/foundation/NotificationCenter.h"

namespace plat {
class AppContext;
struct Error;
}  // namespace plat
class VBFileTransmitRequest2;

// The full backup engine: copies one backup folder completely to the box, one folder at a
// time, and steers that run (pause, restart, removal, its own pause after failed uploads, the
// resumption when the box answers again, the application's exit). One per application context
// (sharedInstance()). Main thread only; every callback and notification of it comes on the main
// thread.
//
// A run (startBackupWithModel, a folder the list has set to state 1):
//   1. the folder is walked off the main thread and a file record is written for every file
//      (offset 0; a file that cannot be read ends the run failed, before anything on the box
//      changed);
//   2. the box folder "<backupFolder>/<name>" is set aside to "<box folder>_temp" unless it does
//      not exist or a set-aside copy exists already (then it is kept: it is the older whole
//      copy);
//   3. the sub-folders are made on the box (those it lacks);
//   4. the files are uploaded one after another, each from what the box already holds of it,
//      with a thumbnail for pictures and films;
//   5. done: the set-aside copy is deleted. A file that vanished meanwhile is skipped. Failed
//      uploads pause the run by the engine itself (isAutoPause); "resumeNetwork" and
//      "heartBeatAlive" then restart it.
// A set-aside copy is deleted only after a run finished done: a failed, removed, paused or
// interrupted run keeps it, so every file always has a whole copy on the box, old or new. The
// removal of a folder shows the copy it kept again, renamed to "<box folder>_旧备份" (a name
// taken: "_旧备份2" and so on); a failed folder's copy goes once the incremental engine has
// made its new copy whole (VBIncrementalBackup). A
// transport failure of a look-up, rename or folder creation, or a refused rename, ends the run
// failed (3).
//
// The end of a run is written into the folder record by the engine itself (backStatus 2 or 3,
// isBackuped YES, backupTime now), then "addFileObserver" {path} (done only) and
// "backupTaskFinished" {item} are posted, then the finish callback is told. A pause (by the
// user, the application's exit or the engine) writes state 4 and tells the pause callback;
// a restart writes state 1. The callbacks are for the views only: they need not write records
// or post anything.
//
// Restart (operation 2, the network's return after the engine's own pause, or a folder found
// running at the session's start through resumeRunningFolder): the folder is walked again off
// the main thread; files whose records are not finished, and files that have no record yet,
// are uploaded from what the box holds, in the walk's order, in one chain; with none left the
// run finishes done.
class VBBackupManager {
  public:
    static VBBackupManager& sharedInstance();
    ~VBBackupManager();

    enum class RunState {
        Idle,     // no folder
        Running,  // a run is under way (preparing or uploading)
        Holding,  // a paused folder is held; restart or removal acts on it
    };
    using ProgressBlock = std::function<void(const std::string& text)>;
    using PauseBlock = std::function<void()>;
    using RestartBlock = std::function<void()>;
    using FinishBlock = std::function<void(int64_t status)>;

    // Starts a run of the folder unless the engine holds a folder with this backupPath already.
    void startBackupWithModel(const VBBackupModel& model);
    // Holds a paused folder without starting anything (none: lets go of the folder; a run under
    // way is not stopped).
    void setModel(const std::optional<VBBackupModel>& model);
    // A folder found in state 1 when the session starts: goes on by a restart.
    void resumeRunningFolder(const VBBackupModel& model);

    // The view's callbacks; the last one installed of each kind is called.
    void setProgressBlock(ProgressBlock block) { progressBlock_ = std::move(block); }
    void setPauseBlock(PauseBlock block) { pauseBlock_ = std::move(block); }
    void setRestartBlock(RestartBlock block) { restartBlock_ = std::move(block); }  // never called
    void setFinishBlock(FinishBlock block) { finishBlock_ = std::move(block); }

    // Run control, as the notifications reach it.
    enum Operation : int64_t { kPause = 1, kRestart = 2, kRemoval = 3 };
    void requestOperation(const VBBackupModel& item, int64_t operation);
    void appWillTerminate();
    void resumeBackupWithNetwork();
    void handleFileNotExist(const std::string& path);

    // --- what the views may read ---
    RunState runState() const;
    // The folder held (running or paused).
    std::optional<VBBackupModel> model() const { return model_; }
    struct Progress {
        int64_t totalSize = 0;         // bytes of the run's files
        int64_t totalTransmitted = 0;  // bytes counted as on the box
        int64_t fileCount = 0;         // files of the run
        int64_t successTotal = 0;      // uploads done in this run (or restart)
        int64_t failureTotal = 0;      // uploads failed
        double percent = 0;            // totalTransmitted / totalSize * 100 (0 with no bytes)
        std::string text;              // "当前进度:42.50%"
    };
    Progress progress() const;
    bool isAutoPause() const { return isAutoPause_; }
    // The text of a progress report for a ratio in percent: "当前进度:%.2lf%%".
    static std::string progressText(double percent);

    VBBackupManager(const VBBackupManager&) = delete;
    VBBackupManager& operator=(const VBBackupManager&) = delete;

    struct Run;

  private:
    friend class plat::AppContext;
    VBBackupManager();

    void registerObservers();
    void takeModel(const VBBackupModel& model);
    void beginRun(bool restart);
    void prepared(uint64_t runId, std::shared_ptr<vbbackup::PreparedRun> result);
    void checkBoxFolder();
    void makeFolders(bool boxFolderExisted);
    void makeNextFolder();
    void writeFolderRecords();
    void startUploads();
    void startNextFile();
    void uploadEnded(uint64_t runId, bool succeeded, int64_t sent, const plat::Error* error);
    void uploadProgress(uint64_t runId, int64_t bytes);
    void chainEnded();
    void pauseRun(bool byUser);
    void removalEnding();
    void showSetAsideCopy(const std::string& box, int attempt);
    void finish(int64_t status);
    void clearRunState();
    bool isCurrentRun(uint64_t runId) const;
    void endRunOnFailure(const std::string& what);

    std::optional<VBBackupModel> model_;
    std::unique_ptr<Run> run_;
    uint64_t runCounter_ = 0;
    bool isStop_ = false;
    bool fileNotExist_ = false;
    bool isAutoPause_ = false;
    ProgressBlock progressBlock_;
    PauseBlock pauseBlock_;
    RestartBlock restartBlock_;
    FinishBlock finishBlock_;
    std::vector<plat::ObserverToken> observers_;
};
