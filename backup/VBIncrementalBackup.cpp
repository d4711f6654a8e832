/*
 * Runs passes that bring the box up to date with finished backup folders. A pass is a chain of
 * main-thread steps: folders are walked one after another on a background queue, their new
 * sub-folders made, and their files put in one shared queue that pump() feeds to a few uploads.
 * Walking does not wait for uploads, so the queue can hold files of several folders. The chain
 * goes on from callbacks, which check `alive_` before touching the engine, and the folder steps
 * also check the pass id. The pass ends once no folder, queued file or upload is left.
 */
#include "backup/VBIncrementalBackup.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "backup/VBBackupPrepare.h"
#include "backup/VBBackupRecordWriter.h"
#include "backup/VBBackupRules.h"
#include "backup/VBBackupUpload.h"
#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Log.h"
#include "session/VBFileParams.h"
#include "session/VBFileResults.h"
#include "session/VBHttpRequest.h"
#include "session/VBM5DeviceEntity.h"
#include "session/VBSessionHooks.h"
#include "session/VBUserEntity.h"
#include "transfer/VBBackupFIleItem.h"
#include "transfer/VBTransferParams.h"

namespace {}  // namespace

// State of the running pass, dropped when it ends. User, serial and box folder are copied at the
// start, so the whole pass works with the same three values.
struct VBIncrementalBackup::Pass {
    uint64_t id = 0;
    std::string user, serial, backupFolder;
    std::vector<VBBackupModel> folders;
    // Index of the next folder to walk, already moved on while a folder is being walked. With one
    // folder it is 1 during that walk, and only `folderBusy` keeps the pass open.
    size_t folderIndex = 0;
    bool folderBusy = false;  // a folder is being walked or its sub-folders made
    std::deque<Job> queue;
    // Jobs holding a slot. A slot covers the rename before the upload and the deletion after it,
    // not just the sending.
    int uploading = 0;
    // Failed folders found on the disk in this pass: once all their files are on the box, the
    // copy their full run set aside is not needed any more.
    std::vector<std::string> failedFoldersSeen;
};

VBIncrementalBackup::VBIncrementalBackup() = default;

// The flag is cleared before the uploads are abandoned, because `alive_` itself still exists
// during this destructor. That is why callbacks test the value as well as the lock.
VBIncrementalBackup::~VBIncrementalBackup() {
    *alive_ = false;
    for (auto& u : uploads_) {
        u->abandon();
    }
}

// `again_` is a flag, not a count: three calls during a running pass give one more pass, not
// three.
void VBIncrementalBackup::autoBackup() {
    if (running_) {
        again_ = true;  // one more pass after this one
        return;
    }
    startPass();
}

void VBIncrementalBackup::startPass() {
    running_ = true;
    stats_.passesStarted += 1;
    pass_ = std::make_unique<Pass>();
    Pass& p = *pass_;
    p.id = ++passCounter_;
    p.user = VBUserEntity::sharedEntity().userName();
    p.serial = VBM5DeviceEntity::sharedEntity().deviceSerialNum();
    p.backupFolder = VBUserEntity::sharedEntity().backupFolder();
    // Without a box folder the list stays empty, so nextFolder() below ends the pass at once. It
    // is still counted as ended and `passEnded_` is still told, before autoBackup() returns.
    if (p.backupFolder.empty()) {
        plat::log("自动备份: the box folder for backups is not known yet; no pass");
    } else {
        for (auto& m : vbbackup::foldersOfCurrentUser()) {
            if (m.isBackuped &&
                (m.backStatus == VBBackupStatusDone || m.backStatus == VBBackupStatusFailed)) {
                p.folders.push_back(std::move(m));
            }
        }
    }
    plat::logf("自动备份: pass %llu over %zu folders", static_cast<unsigned long long>(p.id),
               p.folders.size());
    nextFolder();
}

// Takes the next folder, or tries to end the pass when there is none. The background block gets
// copies of the user, serial and path and leaves `pass_` alone, which belongs to the main thread.
void VBIncrementalBackup::nextFolder() {
    Pass& p = *pass_;
    if (p.folderIndex >= p.folders.size()) {
        endPassIfDone();
        return;
    }
    const std::string root = p.folders[p.folderIndex++].backupPath;
    p.folderBusy = true;
    const uint64_t id = p.id;
    std::weak_ptr<bool> alive = alive_;
    plat::DispatchQueue::global().async([this, alive, id, user = p.user, serial = p.serial, root] {
        auto work = vbbackup::scanForPass(user, serial, root);
        plat::mainQueue().async([this, alive, id, work] {
            if (auto a = alive.lock(); a && *a) {
                folderScanned(id, work);
            }
        });
    });
}

void VBIncrementalBackup::folderScanned(uint64_t passId, std::shared_ptr<vbbackup::PassWork> work) {
    // A scan that comes back after its pass has ended must not feed its files into a later pass.
    if (!pass_ || pass_->id != passId) {
        return;
    }
    if (!work->exists) {
        plat::log("自动备份: folder not found, left alone: " + work->rootPath);
        pass_->folderBusy = false;
        nextFolder();
        return;
    }
    // Done only past the check for a missing folder: a root listed here may have its set-aside box
    // copy deleted when the pass ends.
    for (const auto& m : pass_->folders) {
        if (m.backupPath == work->rootPath && m.backStatus == VBBackupStatusFailed) {
            pass_->failedFoldersSeen.push_back(work->rootPath);
        }
    }
    makeFolders(passId, work, 0);
}

// New sub-folders, a parent before its children, one after another; each is asked for first
// (a box makes a numbered name for a folder that exists). Their records follow once all are
// made, so a failed chain is tried again by the next pass; the folder's files wait for it.
void VBIncrementalBackup::makeFolders(uint64_t passId, std::shared_ptr<vbbackup::PassWork> work,
                                      size_t index) {
    if (!pass_ || pass_->id != passId) {
        return;
    }
    Pass& p = *pass_;
    // The end of the chain. With three new sub-folders, indexes 0 to 2 are asked for and made, and
    // index 3 gets here; with none, the first call does.
    if (index >= work->newDirs.size()) {
        if (!work->newDirs.empty()) {
            if (auto db = vbbackup::defaultDatabase()) {
                // One write takes in the records of all the new sub-folders. A failure is only
                // logged, and the files are queued all the same.
                auto st = db->write([&] {
                    for (const auto& d : work->newDirs) {
                        VBBackupFIleItem r;
                        r.filePath = work->rootPath + "/" + d.relativePath;
                        r.itemID = VBBackupFIleItem::itemIDFor(p.user, p.serial, r.filePath);
                        r.userName = p.user;
                        r.deviceSerialNum = p.serial;
                        r.rootPath = work->rootPath;
                        r.isDir = true;
                        r.modifiedDate = vbbackup::modificationText(d.mtimeSeconds);
                        db->addOrUpdate(r);
                    }
                });
                if (!st) {
                    plat::log("备份记录: " + st.error().describe());
                }
            }
        }
        for (auto& j : work->jobs) {
            p.queue.push_back(std::move(j));
        }
        // Cleared before nextFolder(), which sets it again for another folder. After the last
        // folder nextFolder() tries to end the pass, so the files must be queued by then.
        p.folderBusy = false;
        pump();
        nextFolder();
        return;
    }
    const std::string boxPath =
        vbbackup::remotePath(p.backupFolder, work->rootPath, work->newDirs[index].relativePath);
    std::weak_ptr<bool> alive = alive_;
    // Gives up this folder for the pass: its jobs stay in `work` and are never queued, and no
    // sub-folder record is written. The walk goes on with the next folder.
    auto failed = [this, alive, passId, work](const plat::Error& e) {
        VBSessionHooks::shared().requestFailed(e);
        plat::log("自动备份: folders not made, files wait: " + e.describe());
        if (auto a = alive.lock(); a && *a && pass_ && pass_->id == passId) {
            pass_->folderBusy = false;
            nextFolder();
        }
    };
    auto next = [this, alive, passId, work, index] {
        if (auto a = alive.lock(); a && *a) {
            makeFolders(passId, work, index + 1);
        }
    };
    VBFileMetaParam meta;
    meta.action = "get_info";
    meta.urlVersion = "1.0";
    meta.path = boxPath;
    VBHttpRequest::fileMetaWithParam(
        meta,
        [boxPath, failed, next](std::shared_ptr<VBFileMetaResult> m) {
            // Only a clear "no such path" leads to mkdir. A sub-folder made by an earlier chain
            // that broke off is passed over here, so no numbered double appears.
            if (!m || !vbtransfer::isNoSuchPath(m->codeValue(0))) {
                next();  // there already
                return;
            }
            VBCreateFolderParam p;
            p.action = "mkdir";
            p.urlVersion = "1.0";
            p.path = boxPath;
            VBHttpRequest::createFolderWithParam(
                p, [next](std::shared_ptr<VBCreateFolderResult>) { next(); }, failed);
        },
        failed);
}

// Fills the free slots. With six files queued and none running it starts four; the other two wait
// until jobEnded() calls it again.
void VBIncrementalBackup::pump() {
    if (!pass_) {
        return;
    }
    Pass& p = *pass_;
    while (p.uploading < kMaxUploads && !p.queue.empty()) {
        Job job = std::move(p.queue.front());
        p.queue.pop_front();
        const std::string local = job.rootPath + "/" + job.relativePath;
        if (active_.count(local)) {
            stats_.sameFileTwiceAtOnce += 1;  // never started twice: left to the next pass
            continue;
        }
        // The path and the slot are taken before runJob(), and every ending has to go through
        // jobEnded() to give both back. A callback that skipped it would keep the pass open for
        // good.
        active_.insert(local);
        p.uploading += 1;
        stats_.uploadsStarted += 1;
        stats_.mostUploadsAtOnce = std::max<int64_t>(stats_.mostUploadsAtOnce, p.uploading);
        runJob(job);
    }
}

// A changed file has its box copy renamed first. A pending one goes straight to the upload but
// still has the set-aside copy deleted after it, since an earlier pass may have been interrupted
// in between.
void VBIncrementalBackup::runJob(const Job& job) {
    if (job.kind != JobKind::Changed) {
        upload(job, job.kind == JobKind::Pending);
        return;
    }
    // The box copy goes aside first; a set-aside copy that is there already is the older
    // whole copy and stays (the box refuses the name: -2041).
    const std::string remote =
        vbbackup::remotePath(pass_->backupFolder, job.rootPath, job.relativePath);
    VBRenameParam p;
    p.action = "rename";
    p.urlVersion = "1.0";
    p.oldName = remote;
    p.neoName = vbbackup::setAsidePath(remote);
    std::weak_ptr<bool> alive = alive_;
    const std::string local = job.rootPath + "/" + job.relativePath;
    VBHttpRequest::renameFileWithParam(
        p,
        [this, alive, job](std::shared_ptr<VBRenameResult>) {
            if (auto a = alive.lock(); a && *a) {
                upload(job, true);
            }
        },
        [this, alive, local](const plat::Error& e) {
            VBSessionHooks::shared().requestFailed(e);
            plat::log("自动备份: rename failed, tried again next pass: " + e.describe());
            if (auto a = alive.lock(); a && *a) {
                jobEnded(local, false);
            }
        });
}

// `pass_` can be used here, also when coming from the rename callback, because the job still
// counts in `uploading` and the pass cannot end before it does.
void VBIncrementalBackup::upload(const Job& job, bool deleteSetAsideAfter) {
    VBBackupUpload::Job u;
    u.user = pass_->user;
    u.serial = pass_->serial;
    u.backupFolder = pass_->backupFolder;
    u.rootPath = job.rootPath;
    u.relativePath = job.relativePath;
    u.filmFraction = 0.2;
    const std::string local = job.rootPath + "/" + job.relativePath;
    const std::string aside =
        vbbackup::setAsidePath(vbbackup::remotePath(u.backupFolder, u.rootPath, u.relativePath));
    // A set-aside copy is deleted before the record says done: an interruption in between
    // leaves the file pending, and the next pass deletes it.
    u.callerFinishesRecord = deleteSetAsideAfter;
    // The success block needs the upload, which start() has yet to return, so it reads it from
    // this holder, filled in below. The pointer is weak because the upload keeps the block; a
    // strong one would keep both alive for ever.
    auto holder = std::make_shared<std::weak_ptr<VBBackupUpload>>();
    std::weak_ptr<bool> alive = alive_;
    auto up = VBBackupUpload::start(
        u, nullptr,
        [this, alive, local, aside, holder, deleteSetAsideAfter](const VBBackupUpload::Outcome& o) {
            if (auto a = alive.lock(); !a || !*a) {
                return;
            }
            if (!deleteSetAsideAfter) {
                jobEnded(local, true);
                return;
            }
            VBDeleteFileParam d;
            d.action = "delete";
            d.urlVersion = "1.0";
            d.path = aside;
            // Taken from the attributes at the start, which belong to the content sent. Reading
            // the file's time now could record a later edit as already backed up.
            const std::string text = vbbackup::modificationText(o.atStart.mtimeSeconds);
            const bool unchanged = !o.changedMeanwhile;
            VBHttpRequest::deleteFileOrFolderWithParam(
                d,
                [this, alive, local, holder, text, unchanged](std::shared_ptr<VBRequestResult>) {
                    // `uploads_` holds the upload until jobEnded(), so the record has to be
                    // finished before that call; afterwards the weak pointer may be empty.
                    if (auto up = holder->lock()) {
                        up->finishRecord();
                        if (unchanged) {
                            // The text of the content sent, on this file's own record only.
                            VBBackupRecordWriter::shared().update(
                                up->itemID(),
                                [text](VBBackupFIleItem& r) { r.modifiedDate = text; });
                        }
                    }
                    if (auto a = alive.lock(); a && *a) {
                        jobEnded(local, true);
                    }
                },
                [this, alive, local](const plat::Error& e) {
                    VBSessionHooks::shared().requestFailed(e);
                    if (auto a = alive.lock(); a && *a) {
                        // The content is on the box, yet the job counts as failed: the record was
                        // not finished, which keeps the file pending.
                        jobEnded(local, false);  // the next pass deletes it
                    }
                });
        },
        [this, alive, local](const plat::Error& e) {
            plat::log("自动备份: upload failed, sent again next pass: " + local + ": " +
                      e.describe());
            if (auto a = alive.lock(); a && *a) {
                jobEnded(local, false);
            }
        });
    *holder = up;
    uploads_.push_back(std::move(up));
}

// The one way out for a job, giving back its path and slot before pump() looks for more work.
// After a failed rename there is no upload to remove, but the job was counted as started and so
// counts as failed.
void VBIncrementalBackup::jobEnded(const std::string& localPath, bool succeeded) {
    active_.erase(localPath);
    std::erase_if(uploads_, [&](const auto& u) { return u->localPath() == localPath; });
    if (succeeded) {
        stats_.uploadsSucceeded += 1;
    } else {
        stats_.uploadsFailed += 1;
    }
    if (!pass_) {
        return;
    }
    pass_->uploading -= 1;
    pump();
    endPassIfDone();
}

void VBIncrementalBackup::endPassIfDone() {
    if (!pass_) {
        return;
    }
    Pass& p = *pass_;
    if (p.folderIndex < p.folders.size() || p.folderBusy || !p.queue.empty() || p.uploading > 0) {
        return;
    }
    plat::logf("自动备份: pass %llu ended", static_cast<unsigned long long>(p.id));
    // Needs the pass's user, serial and folder list, so it comes before the reset.
    dropSetAsideCopiesOfWholeFolders(p);
    pass_.reset();
    // Cleared before `passEnded_` is told, so that block may call autoBackup() and start a pass
    // directly. The queued block below then finds `running_` set and starts no second one.
    running_ = false;
    stats_.passesEnded += 1;
    if (passEnded_) {
        passEnded_();
    }
    if (again_) {
        again_ = false;
        std::weak_ptr<bool> alive = alive_;
        plat::mainQueue().async([this, alive] {
            if (auto a = alive.lock(); a && *a && !running_) {
                startPass();
            }
        });
    }
}

// A full run that failed kept the older box copy of its folder set aside ("<box folder>_temp"),
// where nothing shows it. Once the passes have put every file of the folder on the box (all its
// file records finished), the new copy is whole and the set-aside copy goes.
void VBIncrementalBackup::dropSetAsideCopiesOfWholeFolders(const Pass& p) {
    if (p.failedFoldersSeen.empty()) {
        return;
    }
    // Record changes go through the writer, so they are flushed before the database is read; a
    // file finished a moment ago could otherwise still look pending.
    VBBackupRecordWriter::shared().flush();
    auto db = vbbackup::defaultDatabase();
    if (!db) {
        return;
    }
    for (const auto& root : p.failedFoldersSeen) {
        const auto records = vbbackup::fileItemsOfFolder(*db, p.user, p.serial, root);
        // all_of is true for an empty list, so a folder without records is ruled out separately.
        // One unfinished file among ten is enough to keep the old copy.
        const bool whole = !records.empty() &&
                           std::all_of(records.begin(), records.end(),
                                       [](const auto& r) { return r.isDir || r.isFinished(); });
        if (!whole) {
            continue;
        }
        VBDeleteFileParam d;
        d.action = "delete";
        d.urlVersion = "1.0";
        d.path = vbbackup::setAsidePath(vbbackup::boxFolder(p.backupFolder, root));
        VBHttpRequest::deleteFileOrFolderWithParam(
            d,
            [path = d.path.value_or("")](std::shared_ptr<VBRequestResult> r) {
                // The code decides only about the log line. No state changes here, so a folder
                // still marked failed has the deletion asked for again after a later pass.
                const int64_t code = r ? r->codeValue(0) : 0;
                if (code == 0) {
                    plat::log("自动备份: the new copy is whole; deleted " + path);
                }
            },
            [](const plat::Error& e) { VBSessionHooks::shared().requestFailed(e); });
    }
}
