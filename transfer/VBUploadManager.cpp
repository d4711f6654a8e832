#include "transfer/VBUploadManager.h"

#include <sys/stat.h>

#include <filesystem>

#include "platform/foundation/AppContext.h"
#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Log.h"
#include "platform/net/NetErrors.h"
#include "session/VBFileParams.h"
#include "session/VBFileResults.h"
#include "session/VBHttpRequest.h"
#include "session/VBUserEntity.h"
#include "transfer/VBFileTransmitRequest.h"
#include "transfer/VBTransferRecordWriter.h"

namespace {

std::optional<int64_t> localSize(const std::string& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    return static_cast<int64_t>(st.st_size);
}

void setFinished(const std::string& itemID, const char* what) {
    vbtransfer::updateItem(
        itemID, [](VBTransmittingItem& i) { i.isFinish = true; }, what);
}

}  // namespace

// --- uploads ---

VBUploadManager& VBUploadManager::defaultUploadManager() {
    return plat::AppContext::current().singleton<VBUploadManager>();
}

VBUploadManager::~VBUploadManager() {
    *alive_ = false;
}

void VBUploadManager::post(plat::Dict info) {
    info.set("path", uploadParam_.path);
    plat::NotificationCenter::defaultCenter().post(kUpdateUploadNotification, {}, std::move(info));
}

void VBUploadManager::startUploadWithItem(const VBTransmittingItem& item) {
    // A body of an earlier run of this same upload (paused, or cancelled just now) may still be
    // on its connection: the box's partial is only worth asking about once it is closed.
    std::shared_ptr<VBFileTransmitRequest> previous;
    if (request_ && request_->isUpload() && request_->uploadParam().originPath == item.originPath &&
        request_->uploadParam().temp_suffix == item.temp_suffix) {
        previous = request_;
    }
    item_ = item;
    VBUploadFileParam p;
    p.path = item.path;
    p.append = item.append;
    p.mtime = item.mtime;
    p.enable_md5 = item.enable_md5;
    p.temp_suffix = item.temp_suffix;
    p.localPath = item.localPath;
    p.originPath = item.originPath;
    p.offset = item.offset;
    uploadParam_ = p;
    request_.reset();
    const uint64_t generation = ++generation_;
    pendingStart_ = true;
    if (!control_.active()) {
        control_ = plat::NotificationCenter::defaultCenter().addObserver(
            kControlUploadNotification, [this](const plat::Notification& n) { uploadControl(n); });
    }

    std::weak_ptr<bool> alive = alive_;
    const auto local = localSize(p.localPath);
    if (!local) {
        pendingStart_ = false;
        // Posted from the main queue, so the row never hears of it inside its own start call.
        plat::mainQueue().async([this, alive, generation] {
            if (alive.lock() && generation == generation_) {
                post({{"type", int64_t(3)},
                      {"error", plat::Error(plat::kURLErrorDomain, kErrorUploadFileMissing,
                                            "the local file is missing")}});
            }
        });
        return;
    }
    const int64_t localBytes = *local;
    if (previous) {
        // Kept alive until then: dropping it would cancel its request without a completion.
        closing_ = previous;
        std::weak_ptr<VBFileTransmitRequest> weakPrevious = previous;
        previous->whenIdle([this, alive, generation, localBytes, weakPrevious] {
            if (!alive.lock()) {
                return;
            }
            if (closing_ && closing_ == weakPrevious.lock()) {
                closing_.reset();
            }
            if (generation == generation_ && pendingStart_) {
                queryOffset(generation, localBytes);
            }
        });
        return;
    }
    queryOffset(generation, localBytes);
}

void VBUploadManager::queryOffset(uint64_t generation, int64_t localBytes) {
    std::weak_ptr<bool> alive = alive_;
    VBFileMetaParam q;
    q.action = "get_info";
    q.urlVersion = "1.0";
    q.path = vbtransfer::partialPath(uploadParam_.originPath, uploadParam_.temp_suffix);
    VBHttpRequest::fileMetaWithParam(
        q,
        [this, alive, generation, localBytes](std::shared_ptr<VBFileMetaResult> r) {
            if (!alive.lock() || generation != generation_ || !pendingStart_) {
                return;
            }
            int64_t offset = r && r->size ? r->size->toInt64() : 0;
            if (offset < 1) {
                offset = 0;
            }
            if (offset > localBytes) {
                // The local file shrank after the upload began: its partial is of no use.
                VBDeleteFileParam d;
                d.action = "delete";
                d.urlVersion = "1.0";
                d.path = vbtransfer::partialPath(uploadParam_.originPath, uploadParam_.temp_suffix);
                const uint64_t gen = generation;
                VBHttpRequest::deleteFileOrFolderWithParam(
                    d,
                    [this, alive, gen](std::shared_ptr<VBRequestResult>) {
                        if (alive.lock() && gen == generation_ && pendingStart_) {
                            startRequest(gen, 0);
                        }
                    },
                    [this, alive, gen](const plat::Error& e) {
                        if (alive.lock() && gen == generation_ && pendingStart_) {
                            pendingStart_ = false;
                            post({{"type", int64_t(3)}, {"error", e}});
                        }
                    });
                return;
            }
            startRequest(generation, offset);
        },
        [this, alive, generation](const plat::Error& e) {
            if (!alive.lock() || generation != generation_ || !pendingStart_) {
                return;
            }
            pendingStart_ = false;
            post({{"type", int64_t(3)}, {"error", e}});
        });
}

void VBUploadManager::startRequest(uint64_t generation, int64_t offset) {
    pendingStart_ = false;
    if (item_) {
        // Through the records' writer, in its order and off this thread: a start in the middle
        // of a burst of queued files waits for no disk. The stored offset is a hint only (every
        // start asks the box for its partial).
        VBTransferRecordWriter::shared().update(
            item_->itemID, [offset](VBTransmittingItem& i) { i.offset = offset; });
        item_->offset = offset;
    }
    uploadParam_.offset = offset;
    request_ = VBFileTransmitRequest::create();
    std::weak_ptr<bool> alive = alive_;
    const std::string itemID = item_ ? item_->itemID : std::string();
    request_->uploadFileWithParam(
        uploadParam_,
        [this, alive, generation](int64_t item, int64_t done, int64_t total) {
            if (alive.lock() && generation == generation_) {
                post({{"type", int64_t(1)},
                      {"bytesItem", item},
                      {"bytesTransmitted", done},
                      {"totalBytes", total}});
            }
        },
        [this, alive, generation, itemID](std::shared_ptr<VBRequestResult> result) {
            // Only a reply without "code" says the box has the whole file; one with a code
            // (any, 0 included) leaves the upload unfinished, to be resumed.
            if (result && !result->code) {
                plat::mainQueue().async([itemID] { setFinished(itemID, "传输异常3"); });
            }
            if (alive.lock() && generation == generation_ && result) {
                post({{"type", int64_t(2)}, {"result", result}});
            }
        },
        [this, alive, generation](const plat::Error& e) {
            if (alive.lock() && generation == generation_) {
                post({{"type", int64_t(3)}, {"error", e}});
            }
        });
}

void VBUploadManager::uploadControl(const plat::Notification& n) {
    if (n.userInfo.string("path") != uploadParam_.path) {
        return;
    }
    const auto type = n.userInfo.integer("type").value_or(0);
    if (pendingStart_ && (type == 3 || type == 4)) {
        // Still asking where to resume: the upload never starts.
        pendingStart_ = false;
        ++generation_;
        if (type == 4) {
            VBDeleteFileParam d;
            d.action = "delete";
            d.urlVersion = "1.0";
            d.path = vbtransfer::partialPath(uploadParam_.originPath, uploadParam_.temp_suffix);
            VBHttpRequest::deleteFileOrFolderWithParam(d, nullptr, nullptr);
        }
        return;
    }
    if (!request_) {
        return;
    }
    if (type == 2) {
        request_->restart();
    } else if (type == 3) {
        request_->pause();
    } else if (type == 4) {
        request_->stop();
    }
}

// --- downloads ---

VBDownloadManager& VBDownloadManager::defaultDownloadManager() {
    return plat::AppContext::current().singleton<VBDownloadManager>();
}

VBDownloadManager::~VBDownloadManager() {
    *alive_ = false;
}

void VBDownloadManager::post(plat::Dict info) {
    info.set("path", downloadParam_.path);
    plat::NotificationCenter::defaultCenter().post(kUpdateDownloadNotification, {},
                                                   std::move(info));
}

void VBDownloadManager::startDownloadWithItem(const VBTransmittingItem& item) {
    item_ = item;
    VBDownloadFileParam p;
    p.path = item.path;
    p.relativePath = item.relativePath;
    p.fileSize = item.fileSize;
    const auto target =
        vbtransfer::downloadTarget(VBUserEntity::sharedEntity().downloadPath(), p.relativePath);
    std::string partial;
    if (target) {
        partial = vbtransfer::downloadPartial(*target);
        const auto partialBytes = localSize(partial);
        const auto finalBytes = localSize(*target);
        if (partialBytes && p.fileSize > 0 && *partialBytes > p.fileSize) {
            // Our own partial, longer than the file: not the file's bytes. It starts over.
            std::error_code ec;
            std::filesystem::remove(partial, ec);
        } else if (!partialBytes && finalBytes && (p.fileSize <= 0 || *finalBytes <= p.fileSize)) {
            // An unfinished download an earlier version wrote under the final name: it becomes
            // the partial, and the download goes on from its size.
            std::error_code ec;
            std::filesystem::rename(*target, partial, ec);
            if (ec) {
                plat::log("cannot take over " + *target + ": " + ec.message());
            }
        }
    }
    p.offset = !partial.empty() ? localSize(partial).value_or(0) : 0;
    if (const auto finalBytes = target ? localSize(*target) : std::nullopt;
        finalBytes && p.fileSize > 0 && *finalBytes > p.fileSize && !localSize(partial)) {
        p.offset = *finalBytes;  // a file longer than the box's: refused below, left alone
    }
    downloadParam_ = p;
    request_.reset();
    if (!control_.active()) {
        control_ = plat::NotificationCenter::defaultCenter().addObserver(
            kControlDownloadNotification,
            [this](const plat::Notification& n) { downloadControl(n); });
    }
    std::weak_ptr<bool> alive = alive_;
    auto request = VBFileTransmitRequest::create();
    request_ = request;
    std::weak_ptr<VBFileTransmitRequest> weakRequest = request;
    auto current = [this, alive, weakRequest] {
        return alive.lock() && weakRequest.lock() == request_;
    };
    if (p.fileSize > 0 && p.offset > p.fileSize) {
        // Not the box's file, or not all of it: leave it alone.
        plat::mainQueue().async([this, current] {
            if (current()) {
                post({{"type", int64_t(3)},
                      {"error",
                       plat::Error(plat::kURLErrorDomain, plat::urlerror::kCannotWriteToFile,
                                   "the local file is longer than the box's")}});
            }
        });
        return;
    }
    const std::string itemID = item.itemID;
    // The engine writes the partial; it is given the final name once it holds the whole file.
    auto finish = [this, current, itemID, partial, target] {
        std::error_code ec;
        std::filesystem::rename(partial, *target, ec);
        if (ec) {
            plat::log("下载失败: cannot name " + *target + ": " + ec.message());
            if (current()) {
                post({{"type", int64_t(3)},
                      {"error", plat::Error(plat::kURLErrorDomain,
                                            plat::urlerror::kCannotWriteToFile, ec.message())}});
            }
            return;
        }
        plat::mainQueue().async([itemID] { setFinished(itemID, "传输异常4"); });
        if (current()) {
            auto result = std::make_shared<VBDownloadFileResult>();
            result->fileTempURL = *target;
            post({{"type", int64_t(2)}, {"result", std::shared_ptr<VBRequestResult>(result)}});
        }
    };
    if (target && p.fileSize > 0 && p.offset == p.fileSize) {
        // Already whole (the program ended before it gave the file its name).
        plat::mainQueue().async([current, finish] {
            if (current()) {
                finish();
            }
        });
        return;
    }
    VBDownloadFileParam engineParam = p;
    if (target) {
        // The same folder and name as the target's, with the partial's suffix; a path the
        // engine must refuse is handed on as it is.
        std::string relative = p.relativePath;
        while (!relative.empty() && relative.back() == '/') {
            relative.pop_back();
        }
        engineParam.relativePath = relative + vbtransfer::kDownloadPartialSuffix;
    }
    request->downloadFileWithParam(
        engineParam,
        [this, current](int64_t item, int64_t done, int64_t total) {
            if (current()) {
                post({{"type", int64_t(1)},
                      {"bytesItem", item},
                      {"bytesTransmitted", done},
                      {"totalBytes", total}});
            }
        },
        [finish](std::shared_ptr<VBRequestResult>) { finish(); },
        [this, current](const plat::Error& e) {
            plat::log("下载失败");
            if (current()) {
                post({{"type", int64_t(3)}, {"error", e}});
            }
        });
}

void VBDownloadManager::downloadControl(const plat::Notification& n) {
    if (!request_ || n.userInfo.string("path") != downloadParam_.path) {
        return;
    }
    const auto type = n.userInfo.integer("type").value_or(0);
    if (type == 2) {
        request_->restart();
    } else if (type == 3) {
        request_->pause();
    } else if (type == 4) {
        request_->stop();
    }
}
