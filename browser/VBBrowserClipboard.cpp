/*
 * Holds the files chosen by a cut or copy as task entries and turns them into one batch for the
 * task manager when the user pastes. store fills the entries; paste then runs startBatch at once
 * on older firmware, or from the answer to the same-name question on newer firmware. startBatch
 * copies the entries into new records, so one store can serve several pastes until store, clear or
 * a finished batch in my space empties them. It also keeps the thumbnail cache in step with the
 * paths the files are going to.
 */
#include "browser/VBBrowserClipboard.h"

#include "browser/VBSpaceControlModel.h"
#include "browser/VBThumbnailLoader.h"
#include "platform/foundation/Log.h"
#include "platform/media/ImageCache.h"
#include "platform/media/ImageLoader.h"
#include "session/VBDetailTypeTool.h"
#include "session/VBM5DeviceEntity.h"
#include "transfer/VBTaskControlManager.h"

VBBrowserClipboard::VBBrowserClipboard(Space space) : space_(space) {}

// A pending same-name answer holds a weak reference to this flag, so once the clipboard is
// destroyed it returns before touching any member.
VBBrowserClipboard::~VBBrowserClipboard() {
    *alive_ = false;
}

void VBBrowserClipboard::store(const VBFileRowList& rows, const std::string& folder,
                               const std::string& action) {
    entries_.clear();
    for (const auto& row : rows) {
        if (!row) {
            continue;
        }
        VBTaskInfoBean e;
        e.fileName = row->fileName;
        e.taskAction = action;
        e.fromPath = folder + "/" + row->fileName;
        e.completeSize = 0;
        e.totalSize = row->fileSize;
        entries_.push_back(std::move(e));
    }
}

std::vector<VBTaskInfoBean> VBBrowserClipboard::entries() const {
    return entries_;
}

bool VBBrowserClipboard::firmwareAsksSameName(const std::string& firmwareVersion) {
    auto level = VBM5DeviceEntity::featureLevel(firmwareVersion);
    // A version for which featureLevel gives no value counts as older firmware, so it pastes
    // without the question. Level 25 gives true, level 24 gives false.
    return level && *level >= 25;
}

VBBrowserClipboard::PasteResult VBBrowserClipboard::paste(std::function<std::string()> destination,
                                                          const std::string& firmwareVersion,
                                                          VBSpaceControlModel& model,
                                                          VBClipboardPresenter& presenter) {
    if (entries_.empty()) {
        return PasteResult::Nothing;
    }
    if (!firmwareAsksSameName(firmwareVersion)) {
        presenter.showTaskWindow();
        startBatch(destination ? destination() : std::string(), false, 0, model);
        return PasteResult::Started;
    }
    std::weak_ptr<bool> alive = alive_;
    // The answer arrives after paste has returned, so the callback needs pointers to the caller's
    // objects. The alive flag guards the clipboard alone, not these two.
    VBSpaceControlModel* m = &model;
    VBClipboardPresenter* p = &presenter;
    presenter.askSameNameChoice([this, alive, m, p, destination](int64_t choice) {
        auto a = alive.lock();
        if (!a || !*a) {
            return;  // the browser is gone
        }
        // The window's numbers differ from the task's: choice 1 becomes mode 2, choice 2 becomes
        // mode 1, and 3 or an unknown number leaves mode 0.
        int64_t mode = 0;
        if (choice == 1) {
            plat::log("跳过");
            mode = 2;
        } else if (choice == 2) {
            plat::log("替换");
            mode = 1;
        } else {
            plat::log("保留2者");
        }
        if (entries_.empty()) {
            return;  // emptied (a batch ended) while the question was open
        }
        p->showTaskWindow();
        startBatch(destination ? destination() : std::string(), true, mode, *m);
    });
    return PasteResult::Asking;
}

void VBBrowserClipboard::startBatch(const std::string& destination, bool withMode, int64_t mode,
                                    VBSpaceControlModel& model) {
    VBTaskDict batch;
    for (const auto& e : entries_) {
        auto t = std::make_shared<VBTaskInfoBean>();
        t->fileName = e.fileName;
        t->taskAction = e.taskAction;
        t->fromPath = e.fromPath;
        t->completeSize = e.completeSize;
        t->totalSize = e.totalSize;
        t->toPath = destination + "/" + e.fileName;
        // The id is also the key in the batch, so each call must give a different one; a repeated
        // id would replace the earlier task.
        t->appTaskId = model.appTaskIdFromTimeStamp();
        if (withMode) {
            t->type = 1;
            t->mode = mode;
        }
        batch[t->appTaskId] = t;
        if (!withMode) {
            // The result is ignored: a file without a cached thumbnail is pasted all the same.
            carryThumbnail(t->fromPath, t->toPath);
        } else {
            // A move answered with replace (mode 1) purges both paths, while a copy answered with
            // keep both (mode 0) purges neither. This happens before the batch is handed over.
            if (t->taskAction == "move") {
                purgeThumbnails(t->fromPath);
            }
            if (mode == 1) {
                purgeThumbnails(t->toPath);
            }
        }
    }
    VBTaskControlManager::sharedInstance().startTaskWithTaskDict(batch);
}

void VBBrowserClipboard::onBatchComplete(VBClipboardPresenter& presenter,
                                         const std::function<void()>& reload) {
    if (space_ == Space::MySpace) {
        plat::log("任务完成，刷新页面");
        entries_.clear();
        presenter.closeTaskWindow();
    }
    if (reload) {
        reload();
    }
}

bool VBBrowserClipboard::carryThumbnail(const std::string& from, const std::string& to) {
    const auto kind = VBDetailTypeTool::fileTypeWithFileName(from);
    if (kind != VBDetailTypeTool::kPicture && kind != VBDetailTypeTool::kVideo) {
        return false;
    }
    const std::string s = VBThumbnailLoader::keyForPath(from);
    const std::string t = VBThumbnailLoader::keyForPath(to);
    const std::string serial = VBThumbnailLoader::currentSerial();
    auto& cache = plat::media::ImageCache::shared();
    auto image = cache.fetch(serial, s);
    if (!image) {
        const std::string address =
            kind == VBDetailTypeTool::kPicture
                ? VBThumbnailLoader::pictureThumbnailAddress(s)
                : VBThumbnailLoader::filmThumbnailAddress(s, VBThumbnailViewKind::ListCell);
        // The second lookup goes to the same cache, under the key ImageLoader derives from the
        // thumbnail's address. For films that is the list cell's address, not one of another view
        // kind.
        image = cache.fetch(serial, plat::media::ImageLoader::cacheKeyForUrl(address));
    }
    if (!image) {
        return false;
    }
    // Stored under the target's own key, so carrying it on from there finds it at the first
    // lookup, unless it was purged in between.
    cache.store(serial, t, *image);
    return true;
}

void VBBrowserClipboard::purgeThumbnails(const std::string& boxPath) {
    const std::string key = VBThumbnailLoader::keyForPath(boxPath);
    auto& thumbnails = VBThumbnailLoader::sharedInstance();
    thumbnails.exactPurge(key);
    plat::log("删除本地缩略图完成-----" + key);
    plat::log("缩略图地址-------" + VBThumbnailLoader::pictureThumbnailAddress(key));
    thumbnails.prefixPurge(key);
}
