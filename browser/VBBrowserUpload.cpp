#include "browser/VBBrowserUpload.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <utility>

#include "browser/VBM5BrowserView.h"
#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "session/VBChainRequest.h"
#include "session/VBFileParams.h"
#include "session/VBFileResults.h"
#include "session/VBHttpRequest.h"
#include "session/VBM5DeviceEntity.h"
#include "session/VBSessionHooks.h"
#include "session/VBStringEncodeTool.h"
#include "session/VBTimeOperationTool.h"
#include "session/VBUserEntity.h"
#include "transfer/VBTransferNotifications.h"
#include "transfer/VBTransferRecordWriter.h"
#include "transfer/VBTransferTask.h"
#include "transfer/VBTransmittingItem.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kQueueLabel = "com.corvinage.uploadFile";
constexpr const char* kAlreadyQueued = "已添加过该任务，请勿重复添加";
// The most a batch's items (taking them, posting them) hold the main thread in one turn: a
// batch of thousands goes on in slices, and the window paints and takes input between them.
constexpr auto kSlice = std::chrono::milliseconds(4);
// A batch of this many items or more is read ahead on a work queue.
constexpr size_t kReadAheadFrom = 256;
// The read-ahead reads a batch in runs of this many items, with this many blocks side by side.
constexpr size_t kRun = 256;
constexpr size_t kReaders = 4;

std::string lastComponent(std::string path) {
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

using vbbrowser::LocalItem;

// What stat says of a local item: nothing when it is gone or cannot be read.
std::optional<LocalItem> statItem(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    if (S_ISDIR(st.st_mode)) {
        return LocalItem{true, 0, nullptr};
    }
    if (!S_ISREG(st.st_mode) || ::access(path.c_str(), R_OK) != 0) {
        return std::nullopt;
    }
    return LocalItem{false, static_cast<int64_t>(st.st_size), nullptr};
}

void requestFailed(const plat::Error& error) {
    VBSessionHooks::shared().requestFailed(error);
}

std::mutex gateMutex;
std::function<void(size_t)> gateForReads;

std::function<void(size_t)> readAheadGate() {
    std::lock_guard<std::mutex> lock(gateMutex);
    return gateForReads;
}

plat::DispatchQueue workQueue() {
    return plat::DispatchQueue(kQueueLabel, plat::DispatchQueue::Kind::Concurrent);
}

std::string currentUser() {
    return VBUserEntity::sharedEntity().userName();
}
std::string currentSerial() {
    return VBM5DeviceEntity::sharedEntity().deviceSerialNum();
}

// An upload's parameter but for its time stamp (stamp()).
VBUploadFileParam unstampedParam(std::string localPath, std::string boxPath) {
    VBUploadFileParam p;
    p.urlVersion = "1.0";
    p.action = "upload";
    p.localPath = std::move(localPath);
    p.path = boxPath;
    p.originPath = std::move(boxPath);
    p.append = "yes";
    p.enable_md5 = "no";
    // Room for the stamp: stamping allocates nothing.
    p.mtime.reserve(32);
    p.temp_suffix.reserve(32);
    return p;
}

// The time of now, as "%f" prints it, without the formatting machinery (one for each file of a
// batch).
void stamp(VBUploadFileParam& p) {
    char text[64];
    const auto end = std::to_chars(text, text + sizeof text,
                                   VBTimeOperationTool::currentTimeStamp(),
                                   std::chars_format::fixed, 6)
                         .ptr;
    p.mtime.assign(text, end);
    p.temp_suffix = p.mtime;
}

void logStatus(const plat::Status& st, const char* what) {
    if (!st) {
        plat::logf("%s: %s", what, st.error().describe().c_str());
    }
}

}  // namespace

// One batch: the box folder it goes to and the items whose names that folder already shows.
struct VBBrowserUpload::Batch {
    std::string folder;
    std::vector<std::string> conflicts;
    std::map<std::string, int64_t> sizes;  // of the single files, as taken
    std::vector<std::string> items;        // the local paths, in order
    size_t next = 0;                       // the first not yet taken
    bool checkQueued = false;              // the store is open: already queued items are refused
    std::set<std::string> queued;          // local files of the upload records when it began
    uint64_t cancels = 0;                  // cancels_ when the batch began
    // A large batch's items are read (stat) on a work queue, ahead of the main thread taking
    // them, a run at a time and runs side by side: `read` is in the order of `items` and known
    // up to `readUpTo`, where the first run not yet in begins.
    // A run is read once, by whoever takes it first: a block, or the main thread when its
    // taking reaches a run no block has started (a block that started one finishes it).
    bool readAhead = false;
    bool waitingForReads = false;  // taking stopped at `readUpTo`, a block reading the next run
    std::vector<std::optional<LocalItem>> read;
    std::vector<bool> runRead;  // which runs are in
    size_t runsIn = 0;          // the runs in, from the first, with none missing
    size_t readUpTo = 0;
    std::unique_ptr<std::atomic<bool>[]> runTaken;  // which runs a reader has taken
    // The session the read-ahead works out record keys for (that of the batch's start).
    std::string readUser;
    std::string readSerial;

    // True when the caller is the one to read run `r`.
    bool takeRun(size_t r) { return !runTaken[r].exchange(true, std::memory_order_relaxed); }
    // Reads run `r`: each item's stat and, for a file, its record key, encoded path and row
    // model. Touches only what does not change while the batch is read.
    std::vector<std::optional<LocalItem>> readRun(size_t r) const;
    // Run `r` is in (main thread).
    void landRun(size_t r, std::vector<std::optional<LocalItem>>&& run);
};

std::vector<std::optional<LocalItem>> VBBrowserUpload::Batch::readRun(size_t r) const {
    const size_t n = items.size();
    const size_t from = r * kRun;
    std::vector<std::optional<LocalItem>> run;
    run.reserve(std::min(kRun, n - from));
    for (size_t i = from; i < n && i < from + kRun; ++i) {
        auto item = statItem(items[i]);
        const std::string name = lastComponent(items[i]);
        if (item && !item->isFolder && !name.empty()) {
            auto keyed = std::make_shared<VBTransferTask::Keyed>();
            keyed->userName = readUser;
            keyed->serial = readSerial;
            keyed->plainPath = folder + "/" + name;
            keyed->encodedPath = VBStringEncodeTool::stringEncode(keyed->plainPath);
            keyed->itemID =
                VBTransmittingItem::itemIDFor(readUser, readSerial, keyed->encodedPath, true);
            // The row's model, but for the time stamp of the post.
            keyed->prepare(unstampedParam(items[i], keyed->plainPath), item->size);
            item->keyed = std::move(keyed);
        }
        run.push_back(std::move(item));
    }
    return run;
}

void VBBrowserUpload::Batch::landRun(size_t r, std::vector<std::optional<LocalItem>>&& run) {
    std::move(run.begin(), run.end(), read.begin() + r * kRun);
    runRead[r] = true;
    while (runsIn < runRead.size() && runRead[runsIn]) {
        ++runsIn;
    }
    readUpTo = std::min(runsIn * kRun, items.size());
}

// One local folder's walk: its sub-folders and files below it (relative paths, a folder before
// its contents, names in order), and the box folder the batch goes to.
struct VBBrowserUpload::Walk {
    std::string localRoot;
    std::string name;
    std::string boxFolder;
    std::vector<std::string> folders;
    std::vector<std::string> files;
    std::vector<int64_t> sizes;  // of `files`, as the walk read them
    int64_t bytes = 0;
    std::string boxRoot() const { return boxFolder + "/" + name; }
};

namespace {
// Walks `dir` below `root` (on a work queue; touches nothing but `walk`). Hidden entries are
// taken; links to folders are not followed; what cannot be read is left out with a console line.
template <class Walk>
void walkFolder(Walk& walk, const fs::path& dir, const std::string& relative) {
    std::error_code ec;
    std::vector<fs::directory_entry> entries;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        entries.push_back(*it);
    }
    if (ec) {
        plat::logf("无法读取文件夹 %s: %s", dir.c_str(), ec.message().c_str());
    }
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return a.path().filename() < b.path().filename();
    });
    for (const auto& e : entries) {
        const std::string name = e.path().filename().string();
        const std::string rel = relative.empty() ? name : relative + "/" + name;
        std::error_code sec;
        const auto link = e.symlink_status(sec);
        if (!sec && fs::is_symlink(link) && fs::is_directory(e.status(sec))) {
            plat::logf("跳过链接文件夹 %s", e.path().c_str());
            continue;
        }
        auto item = statItem(e.path().string());
        if (!item) {
            plat::logf("跳过无法读取的文件 %s", e.path().c_str());
            continue;
        }
        if (item->isFolder) {
            walk.folders.push_back(rel);
            walkFolder(walk, e.path(), rel);
        } else {
            walk.files.push_back(rel);
            walk.sizes.push_back(item->size);
            walk.bytes += item->size;
        }
    }
}
}  // namespace

VBBrowserUpload::VBBrowserUpload(Space space, VBM5BrowserView& view, Host host)
    : space_(space), view_(view), host_(std::move(host)) {}

VBBrowserUpload::~VBBrowserUpload() = default;

double VBBrowserUpload::hudSeconds(size_t count) {
    return count < 20 ? 1 : (count < 100 ? 5 : 10);
}

bool VBBrowserUpload::panelValidateURL(const std::string& url) {
    return url != "file:///Applications/" && url != "file:///Applications/Utilities/";
}

std::vector<std::string> VBBrowserUpload::localPathsFromURLs(const std::vector<std::string>& urls) {
    std::vector<std::string> out;
    for (const auto& u : urls) {
        static const std::string kScheme = "file://";
        if (u.rfind(kScheme, 0) != 0) {
            continue;
        }
        std::string rest = u.substr(kScheme.size());
        // "file://localhost/a" and "file:///a" name the same local path.
        if (rest.rfind("localhost/", 0) == 0) {
            rest = rest.substr(9);
        }
        if (rest.empty() || rest.front() != '/') {
            continue;  // another host's file
        }
        std::string path = VBStringEncodeTool::decodeWithString(rest);
        if (path.size() > 1 && path.back() == '/') {
            path.pop_back();
        }
        out.push_back(path);
    }
    return out;
}

// --- a batch ---

void VBBrowserUpload::setReadAheadGate(std::function<void(size_t run)> gate) {
    std::lock_guard<std::mutex> lock(gateMutex);
    gateForReads = std::move(gate);
}

void VBBrowserUpload::uploadWithURLs(const std::vector<std::string>& localPaths) {
    view_.showHUD("");
    auto folder = host_.shownFolder ? host_.shownFolder() : std::nullopt;
    if (!folder) {
        // My space's disk list or search results: there is no folder to upload into.
        view_.dismissHUD();
        return;
    }
    cancelAllUpload_ = false;
    auto batch = std::make_shared<Batch>();
    batch->folder = *folder;
    batch->items = localPaths;
    batch->cancels = cancels_;
    if (auto db = vbtransfer::defaultDatabase()) {
        // Read once for the whole batch: the local files of every upload record, stored or
        // still being written.
        using plat::store::field;
        batch->checkQueued = true;
        for (auto& path : VBTransferRecordWriter::shared().pendingUploadPaths()) {
            batch->queued.insert(std::move(path));
        }
        for (auto& r : db->objects<VBTransmittingItem>().where(field("isUpload") == true).all()) {
            batch->queued.insert(std::move(r.localPath));
        }
    }
    std::weak_ptr<int> alive = alive_;
    plat::mainQueue().after(hudSeconds(localPaths.size()), [this, alive] {
        if (alive.lock()) {
            view_.dismissHUD();
        }
    });
    if (batch->items.size() >= kReadAheadFrom) {
        readItems(batch);
        // Its single files' records come in thousands: room for them at once.
        VBTransferRecordWriter::shared().expectAdds(batch->items.size());
    }
    takeItems(batch);
}

void VBBrowserUpload::readItems(const std::shared_ptr<Batch>& batch) {
    const size_t n = batch->items.size();
    const size_t runs = (n + kRun - 1) / kRun;
    batch->readAhead = true;
    batch->read.resize(n);
    batch->runRead.assign(runs, false);
    batch->runTaken = std::make_unique<std::atomic<bool>[]>(runs);
    // A file's record key and encoded path are worked out ahead too, for the session of now:
    // the list checks them against its own before it takes them.
    batch->readUser = currentUser();
    batch->readSerial = currentSerial();
    std::weak_ptr<int> alive = alive_;
    // A few blocks read them, each every kReaders-th run not taken yet, and hand each run to
    // the main queue; the main thread takes items only as far as every run before is in.
    for (size_t reader = 0; reader < kReaders && reader < runs; ++reader) {
        workQueue().async([this, alive, batch, reader, runs] {
            for (size_t r = reader; r < runs; r += kReaders) {
                if (auto gate = readAheadGate(); gate) {
                    gate(r);
                }
                if (!batch->takeRun(r)) {
                    continue;  // the main thread read it
                }
                plat::mainQueue().async(
                    [this, alive, batch, r, run = batch->readRun(r)]() mutable {
                        if (!alive.lock()) {
                            return;
                        }
                        batch->landRun(r, std::move(run));
                        if (batch->waitingForReads && batch->next < batch->readUpTo) {
                            batch->waitingForReads = false;
                            takeItems(batch);
                        }
                    });
                if (!alive.lock()) {
                    return;
                }
            }
        });
    }
}

void VBBrowserUpload::takeItems(const std::shared_ptr<Batch>& batch) {
    if (batch->cancels != cancels_) {
        return;  // every upload was cancelled since the batch began
    }
    const auto start = std::chrono::steady_clock::now();
    const size_t n = batch->items.size();
    bool waiting = false;
    while (batch->next < n) {
        if (batch->readAhead && batch->next >= batch->readUpTo) {
            // The next run is not in: read it here unless a block has started it.
            const size_t r = batch->runsIn;
            if (!batch->takeRun(r)) {
                waiting = true;
                break;
            }
            batch->landRun(r, batch->readRun(r));
        }
        const size_t i = batch->next++;
        takeItem(batch, batch->items[i], batch->readAhead ? &batch->read[i] : nullptr);
        if (std::chrono::steady_clock::now() - start >= kSlice) {
            break;
        }
    }
    if (batch->next < n) {
        if (waiting) {
            batch->waitingForReads = true;  // goes on when the block's run is in
            return;
        }
        std::weak_ptr<int> alive = alive_;
        plat::mainQueue().async([this, alive, batch] {
            if (alive.lock()) {
                takeItems(batch);
            }
        });
        return;
    }
    if (!batch->conflicts.empty()) {
        askConflict(batch, 0);
    }
}

void VBBrowserUpload::takeItem(const std::shared_ptr<Batch>& batch, const std::string& localPath,
                               std::optional<LocalItem>* read) {
    const std::string name = lastComponent(localPath);
    uploadSelPath_ = name;
    if (batch->checkQueued) {
        if (batch->queued.count(localPath) != 0) {
            view_.showHUD(kAlreadyQueued);
            std::weak_ptr<int> alive = alive_;
            plat::mainQueue().after(1.0, [this, alive] {
                if (alive.lock()) {
                    view_.dismissHUD();
                }
            });
            return;
        }
    }
    const std::optional<LocalItem> item = read ? std::move(*read) : statItem(localPath);
    if (!item || name.empty()) {
        plat::logf("跳过不存在或无法读取的项目 %s", localPath.c_str());
        return;
    }
    if (host_.shownRow && host_.shownRow(name)) {
        // Asked about once all are taken: its size, as taken, waits with it.
        if (!item->isFolder) {
            batch->sizes[localPath] = item->size;
        }
        batch->conflicts.push_back(localPath);
        return;
    }
    if (item->isFolder) {
        uploadFolder(batch, localPath, false);
    } else {
        queueFile(batch->folder + "/" + name, localPath, item->size, item->keyed);
    }
}

void VBBrowserUpload::askConflict(const std::shared_ptr<Batch>& batch, size_t index) {
    if (index >= batch->conflicts.size()) {
        return;
    }
    VBBrowserSheet sheet;
    sheet.message = "提醒";
    sheet.informative = "文件已上传完成，是否重新上传?";
    sheet.buttons = {"是", "否"};
    sheet.checkbox = "为当前所有冲突执行此操作";
    std::weak_ptr<int> alive = alive_;
    view_.beginSheet(sheet, [this, alive, batch, index](int button, bool checked) {
        if (!alive.lock()) {
            return;
        }
        if (button == 0) {
            setAsideAndUpload(batch, batch->conflicts[index]);
            if (checked) {
                for (size_t i = index + 1; i < batch->conflicts.size(); ++i) {
                    setAsideAndUpload(batch, batch->conflicts[i]);
                }
                return;
            }
        } else if (button == 1) {
            if (checked) {
                return;  // every further conflict is skipped too
            }
        } else {
            return;
        }
        askConflict(batch, index + 1);
    });
}

void VBBrowserUpload::setAsideAndUpload(const std::shared_ptr<Batch>& batch,
                                        const std::string& localPath) {
    auto item = statItem(localPath);
    if (!item) {
        plat::logf("跳过不存在或无法读取的项目 %s", localPath.c_str());
        return;
    }
    const std::string name = lastComponent(localPath);
    const std::string boxPath = batch->folder + "/" + name;
    const bool isFolder = item->isFolder;
    // On record before the move is asked for: should the program end before the answer, the
    // next start finds out whether the box moved it.
    const VBSetAsideCopy copy =
        keepCopy(boxPath, isFolder, host_.shownRow ? host_.shownRow(name) : nullptr);
    VBRenameParam p;
    p.action = "rename";
    p.urlVersion = "1.0";
    p.oldName = boxPath;
    p.neoName = copy.copyPath();
    std::weak_ptr<int> alive = alive_;
    VBHttpRequest::renameFileWithParam(
        p,
        [this, alive, batch, localPath, boxPath, isFolder,
         id = copy.itemID](std::shared_ptr<VBRenameResult> r) {
            if (!alive.lock()) {
                return;
            }
            const int64_t code = r ? r->codeValue(-1) : -1;
            if (code == 0) {
                confirmCopy(id);
            } else {
                removeCopy(id);  // nothing was moved
            }
            if (code == -2041) {
                // "<name>_temp" is taken (perhaps the user's own item): nothing is moved and
                // nothing uploaded.
                plat::logf("文件重命名失败 %s: -2041", boxPath.c_str());
                return;
            }
            if (isFolder) {
                uploadFolder(batch, localPath, code == 0);
            } else {
                uploadSingleFile(batch, localPath);
            }
        },
        [this, alive, boxPath, copy](const plat::Error& e) {
            if (!alive.lock()) {
                return;
            }
            requestFailed(e);
            plat::logf("文件重命名失败 %s: %s", boxPath.c_str(), e.describe().c_str());
            // The item is not uploaded; if the box moved it all the same, it goes back.
            settle(copy, [this](const VBSetAsideCopy& c) { moveBack(c, "rename unanswered"); });
        });
}

// --- folders ---

void VBBrowserUpload::uploadFolder(const std::shared_ptr<Batch>& batch,
                                   const std::string& localPath, bool setAside) {
    auto walk = std::make_shared<Walk>();
    walk->localRoot = localPath;
    walk->name = lastComponent(localPath);
    walk->boxFolder = batch->folder;
    std::weak_ptr<int> alive = alive_;
    workQueue().async([this, alive, batch, localPath, setAside, walk] {
        walkFolder(*walk, fs::path(walk->localRoot), "");
        plat::mainQueue().async([this, alive, batch, localPath, setAside, walk] {
            if (alive.lock()) {
                folderWalked(batch, localPath, setAside, walk);
            }
        });
    });
}

void VBBrowserUpload::folderWalked(const std::shared_ptr<Batch>& batch,
                                   const std::string& localPath, bool setAside,
                                   std::shared_ptr<Walk> walk) {
    (void)batch;
    addToTotal(walk->bytes);
    if (setAside) {
        std::vector<std::string> files;
        for (const auto& f : walk->files) {
            files.push_back(walk->boxRoot() + "/" + f);
        }
        setCopyFiles(walk->boxRoot(), files);
    }
    std::vector<std::string> mkdirs;
    if (walk->folders.empty()) {
        mkdirs.push_back(walk->boxRoot());
    } else {
        for (const auto& f : walk->folders) {
            mkdirs.push_back(walk->boxRoot() + "/" + f);
        }
    }
    auto chain = VBChainRequest::chain();
    chain->path = localPath;
    for (const auto& path : mkdirs) {
        VBCreateFolderParam p;
        p.urlVersion = "1.0";
        p.action = "mkdir";
        p.path = path;
        auto request = VBHttpRequest::request();
        request->path = *p.urlVersion + "/file";
        request->method = VBHttpRequest::kMethodGet;
        request->arguments = p.argumentDictionary();
        chain->addRequest(request, [path](VBChainRequest&, VBHttpRequest&) {
            plat::logf("创建文件夹 %s", path.c_str());
        });
    }
    std::weak_ptr<int> alive = alive_;
    chain->chainRequestFinished = [this, alive, walk](VBChainRequest&) {
        if (alive.lock() && !walk->files.empty()) {
            postFolderFile(walk, 0);
        }
    };
    chain->chainRequestFailed = [this, alive, walk, setAside](VBChainRequest&,
                                                              VBHttpRequest& failed) {
        if (!alive.lock()) {
            return;
        }
        if (failed.error()) {
            requestFailed(*failed.error());
        }
        plat::logf("创建文件夹失败 %s", walk->boxRoot().c_str());
        if (setAside) {
            // None of its files will come: the old folder goes back where the box allows.
            for (const auto& c : copies()) {
                if (c.boxPath == walk->boxRoot()) {
                    moveBack(c, "folder not made");
                }
            }
        }
    };
    chain->start();
}

void VBBrowserUpload::postFolderFile(const std::shared_ptr<Walk>& walk, size_t index) {
    const std::string& rel = walk->files[index];
    const std::string local = walk->localRoot + "/" + rel;
    // The size the walk read: the file is not read again (one that vanished since fails when
    // its upload starts).
    post(local, walk->boxRoot() + "/" + rel, walk->sizes[index]);
    if (cancelAllUpload_) {
        cancelAllUpload_ = false;
        plat::logf("取消了文件夹上传 %s", walk->localRoot.c_str());
        return;
    }
    if (index + 1 < walk->files.size()) {
        std::weak_ptr<int> alive = alive_;
        plat::mainQueue().after(0.15, [this, alive, walk, index] {
            if (alive.lock()) {
                postFolderFile(walk, index + 1);
            }
        });
    }
}

// --- single files ---

void VBBrowserUpload::uploadSingleFile(const std::shared_ptr<Batch>& batch,
                                       const std::string& localPath) {
    auto known = batch->sizes.find(localPath);
    if (known == batch->sizes.end()) {
        plat::logf("跳过不存在或无法读取的文件 %s", localPath.c_str());
        return;
    }
    queueFile(batch->folder + "/" + lastComponent(localPath), localPath, known->second);
}

void VBBrowserUpload::queueFile(std::string boxPath, const std::string& localPath, int64_t size,
                                std::shared_ptr<const VBTransferTask::Keyed> keyed) {
    // As taken: the file is not read again. Posted on a later turn, in the order taken.
    posts_.push_back({localPath, std::move(boxPath), size, std::move(keyed)});
    if (postsScheduled_) {
        return;
    }
    postsScheduled_ = true;
    std::weak_ptr<int> alive = alive_;
    plat::mainQueue().async([this, alive] {
        if (alive.lock()) {
            postFiles();
        }
    });
}

void VBBrowserUpload::postFiles() {
    postsScheduled_ = false;
    const auto start = std::chrono::steady_clock::now();
    const VBTransmittingItem::OwnerReading owner;  // the list's records of the slice
    // One console line and one change of the batch total for the files of a slice.
    size_t posted = 0;
    int64_t bytes = 0;
    std::string first;
    std::string last;
    while (!posts_.empty()) {
        PendingPost p = std::move(posts_.front());
        posts_.pop_front();
        bytes += p.size;
        // For the console line (into the room the last one had).
        (posted++ == 0 ? first : last) = p.localPath;
        VBTransferTask task = VBTransferTask::upload(
            paramFor(std::move(p.localPath), std::move(p.boxPath)), p.size);
        task.keyed = p.keyed;
        std::move(task).post();
        if (p.keyed) {
            spent_.push_back(std::move(p.keyed));
        }
        if (std::chrono::steady_clock::now() - start >= kSlice) {
            break;
        }
    }
    if (posted > 0) {
        addToTotal(bytes);
        if (posted == 1) {
            plat::logf("上传 %s (%lld)", first.c_str(), static_cast<long long>(bytes));
        } else {
            plat::logf("上传 %zu 个文件 %s ... %s (%lld)", posted, first.c_str(), last.c_str(),
                       static_cast<long long>(bytes));
        }
    }
    if (posts_.empty()) {
        if (!spent_.empty()) {
            workQueue().async([spent = std::move(spent_)] {});
            spent_.clear();
        }
        return;
    }
    postsScheduled_ = true;
    std::weak_ptr<int> alive = alive_;
    plat::mainQueue().async([this, alive] {
        if (alive.lock()) {
            postFiles();
        }
    });
}

VBUploadFileParam VBBrowserUpload::paramFor(std::string localPath, std::string boxPath) {
    VBUploadFileParam p = unstampedParam(std::move(localPath), std::move(boxPath));
    stamp(p);
    return p;
}

void VBBrowserUpload::post(const std::string& localPath, const std::string& boxPath, int64_t size) {
    plat::logf("上传 %s -> %s (%lld)", localPath.c_str(), boxPath.c_str(),
               static_cast<long long>(size));
    VBTransferTask::upload(paramFor(localPath, boxPath), size).post();
}

void VBBrowserUpload::addToTotal(int64_t bytes) {
    // In memory now; the settings file is written off the main thread with the records.
    VBTransferRecordWriter::shared().addToTotal("uploadTotalSizeKey", bytes);
}

// --- copies set aside ---

std::vector<VBSetAsideCopy> VBBrowserUpload::copies() const {
    auto db = vbtransfer::defaultDatabase();
    if (!db) {
        return {};
    }
    using plat::store::field;
    return db->objects<VBSetAsideCopy>()
        .where(field("userName") == currentUser() && field("serialNum") == currentSerial() &&
               field("space") == static_cast<int64_t>(space_))
        .all();
}

std::vector<VBSetAsideCopy> VBBrowserUpload::setAsideCopies() const {
    return copies();
}

VBSetAsideCopy VBBrowserUpload::keepCopy(const std::string& boxPath, bool isFolder,
                                         const VBFileRow& row) {
    VBSetAsideCopy c;
    c.userName = currentUser();
    c.serialNum = currentSerial();
    c.space = static_cast<int64_t>(space_);
    c.boxPath = boxPath;
    c.itemID = VBSetAsideCopy::itemIDFor(c.userName, c.serialNum, c.space, boxPath);
    c.isFolder = isFolder;
    c.filesKnown = !isFolder;
    if (row) {
        c.size = static_cast<int64_t>(row->fileSize);
        c.mtime = static_cast<int64_t>(row->mTimestamp);
    }
    if (!isFolder) {
        c.setPending({boxPath});
    }
    if (auto db = vbtransfer::defaultDatabase()) {
        logStatus(vbtransfer::writeAhead(*db, [&] { db->addOrUpdate(c); }), "set-aside record");
    }
    return c;
}

void VBBrowserUpload::confirmCopy(const std::string& itemID) {
    auto db = vbtransfer::defaultDatabase();
    if (!db) {
        return;
    }
    const auto st = vbtransfer::writeAhead(*db, [&] {
        if (auto c = db->objectForPrimaryKey<VBSetAsideCopy>(itemID)) {
            c->confirmed = true;
            db->addOrUpdate(*c);
        }
    });
    logStatus(st, "set-aside record");
}

void VBBrowserUpload::settle(const VBSetAsideCopy& copy,
                             std::function<void(const VBSetAsideCopy&)> settled) {
    std::weak_ptr<int> alive = alive_;
    auto meta = [](const std::string& path) {
        VBFileMetaParam p;
        p.action = "get_info";
        p.urlVersion = "1.0";
        p.path = path;
        return p;
    };
    auto exists = [](const std::shared_ptr<VBFileMetaResult>& r) {
        return r && r->codeValue(-1) == 0 && r->size.has_value();
    };
    ++busy_;
    // The item still under its own name: the move never happened.
    VBHttpRequest::fileMetaWithParam(
        meta(copy.boxPath),
        [this, alive, copy, settled, meta, exists](std::shared_ptr<VBFileMetaResult> r) {
            if (!alive.lock()) {
                return;
            }
            if (exists(r)) {
                --busy_;
                removeCopy(copy.itemID);
                return;
            }
            VBHttpRequest::fileMetaWithParam(
                meta(copy.copyPath()),
                [this, alive, copy, settled, exists](std::shared_ptr<VBFileMetaResult> t) {
                    if (!alive.lock()) {
                        return;
                    }
                    --busy_;
                    const bool ours = exists(t) && t->size->toInt64() == copy.size && t->mtime &&
                                      t->mtime->toInt64() == copy.mtime;
                    if (!ours) {
                        // No copy of ours: a "_temp" item that is not it is left alone.
                        removeCopy(copy.itemID);
                        return;
                    }
                    confirmCopy(copy.itemID);
                    VBSetAsideCopy c = copy;
                    c.confirmed = true;
                    settled(c);
                },
                [this, alive](const plat::Error& e) {
                    if (alive.lock()) {
                        --busy_;
                        requestFailed(e);
                    }
                });
        },
        [this, alive](const plat::Error& e) {
            if (alive.lock()) {
                --busy_;
                requestFailed(e);  // the record stays for the next start
            }
        });
}

void VBBrowserUpload::setCopyFiles(const std::string& boxPath,
                                   const std::vector<std::string>& files) {
    auto db = vbtransfer::defaultDatabase();
    if (!db) {
        return;
    }
    auto c = db->objectForPrimaryKey<VBSetAsideCopy>(VBSetAsideCopy::itemIDFor(
        currentUser(), currentSerial(), static_cast<int64_t>(space_), boxPath));
    if (!c) {
        return;
    }
    c->setPending(files);
    c->filesKnown = true;
    logStatus(vbtransfer::writeAhead(*db, [&] { db->addOrUpdate(*c); }), "set-aside record");
}

void VBBrowserUpload::removeCopy(const std::string& itemID) {
    if (auto db = vbtransfer::defaultDatabase()) {
        const auto st = vbtransfer::writeAhead(*db, [&] {
            if (auto c = db->objectForPrimaryKey<VBSetAsideCopy>(itemID)) {
                db->remove(*c);
            }
        });
        logStatus(st, "set-aside record");
    }
}

void VBBrowserUpload::moveBack(const VBSetAsideCopy& copy, const char* why) {
    plat::logf("恢复 %s (%s)", copy.copyPath().c_str(), why);
    VBRenameParam p;
    p.action = "rename";
    p.urlVersion = "1.0";
    p.oldName = copy.copyPath();
    p.neoName = copy.boxPath;
    std::weak_ptr<int> alive = alive_;
    const std::string id = copy.itemID;
    const std::string path = copy.boxPath;
    ++busy_;
    VBHttpRequest::renameFileWithParam(
        p,
        [this, alive, id, path](std::shared_ptr<VBRenameResult> r) {
            if (!alive.lock()) {
                return;
            }
            --busy_;
            const int64_t code = r ? r->codeValue(-1) : -1;
            if (code != 0) {
                // The name is taken or the copy gone: the copy (if any) keeps its "_temp" name.
                plat::logf("恢复失败 %s: %lld", path.c_str(), static_cast<long long>(code));
            }
            removeCopy(id);
        },
        [this, alive, path](const plat::Error& e) {
            if (!alive.lock()) {
                return;
            }
            --busy_;
            // The record stays: the next start tries again.
            requestFailed(e);
            plat::logf("恢复失败 %s: %s", path.c_str(), e.describe().c_str());
        });
}

// --- notifications ---

void VBBrowserUpload::uploadFileComplete(const std::string& boxPath) {
    if (auto db = vbtransfer::defaultDatabase()) {
        for (auto c : copies()) {
            auto pending = c.pending();
            auto it = std::find(pending.begin(), pending.end(), boxPath);
            if (it == pending.end()) {
                continue;
            }
            pending.erase(it);
            c.setPending(pending);
            logStatus(vbtransfer::writeAhead(*db, [&] { db->addOrUpdate(c); }), "set-aside record");
        }
    }
    std::weak_ptr<int> alive = alive_;
    plat::mainQueue().async([this, alive, boxPath] {
        if (!alive.lock() || !host_.shownFolder) {
            return;
        }
        auto folder = host_.shownFolder();
        if (!folder || uploadSelPath_.empty()) {
            return;
        }
        const std::string t = *folder + "/" + uploadSelPath_;
        if (boxPath.find(t) != std::string::npos &&
            !(host_.shownRow && host_.shownRow(uploadSelPath_))) {
            if (host_.refreshInBackground) {
                host_.refreshInBackground(*folder);
            }
        }
    });
}

void VBBrowserUpload::clearAllUploadTempFiles() {
    for (const auto& c : copies()) {
        if (!c.finished() || !c.confirmed) {
            continue;
        }
        VBDeleteFileParam p;
        p.action = "delete";
        p.urlVersion = "1.0";
        p.path = c.copyPath();
        std::weak_ptr<int> alive = alive_;
        const std::string id = c.itemID;
        const std::string path = c.copyPath();
        VBHttpRequest::deleteFileOrFolderWithParam(
            p,
            [this, alive, id, path](std::shared_ptr<VBRequestResult> r) {
                if (!alive.lock()) {
                    return;
                }
                const int64_t code = r ? r->codeValue(-1) : -1;
                plat::logf("删除 %s: %lld", path.c_str(), static_cast<long long>(code));
                if (code == 0 || code == -2009) {
                    removeCopy(id);
                }
            },
            [alive, path](const plat::Error& e) {
                if (!alive.lock()) {
                    return;
                }
                requestFailed(e);
                plat::logf("删除失败 %s: %s", path.c_str(), e.describe().c_str());
            });
    }
}

void VBBrowserUpload::cancelCertainUpload(const VBM5TransmitModelPtr& item) {
    if (!item || !item->isUpload) {
        return;
    }
    const VBUploadFileParam& param = item->uploadParam;
    const std::string boxPath = !param.originPath.empty()
                                    ? param.originPath
                                    : VBStringEncodeTool::decodeWithString(param.path);
    if (item->isFinish) {
        return;  // a finished upload's record was removed: its copy goes with the clean-up
    }
    for (const auto& c : copies()) {
        if (c.boxPath == boxPath && !c.finished() && c.confirmed) {
            moveBack(c, "upload stopped");
        }
    }
    if (space_ == Space::MySpace) {
        VBDeleteFileParam d;
        d.action = "delete";
        d.urlVersion = "1.0";
        d.path = vbtransfer::partialPath(boxPath, param.temp_suffix);
        std::weak_ptr<int> alive = alive_;
        VBHttpRequest::deleteFileOrFolderWithParam(
            d,
            [](std::shared_ptr<VBRequestResult> r) {
                plat::logf("删除临时文件: %lld", static_cast<long long>(r ? r->codeValue(-1) : -1));
            },
            [alive](const plat::Error& e) {
                if (alive.lock()) {
                    requestFailed(e);
                }
                plat::logf("删除临时文件失败: %s", e.describe().c_str());
            });
    }
}

void VBBrowserUpload::stopTypeOfUpload(int64_t status) {
    if (status == 0) {
        cancelAllUpload_ = true;
    } else {
        plat::log("取消所有下载");
    }
}

void VBBrowserUpload::cancelAllConfirmed(int64_t status) {
    if (status != 0) {
        return;
    }
    // Files of a batch not yet posted (or not yet taken) are not queued any more.
    ++cancels_;
    posts_.clear();
    for (const auto& c : copies()) {
        if (!c.finished() && c.confirmed) {
            moveBack(c, "all uploads cancelled");
        }
    }
}

void VBBrowserUpload::restoreIfLost(const VBSetAsideCopy& c) {
    if (c.finished()) {
        return;
    }
    auto db = vbtransfer::defaultDatabase();
    if (!db) {
        return;
    }
    using plat::store::field;
    const auto queued =
        db->objects<VBTransmittingItem>()
            .where(field("isUpload") == true && field("userName") == currentUser() &&
                   field("serialNum") == currentSerial())
            .all();
    const auto pending = c.pending();
    for (const auto& q : queued) {
        const bool inside =
            c.filesKnown ? std::find(pending.begin(), pending.end(), q.originPath) != pending.end()
                         : q.originPath.rfind(c.boxPath + "/", 0) == 0;
        if (inside) {
            return;  // its upload resumes
        }
    }
    moveBack(c, "upload interrupted");
}

void VBBrowserUpload::restoreInterrupted() {
    for (const auto& c : copies()) {
        if (c.confirmed) {
            restoreIfLost(c);
        } else {
            settle(c, [this](const VBSetAsideCopy& settled) { restoreIfLost(settled); });
        }
    }
}
