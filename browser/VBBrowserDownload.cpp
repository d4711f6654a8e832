/*
 * Brings files from the box into the local download folder in two ways. A selection becomes a
 * Batch: names are checked, files already present are asked about one at a time, and when the
 * whole batch is accounted for the accepted rows go to the transfer list, with folders walked
 * level by level. Download and open instead fetches a single file under a hidden name, renames it
 * over the target and passes it to the desktop. Callbacks that come back later test alive_ before
 * they touch the browser, while walks_ and opens_ own the work in flight. The space decides on the
 * checks and notices around the transfer list.
 */
#include "browser/VBBrowserDownload.h"

#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <utility>

#include "browser/VBFolderListing.h"
#include "browser/VBM5BrowserView.h"
#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/workspace/Workspace.h"
#include "session/VBFileParams.h"
#include "session/VBFileResults.h"
#include "session/VBHttpRequest.h"
#include "session/VBSessionHooks.h"
#include "session/VBStringEncodeTool.h"
#include "session/VBUserEntity.h"
#include "transfer/VBFileTransmitRequest.h"
#include "transfer/VBTransferNotifications.h"
#include "transfer/VBTransferTask.h"
#include "transfer/VBTransmittingItem.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kAlreadyQueued = "已添加过该任务，请勿重复添加";

// Hands a downloaded file to the desktop's opener and tells its end: in the log, and to the
// user when it failed (the desktop then shows nothing). `alive` goes when the browser does.
void openDownloaded(const std::string& path, VBM5BrowserView& view, std::weak_ptr<int> alive) {
    plat::Workspace::current()->openPathThen(path, [path, &view, alive](plat::Status st) {
        if (st) {
            plat::logf("打开文件 %s: 成功", path.c_str());
            return;
        }
        plat::logf("打开文件 %s: 失败 (%s)", path.c_str(), st.error().describe().c_str());
        // The view is held by reference and may be gone when the desktop reports back, so it is
        // touched only after this check. The log lines need just the copied path.
        if (alive.lock()) {
            view.showInfoAlert("打开文件失败", "文件已下载到 " + path + "，但没有程序能打开它。",
                               "确定");
        }
    });
}

// "/a/b.txt" gives "b.txt", and a path without a slash comes back whole. "/a/" gives an empty
// string, which isLocalName then turns down.
std::string lastComponent(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void requestFailed(const plat::Error& error) {
    VBSessionHooks::shared().requestFailed(error);
}

std::string downloadFolder() {
    return VBUserEntity::sharedEntity().downloadPath();
}

// Makes the download folder (with its parents) when it is missing or no folder; a failure is
// only written to the console.
void ensureDownloadFolder() {
    std::error_code ec;
    const std::string dir = downloadFolder();
    // A link that leads to a folder passes this test, because is_directory follows links. The
    // error_code overloads keep a file system failure from throwing.
    if (fs::is_directory(dir, ec)) {
        return;
    }
    fs::create_directories(dir, ec);
    if (ec) {
        plat::logf("无法创建下载文件夹 %s: %s", dir.c_str(), ec.message().c_str());
    }
}

bool localItemExists(const std::string& path) {
    std::error_code ec;
    // symlink_status looks at the link itself, so a link whose target is missing still counts as
    // an existing item. A path whose state cannot be read counts as missing.
    return fs::exists(fs::symlink_status(path, ec));
}

}  // namespace

// One batch into the transfer list: its items, those to hand over, how many are handled, the
// questions still to ask, and the folder it started in.
struct VBBrowserDownload::Batch {
    // Kept from the start because the user can move to another folder while questions are open;
    // the box paths must still be built from this one.
    std::string root;
    VBFileRowList items;
    VBFileRowList handover;
    // Goes up once per item, whether it was refused, accepted or answered. The batch moves on when
    // this equals items.size().
    size_t handled = 0;
    std::deque<VBFileRow> questions;
    // True from the moment a sheet is shown until its answer has been dealt with, which keeps a
    // batch to one sheet at a time.
    bool asking = false;
};

// One folder of the box being walked for a batch.
struct VBBrowserDownload::Walk {
    std::unique_ptr<VBFolderListing> listing;
};

// One download and open in flight.
struct VBBrowserDownload::Open {
    std::shared_ptr<VBFileTransmitRequest> request;
    // Lies in the same folder as target, so the final rename stays within one directory and
    // replaces the old file in one step.
    std::string temp;
    std::string target;
    bool withHUD = false;
};

VBBrowserDownload::VBBrowserDownload(Space space, VBM5BrowserView& view, VBSpaceControlModel& model,
                                     Host host)
    : space_(space), view_(view), model_(model), host_(std::move(host)) {}

// Stops the running fetches and deletes their partial files. Files already renamed to their target
// are left alone, and removing a temp file that was never created is no error.
VBBrowserDownload::~VBBrowserDownload() {
    for (auto& o : opens_) {
        if (o->request) {
            o->request->stop();
        }
        std::error_code ec;
        fs::remove(o->temp, ec);
    }
}

size_t VBBrowserDownload::walksRunning() const {
    return walks_.size();
}
size_t VBBrowserDownload::opensRunning() const {
    return opens_.size();
}

// A name from the box becomes one path component below the download folder. "..", "." or a slash
// would lead to another place, and a NUL would cut the name short in C calls. "a..b" passes,
// "../a" does not.
bool VBBrowserDownload::isLocalName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

std::string VBBrowserDownload::relativePathOf(const std::string& boxPath,
                                              const std::string& batchRoot) {
    // With batch root "/d/a", "/d/a/b/c.txt" gives "/b/c.txt". "/d/ab/c.txt" begins with the same
    // characters but has no slash after them, so it falls through to "/c.txt", as does any path
    // when the root is empty.
    if (!batchRoot.empty() && boxPath.size() > batchRoot.size() &&
        boxPath.compare(0, batchRoot.size(), batchRoot) == 0 && boxPath[batchRoot.size()] == '/') {
        return boxPath.substr(batchRoot.size());
    }
    return "/" + lastComponent(boxPath);
}

// --- into the transfer list ---

void VBBrowserDownload::downloadFileWithSelectIndexs(const std::set<size_t>& rows) {
    ensureDownloadFolder();
    auto folder = host_.shownFolder ? host_.shownFolder() : std::nullopt;
    if (!folder || !host_.rows) {
        return;
    }
    // Lets post show the "added" notice for this selection; showAdded clears the flag again.
    if (space_ == Space::ShareSpace) {
        isDownload_ = true;
    }
    auto batch = std::make_shared<Batch>();
    batch->root = *folder;
    const VBRowList& shown = host_.rows();
    // The set yields the positions in ascending order without repeats. Positions past the end of
    // the list, and rows that asFileRow does not accept, are dropped before the batch is counted.
    for (size_t i : rows) {
        if (i < shown.size()) {
            if (auto f = asFileRow(shown[i])) {
                batch->items.push_back(f);
            }
        }
    }
    if (batch->items.empty()) {
        return;
    }
    auto db = vbtransfer::defaultDatabase();
    for (const auto& item : batch->items) {
        if (!isLocalName(item->fileName)) {
            plat::logf("跳过无法作为本地文件名的名称 \"%s\"", item->fileName.c_str());
            // Skipped items are counted too; otherwise handled would never reach the batch size
            // and the accepted files would not go out.
            ++batch->handled;
            continue;
        }
        // In my space, a file that already has a download entry with the same encoded path is
        // refused. Without a database the check is passed over and the item goes on to the local
        // test.
        if (space_ == Space::MySpace && db) {
            using plat::store::field;
            const std::string encoded =
                VBStringEncodeTool::stringEncode(batch->root + "/" + item->fileName);
            const auto queued = db->objects<VBTransmittingItem>()
                                    .where(field("isUpload") == false && field("path") == encoded)
                                    .all();
            if (!queued.empty()) {
                view_.showHUD(kAlreadyQueued);
                // While this is set, downloadWithItemList does not put its spinner over the
                // refusal text. The timer below clears it after one second.
                refusalShown_ = true;
                std::weak_ptr<int> alive = alive_;
                plat::mainQueue().after(1.0, [this, alive] {
                    if (alive.lock()) {
                        refusalShown_ = false;
                        view_.dismissHUD();
                    }
                });
                ++batch->handled;
                continue;
            }
        }
        if (localItemExists(downloadFolder() + "/" + item->fileName)) {
            // Not counted yet: the answer in askNext does that.
            batch->questions.push_back(item);
        } else {
            batch->handover.push_back(item);
            ++batch->handled;
        }
    }
    // Without questions, all items have been counted by now and handled goes straight through. Of
    // five items with one bad name, one already queued, one present locally and two new, handled
    // stands at 4 and one question waits; its answer makes it 5 and releases the two new files.
    if (batch->questions.empty()) {
        handled(batch);
    } else {
        askNext(batch);
    }
}

void VBBrowserDownload::askNext(const std::shared_ptr<Batch>& batch) {
    if (batch->asking || batch->questions.empty()) {
        return;
    }
    batch->asking = true;
    VBFileRow item = batch->questions.front();
    batch->questions.pop_front();
    VBBrowserSheet sheet;
    sheet.message = "提醒";
    sheet.informative = "文件已下载完成，是否重新下载?";
    sheet.buttons = {"是", "否"};
    if (space_ == Space::ShareSpace) {
        sheet.buttons.push_back("跳过");
    }
    std::weak_ptr<int> alive = alive_;
    view_.beginSheet(sheet, [this, alive, batch, item](int button, bool) {
        if (!alive.lock()) {
            return;
        }
        // The order matters: asking must be false before askNext, which would otherwise return at
        // once. For the last item handled releases the batch, and askNext then finds no more
        // questions.
        auto next = [this, batch] {
            ++batch->handled;
            batch->asking = false;
            handled(batch);
            askNext(batch);
        };
        if (button != 0) {
            next();  // "否", "跳过" or no answer: the file stays and is not downloaded
            return;
        }
        // The download folder is read again at answer time, so the path deleted is the one in
        // force when the user says yes.
        const std::string local = downloadFolder() + "/" + item->fileName;
        std::weak_ptr<int> alive2 = alive_;
        plat::DispatchQueue queue("com.corvinage." + item->fileName,
                                  plat::DispatchQueue::Kind::Concurrent);
        // Deletion may cover a whole folder tree, so it runs off the main queue. The batch is
        // changed only after hopping back to the main queue, where the browser's life is checked
        // again.
        queue.async([this, alive2, batch, item, local, next] {
            std::error_code ec;
            fs::remove_all(local, ec);
            // remove_all reports no error for a missing path, so an item that vanished while the
            // sheet was open still counts as removed and is downloaded.
            const bool removed = !ec;
            plat::mainQueue().async([this, alive2, batch, item, local, removed, next] {
                if (!alive2.lock()) {
                    return;
                }
                if (removed) {
                    batch->handover.push_back(item);
                } else {
                    // The item is left out of the handover but still counted by next, so one
                    // stubborn file does not hold back the others.
                    plat::logf("无法删除本地文件 %s", local.c_str());
                }
                next();
            });
        });
    });
}

void VBBrowserDownload::handled(const std::shared_ptr<Batch>& batch) {
    // Called after every answer, so it returns early until the count is complete. The count
    // reaches the total once, hence the rows are handed over a single time.
    if (batch->handled != batch->items.size()) {
        return;
    }
    VBFileRowList rows = std::move(batch->handover);
    batch->handover.clear();
    // In share space an empty handover ends here. In my space it goes on, so the HUD handling at
    // the start of downloadWithItemList still runs.
    if (rows.empty() && space_ == Space::ShareSpace) {
        return;
    }
    // At the top level the folder being read and the batch root are the same; they part once
    // walkFolder goes deeper.
    downloadWithItemList(rows, batch->root, batch->root);
}

// Queues the files of one folder level, then starts a walk for each subfolder. A finished walk
// calls this again with the subfolder as root and batchRoot unchanged, so the local tree mirrors
// the box: batchRoot "/d", root "/d/a" and row "b.txt" give the relative path "/a/b.txt".
void VBBrowserDownload::downloadWithItemList(const VBFileRowList& rows, const std::string& root,
                                             const std::string& batchRoot) {
    std::weak_ptr<int> alive = alive_;
    if (space_ == Space::MySpace) {
        // The spinner; a refusal on the HUD keeps its text until it goes.
        if (!refusalShown_) {
            view_.showHUD("");
        }
        // The spinner goes after a fixed three seconds, whether or not the files have been queued
        // by then.
        plat::mainQueue().after(3.0, [this, alive] {
            if (alive.lock()) {
                view_.dismissHUD();
            }
        });
    }
    std::vector<std::string> folders;
    for (const auto& row : rows) {
        // Names are checked again because rows that come from a walked folder have not passed the
        // check made on the selection.
        if (!row || !isLocalName(row->fileName)) {
            plat::logf("跳过无法作为本地文件名的名称 \"%s\"", row ? row->fileName.c_str() : "");
            continue;
        }
        const std::string boxPath = root + "/" + row->fileName;
        if (row->isdir) {
            folders.push_back(boxPath);
            // The local folder is made before its listing is known, so a folder that is empty on
            // the box still appears locally. When downloadTarget gives no path nothing is made
            // here, yet the folder is still walked.
            auto local =
                vbtransfer::downloadTarget(downloadFolder(), relativePathOf(boxPath, batchRoot));
            std::error_code ec;
            if (local && !fs::is_directory(*local, ec)) {
                fs::create_directories(*local, ec);
                plat::logf("创建本地文件夹 %s: %s", local->c_str(),
                           ec ? ec.message().c_str() : "成功");
            }
            continue;
        }
        queueFile(row, root, batchRoot);
    }
    for (const auto& folder : folders) {
        walkFolder(folder, batchRoot);
    }
}

// In share space the file is posted at once. In my space the box is first asked about it, so a
// file deleted since the listing was loaded brings up a notice instead of a transfer that cannot
// succeed.
void VBBrowserDownload::queueFile(const VBFileRow& row, const std::string& root,
                                  const std::string& batchRoot) {
    if (space_ == Space::ShareSpace) {
        post(row, root, batchRoot);
        return;
    }
    VBFileMetaParam p;
    p.action = "get_info";
    p.urlVersion = "1.0";
    p.path = root + "/" + row->fileName;
    std::weak_ptr<int> alive = alive_;
    VBHttpRequest::fileMetaWithParam(
        p,
        [this, alive, row, root, batchRoot](std::shared_ptr<VBFileMetaResult> r) {
            if (!alive.lock()) {
                return;
            }
            // Only this code stops the file. Any other result, a null one included, goes on to
            // post.
            if (r && r->codeValue(0) == -2009) {
                VBBrowserSheet sheet;
                sheet.message = "提醒";
                sheet.informative = "文件不存在";
                sheet.buttons = {"取消"};
                std::weak_ptr<int> alive2 = alive_;
                view_.beginSheet(sheet, [this, alive2](int, bool) {
                    // The list on screen still shows the missing file, so it is refreshed once the
                    // sheet closes, whichever way that happens.
                    if (alive2.lock() && host_.refresh) {
                        host_.refresh();
                    }
                });
                return;
            }
            post(row, root, batchRoot);
        },
        [alive, root, row](const plat::Error& e) {
            if (!alive.lock()) {
                return;
            }
            // When the query itself fails the file is not posted; the other files of the batch are
            // unaffected.
            requestFailed(e);
            plat::logf("获取文件信息失败 %s/%s: %s", root.c_str(), row->fileName.c_str(),
                       e.describe().c_str());
        });
}

void VBBrowserDownload::post(const VBFileRow& row, const std::string& root,
                             const std::string& batchRoot) {
    const std::string boxPath = root + "/" + row->fileName;
    VBDownloadFileParam p;
    p.urlVersion = "1.0";
    p.action = "download";
    p.path = boxPath;
    // Taken against the batch root, not the current folder, so files from deeper levels keep their
    // subfolders below the download folder.
    p.relativePath = relativePathOf(boxPath, batchRoot);
    p.fileSize = static_cast<int64_t>(row->fileSize);
    VBTransferTask::download(p).post();
    if (space_ == Space::ShareSpace && isDownload_) {
        showAdded();
    }
}

void VBBrowserDownload::showAdded() {
    view_.showHUD("已添加到传输列表");
    std::weak_ptr<int> alive = alive_;
    plat::mainQueue().after(0.7, [this, alive] {
        if (alive.lock()) {
            view_.dismissHUD();
            // Posts that come later from the same selection, for instance from a folder still
            // being walked, stay silent from here on until a new selection in share space sets the
            // flag.
            isDownload_ = false;
        }
    });
}

// Lists one box folder and feeds its rows back into downloadWithItemList. walks_ owns the walk
// until done removes it, so the listing survives after this method returns.
void VBBrowserDownload::walkFolder(const std::string& folder, const std::string& batchRoot) {
    auto walk = std::make_shared<Walk>();
    walk->listing = std::make_unique<VBFolderListing>(model_);
    walks_.push_back(walk);
    std::weak_ptr<int> alive = alive_;
    // The handlers end up inside the listing, which the walk owns. A strong pointer here would
    // make the walk keep itself alive for good.
    std::weak_ptr<Walk> weakWalk = walk;
    auto done = [this, alive, weakWalk] {
        if (!alive.lock()) {
            return;
        }
        // This strong reference moves into the queued block, so the listing lives until that block
        // runs even if walks_ lets go of it earlier.
        auto w = weakWalk.lock();
        // The listing reports from inside its own stream: it is freed once that has returned.
        plat::mainQueue().async([this, alive, w] {
            if (alive.lock()) {
                std::erase(walks_, w);
            }
        });
    };
    VBFolderListing::Handler h;
    h.finished = [this, alive, folder, batchRoot, done](const VBFileRowList& rows) {
        if (!alive.lock()) {
            return;
        }
        if (!rows.empty()) {
            // Subfolder walks are added to walks_ in this call, before done removes the present
            // one, so walksRunning() does not drop to 0 between two levels.
            downloadWithItemList(rows, folder, batchRoot);
        }
        done();
    };
    // A refusal or a failure ends this folder's branch only. Files already queued and other walks
    // carry on.
    h.refused = [alive, folder, done](int64_t code) {
        if (!alive.lock()) {
            return;
        }
        plat::logf("文件夹列表被拒绝 %s: %lld", folder.c_str(), static_cast<long long>(code));
        done();
    };
    h.failed = [alive, folder, done](const plat::Error& e) {
        if (!alive.lock()) {
            return;
        }
        requestFailed(e);
        plat::logf("文件夹列表失败 %s: %s", folder.c_str(), e.describe().c_str());
        done();
    };
    walk->listing->start(folder, std::move(h));
}

// --- download and open ---

void VBBrowserDownload::downloadFileWithFileInfo(const VBFileRow& row) {
    auto folder = host_.shownFolder ? host_.shownFolder() : std::nullopt;
    if (!row || !folder) {
        return;
    }
    // Fetches anew even if a local copy of the same size exists, unlike downloadFileWithPath, and
    // shows the HUD while it runs.
    fetchAndOpen(*folder + "/" + row->fileName, static_cast<int64_t>(row->fileSize), true);
}

void VBBrowserDownload::downloadFileWithPath(const std::string& boxPath,
                                             std::optional<int64_t> size) {
    const std::string name = lastComponent(boxPath);
    if (!isLocalName(name)) {
        plat::logf("跳过无法作为本地文件名的名称 \"%s\"", name.c_str());
        return;
    }
    const std::string local = downloadFolder() + "/" + name;
    struct stat st {};
    // A regular local file with the same name and byte count is taken to be the wanted one and
    // opened without a transfer. With a size of 2048, a local file of 2048 bytes is opened and one
    // of 2047 is fetched again. Without a known size the file is fetched regardless.
    if (size && ::stat(local.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<int64_t>(st.st_size) == *size) {
        openDownloaded(local, view_, alive_);
        return;
    }
    fetchAndOpen(boxPath, size, false);
}

void VBBrowserDownload::fetchAndOpen(const std::string& boxPath, std::optional<int64_t> size,
                                     bool withHUD) {
    const std::string name = lastComponent(boxPath);
    // Repeated here because downloadFileWithFileInfo passes its row's name on without a check.
    if (!isLocalName(name)) {
        plat::logf("跳过无法作为本地文件名的名称 \"%s\"", name.c_str());
        return;
    }
    ensureDownloadFolder();
    auto open = std::make_shared<Open>();
    open->withHUD = withHUD;
    open->target = downloadFolder() + "/" + name;
    // A hidden name the user does not mistake for the file; the file itself is replaced only
    // when the download has arrived whole.
    const std::string tempName = "/." + name + ".vbdownload";
    // For "a.pdf" this is ".a.pdf.vbdownload" in the download folder. The same name goes out as
    // relativePath below, and the two must agree or the rename in finish finds no file.
    open->temp = downloadFolder() + tempName;
    std::error_code ec;
    // Clears what an interrupted earlier attempt may have left under this name.
    fs::remove(open->temp, ec);
    if (withHUD) {
        view_.showHUD("");
    }
    VBDownloadFileParam p;
    p.urlVersion = "1.0";
    p.action = "download";
    p.path = VBStringEncodeTool::stringEncode(boxPath);
    p.relativePath = tempName;
    if (size) {
        p.fileSize = *size;
    }
    open->request = VBFileTransmitRequest::create();
    // Must come before the request starts: opens_ holds the lasting reference, and finish does
    // nothing when its weak pointer no longer locks.
    opens_.push_back(open);
    std::weak_ptr<int> alive = alive_;
    // The request holds these callbacks: they hold the download weakly (opens_ owns it).
    std::weak_ptr<Open> weakOpen = open;
    auto finish = [this, alive, weakOpen](bool ok, const plat::Error* error) {
        auto open = weakOpen.lock();
        if (!alive.lock() || !open) {
            return;
        }
        // Leaving opens_ marks the download as ended. The local pointer keeps the record usable
        // until finish returns, and a further call then finds nothing to lock.
        std::erase(opens_, open);
        std::error_code ec;
        if (ok) {
            // The old local file stays untouched until this point. If the rename fails, for
            // example because a folder holds the target name, the temp file is dropped and nothing
            // is opened.
            fs::rename(open->temp, open->target, ec);
            if (ec) {
                plat::logf("无法替换本地文件 %s: %s", open->target.c_str(), ec.message().c_str());
                fs::remove(open->temp, ec);
                ok = false;
            }
        } else {
            fs::remove(open->temp, ec);
        }
        if (open->withHUD) {
            view_.dismissHUD();
        }
        if (!ok) {
            // The pointer is null when the transfer succeeded but the rename did not. That case
            // has been logged above and is not reported as a failed request.
            if (error) {
                plat::logf("下载失败 %s: %s", open->target.c_str(), error->describe().c_str());
                requestFailed(*error);
            }
            return;
        }
        openDownloaded(open->target, view_, alive_);
    };
    // Progress is ignored. The address of the error is passed on only because finish uses it
    // before returning; it must not be stored.
    open->request->downloadFileWithParam(
        p, [](int64_t, int64_t, int64_t) {},
        [finish](std::shared_ptr<VBRequestResult>) { finish(true, nullptr); },
        [finish](const plat::Error& e) { finish(false, &e); });
}
