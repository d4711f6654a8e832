#include "backup/VBBackupPrepare.h"

#include <algorithm>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "backup/VBBackupModel.h"
#include "backup/VBBackupRecordWriter.h"
#include "backup/VBBackupRules.h"
#include "platform/foundation/DispatchGroup.h"
#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Log.h"
#include "platform/store/Store.h"
#include "transfer/VBBackupFIleItem.h"

namespace vbbackup {

namespace {

// What the walks compare of a file record, read without the rest of it.
struct RecordView {
    std::string filePath;
    std::string modifiedDate;
    int64_t fileSize = 0;
    int64_t currentOffset = 0;
    bool isDir = false;
    bool isCurrent = false;
    bool isFinished() const { return !isDir && currentOffset == fileSize; }
};

std::vector<RecordView> readRecordViews(plat::store::Database& db, const std::string& user,
                                        const std::string& serial, const std::string& root) {
    using plat::store::field;
    const plat::store::Schema& schema = VBBackupFIleItem::schema();
    const auto where = field("userName") == user && field("deviceSerialNum") == serial &&
                       field("rootPath") == root;
    const auto path = size_t(schema.fieldIndex("filePath"));
    const auto text = size_t(schema.fieldIndex("modifiedDate"));
    const auto size = size_t(schema.fieldIndex("fileSize"));
    const auto offset = size_t(schema.fieldIndex("currentOffset"));
    const auto dir = size_t(schema.fieldIndex("isDir"));
    const auto current = size_t(schema.fieldIndex("isCurrent"));
    auto str = [](const plat::store::Value& v) {
        auto p = std::get_if<std::string>(&v);
        return p ? *p : std::string();
    };
    auto num = [](const plat::store::Value& v) {
        auto p = std::get_if<int64_t>(&v);
        return p ? *p : int64_t(0);
    };
    std::vector<RecordView> out;
    plat::store::Database::Selection sel;
    sel.where = &where;
    db.select(schema, sel, [&](int64_t, const std::vector<plat::store::Value>& v) {
        RecordView r;
        r.filePath = str(v[path]);
        r.modifiedDate = str(v[text]);
        r.fileSize = num(v[size]);
        r.currentOffset = num(v[offset]);
        r.isDir = num(v[dir]) != 0;
        r.isCurrent = num(v[current]) != 0;
        out.push_back(std::move(r));
    });
    return out;
}

// The walk of `root` on another thread while `meanwhile` runs on this one.
FolderScan walkWhile(const std::string& root, bool checkReadable,
                     const std::function<void()>& meanwhile) {
    FolderScan scan;
    plat::DispatchGroup group;
    group.async(plat::DispatchQueue::global(),
                [&scan, &root, checkReadable] { scan = scanFolder(root, checkReadable); });
    meanwhile();
    group.wait();
    return scan;
}

// `path` relative to `root`, as a view into `path` ("" when it is not below it).
std::string_view relativeView(const std::string& root, const std::string& path) {
    if (path.size() <= root.size() + 1 || path.compare(0, root.size(), root) != 0 ||
        path[root.size()] != '/') {
        return {};
    }
    return std::string_view(path).substr(root.size() + 1);
}

// The records of a folder by what they name: the sub-folders made on the box, and the file
// records by relative path (of two records of one path, the last one counts). Views into
// `views`, which must outlive it.
struct RecordIndex {
    std::unordered_set<std::string_view> dirs;
    std::unordered_map<std::string_view, const RecordView*> files;
};

RecordIndex indexRecords(const std::vector<RecordView>& views, const std::string& root) {
    RecordIndex index;
    for (const auto& r : views) {
        if (r.isDir) {
            index.dirs.insert(relativeView(root, r.filePath));
        } else {
            index.files[relativeView(root, r.filePath)] = &r;
        }
    }
    return index;
}

// A fresh record of a file the walk found: nothing of it on the box yet.
VBBackupFIleItem freshRecord(const std::string& user, const std::string& serial,
                             const std::string& root, const ScanEntry& f,
                             const std::string& mtime) {
    VBBackupFIleItem r(user, serial);
    r.filePath = root + "/" + f.relativePath;
    r.itemID = VBBackupFIleItem::itemIDFor(user, serial, r.filePath);
    r.rootPath = root;
    r.isDir = false;
    r.fileSize = f.size;
    r.currentOffset = VBBackupFIleItem::notOnBox(f.size);
    r.mtime = mtime;
    r.modifiedDate = modificationText(f.mtimeSeconds);
    return r;
}

// Writes the records in one transaction.
auto writeRecords(plat::store::Database& db, std::vector<VBBackupFIleItem>& records) {
    return db.write([&] {
        for (auto& r : records) {
            db.addOrUpdate(r);
        }
    });
}

// The records once the engines' queued changes are written; nothing (and `out`'s error) when
// the database cannot be opened.
std::shared_ptr<plat::store::Database> recordsAfterQueued(PreparedRun& out) {
    VBBackupRecordWriter::shared().flush();
    auto db = defaultDatabase();
    if (!db) {
        out.error = plat::Error(plat::kStoreErrorDomain, 1, "the database cannot be opened");
    }
    return db;
}

}  // namespace

// The walk and the records of a new run: every file gets a fresh record (offset 0). The mark
// that an upload of a file's content had begun survives when the content is unchanged, so a
// partial it left on the box is continued, never begun again.
std::shared_ptr<PreparedRun> prepareFullRun(const std::string& user, const std::string& serial,
                                            const std::string& root) {
    auto out = std::make_shared<PreparedRun>();
    auto db = recordsAfterQueued(*out);
    if (!db) {
        return out;
    }
    // The walk makes the records as it goes (on its own thread) while the old ones are read.
    const std::string mtime = mtimeNow();
    std::vector<VBBackupFIleItem> records;
    std::vector<RecordView> views;
    FolderScan scan;
    plat::DispatchGroup group;
    group.async(plat::DispatchQueue::global(), [&] {
        scan = scanFolder(root, true, [&](const ScanEntry& f) {
            records.push_back(freshRecord(user, serial, root, f, mtime));
        });
    });
    views = readRecordViews(*db, user, serial, root);
    group.wait();
    if (!scan.folderExists) {
        out->error = plat::posixError(ENOENT, root);
        return out;
    }
    if (scan.unreadable) {
        out->error = scan.unreadable;
        return out;
    }
    const RecordIndex old = indexRecords(views, root);
    for (auto& r : records) {
        auto it = old.files.find(relativeView(root, r.filePath));
        r.isCurrent = it != old.files.end() && it->second->isCurrent &&
                      it->second->modifiedDate == r.modifiedDate &&
                      it->second->fileSize == r.fileSize;
    }
    // Written in the order of their keys: the key index then grows at its end instead of
    // everywhere at once, which makes a large first run much cheaper.
    std::sort(records.begin(), records.end(),
              [](const auto& a, const auto& b) { return a.itemID < b.itemID; });
    auto st = writeRecords(*db, records);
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

// The walk of a restart: the files whose records are not finished and those that have no
// record, in walk order; the sub-folders that have no record yet (not made on the box).
std::shared_ptr<PreparedRun> prepareRestart(const std::string& user, const std::string& serial,
                                            const std::string& root) {
    auto out = std::make_shared<PreparedRun>();
    auto db = recordsAfterQueued(*out);
    if (!db) {
        return out;
    }
    std::vector<RecordView> views;
    FolderScan scan =
        walkWhile(root, true, [&] { views = readRecordViews(*db, user, serial, root); });
    if (!scan.folderExists) {
        out->error = plat::posixError(ENOENT, root);
        return out;
    }
    if (scan.unreadable) {
        out->error = scan.unreadable;
        return out;
    }
    out->nothingSent = std::none_of(views.begin(), views.end(), [](const RecordView& r) {
        return !r.isDir &&
               (r.isCurrent || r.currentOffset != VBBackupFIleItem::notOnBox(r.fileSize));
    });
    if (out->nothingSent) {
        return out;
    }
    const RecordIndex known = indexRecords(views, root);
    // Files without a record (the run's walk never wrote one, or they came later) are copied
    // too: the run must not finish done, and drop its set-aside copy, without them.
    std::vector<VBBackupFIleItem> fresh;
    const std::string mtime = mtimeNow();
    for (const auto& f : scan.files) {
        out->fileCount += 1;
        out->totalSize += f.size;
        auto it = known.files.find(f.relativePath);
        if (it != known.files.end()) {
            if (it->second->isFinished()) {
                out->totalTransmitted += it->second->currentOffset;
            } else {
                out->queue.push_back(f.relativePath);
            }
            continue;
        }
        fresh.push_back(freshRecord(user, serial, root, f, mtime));
        out->queue.push_back(f.relativePath);
    }
    if (!fresh.empty()) {
        auto st = writeRecords(*db, fresh);
        if (!st) {
            out->error = st.error();
            return out;
        }
    }
    for (const auto& d : scan.dirs) {
        if (!known.dirs.count(d.relativePath)) {
            out->dirsToMake.push_back(d);
        }
    }
    return out;
}

// One pass over a folder: what is new, changed or unfinished; new files get their record here,
// all in one write.
std::shared_ptr<PassWork> scanForPass(const std::string& user, const std::string& serial,
                                      const std::string& root) {
    VBBackupRecordWriter::shared().flush();  // what the engines have queued counts
    using Kind = JobKind;
    auto work = std::make_shared<PassWork>();
    work->rootPath = root;
    auto db = defaultDatabase();
    if (!db) {
        return work;  // exists stays false: nothing is done
    }
    std::vector<RecordView> views;
    FolderScan scan =
        walkWhile(root, false, [&] { views = readRecordViews(*db, user, serial, root); });
    work->exists = scan.folderExists;
    if (!scan.folderExists) {
        return work;  // a vanished folder: nothing is sent, nothing on the box changes
    }
    const RecordIndex known = indexRecords(views, root);
    for (const auto& d : scan.dirs) {
        if (!known.dirs.count(d.relativePath)) {
            work->newDirs.push_back(d);
        }
    }
    std::vector<VBBackupFIleItem> fresh;
    const std::string mtime = mtimeNow();
    for (const auto& f : scan.files) {
        const std::string text = modificationText(f.mtimeSeconds);
        auto it = known.files.find(f.relativePath);
        if (it == known.files.end()) {
            VBBackupFIleItem r = freshRecord(user, serial, root, f, mtime);
            if (db->objectForPrimaryKey<VBBackupFIleItem>(r.itemID)) {
                continue;  // kept by another backup folder (one inside the other)
            }
            fresh.push_back(std::move(r));
            work->jobs.push_back({Kind::New, root, f.relativePath});
            continue;
        }
        const RecordView& r = *it->second;
        if (r.modifiedDate != text || r.fileSize != f.size) {
            work->jobs.push_back({Kind::Changed, root, f.relativePath});
        } else if (!r.isFinished()) {
            work->jobs.push_back({Kind::Pending, root, f.relativePath});
        }
    }
    if (!fresh.empty()) {
        auto st = writeRecords(*db, fresh);
        if (!st) {
            plat::log("备份记录: " + st.error().describe());
            std::erase_if(work->jobs, [](const auto& j) { return j.kind == Kind::New; });
        }
    }
    return work;
}

}  // namespace vbbackup
