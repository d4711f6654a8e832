#include "browser/VBBrowserClipboard.h"

#include <filesystem>
#include <set>

#include "browser/VBSpaceControlModel.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Paths.h"
#include "platform/media/ImageCache.h"
#include "platform/store/Store.h"
#include "session/VBDetailTypeTool.h"
#include "session/VBM5DeviceEntity.h"
#include "session/VBRequestAgent.h"
#include "session/VBStringEncodeTool.h"
#include "session/VBThumbnailKeyObject.h"
#include "session/VBUserEntity.h"
#include "transfer/VBTaskControlManager.h"

namespace {

std::string serialNow() {
    return VBM5DeviceEntity::sharedEntity().deviceSerialNum();
}

std::string thumbnailEndpoint() {
    return VBRequestAgent::sharedAgent().baseUrl() + "1.1/file";
}

// The downloaded thumbnail file of a cache name ("velTemp" in the user's documents).
std::string thumbnailFile(const std::string& cacheName) {
    return plat::paths::documents() + "/velTemp/" + cacheName;
}

std::shared_ptr<plat::store::Database> openDatabase() {
    auto opened = plat::store::Database::openDefault();
    if (!opened) {
        plat::log("缩略图记录: " + opened.error().describe());
        return nullptr;
    }
    return *opened;
}

// Removes the cached images of one key and its downloaded file (not its record).
void dropImagesOf(const std::string& serial, const std::string& key) {
    auto& cache = plat::media::ImageCache::shared();
    cache.remove(serial, key);
    plat::log("删除本地缩略图完成-----" + key);
    const std::string address = VBBrowserClipboard::pictureThumbnailAddress(key);
    cache.remove(serial, address);
    plat::log("缩略图地址-------" + address);
    std::error_code ec;
    std::filesystem::remove(thumbnailFile(VBThumbnailKeyObject::itemIDFor(key, serial)), ec);
}

}  // namespace

VBBrowserClipboard::VBBrowserClipboard(Space space) : space_(space) {}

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
    VBSpaceControlModel* m = &model;
    VBClipboardPresenter* p = &presenter;
    presenter.askSameNameChoice([this, alive, m, p, destination](int64_t choice) {
        auto a = alive.lock();
        if (!a || !*a) {
            return;  // the browser is gone
        }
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
        t->appTaskId = model.appTaskIdFromTimeStamp();
        if (withMode) {
            t->type = 1;
            t->mode = mode;
        }
        batch[t->appTaskId] = t;
        if (!withMode) {
            carryThumbnail(t->fromPath, t->toPath);
        } else {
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

std::string VBBrowserClipboard::pictureThumbnailAddress(const std::string& key) {
    return thumbnailEndpoint() + "?access_token=" + VBUserEntity::sharedEntity().accessToken() +
           "&action=get_thumbnail&quality=3&path=" + key + "&PROXY_TARGET=" + serialNow();
}

std::string VBBrowserClipboard::filmThumbnailAddress(const std::string& key) {
    return thumbnailEndpoint() + "?access_token=" + VBUserEntity::sharedEntity().accessToken() +
           "&action=moviethumb_download&path=" + key;
}

bool VBBrowserClipboard::carryThumbnail(const std::string& from, const std::string& to) {
    const auto kind = VBDetailTypeTool::fileTypeWithFileName(from);
    if (kind != VBDetailTypeTool::kPicture && kind != VBDetailTypeTool::kVideo) {
        return false;
    }
    const std::string s = VBStringEncodeTool::stringEncode(from);
    const std::string t = VBStringEncodeTool::stringEncode(to);
    const std::string serial = serialNow();
    auto& cache = plat::media::ImageCache::shared();
    auto image = cache.fetch(serial, s);
    if (!image) {
        image = cache.fetch(serial, kind == VBDetailTypeTool::kPicture ? pictureThumbnailAddress(s)
                                                                       : filmThumbnailAddress(s));
    }
    if (!image) {
        return false;
    }
    cache.store(serial, t, *image);
    return true;
}

void VBBrowserClipboard::purgeThumbnails(const std::string& boxPath) {
    const std::string key = VBStringEncodeTool::stringEncode(boxPath);
    const std::string serial = serialNow();
    auto db = openDatabase();

    // Exact: this key.
    dropImagesOf(serial, key);
    if (db) {
        const std::string id = VBThumbnailKeyObject::itemIDFor(key, serial);
        auto st = db->write([&] {
            using plat::store::field;
            db->objects<VBThumbnailKeyObject>().where(field("itemID") == id).remove();
        });
        if (!st) {
            plat::log("缩略图记录: " + st.error().describe());
        }
    }
    if (!db) {
        return;
    }

    // Prefix: every recorded key of this box that begins with it (a plain text prefix).
    using plat::store::field;
    auto records = db->objects<VBThumbnailKeyObject>()
                       .where(field("deviceSerial") == serial && field("key").beginsWith(key))
                       .all();
    std::set<std::string> ids;
    for (const auto& r : records) {
        ids.insert(r.itemID);
    }
    auto st = db->write([&] {
        for (const auto& id : ids) {
            auto last = db->objectForPrimaryKey<VBThumbnailKeyObject>(id);
            if (!last) {
                continue;
            }
            dropImagesOf(serial, last->key);
            db->remove(*last);
        }
    });
    if (!st) {
        plat::log("缩略图记录: " + st.error().describe());
    }
}
