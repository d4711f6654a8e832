/*
 * Runs the full backup of one folder at a time against the box. A run is planned on a background
 * queue, then continues on the main queue: an older box copy is set aside, folders are made, and
 * files are uploaded one after another until the chain ends as done, paused, failed or removed.
 * model_ is the folder held and run_ its present attempt; a folder can be held without a run. Each
 * attempt has its own id, which answers bring back so that those of a replaced run are dropped.
 * Changes of state are written to the folder's record as well, since later decisions read it.
 */
#include "backup/VBBackupManager.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>
#include <unordered_set>

#include "backup/VBBackupNotifications.h"
#include "backup/VBBackupPrepare.h"
#include "backup/VBBackupRules.h"
#include "backup/VBBackupUpload.h"
#include "platform/foundation/AppContext.h"
#include "platform/foundation/Dict.h"
#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Log.h"
#include "session/VBFileParams.h"
#include "session/VBFileResults.h"
#include "session/VBHttpRequest.h"
#include "session/VBM5DeviceEntity.h"
#include "session/VBSessionHooks.h"
#include "session/VBUserEntity.h"
#include "transfer/VBBackupFIleItem.h"
#include "transfer/VBFileTransmitRequest2.h"

namespace {

// A rename answer with two treatments: checkBoxFolder ends the run on it, while showSetAsideCopy
// tries the next number.
constexpr long kNameTaken = -2041;

// For box requests this is called before the run id is tested, so the session hears of an error
// even when the run that asked has been replaced.
void failureHook(const plat::Error& e) {
    VBSessionHooks::shared().requestFailed(e);
}

// Observers get a copy of their own, which later changes to model_ don't reach.
std::shared_ptr<VBBackupModel> itemOf(const VBBackupModel& m) {
    return std::make_shared<VBBackupModel>(m);
}

// The folder record a notification carries under "item".
std::optional<VBBackupModel> modelIn(const plat::Dict& info) {
    // Posters may send a shared pointer or a plain value. A null pointer counts as no item.
    if (auto* p = info.get<std::shared_ptr<VBBackupModel>>("item"); p && *p) {
        return **p;
    }
    if (auto* m = info.get<VBBackupModel>("item")) {
        return *m;
    }
    return std::nullopt;
}

// Accepts the operation as a number or as text. Text that doesn't begin with a number reads as 0.
int64_t operationIn(const plat::Dict& info) {
    if (auto n = info.integer("operation")) {
        return *n;
    }
    return std::atoll(info.string("operation").c_str());
}

VBFileMetaParam metaParam(const std::string& path) {
    VBFileMetaParam p;
    p.action = "get_info";
    p.urlVersion = "1.0";
    p.path = path;
    return p;
}

}  // namespace

// What the walk off the main thread found for a run or a restart.
struct VBBackupManager::Run {
    // Preparing lasts from the disk walk until all box folders are made, Uploading while files are
    // sent, and Held from a pause on. Ending begins in finish and covers the wait for the
    // set-aside copy's deletion; isCurrentRun refuses callbacks from then on.
    enum class Phase { Preparing, Uploading, Held, Ending };
    uint64_t id = 0;
    bool restart = false;
    Phase phase = Phase::Preparing;
    bool holdBeforeUploads = false;  // paused before its first upload
    std::string user, serial, backupFolder, rootPath, boxFolder;
    std::vector<vbbackup::ScanEntry> dirsToMake;
    size_t dirIndex = 0;
    bool ensureFolders = false;  // ask before each folder is made (the box may have it)
    std::vector<std::string> queue;
    // Index of the next file to take from `queue`. It moves on as a file is taken, so a file that
    // failed isn't tried again within the same run.
    size_t next = 0;
    std::unordered_set<std::string> vanished;  // local paths reported missing
    int64_t fileCount = 0;
    int64_t totalSize = 0;
    // Starts at the figure the preparation reports, not always at 0, so the percentage of a
    // restarted run can carry on from earlier uploads.
    int64_t totalTransmitted = 0;
    int64_t successTotal = 0;
    int64_t failureTotal = 0;
    std::shared_ptr<VBBackupUpload> current;
    // Uploads that were paused. They aren't continued from here: a restart plans a new run and
    // abandons them.
    std::vector<std::shared_ptr<VBBackupUpload>> held;
};

VBBackupManager& VBBackupManager::sharedInstance() {
    return plat::AppContext::current().singleton<VBBackupManager>();
}

VBBackupManager::VBBackupManager() = default;

// The callbacks of uploads hold a bare `this`, so the uploads are abandoned before the manager
// goes.
VBBackupManager::~VBBackupManager() {
    if (run_) {
        if (run_->current) {
            run_->current->abandon();
        }
        for (auto& h : run_->held) {
            h->abandon();
        }
    }
}

std::string VBBackupManager::progressText(double percent) {
    char buf[64];
    // Two decimals and a literal percent sign: 33.333 gives "当前进度:33.33%".
    std::snprintf(buf, sizeof buf, "%s:%.2lf%%", "当前进度", percent);
    return buf;
}

// Holding means a paused run or a folder held without any run, as setModel leaves it. Preparing
// and Ending count as Running, which keeps kRestart from starting a second chain during either.
VBBackupManager::RunState VBBackupManager::runState() const {
    if (!model_) {
        return RunState::Idle;
    }
    if (run_ && run_->phase != Run::Phase::Held) {
        return RunState::Running;
    }
    return RunState::Holding;
}

VBBackupManager::Progress VBBackupManager::progress() const {
    Progress p;
    if (!run_) {
        return p;
    }
    p.totalSize = run_->totalSize;
    p.totalTransmitted = run_->totalTransmitted;
    p.fileCount = run_->fileCount;
    p.successTotal = run_->successTotal;
    p.failureTotal = run_->failureTotal;
    // Without the test, a folder with no bytes to send would divide by zero; it reports 0 percent
    // instead. 50 of 200 bytes give 25.
    p.percent = p.totalSize > 0 ? double(p.totalTransmitted) / double(p.totalSize) * 100.0 : 0;
    p.text = progressText(p.percent);
    return p;
}

// The gate for every late answer. After beginRun has raised the id from 4 to 5, an answer that
// carries 4 is ignored, and so is one for a run already in Ending.
bool VBBackupManager::isCurrentRun(uint64_t runId) const {
    return run_ && run_->id == runId && run_->phase != Run::Phase::Ending;
}

// --- holding a folder ---

void VBBackupManager::registerObservers() {
    // takeModel and setModel both call this each time, so an early return keeps each handler from
    // being registered twice.
    if (!observers_.empty()) {
        return;
    }
    auto& nc = plat::NotificationCenter::defaultCenter();
    // Every handler moves to the main queue: posters may be on any thread.
    observers_.push_back(
        nc.addObserver(vbbackupnote::kOperationToRequest, [this](const plat::Notification& n) {
            auto item = modelIn(n.userInfo);
            const int64_t op = operationIn(n.userInfo);
            if (!item) {
                return;
            }
            plat::mainQueue().async([this, m = *item, op] { requestOperation(m, op); });
        }));
    observers_.push_back(nc.addObserver(vbbackupnote::kPrepareForAppExit, [this](const auto&) {
        plat::mainQueue().async([this] { appWillTerminate(); });
    }));
    // Either signal may come often. resumeBackupWithNetwork acts only on a run that the engine
    // paused itself, so the rest pass without effect.
    for (const char* name : {vbbackupnote::kResumeNetwork, vbbackupnote::kHeartBeatAlive}) {
        observers_.push_back(nc.addObserver(name, [this](const auto&) {
            plat::mainQueue().async([this] { resumeBackupWithNetwork(); });
        }));
    }
    observers_.push_back(
        nc.addObserver(kFileNotExistNotification, [this](const plat::Notification& n) {
            std::string path;
            // The path travels in the notification's object here, not in userInfo. This form of
            // any_cast gives null for another type instead of throwing, and the path then stays
            // empty.
            if (auto* d = std::any_cast<plat::Dict>(&n.object)) {
                path = d->string("path");
            }
            plat::mainQueue().async([this, path] { handleFileNotExist(path); });
        }));
}

// Makes `model` the one folder held. The run of the previous folder is abandoned first, so nothing
// of it goes on under the new model.
void VBBackupManager::takeModel(const VBBackupModel& model) {
    clearRunState();
    model_ = model;
    registerObservers();
}

// Holds a folder without starting a run. The same path only refreshes the record and leaves a run
// under way untouched, another path drops that run, and nullopt returns the manager to Idle.
void VBBackupManager::setModel(const std::optional<VBBackupModel>& model) {
    if (model) {
        if (model_ && model_->backupPath == model->backupPath) {
            model_ = model;
            return;
        }
        takeModel(*model);
        return;
    }
    clearRunState();
    model_.reset();
    registerObservers();
}

void VBBackupManager::startBackupWithModel(const VBBackupModel& model) {
    if (model_ && model_->backupPath == model.backupPath) {
        return;  // running or held already: never twice
    }
    takeModel(model);
    beginRun(false);
}

// Like startBackupWithModel, but the plan comes from prepareRestart, so the run carries on from an
// earlier one.
void VBBackupManager::resumeRunningFolder(const VBBackupModel& model) {
    if (model_ && model_->backupPath == model.backupPath) {
        return;
    }
    takeModel(model);
    beginRun(true);
}

// Drops the run and its flags but leaves model_ to the caller, which replaces or resets it.
void VBBackupManager::clearRunState() {
    if (run_) {
        if (run_->current) {
            run_->current->abandon();
        }
        for (auto& h : run_->held) {
            h->abandon();
        }
    }
    run_.reset();
    isStop_ = false;
    fileNotExist_ = false;
}

// --- a run ---

void VBBackupManager::beginRun(bool restart) {
    if (run_) {
        if (run_->current) {
            run_->current->abandon();
        }
        for (auto& h : run_->held) {
            h->abandon();
        }
    }
    run_ = std::make_unique<Run>();
    Run& r = *run_;
    // The counter only goes up, so an id is not used again for a later run.
    r.id = ++runCounter_;
    r.restart = restart;
    r.user = VBUserEntity::sharedEntity().userName();
    r.serial = VBM5DeviceEntity::sharedEntity().deviceSerialNum();
    r.backupFolder = VBUserEntity::sharedEntity().backupFolder();
    r.rootPath = model_->backupPath;
    // This failure ends the run before beginRun returns: run_ is already gone and `r` refers to
    // nothing, hence the immediate return. It is also why prepared tests run_ after calling
    // beginRun.
    if (r.backupFolder.empty()) {
        endRunOnFailure("the box folder for backups is not known");
        return;
    }
    r.boxFolder = vbbackup::boxFolder(r.backupFolder, r.rootPath);
    const uint64_t id = r.id;
    // The walk gets copies of the strings and doesn't touch run_, which belongs to the main queue.
    // The result goes back there with the id, as the run may have been replaced meanwhile.
    plat::DispatchQueue::global().async(
        [this, id, restart, user = r.user, serial = r.serial, root = r.rootPath] {
            auto result = restart ? vbbackup::prepareRestart(user, serial, root)
                                  : vbbackup::prepareFullRun(user, serial, root);
            plat::mainQueue().async([this, id, result] { prepared(id, result); });
        });
}

void VBBackupManager::endRunOnFailure(const std::string& what) {
    plat::log("备份失败: " + what);
    finish(VBBackupStatusFailed);
}

void VBBackupManager::prepared(uint64_t runId, std::shared_ptr<vbbackup::PreparedRun> result) {
    if (!isCurrentRun(runId)) {
        return;
    }
    if (result->error) {
        endRunOnFailure(result->error->describe());
        return;
    }
    if (run_->restart && result->nothingSent) {
        // Stopped before its first upload, perhaps before the older box copy was set aside: it
        // starts over as a new run, which sets that copy aside unless one is aside already.
        const bool hold = run_->holdBeforeUploads;
        // beginRun destroys the old Run and with it a pause asked for during the walk, so the flag
        // is copied over. Otherwise the new run would start uploading in spite of the pause.
        beginRun(false);
        if (run_) {
            run_->holdBeforeUploads = hold;
        }
        return;
    }
    Run& r = *run_;
    r.dirsToMake = std::move(result->dirsToMake);
    r.queue = std::move(result->queue);
    r.fileCount = result->fileCount;
    r.totalSize = result->totalSize;
    r.totalTransmitted = result->totalTransmitted;
    // A restart doesn't go through the set-aside step: what is in the box folder now belongs to
    // the run being continued. Folders may exist already, so each is asked for first.
    if (r.restart) {
        makeFolders(true);
        return;
    }
    checkBoxFolder();
}

// The box folder: set the old copy aside, unless there is none or one is set aside already.
void VBBackupManager::checkBoxFolder() {
    const uint64_t id = run_->id;
    const std::string box = run_->boxFolder;
    const std::string aside = vbbackup::setAsidePath(box);
    // Up to three requests, each sent from the answer to the one before: is the box folder there,
    // is a copy set aside already, and then the rename. Each answer tests the run id again, since
    // a removal or a new run can come in between.
    VBHttpRequest::fileMetaWithParam(
        metaParam(box),
        [this, id, aside](std::shared_ptr<VBFileMetaResult> r) {
            if (!isCurrentRun(id)) {
                return;
            }
            // Only a clear "no such path" counts as a missing folder. Any other answer, even an
            // empty one, is taken as a folder that may exist and leads to the next question.
            if (r && vbtransfer::isNoSuchPath(r->codeValue(0))) {
                makeFolders(false);
                return;
            }
            VBHttpRequest::fileMetaWithParam(
                metaParam(aside),
                [this, id, aside](std::shared_ptr<VBFileMetaResult> r) {
                    if (!isCurrentRun(id)) {
                        return;
                    }
                    // An unclear answer counts as a copy being there, so no rename is tried and
                    // the run writes into the existing box folder.
                    if (!r || !vbtransfer::isNoSuchPath(r->codeValue(0))) {
                        makeFolders(true);  // the older whole copy stays where it is
                        return;
                    }
                    VBRenameParam p;
                    p.action = "rename";
                    p.urlVersion = "1.0";
                    p.oldName = run_->boxFolder;
                    p.neoName = aside;
                    VBHttpRequest::renameFileWithParam(
                        p,
                        [this, id](std::shared_ptr<VBRenameResult> r) {
                            if (!isCurrentRun(id)) {
                                return;
                            }
                            // Code 0 means the folder has moved away and its path is free. With
                            // another code, apart from kNameTaken, the old folder is assumed to be
                            // still in place and every sub-folder is asked for before it is made.
                            const int64_t code = r ? r->codeValue(0) : 0;
                            if (code == kNameTaken) {
                                endRunOnFailure("the box refused to set the folder aside");
                                return;
                            }
                            makeFolders(code != 0);
                        },
                        [this, id](const plat::Error& e) {
                            failureHook(e);
                            if (isCurrentRun(id)) {
                                endRunOnFailure("rename: " + e.describe());
                            }
                        });
                },
                [this, id](const plat::Error& e) {
                    failureHook(e);
                    if (isCurrentRun(id)) {
                        endRunOnFailure("get_info: " + e.describe());
                    }
                });
        },
        [this, id](const plat::Error& e) {
            failureHook(e);
            if (isCurrentRun(id)) {
                endRunOnFailure("get_info: " + e.describe());
            }
        });
}

// The sub-folders on the box, one after another; when the box may have them already, each is
// asked for first (a box makes a numbered name for a folder that exists).
void VBBackupManager::makeFolders(bool boxFolderExisted) {
    Run& r = *run_;
    r.ensureFolders = boxFolderExisted;
    r.dirIndex = 0;
    // Applies to a new run of a folder without sub-folders. The root gets its record here, and an
    // entry for the box folder is queued only when the box has none. With sub-folders, only those
    // are requested and recorded.
    if (!r.restart && r.dirsToMake.empty()) {
        // The folder itself stands for its files.
        VBBackupFIleItem d;
        d.filePath = r.rootPath;
        d.rootPath = r.rootPath;
        d.itemID = VBBackupFIleItem::itemIDFor(r.user, r.serial, d.filePath);
        d.userName = r.user;
        d.deviceSerialNum = r.serial;
        d.isDir = true;
        // A failed stat leaves the date unset; the record is written all the same.
        if (auto st = vbbackup::statFile(r.rootPath)) {
            d.modifiedDate = vbbackup::modificationText(st->mtimeSeconds);
        }
        if (auto db = vbbackup::defaultDatabase()) {
            db->write([&] { db->addOrUpdate(d); });
        }
        if (boxFolderExisted) {
            startUploads();
            return;
        }
        vbbackup::ScanEntry self;
        self.isDir = true;
        r.dirsToMake.push_back(self);  // relativePath "": the box folder itself
    }
    makeNextFolder();
}

// One folder: made (or found), then the next; the records follow once all are there.
void VBBackupManager::makeNextFolder() {
    Run& r = *run_;
    const uint64_t id = r.id;
    // Also reached at once when there is nothing to make, as in a restart whose folders are all
    // done.
    if (r.dirIndex >= r.dirsToMake.size()) {
        writeFolderRecords();
        startUploads();
        return;
    }
    const vbbackup::ScanEntry& dir = r.dirsToMake[r.dirIndex];
    // An empty relative path stands for the box folder itself, the entry makeFolders adds. The
    // path is built here and copied into the callbacks, which may run after `dir` is gone.
    const std::string boxPath =
        dir.relativePath.empty()
            ? r.boxFolder
            : vbbackup::remotePath(r.backupFolder, r.rootPath, dir.relativePath);
    auto failed = [this, id](const plat::Error& e) {
        failureHook(e);
        if (isCurrentRun(id)) {
            endRunOnFailure("mkdir: " + e.describe());
        }
    };
    // The index moves only after an answer, so one folder request is under way at a time and
    // parents can be made before the entries that follow them in the list.
    auto next = [this, id] {
        if (isCurrentRun(id)) {
            ++run_->dirIndex;
            makeNextFolder();
        }
    };
    auto make = [boxPath, failed, next] {
        VBCreateFolderParam p;
        p.action = "mkdir";
        p.urlVersion = "1.0";
        p.path = boxPath;
        VBHttpRequest::createFolderWithParam(
            p, [next](std::shared_ptr<VBCreateFolderResult>) { next(); }, failed);
    };
    if (!r.ensureFolders) {
        make();
        return;
    }
    VBHttpRequest::fileMetaWithParam(
        metaParam(boxPath),
        [this, id, make, next](std::shared_ptr<VBFileMetaResult> m) {
            if (!isCurrentRun(id)) {
                return;
            }
            // The folder is made only when the box clearly lacks it. Any other answer skips mkdir,
            // which would otherwise leave a numbered duplicate beside an existing folder.
            if (m && vbtransfer::isNoSuchPath(m->codeValue(0))) {
                make();
            } else {
                next();
            }
        },
        failed);
}

// Records of the sub-folders made (the box folder itself has one already), in one write.
void VBBackupManager::writeFolderRecords() {
    Run& r = *run_;
    auto db = vbbackup::defaultDatabase();
    if (!db) {
        return;
    }
    auto st = db->write([&] {
        for (const auto& dir : r.dirsToMake) {
            if (dir.relativePath.empty()) {
                continue;
            }
            VBBackupFIleItem d;
            d.filePath = r.rootPath + "/" + dir.relativePath;
            d.rootPath = r.rootPath;
            d.itemID = VBBackupFIleItem::itemIDFor(r.user, r.serial, d.filePath);
            d.userName = r.user;
            d.deviceSerialNum = r.serial;
            d.isDir = true;
            d.modifiedDate = vbbackup::modificationText(dir.mtimeSeconds);
            db->addOrUpdate(d);
        }
    });
    // Missing records don't end the run: the failure is logged and the uploads start anyway.
    if (!st) {
        plat::log("备份记录: " + st.error().describe());
    }
}

// Comes after all folders are made. A pause during Preparing could only set a flag, and this is
// where it takes effect; the user's restart or the network's return then begins a new run, whose
// flag is false.
void VBBackupManager::startUploads() {
    Run& r = *run_;
    r.held.clear();
    if (r.holdBeforeUploads) {
        r.phase = Run::Phase::Held;  // paused before the first upload: nothing is sent
        return;
    }
    r.phase = Run::Phase::Uploading;
    startNextFile();
}

void VBBackupManager::startNextFile() {
    Run& r = *run_;
    // Starts at most one upload and returns; uploadEnded calls this again for the next file. With
    // an empty queue, or when all the remaining files have vanished, it falls through to
    // chainEnded, so a folder without files ends as done.
    while (r.next < r.queue.size()) {
        const std::string relative = r.queue[r.next++];
        // `vanished` holds full local paths while the queue holds relative ones, so root and entry
        // are joined before the lookup.
        if (r.vanished.count(r.rootPath + "/" + relative)) {
            continue;  // reported missing: skipped in this run
        }
        VBBackupUpload::Job job;
        job.user = r.user;
        job.serial = r.serial;
        job.backupFolder = r.backupFolder;
        job.rootPath = r.rootPath;
        job.relativePath = relative;
        job.filmFraction = 0;
        const uint64_t id = r.id;
        r.current = VBBackupUpload::start(
            job, [this, id](int64_t bytes) { uploadProgress(id, bytes); },
            [this, id](const VBBackupUpload::Outcome& o) {
                uploadEnded(id, true, o.sent, nullptr);
            },
            [this, id](const plat::Error& e) { uploadEnded(id, false, 0, &e); });
        return;
    }
    chainEnded();
}

void VBBackupManager::uploadProgress(uint64_t runId, int64_t bytes) {
    if (!isCurrentRun(runId) || !model_) {
        return;
    }
    // `bytes` is the amount since the last report, not a running total: two reports of 4096 add
    // 8192.
    run_->totalTransmitted += bytes;
    plat::NotificationCenter::defaultCenter().post(vbbackupnote::kBackupTaskRealStart, {},
                                                   plat::Dict{{"item", itemOf(*model_)}});
    if (progressBlock_) {
        progressBlock_(progress().text);
    }
}

void VBBackupManager::uploadEnded(uint64_t runId, bool succeeded, int64_t, const plat::Error* e) {
    if (!isCurrentRun(runId)) {
        return;
    }
    Run& r = *run_;
    r.current.reset();
    // Tested before success and failure: stopping an upload for a removal also ends it with an
    // error, which must not be counted or turned into an automatic pause.
    if (isStop_) {
        chainEnded();
        return;
    }
    if (succeeded) {
        r.successTotal += 1;
        startNextFile();
        return;
    }
    failureHook(*e);
    // A missing file isn't added to failureTotal, so the run can still end as done.
    if (e->domain == kVBBackupErrorDomain && e->code == VBErrorBackupFileMissing) {
        startNextFile();  // the file vanished: nothing of it to keep
        return;
    }
    plat::log("备份上传失败: " + e->describe());
    // One real failure ends the chain. The files still in the queue wait for the restart that
    // follows the automatic pause.
    r.failureTotal += 1;
    chainEnded();
}

// Chooses how the run ends, in order of weight: a removal first, then a pause after a failed
// upload, and done only when neither applies.
void VBBackupManager::chainEnded() {
    if (isStop_) {
        removalEnding();
        return;
    }
    if (run_->failureTotal > 0) {
        // Set before pauseRun(false), which leaves the flag as it is. resumeBackupWithNetwork
        // looks for it to decide whether it may restart the folder.
        isAutoPause_ = true;  // the engine pauses the run itself
        pauseRun(false);
        return;
    }
    finish(VBBackupStatusDone);
}

void VBBackupManager::finish(int64_t status) {
    // A run ends once: a second call during the deletion request is ignored.
    if (!run_ || run_->phase == Run::Phase::Ending) {
        return;
    }
    run_->phase = Run::Phase::Ending;
    const uint64_t id = run_->id;
    auto complete = [this, id, status] {
        // Compares the id directly, because the phase is Ending by now and isCurrentRun would say
        // no. If the folder was removed or replaced during the deletion, nothing is reported.
        if (!run_ || run_->id != id || !model_) {
            return;
        }
        VBBackupModel item = *model_;
        // The manager is Idle before anything is posted, so an observer or finishBlock_ can start
        // the next folder at once without its run being cleared afterwards.
        clearRunState();
        model_.reset();
        isAutoPause_ = false;
        // The end goes into the record whoever watches: the list's window may be closed.
        vbbackup::updateFolder(item.modelID, [&](VBBackupModel& m) {
            m.backStatus = status;
            m.isBackuped = true;
            m.backupTime = vbbackup::backupTimeNow();
            item = m;
        });
        // Sets the status on the copy as well, so the notification carries it even if the update
        // above didn't fill `item` from the record.
        item.backStatus = status;
        auto& nc = plat::NotificationCenter::defaultCenter();
        if (status == VBBackupStatusDone) {
            nc.post(vbbackupnote::kAddFileObserver, {}, plat::Dict{{"path", item.backupPath}});
        }
        nc.post(vbbackupnote::kBackupTaskFinished, {}, plat::Dict{{"item", itemOf(item)}});
        if (finishBlock_) {
            finishBlock_(status);
        }
    };
    if (status != VBBackupStatusDone) {
        complete();  // a failed run keeps the set-aside copy
        return;
    }
    // Only now is the new copy whole, so the older one can go. A deletion that fails is reported
    // to the session, but the run still counts as done.
    VBDeleteFileParam p;
    p.action = "delete";
    p.urlVersion = "1.0";
    p.path = vbbackup::setAsidePath(run_->boxFolder);
    VBHttpRequest::deleteFileOrFolderWithParam(
        p, [complete](std::shared_ptr<VBRequestResult>) { complete(); },
        [complete](const plat::Error& e) {
            failureHook(e);
            complete();
        });
}

// --- run control ---

void VBBackupManager::requestOperation(const VBBackupModel& item, int64_t operation) {
    if (!model_ || item.backupPath != model_->backupPath) {
        return;  // only the folder held
    }
    // Decisions rest on the stored record, since the item in the notification may be out of date.
    auto db = vbbackup::defaultDatabase();
    auto stored = db ? db->objectForPrimaryKey<VBBackupModel>(item.modelID) : std::nullopt;
    if (!stored) {
        return;  // deleted meanwhile
    }
    switch (operation) {
        case kPause:
            pauseRun(true);
            break;
        case kRestart:
            if (runState() == RunState::Running) {
                return;  // one chain at a time
            }
            // Record and model_ change together. The record matters after a sudden end of the
            // program: deleteTempBackupFolder restarts a folder it finds in the running state.
            vbbackup::updateFolder(item.modelID,
                                   [](VBBackupModel& m) { m.backStatus = VBBackupStatusRunning; });
            model_->backStatus = VBBackupStatusRunning;
            isAutoPause_ = false;
            beginRun(true);
            break;
        case kRemoval: {
            const int64_t state = stored->backStatus;
            if (state != VBBackupStatusRunning && state != VBBackupStatusPaused) {
                return;
            }
            // Has to be set before stop(), because uploadEnded reads it to tell a removal from a
            // failed upload.
            isStop_ = true;
            // A paused upload sits in `held` and not in `current`, so a held run takes the direct
            // way below, as does one still preparing. Their late answers find no run and are
            // dropped.
            if (run_ && run_->phase == Run::Phase::Uploading && run_->current) {
                run_->current->stop();  // its -999 ends the chain as a removal
                return;
            }
            removalEnding();  // nothing in flight: ends at once
            break;
        }
        default:
            break;
    }
}

// Marks the folder as paused in the record and in model_, then stops the run as its phase allows.
// Also works for a folder without a run, in which case only the state changes.
void VBBackupManager::pauseRun(bool byUser) {
    if (!model_) {
        return;
    }
    vbbackup::updateFolder(model_->modelID,
                           [](VBBackupModel& m) { m.backStatus = VBBackupStatusPaused; });
    model_->backStatus = VBBackupStatusPaused;
    // A pause by the user must last, so the flag that lets the network restart the run is cleared.
    if (byUser) {
        isAutoPause_ = false;
    }
    if (run_) {
        switch (run_->phase) {
            // The walk and the folder requests aren't interrupted. They go on to startUploads,
            // which sends nothing when it finds this flag.
            case Run::Phase::Preparing:
                run_->holdBeforeUploads = true;
                break;
            case Run::Phase::Uploading:
                if (run_->current) {
                    run_->current->pause();
                    // Moving the upload empties `current`, so a later removal doesn't wait for the
                    // end of a paused upload.
                    run_->held.push_back(std::move(run_->current));
                }
                run_->phase = Run::Phase::Held;
                break;
            default:
                break;
        }
    }
    if (pauseBlock_) {
        pauseBlock_();
    }
}

// Leaves the record as paused, so deleteTempBackupFolder, which looks for running folders, doesn't
// restart this one after the next login.
void VBBackupManager::appWillTerminate() {
    if (model_) {
        pauseRun(false);
    }
}

void VBBackupManager::resumeBackupWithNetwork() {
    // After a pause by the user the flag is false, so the network's return doesn't undo it.
    if (!model_ || !isAutoPause_) {
        return;
    }
    auto db = vbbackup::defaultDatabase();
    auto stored = db ? db->objectForPrimaryKey<VBBackupModel>(model_->modelID) : std::nullopt;
    // A deleted record, or one already marked as running, leaves nothing to restart.
    if (!stored || stored->backStatus == VBBackupStatusRunning) {
        return;
    }
    vbbackup::updateFolder(model_->modelID,
                           [](VBBackupModel& m) { m.backStatus = VBBackupStatusRunning; });
    model_->backStatus = VBBackupStatusRunning;
    isAutoPause_ = false;
    // Plans a new run from the records instead of continuing the paused upload, which beginRun
    // abandons.
    beginRun(true);
}

void VBBackupManager::handleFileNotExist(const std::string& path) {
    if (!run_ || vbbackup::relativePath(run_->rootPath, path).empty()) {
        return;  // not a file of this run
    }
    fileNotExist_ = true;
    // Affects only files not yet started: startNextFile looks here before each upload. The set
    // belongs to this run, so a restart starts with an empty one.
    run_->vanished.insert(path);
}

void VBBackupManager::removalEnding() {
    if (!model_) {
        return;
    }
    // Copied before the reset below, as the notification and the box path still need the folder's
    // data.
    VBBackupModel item = *model_;
    const std::string backupFolder = VBUserEntity::sharedEntity().backupFolder();
    // What was uploaded stays, and so does the older whole copy; no run will replace that copy
    // any more, so it is shown again under a name of its own instead of staying hidden.
    clearRunState();
    model_.reset();
    plat::NotificationCenter::defaultCenter().post(vbbackupnote::kTransmitStopped, {},
                                                   plat::Dict{{"item", itemOf(item)}});
    // Without the backup folder's name the path of the set-aside copy can't be formed, so the copy
    // stays where it is.
    if (!backupFolder.empty()) {
        showSetAsideCopy(vbbackup::boxFolder(backupFolder, item.backupPath), 1);
    }
}

// Renames the set-aside copy of `box` (when there is one) to its kept name; a name taken
// already tries the next number, a few times.
void VBBackupManager::showSetAsideCopy(const std::string& box, int attempt) {
    // Attempts run from 1 to 9. When the ninth name is taken too, the code is logged and the copy
    // keeps its set-aside name.
    constexpr int kAttempts = 9;
    const std::string aside = vbbackup::setAsidePath(box);
    VBHttpRequest::fileMetaWithParam(
        metaParam(aside),
        [box, aside, attempt](std::shared_ptr<VBFileMetaResult> r) {
            // An empty answer is treated like a missing copy, so no rename is sent without a sign
            // that there is something to rename.
            if (!r || vbtransfer::isNoSuchPath(r->codeValue(0))) {
                return;  // nothing set aside
            }
            VBRenameParam p;
            p.action = "rename";
            p.urlVersion = "1.0";
            p.oldName = aside;
            p.neoName = vbbackup::keptCopyPath(box, attempt);
            VBHttpRequest::renameFileWithParam(
                p,
                [box, attempt, to = p.neoName.value_or("")](std::shared_ptr<VBRenameResult> r) {
                    const int64_t code = r ? r->codeValue(0) : 0;
                    // If the name for attempt 1 is taken, the whole step repeats with 2, including
                    // the question whether the copy is still there. No run id is involved, as the
                    // removal has already cleared the run.
                    if (code == kNameTaken && attempt < kAttempts) {
                        VBBackupManager::sharedInstance().showSetAsideCopy(box, attempt + 1);
                    } else if (code != 0) {
                        plat::logf("the older copy of %s stays set aside: code %lld", box.c_str(),
                                   static_cast<long long>(code));
                    } else {
                        plat::log("the older copy of " + box + " is shown as " + to);
                    }
                },
                failureHook);
        },
        failureHook);
}
