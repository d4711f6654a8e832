/*
 * Sends one local file to the box over a raw socket, resuming from the size the box reports for
 * its partial file. begin() checks the local file, measureAndSend() asks for the partial,
 * onPartialSize() picks the offset and connect() leads to the socket; a dropped connection goes
 * back to measuring, while a pause stores the box's offset. The stages are asynchronous and share
 * step_: a new stage takes a new number, and callbacks ask current(step) before acting, so replies
 * to a superseded stage are ignored. keepAlive_ holds the object while work is under way, because
 * the callbacks themselves hold weak references. succeed(), fail() and abandon() set ended_, which
 * is final.
 */
#include "transfer/VBFileTransmitRequest2.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "platform/foundation/Clock.h"
#include "platform/foundation/Dict.h"
#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "session/VBDeviceRLMManager.h"
#include "session/VBFileParams.h"
#include "session/VBFileResults.h"
#include "session/VBHttpRequest.h"
#include "session/VBSessionHooks.h"
#include "session/VBURLEntity.h"
#include "session/VBUserEntity.h"
#include "transfer/VBBackupFIleItem.h"
#include "transfer/VBFileTransmitRequest.h"
#include "transfer/VBSocketManager.h"

namespace {

// A missing reply and a reply without a size both give 0, which onPartialSize() treats as nothing
// to resume.
int64_t sizeOf(const std::shared_ptr<VBFileMetaResult>& r) {
    return r && r->size ? r->size->toInt64() : 0;
}

// An error for a reply whose code the upload cannot go on after.
plat::Error replyError(const VBRequestResult& r, const std::string& what) {
    // -1 is used when the reply carries no code. Callers dereference their reply only after seeing
    // a nonzero code, which a null reply cannot give because it is read as 0.
    return plat::Error("", static_cast<long>(r.codeValue(-1)),
                       what + ": " + r.msg.value_or("the box refused"));
}

}  // namespace

// The object must be owned by a shared_ptr from the start: uploadFileWithParam() and restart()
// call shared_from_this().
std::shared_ptr<VBFileTransmitRequest2> VBFileTransmitRequest2::create() {
    return std::shared_ptr<VBFileTransmitRequest2>(new VBFileTransmitRequest2());
}

VBFileTransmitRequest2::~VBFileTransmitRequest2() {
    delayed_.cancel();
}

// The look-ups and deletes of the partial all take its path from here, so they agree on one file
// for a given originPath and temp_suffix.
std::string VBFileTransmitRequest2::partialPath() const {
    return vbtransfer::partialPath(uploadParam_.originPath, uploadParam_.temp_suffix);
}

// Moving keepAlive_ out breaks the object's reference to itself and leaves it null, so a second
// call does nothing.
void VBFileTransmitRequest2::endKeepAlive() {
    // Dropped on the next turn, so that the caller's callback never outlives its request.
    if (auto keep = std::move(keepAlive_)) {
        plat::mainQueue().async([keep] {});
    }
}

void VBFileTransmitRequest2::succeed(std::shared_ptr<VBUploadFileResult> result) {
    if (ended_) {
        return;
    }
    // Set before the callback runs, so that a pause(), stop() or restart() made from inside
    // success_ returns at once.
    ended_ = true;
    ++step_;
    isUploadSuccess_ = true;
    VBM5Timer::sharedTimer().invalidate();
    if (success_) {
        success_(std::move(result));
    }
    endKeepAlive();
}

// The first ending wins: once ended_ is set, later errors reach neither the hook nor the caller.
// The new step number also retires look-ups still in flight.
void VBFileTransmitRequest2::fail(const plat::Error& error) {
    if (ended_) {
        return;
    }
    ended_ = true;
    ++step_;
    delayed_.cancel();
    VBM5Timer::sharedTimer().invalidate();
    VBSessionHooks::shared().requestFailed(error);
    if (failure_) {
        failure_(error);
    }
    endKeepAlive();
}

// Reports success without a reply from the box, for when its copy is already known to be complete.
// The result is built from local values: size from fileSize_, mtime parsed from the parameter's
// text (0 if it does not start with a number), ctime from the clock now.
void VBFileTransmitRequest2::succeedLocally() {
    auto result = std::make_shared<VBUploadFileResult>();
    result->path = uploadParam_.path;
    result->size = VBNumber(fileSize_);
    result->mtime = VBNumber(static_cast<int64_t>(std::atoll(uploadParam_.mtime.c_str())));
    result->ctime = VBNumber(static_cast<int64_t>(plat::wallSecondsSince1970()));
    succeed(std::move(result));
}

void VBFileTransmitRequest2::uploadFileWithParam(const VBUploadFileParam& param, Progress progress,
                                                 Success success, Failure failure) {
    isPause_ = false;
    isUploadSuccess_ = false;
    isUpload_ = true;
    uploadParam_ = param;
    progress_ = std::move(progress);
    success_ = std::move(success);
    failure_ = std::move(failure);
    // From here the request survives without an outside owner until endKeepAlive().
    keepAlive_ = shared_from_this();
    // A negative fileSize_ means not yet measured. If this stat fails the value stays negative,
    // and begin() measures again or reports the error.
    if (fileSize_ < 0) {
        struct stat st {};
        if (::stat(uploadParam_.localPath.c_str(), &st) == 0) {
            fileSize_ = static_cast<int64_t>(st.st_size);  // also what a pause at once measures
        }
    }
    // Never inside the caller's call.
    const uint64_t step = ++step_;
    // A pause() or stop() before the queue's next turn takes a new step, so begin() then does not
    // run.
    std::weak_ptr<VBFileTransmitRequest2> weak = weak_from_this();
    plat::mainQueue().async([weak, step] {
        if (auto self = weak.lock(); self && self->current(step)) {
            self->begin();
        }
    });
}

void VBFileTransmitRequest2::begin() {
    const std::string& local = uploadParam_.localPath;
    struct stat st {};
    if (::stat(local.c_str(), &st) != 0) {
        // errno is copied first because the logging below may overwrite it.
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR) {
            plat::log("文件不存在---" + local);
            plat::Error e(kVBBackupErrorDomain, VBErrorBackupFileMissing, "文件不存在");
            fail(e);
            plat::NotificationCenter::defaultCenter().post(kFileNotExistNotification,
                                                           plat::Dict{{"path", local}});
            return;
        }
        fail(plat::posixError(err, local));
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        fail(plat::posixError(EISDIR, local));
        return;
    }
    if (fileSize_ < 0) {
        fileSize_ = static_cast<int64_t>(st.st_size);
    }
    // The caller's offset is only checked here; the starting point comes from the box. With a
    // 1000-byte file, offset 400 and a partial of 600 bytes that may be resumed, sending starts at
    // 600.
    const int64_t offset = uploadParam_.offset;
    if (offset < 0 || offset > fileSize_) {
        fail(plat::posixError(EINVAL, "offset " + std::to_string(offset) + " beyond " + local));
        return;
    }
    // Empty files are excluded: 0 == 0 would otherwise report success without the box ever
    // receiving the file.
    if (fileSize_ > 0 && offset == fileSize_) {
        succeedLocally();  // the box holds every byte already
        return;
    }
    measureAndSend(false);
}

// Asks the box for its partial file and goes on from its size.
void VBFileTransmitRequest2::measureAndSend(bool afterDrop) {
    const uint64_t step = ++step_;
    std::weak_ptr<VBFileTransmitRequest2> weak = weak_from_this();
    VBFileMetaParam p;
    p.action = "get_info";
    p.urlVersion = "1.0";
    p.path = partialPath();
    VBHttpRequest::fileMetaWithParam(
        p,
        [weak, step, afterDrop](std::shared_ptr<VBFileMetaResult> r) {
            auto self = weak.lock();
            if (!self || !self->current(step)) {
                return;
            }
            // A "no such path" code is the normal case of a first upload and counts as size 0;
            // other nonzero codes end the upload.
            const int64_t code = r ? r->codeValue(0) : 0;
            if (code != 0 && !vbtransfer::isNoSuchPath(code)) {
                self->fail(replyError(*r, "get_info of the partial upload"));
                return;
            }
            self->onPartialSize(code == 0 ? sizeOf(r) : 0, afterDrop);
        },
        [weak, step](const plat::Error& e) {
            auto self = weak.lock();
            if (self && self->current(step)) {
                self->fail(e);
            }
        });
}

// Chooses where to go on. For a 1000-byte file, a partial of 600 resumes at 600, one of 1200 is
// deleted and sending starts at 0, and size 0 starts at 0 unless a drop came before, when the
// final file is checked first. afterDrop also turns on the count of restarts that gained nothing.
void VBFileTransmitRequest2::onPartialSize(int64_t partial, bool afterDrop) {
    if (isPause_) {
        recordPausedOffset();
        return;
    }
    // Without resumesPartial_, even a partial of plausible size is discarded. The flag is set
    // before the delete, so a drop later in this upload resumes from the new partial instead of
    // deleting it again.
    if (partial > fileSize_ || (partial > 0 && !resumesPartial_)) {
        // Bytes of other content: they must never be continued.
        resumesPartial_ = true;
        std::weak_ptr<VBFileTransmitRequest2> weak = weak_from_this();
        deletePartialThen([weak] {
            if (auto self = weak.lock()) {
                self->lastRestartOffset_ = 0;
                self->connect(0);
            }
        });
        return;
    }
    resumesPartial_ = true;  // from now on the partial is this upload's own
    // Captures a plain this, so it may be called only while the object is held: directly in this
    // method, or after weak.lock() as in the final-file check below.
    auto go = [this, afterDrop](int64_t from) {
        if (afterDrop) {
            // A restart counts as idle when the box gained nothing since the last one. After
            // starting at 4096, a partial of 4096 adds to idleRestarts_, while 8192 sets it back
            // to 0, so a poor connection may drop often as long as bytes arrive.
            if (from <= lastRestartOffset_) {
                if (++idleRestarts_ > kMaxIdleRestarts) {
                    fail(plat::Error("", VBErrorSocketUpload, "断开连接"));
                    return;
                }
            } else {
                idleRestarts_ = 0;
            }
        }
        lastRestartOffset_ = from;
        connect(from);
    };
    if (partial > 0) {
        go(partial);
        return;
    }
    if (!afterDrop) {
        go(0);
        return;
    }
    // No partial after a dropped connection: the box may have finished the file.
    std::weak_ptr<VBFileTransmitRequest2> weak = weak_from_this();
    checkFinalFile([weak, go](bool whole) {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        if (whole) {
            self->succeedLocally();
        } else {
            go(0);
        }
    });
}

// Whether the box's final file has the local size. A transport failure fails the upload.
void VBFileTransmitRequest2::checkFinalFile(const std::function<void(bool whole)>& then) {
    const uint64_t step = ++step_;
    std::weak_ptr<VBFileTransmitRequest2> weak = weak_from_this();
    VBFileMetaParam p;
    p.action = "get_info";
    p.urlVersion = "1.0";
    p.path = uploadParam_.originPath;
    VBHttpRequest::fileMetaWithParam(
        p,
        [weak, step, then](std::shared_ptr<VBFileMetaResult> r) {
            auto self = weak.lock();
            if (!self || !self->current(step)) {
                return;
            }
            // An error code, a folder or another size all mean "not whole" and are not failures,
            // so the caller can still send the file.
            const bool isDir = r && r->isdir && r->isdir->toInt64() != 0;
            then(r && r->codeValue(0) == 0 && !isDir && sizeOf(r) == self->fileSize_);
        },
        [weak, step](const plat::Error& e) {
            auto self = weak.lock();
            if (self && self->current(step)) {
                self->fail(e);
            }
        });
}

// Runs `then` once the box has no partial, whether it was deleted now or did not exist. Other
// refusals and transport errors fail the upload, since sending from 0 relies on the old bytes
// being gone.
void VBFileTransmitRequest2::deletePartialThen(const std::function<void()>& then) {
    const uint64_t step = ++step_;
    std::weak_ptr<VBFileTransmitRequest2> weak = weak_from_this();
    VBDeleteFileParam p;
    p.action = "delete";
    p.urlVersion = "1.0";
    p.path = partialPath();
    VBHttpRequest::deleteFileOrFolderWithParam(
        p,
        [weak, step, then](std::shared_ptr<VBRequestResult> r) {
            auto self = weak.lock();
            if (!self || !self->current(step)) {
                return;
            }
            const int64_t code = r ? r->codeValue(0) : 0;
            if (code != 0 && !vbtransfer::isNoSuchPath(code)) {
                self->fail(replyError(*r, "delete of a stale partial upload"));
                return;
            }
            then();
        },
        [weak, step](const plat::Error& e) {
            auto self = weak.lock();
            if (self && self->current(step)) {
                self->fail(e);
            }
        });
}

void VBFileTransmitRequest2::connect(int64_t offset) {
    if (ended_) {
        return;
    }
    // A pause can overtake a delete begun by uploadAgain(), whose continuation then ends up here;
    // the offset is recorded and no socket is opened.
    if (isPause_) {
        recordPausedOffset();
        return;
    }
    if (sending_) {
        // The caller records that this content's bytes go out; the connection follows once
        // that is kept.
        const uint64_t step = ++step_;
        std::weak_ptr<VBFileTransmitRequest2> weak = weak_from_this();
        // The upload waits until sending_ runs this continuation. Routes to the socket go through
        // connect(), not openConnection(), so that the record is made before any byte leaves.
        sending_(offset, [weak, step, offset] {
            if (auto self = weak.lock(); self && self->current(step)) {
                self->openConnection(offset);
            }
        });
        return;
    }
    openConnection(offset);
}

void VBFileTransmitRequest2::openConnection(int64_t offset) {
    if (isPause_) {
        recordPausedOffset();
        return;
    }
    auto& devices = VBDeviceRLMManager::defaultManager();
    auto device = devices.deviceInfoWithSn(devices.currentSn());
    const std::string host = device ? device->ipAddress : std::string();
    // Text that is not a number gives 0 and is refused below. The upper bound matters because of
    // the cast to 16 bits: 65537 would become port 1.
    const int port = std::atoi(VBURLEntity::sharedInstance().httpPort().c_str());
    if (host.empty() || port <= 0 || port > 65535) {
        fail(plat::Error(plat::kURLErrorDomain, plat::urlerror::kBadURL,
                         "no address for the raw upload"));
        return;
    }
    // Set before any progress arrives, so realOffset_ shows the resume point even if the
    // connection fails at once.
    realOffset_ = offset;
    const uint64_t step = ++step_;
    manager_ = VBSocketManager::create();
    manager_->filePath = uploadParam_.localPath;
    manager_->fileSize = static_cast<uint64_t>(fileSize_);
    manager_->currentOffset = static_cast<uint64_t>(offset);
    const std::string target = VBFileTransmitRequest::socketTarget(uploadParam_);
    std::weak_ptr<VBFileTransmitRequest2> weak = weak_from_this();
    manager_->uploadWithHost(
        host, static_cast<uint16_t>(port), target,
        [weak, step, offset](int64_t completed, int64_t total) {
            auto self = weak.lock();
            if (!self || !self->current(step) || self->isPause_) {
                return;
            }
            // completed counts from this connection's start, not from the start of the file. With
            // offset 1000, completed 300 and previousOffset_ 1200, the caller gets 100 new bytes
            // and 1300 in the destination.
            const int64_t now = offset + completed;
            const int64_t bytes = now - self->previousOffset_;
            self->previousOffset_ = now;
            self->realOffset_ = now;
            if (self->progress_) {
                self->progress_(bytes, now, total);
            }
        },
        [weak, step](const Json::Value& reply) {
            auto self = weak.lock();
            if (!self || !self->current(step)) {
                return;
            }
            // There is no isPause_ check here: a good reply that arrives after pause() still ends
            // the upload as a success.
            auto result = std::make_shared<VBUploadFileResult>();
            VBUploadFileResult::jsonTable().read(reply, *result);
            if (result->codeValue(0) != 0) {
                self->fail(replyError(*result, "upload of " + self->uploadParam_.originPath));
                return;
            }
            // A reply that names no size is accepted as it is; only a differing size sends the
            // file again.
            if (result->size && result->size->toInt64() != self->fileSize_) {
                self->uploadAgain(result->size->toInt64());
                return;
            }
            plat::log("文件上传成功------" + self->uploadParam_.originPath);
            self->succeed(std::move(result));
        },
        [weak, step](const plat::Error& error) {
            auto self = weak.lock();
            if (self && self->current(step)) {
                self->connectionFailed(error);
            }
        });
    VBM5Timer::sharedTimer().fire();
}

// The box finished a file of another size than the local one: a resume went on from a size
// the box reported before an earlier body had landed whole (bytes twice, or at the wrong
// place), or bytes went missing. The box's copy cannot be trusted, so it is not taken as done:
// the partial is cleared and the whole file goes again, replacing that copy when complete.
void VBFileTransmitRequest2::uploadAgain(int64_t boxSize) {
    plat::logf("the box's copy of %s has %lld bytes, the local file %lld: uploading it again",
               uploadParam_.originPath.c_str(), static_cast<long long>(boxSize),
               static_cast<long long>(fileSize_));
    // Allows kMaxSizeRestarts repeats and fails on the next mismatch. Unlike idleRestarts_, this
    // count is not set back when bytes arrive.
    if (++sizeRestarts_ > kMaxSizeRestarts) {
        fail(plat::Error(
            "", VBErrorSocketUpload,
            "the box holds " + std::to_string(boxSize) + " bytes of " + std::to_string(fileSize_)));
        return;
    }
    std::weak_ptr<VBFileTransmitRequest2> weak = weak_from_this();
    deletePartialThen([weak] {
        if (auto self = weak.lock()) {
            // Without this reset a drop would be judged against the old attempt: with 900 left
            // over, a new partial of 500 would look like no gain.
            self->lastRestartOffset_ = 0;
            self->connect(0);
        }
    });
}

// Sorts out why the socket ended. The stop and pause flags are tested first, because those calls
// end the socket themselves and their error must not be taken for a drop.
void VBFileTransmitRequest2::connectionFailed(const plat::Error& error) {
    manager_.reset();
    if (isStopped_) {
        return;  // stop() reported already
    }
    if (isPause_) {
        recordPausedOffset();
        return;
    }
    // Only this code with an empty domain counts as a drop worth resuming. The hook hears of it
    // but failure_ does not, as the upload goes on.
    if (error.code == VBErrorSocketUpload && error.domain.empty()) {
        VBSessionHooks::shared().requestFailed(error);
        const uint64_t step = ++step_;
        std::weak_ptr<VBFileTransmitRequest2> weak = weak_from_this();
        // The wait gives bytes already sent time to land; a size read too early would make the
        // resume send some of them twice.
        delayed_ = plat::mainQueue().after(kLookupDelay, [weak, step] {
            if (auto self = weak.lock(); self && self->current(step)) {
                self->measureAndSend(true);
            }
        });
        return;
    }
    fail(error);
}

// After a pause: the box's offset goes into the file record 1 s later.
void VBFileTransmitRequest2::recordPausedOffset() {
    const uint64_t step = ++step_;
    std::weak_ptr<VBFileTransmitRequest2> weak = weak_from_this();
    delayed_ = plat::mainQueue().after(kLookupDelay, [weak, step] {
        auto self = weak.lock();
        if (!self || !self->current(step)) {
            return;
        }
        VBFileMetaParam p;
        p.action = "get_info";
        p.urlVersion = "1.0";
        p.path = self->partialPath();
        VBHttpRequest::fileMetaWithParam(
            p,
            [weak, step](std::shared_ptr<VBFileMetaResult> r) {
                auto self = weak.lock();
                if (!self || !self->current(step)) {
                    return;
                }
                const int64_t size = r && r->codeValue(0) == 0 ? sizeOf(r) : 0;
                // A partial of exactly fileSize_ is recorded as an offset but not as a success,
                // because the box has not shown the final file yet; restart() will measure again.
                if (size >= 1 && size <= self->fileSize_) {
                    self->isUploadSuccess_ = false;
                    self->writeOffset(size);
                    return;
                }
                if (size > self->fileSize_) {
                    self->writeOffset(VBBackupFIleItem::notOnBox(self->fileSize_));
                    return;  // not this content's bytes
                }
                self->checkFinalFile([weak](bool whole) {
                    if (auto self = weak.lock()) {
                        // With this set, a later restart() reports success at once without
                        // contacting the box.
                        self->isUploadSuccess_ = whole;
                        self->writeOffset(whole ? self->fileSize_
                                                : VBBackupFIleItem::notOnBox(self->fileSize_));
                    }
                });
            },
            [weak, step](const plat::Error& e) {
                auto self = weak.lock();
                if (self && self->current(step)) {
                    // The record keeps its earlier offset when the box cannot be reached, and the
                    // upload stays paused.
                    VBSessionHooks::shared().requestFailed(e);
                    self->endKeepAlive();
                }
            });
    });
}

// Last step of a pause. It also gives up keepAlive_, so from here an outside owner must hold the
// request if it is to be restarted.
void VBFileTransmitRequest2::writeOffset(int64_t offset) {
    realOffset_ = offset;
    const std::string id = VBBackupFIleItem::currentItemID(uploadParam_.localPath);
    vbbackup::updateFileItem(id, [offset](VBBackupFIleItem& item) { item.currentOffset = offset; });
    endKeepAlive();
}

void VBFileTransmitRequest2::pause() {
    if (ended_ || isStopped_ || isPause_ || !isUpload_) {
        return;
    }
    // Set before socketStop(), so that connectionFailed() sees a pause. The step is left alone in
    // that branch: a new number would make the socket's error stale and the offset would not be
    // recorded.
    isPause_ = true;
    if (manager_) {
        manager_->socketStop();  // its -999 leads to recordPausedOffset()
    } else {
        recordPausedOffset();  // drops whatever look-up was under way
    }
}

void VBFileTransmitRequest2::restart() {
    if (ended_ || isStopped_ || !isUpload_) {
        return;
    }
    isPause_ = false;
    // Taken again because a finished pause has released it.
    keepAlive_ = shared_from_this();
    if (isUploadSuccess_) {
        succeedLocally();
        return;
    }
    delayed_.cancel();
    // The new step taken here retires a pause look-up still in flight, so its late reply cannot
    // write an offset over the resumed upload.
    measureAndSend(false);
}

// Ends the upload silently: no callback runs, no offset is recorded and, unlike stop(), the box's
// partial stays for a later upload.
void VBFileTransmitRequest2::abandon() {
    if (ended_) {
        return;
    }
    ended_ = true;
    ++step_;
    delayed_.cancel();
    if (manager_) {
        isStopped_ = true;
        manager_->socketStop();
    }
    progress_ = nullptr;
    success_ = nullptr;
    failure_ = nullptr;
    sending_ = nullptr;
    endKeepAlive();
}

// Cancels for good, also while paused: the box's partial is deleted and the caller's failure_
// receives kCancelled.
void VBFileTransmitRequest2::stop() {
    if (ended_ || isStopped_) {
        return;
    }
    // Set before socketStop(), so that an error the socket reports during that call is ignored and
    // the caller hears just the cancellation below.
    isStopped_ = true;
    delayed_.cancel();
    if (manager_) {
        manager_->socketStop();
    }
    VBDeleteFileParam p;
    p.action = "delete";
    p.urlVersion = "1.0";
    p.path = partialPath();
    // The error handler captures nothing, so the delete can finish after this request has been
    // destroyed.
    VBHttpRequest::deleteFileOrFolderWithParam(
        p, nullptr, [](const plat::Error& e) { VBSessionHooks::shared().requestFailed(e); });
    fail(plat::Error("", plat::urlerror::kCancelled, "已取消"));
}
