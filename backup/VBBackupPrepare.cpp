#include "backup/VBBackupPrepare.h"

#include <unordered_map>
#include <unordered_set>

#include "backup/VBBackupModel.h"
#include "backup/VBBackupRules.h"
#include "platform/foundation/Log.h"
#include "transfer/VBBackupFIleItem.h"

namespace vbbackup {

// The walk and the records of a new run: every file gets a fresh record (offset 0). The mark
// that an upload of a file's content had begun survives when the content is unchanged, so a
// partial it left on the box is continued, never begun again.
std::shared_ptr<PreparedRun> prepareFullRun(const std::string& user, const std::string& serial,
                                            const std::string& root) {
    auto out = std::make_shared<PreparedRun>();
    FolderScan scan = scanFolder(root);
    if (!scan.folderExists) {
        out->error = plat::posixError(ENOENT, root);
        return out;
    }
    for (const auto& f : scan.files) {
        if (auto e = checkReadable(root + "/" + f.relativePath)) {
            out->error = *e;
            return out;
        }
    }
    auto db = defaultDatabase();
    if (!db) {
        out->error = plat::Error(plat::kStoreErrorDomain, 1, "the database cannot be opened");
        return out;
    }
    std::unordered_map<std::string, VBBackupFIleItem> old;
    for (auto& r : fileItemsOfFolder(*db, user, serial, root)) {
        std::string id = r.itemID;
        old.emplace(std::move(id), std::move(r));
    }
    const std::string mtime = mtimeNow();
    auto st = db->write([&] {
        for (const auto& f : scan.files) {
            VBBackupFIleItem r;
            r.filePath = root + "/" + f.relativePath;
            r.itemID = VBBackupFIleItem::itemIDFor(user, serial, r.filePath);
            r.userName = user;
            r.deviceSerialNum = serial;
            r.rootPath = root;
            r.isDir = false;
            r.fileSize = f.size;
            r.currentOffset = VBBackupFIleItem::notOnBox(f.size);
            r.mtime = mtime;
            r.modifiedDate = modificationText(f.mtimeSeconds);
            auto it = old.find(r.itemID);
            r.isCurrent = it != old.end() && it->second.isCurrent &&
                          it->second.modifiedDate == r.modifiedDate &&
                          it->second.fileSize == r.fileSize;
            db->addOrUpdate(r);
        }
    });
    if (!st) {
        out->error = st.error();
        return out;
    }
    out->dirsToMake = scan.dirs;
    for (auto& f : scan.files) {
        out->queue.push_back(f.relativePath);
    }
    out->fileCount = static_cast<int64_t>(scan.files.size());
    out->totalSize = scan.totalSize;
    return out;
}

// The walk of a restart: the files whose records are not finished, in store order, then the
// files that have no record; the sub-folders that have no record yet (not made on the box).
std::shared_ptr<PreparedRun> prepareRestart(const std::string& user, const std::string& serial,
                                            const std::string& root) {
    auto out = std::make_shared<PreparedRun>();
    FolderScan scan = scanFolder(root);
    if (!scan.folderExists) {
        out->error = plat::posixError(ENOENT, root);
        return out;
    }
    std::unordered_map<std::string, const ScanEntry*> walked;
    for (const auto& f : scan.files) {
        if (auto e = checkReadable(root + "/" + f.relativePath)) {
            out->error = *e;
            return out;
        }
        walked.emplace(root + "/" + f.relativePath, &f);
    }
    auto db = defaultDatabase();
    if (!db) {
        out->error = plat::Error(plat::kStoreErrorDomain, 1, "the database cannot be opened");
        return out;
    }
    std::unordered_set<std::string> knownDirs;
    std::unordered_set<std::string> queued;
    for (const auto& r : fileItemsOfFolder(*db, user, serial, root)) {
        if (r.isDir) {
            knownDirs.insert(r.filePath);
            continue;
        }
        auto it = walked.find(r.filePath);
        if (it == walked.end() || queued.count(r.filePath)) {
            continue;  // gone locally, or a second record of the same file
        }
        queued.insert(r.filePath);
        out->fileCount += 1;
        out->totalSize += it->second->size;
        if (r.isFinished()) {
            out->totalTransmitted += r.currentOffset;
        } else {
            out->queue.push_back(it->second->relativePath);
        }
    }
    // Files without a record (the run's walk never wrote one, or they came later) are copied
    // too: the run must not finish done, and drop its set-aside copy, without them.
    std::vector<VBBackupFIleItem> fresh;
    const std::string mtime = mtimeNow();
    for (const auto& f : scan.files) {
        const std::string path = root + "/" + f.relativePath;
        if (queued.count(path)) {
            continue;
        }
        VBBackupFIleItem r;
        r.filePath = path;
        r.itemID = VBBackupFIleItem::itemIDFor(user, serial, path);
        r.userName = user;
        r.deviceSerialNum = serial;
        r.rootPath = root;
        r.fileSize = f.size;
        r.currentOffset = VBBackupFIleItem::notOnBox(f.size);
        r.mtime = mtime;
        r.modifiedDate = modificationText(f.mtimeSeconds);
        fresh.push_back(std::move(r));
        out->fileCount += 1;
        out->totalSize += f.size;
        out->queue.push_back(f.relativePath);
    }
    if (!fresh.empty()) {
        auto st = db->write([&] {
            for (auto& r : fresh) {
                db->addOrUpdate(r);
            }
        });
        if (!st) {
            out->error = st.error();
            return out;
        }
    }
    for (const auto& d : scan.dirs) {
        if (!knownDirs.count(root + "/" + d.relativePath)) {
            out->dirsToMake.push_back(d);
        }
    }
    return out;
}

// Walks one folder and compares it with its records (off the main thread). New files get their
// record here, all in one write.
std::shared_ptr<PassWork> scanForPass(const std::string& user, const std::string& serial,
                                      const std::string& root) {
    using Kind = JobKind;
    auto work = std::make_shared<PassWork>();
    work->rootPath = root;
    FolderScan scan = scanFolder(root);
    work->exists = scan.folderExists;
    if (!scan.folderExists) {
        return work;  // a vanished folder: nothing is sent, nothing on the box changes
    }
    auto db = defaultDatabase();
    if (!db) {
        work->exists = false;
        return work;
    }
    std::unordered_set<std::string> knownDirs;
    std::unordered_map<std::string, VBBackupFIleItem> records;
    for (auto& r : fileItemsOfFolder(*db, user, serial, root)) {
        if (r.isDir) {
            knownDirs.insert(r.filePath);
        } else {
            std::string path = r.filePath;
            records.insert_or_assign(std::move(path), std::move(r));  // the last one counts
        }
    }
    for (const auto& d : scan.dirs) {
        if (!knownDirs.count(root + "/" + d.relativePath)) {
            work->newDirs.push_back(d);
        }
    }
    std::vector<VBBackupFIleItem> fresh;
    const std::string mtime = mtimeNow();
    for (const auto& f : scan.files) {
        const std::string path = root + "/" + f.relativePath;
        const std::string text = modificationText(f.mtimeSeconds);
        auto it = records.find(path);
        if (it == records.end()) {
            VBBackupFIleItem r;
            r.filePath = path;
            r.itemID = VBBackupFIleItem::itemIDFor(user, serial, path);
            if (db->objectForPrimaryKey<VBBackupFIleItem>(r.itemID)) {
                continue;  // kept by another backup folder (one inside the other)
            }
            r.userName = user;
            r.deviceSerialNum = serial;
            r.rootPath = root;
            r.modifiedDate = text;
            r.fileSize = f.size;
            r.currentOffset = VBBackupFIleItem::notOnBox(f.size);
            r.mtime = mtime;
            fresh.push_back(std::move(r));
            work->jobs.push_back({Kind::New, root, f.relativePath});
            continue;
        }
        const VBBackupFIleItem& r = it->second;
        if (r.modifiedDate != text || r.fileSize != f.size) {
            work->jobs.push_back({Kind::Changed, root, f.relativePath});
        } else if (!r.isFinished()) {
            work->jobs.push_back({Kind::Pending, root, f.relativePath});
        }
    }
    if (!fresh.empty()) {
        auto st = db->write([&] {
            for (auto& r : fresh) {
                db->addOrUpdate(r);
            }
        });
        if (!st) {
            plat::log("备份记录: " + st.error().describe());
            std::erase_if(work->jobs, [](const auto& j) { return j.kind == Kind::New; });
        }
    }
    return work;
}

}  // namespace vbbackup
