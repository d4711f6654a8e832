/*
 * Moves one file to or from the box and reports its outcome once, as success or failure. An upload
 * starts over HTTP; when the connection breaks, restart() asks the box how much of the partial
 * file it holds and goes on over a raw socket. A download writes into the local file, whose size
 * on disk becomes the next resume offset. The flags ended_, isPause_ and isStopped_ tell late
 * callbacks what to do, so they are set before a transfer is cancelled or the caller is told.
 * Callbacks hold weak pointers, so the owner must keep the object alive.
 */
#include "transfer/VBFileTransmitRequest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "connect/VBProxyRoute.h"
#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Log.h"
#include "platform/net/HttpSession.h"
#include "platform/net/NetErrors.h"
#include "platform/net/PercentEncoding.h"
#include "session/VBDeviceRLMManager.h"
#include "session/VBFileParams.h"
#include "session/VBFileResults.h"
#include "session/VBHttpRequest.h"
#include "session/VBURLEntity.h"
#include "session/VBUserEntity.h"
#include "transfer/VBSocketManager.h"
#include "transfer/VBTransmittingItem.h"
#include "transfer/VBUploadFileRequest.h"
#include "transfer/VBUploadQuery.h"

namespace {

int64_t sizeOf(const std::shared_ptr<VBFileMetaResult>& r) {
    // A missing reply, a reply without a size and an empty file all give 0, so callers cannot tell
    // them apart by this number.
    return r && r->size ? r->size->toInt64() : 0;
}

}  // namespace

std::shared_ptr<VBFileTransmitRequest> VBFileTransmitRequest::create() {
    // The object has to be owned by a shared_ptr: the requests capture weak_from_this(), which is
    // empty without such an owner, and their callbacks would then do nothing.
    return std::shared_ptr<VBFileTransmitRequest>(new VBFileTransmitRequest());
}

VBFileTransmitRequest::~VBFileTransmitRequest() {
    // Callbacks still queued find their weak pointer expired and return, so only the delayed size
    // check and the running download are cancelled here.
    sizeCheck_.cancel();
    if (sessionTask_) {
        sessionTask_->cancel();
    }
}

void VBFileTransmitRequest::reportFailure(const plat::Error& e) {
    if (ended_) {
        return;
    }
    // Set before the callback runs, so the first outcome wins and anything failure_ triggers on
    // this object already finds it ended.
    ended_ = true;
    if (isUpload_) {
        VBM5Timer::sharedTimer().invalidate();
    }
    if (failure_) {
        failure_(e);
    }
}

// --- upload ---

void VBFileTransmitRequest::uploadFileWithParam(const VBUploadFileParam& param, Progress progress,
                                                Success success, Failure failure) {
    // ended_, isStopped_ and the restart counters are not reset here, so an object serves one
    // transfer; once it has ended, later replies are dropped.
    isPause_ = false;
    isUploadSuccess_ = false;
    isUpload_ = true;
    uploadParam_ = param;
    progress_ = std::move(progress);
    success_ = std::move(success);
    failure_ = std::move(failure);
    realOffset_ = param.offset;
    startUploadRequest();
}

VBFileUploadParam VBFileTransmitRequest::httpParamOf(const VBUploadFileParam& param) {
    VBFileUploadParam p;
    p.urlVersion = param.urlVersion;
    p.action = param.action;
    p.path = param.path;
    p.append = param.append;
    p.enable_md5 = param.enable_md5;
    p.temp_suffix = param.temp_suffix;
    p.mtime = param.mtime;
    p.localPath = param.localPath;
    p.offset = param.offset;
    return p;
}

std::string VBFileTransmitRequest::socketTarget(const VBUploadFileParam& param) {
    return "/rest/1.0/file?" + vbtransfer::UploadQuery::of(param).text();
}

void VBFileTransmitRequest::startUploadRequest() {
    VBFileUploadParam p = httpParamOf(uploadParam_);
    const int64_t offset = p.offset;
    std::weak_ptr<VBFileTransmitRequest> weak = weak_from_this();
    uploadRequest_ = VBUploadFileRequest::request();
    uploadRequest_->uploadFileWithParam(
        p,
        [weak, offset](int64_t sent, int64_t total, int64_t expected) {
            auto self = weak.lock();
            if (self && !self->ended_ && !self->isPause_ && !self->isStopped_ && self->progress_) {
                // The request counts from the first byte of its body, while the caller wants
                // positions in the whole file. With offset 4000, 1000 bytes sent and 6000
                // expected, it is told 5000 of 10000.
                self->progress_(sent, total + offset, expected + offset);
            }
        },
        [weak](std::shared_ptr<VBUploadFileResult> result) {
            auto self = weak.lock();
            // A pause is not checked here: an upload that finished before the pause took effect is
            // still reported as done.
            if (!self || self->ended_ || self->isStopped_) {
                return;
            }
            // Checked before ended_ is set, because a copy of the wrong size starts the upload
            // again and its callbacks must still be heard.
            if (self->finishedShort(result)) {
                return;
            }
            // A reply with a "code" is the box's refusal or error: the upload is not done.
            self->isUploadSuccess_ = result && !result->code.has_value();
            self->ended_ = true;
            if (self->success_) {
                self->success_(result);
            }
        },
        [weak](const plat::Error& error) {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            // pause() stops the request, which can come back here as an error. It is not a
            // failure; the box is asked how much it kept, so that a later resume has a true
            // offset.
            if (self->isPause_) {
                self->fetchUploadTempFileSize();  // the pause's own cancellation
                return;
            }
            if (self->isUploadSuccess_ || self->isStopped_ || self->ended_) {
                return;
            }
            if (error.code == VBErrorSocketUpload) {
                self->restart();
                return;
            }
            self->reportFailure(error);
        });
}

// True means the outcome has been taken over here, by a new upload or a reported failure, and the
// caller must return at once. False means the sizes agree or cannot be compared, so the caller
// goes on to report the reply. A box size of 1200 against 1000 local bytes gives true.
bool VBFileTransmitRequest::finishedShort(const std::shared_ptr<VBUploadFileResult>& result) {
    // Only a finished upload's reply (no "code") names the size of the file the box made.
    if (!result || result->code || !result->size) {
        return false;
    }
    struct stat st {};
    if (::stat(uploadParam_.localPath.c_str(), &st) != 0) {
        return false;  // nothing to compare with
    }
    const int64_t boxSize = result->size->toInt64();
    const int64_t localSize = static_cast<int64_t>(st.st_size);
    if (boxSize == localSize) {
        return false;
    }
    // The box's file is not the local file: bytes landed twice (the box reported a resume
    // offset before an earlier body had landed whole) or went missing. It is not done: the
    // whole file goes again, into a partial that is made anew, and replaces it when complete.
    plat::logf("the box's file has %lld bytes, the local file %lld: uploading it again",
               static_cast<long long>(boxSize), static_cast<long long>(localSize));
    // Counted before the comparison, so kMaxRestarts fresh uploads are allowed and the next
    // mismatch is reported as a failure. This counter is separate from restarts_, which limits
    // resumed uploads.
    if (++sizeRestarts_ > kMaxRestarts) {
        reportFailure(plat::Error(plat::kURLErrorDomain, plat::urlerror::kBadServerResponse,
                                  "the box's copy keeps differing in size from the local file"));
        return true;
    }
    VBDeleteFileParam p;
    p.action = "delete";
    p.urlVersion = "1.0";
    p.path = vbtransfer::partialPath(uploadParam_.originPath, uploadParam_.temp_suffix);
    std::weak_ptr<VBFileTransmitRequest> weak = weak_from_this();
    auto again = [weak] {
        auto self = weak.lock();
        // The deletion takes a round trip, during which the caller may have paused or stopped, so
        // the flags are looked at again before bytes are sent.
        if (!self || self->ended_ || self->isStopped_ || self->isPause_) {
            return;
        }
        self->uploadParam_.offset = 0;
        self->realOffset_ = 0;
        self->startUploadRequest();
    };
    VBHttpRequest::deleteFileOrFolderWithParam(
        p,
        [weak, again](std::shared_ptr<VBRequestResult> r) {
            const int64_t code = r ? r->codeValue(0) : 0;
            // A partial that does not exist is as good as deleted: all that matters is that no old
            // bytes are left for the new upload to continue.
            if (code == 0 || vbtransfer::isNoSuchPath(code)) {
                again();
            } else if (auto self = weak.lock()) {
                self->reportFailure(plat::Error(plat::kURLErrorDomain,
                                                plat::urlerror::kNetworkConnectionLost,
                                                "cannot clear the partial file to start again"));
            }
        },
        [weak](const plat::Error& e) {
            if (auto self = weak.lock()) {
                self->reportFailure(e);
            }
        });
    return true;
}

void VBFileTransmitRequest::whenIdle(std::function<void()> then) {
    if (uploadRequest_) {
        uploadRequest_->whenClosed(std::move(then));
    } else if (then) {
        // With no upload request there is nothing to wait for, but `then` is still queued and not
        // called inline, so it does not run inside the caller's own call.
        plat::mainQueue().async(std::move(then));
    }
}

void VBFileTransmitRequest::fetchUploadTempFileSize(std::function<void()> then) {
    std::weak_ptr<VBFileTransmitRequest> weak = weak_from_this();
    // Keeping the handle lets stop() and the destructor cancel the check during its half second of
    // waiting. The weak pointer is locked again in each callback, so the wait does not keep the
    // object alive.
    sizeCheck_ = plat::mainQueue().after(0.5, [weak, then = std::move(then)] {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        VBFileMetaParam p;
        p.action = "get_info";
        p.urlVersion = "1.0";
        p.path =
            vbtransfer::partialPath(self->uploadParam_.originPath, self->uploadParam_.temp_suffix);
        VBHttpRequest::fileMetaWithParam(
            p,
            [weak, then](std::shared_ptr<VBFileMetaResult> r) {
                auto self = weak.lock();
                if (!self) {
                    return;
                }
                const int64_t size = sizeOf(r);
                // No partial means either that nothing has arrived or that the upload was
                // completed and the partial is gone. The file under its final path tells which.
                if (size < 1) {
                    self->fetchOriginFile(then);
                    return;
                }
                // The box's own count replaces the local one, since bytes that were sent may not
                // have been stored. The same number goes into the transfer record, so a resume
                // from that record starts at the same place.
                self->realOffset_ = size;
                self->isUploadSuccess_ = false;
                vbtransfer::updateItem(
                    VBTransmittingItem::currentItemID(self->uploadParam_.path, true),
                    [size](VBTransmittingItem& item) { item.offset = size; });
                if (then) {
                    then();
                }
            },
            [](const plat::Error& e) { plat::log("get_info of the partial: " + e.describe()); });
    });
}

// Decides whether an upload whose partial is gone was in fact finished. With 500 local bytes, a
// box file of 500 sets isUploadSuccess_; one of 300, or none, gives size 0 and a realOffset_ of 0,
// so the upload begins again. If the local file cannot be read, the box's size is taken as it is.
// An empty file also gives 0 and so is not counted as finished.
void VBFileTransmitRequest::fetchOriginFile(std::function<void()> then) {
    VBFileMetaParam p;
    p.action = "get_info";
    p.urlVersion = "1.0";
    p.path = uploadParam_.originPath;
    std::weak_ptr<VBFileTransmitRequest> weak = weak_from_this();
    VBHttpRequest::fileMetaWithParam(
        p,
        [weak, then](std::shared_ptr<VBFileMetaResult> r) {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            // A finished file answers with its size; a missing one with code -2009 and none.
            // A finished file of another size than the local one is not this upload done: the
            // whole file goes again.
            int64_t size = r && r->codeValue(0) == 0 ? sizeOf(r) : 0;
            struct stat st {};
            if (size > 0 && ::stat(self->uploadParam_.localPath.c_str(), &st) == 0 &&
                static_cast<int64_t>(st.st_size) != size) {
                size = 0;
            }
            self->isUploadSuccess_ = size > 0;
            if (size <= 0) {
                self->realOffset_ = size;
            }
            vbtransfer::updateItem(VBTransmittingItem::currentItemID(self->uploadParam_.path, true),
                                   [size](VBTransmittingItem& item) { item.offset = size; });
            if (then) {
                then();
            }
        },
        [](const plat::Error& e) { plat::log("get_info of the upload: " + e.describe()); });
}

void VBFileTransmitRequest::deleteTempFile() {
    VBDeleteFileParam p;
    p.action = "delete";
    p.urlVersion = "1.0";
    p.path = vbtransfer::partialPath(uploadParam_.originPath, uploadParam_.temp_suffix);
    // Nobody waits for this deletion, and its callback captures nothing, so the object may be
    // destroyed while it is still running.
    VBHttpRequest::deleteFileOrFolderWithParam(
        p, nullptr, [](const plat::Error& e) { plat::log("delete partial: " + e.describe()); });
}

// Sends the rest of the file over a raw socket to the current device's address, starting at
// realOffset_. restart() calls it after the size check, which has set that offset from what the
// box holds.
void VBFileTransmitRequest::socketUpload() {
    auto& manager = VBDeviceRLMManager::defaultManager();
    auto device = manager.deviceInfoWithSn(manager.currentSn());
    const std::string host = device ? device->ipAddress : std::string();
    const int port = std::atoi(VBURLEntity::sharedInstance().httpPort().c_str());
    if (host.empty() || port <= 0 || port > 65535) {
        reportFailure(plat::Error(plat::kURLErrorDomain, plat::urlerror::kBadURL,
                                  "no address for the raw upload"));
        return;
    }
    socket_ = VBSocketManager::create();
    socket_->filePath = uploadParam_.localPath;
    // A negative offset must be clamped before the cast: -1 as an unsigned 64-bit number would be
    // far beyond the end of any file.
    socket_->currentOffset = static_cast<uint64_t>(std::max<int64_t>(0, realOffset_));
    previousOffset_ = realOffset_;
    const std::string target = socketTarget(uploadParam_);
    std::weak_ptr<VBFileTransmitRequest> weak = weak_from_this();
    socket_->uploadWithHost(
        host, static_cast<uint16_t>(port), target,
        [weak](int64_t completed, int64_t total) {
            auto self = weak.lock();
            if (!self || self->ended_ || self->isPause_ || self->isStopped_ || !self->progress_) {
                return;
            }
            // previousOffset_ stays at this connection's starting point while realOffset_ moves
            // with each report. Starting at 4000, reports of 1000 and then 1500 give positions
            // 5000 and 5500, and steps of 1000 and 500.
            const int64_t current = self->previousOffset_ + completed;
            const int64_t item = current - self->realOffset_;
            self->realOffset_ = current;
            self->progress_(item, current, total);
        },
        [weak](const Json::Value& reply) {
            auto self = weak.lock();
            if (!self || self->ended_ || self->isStopped_) {
                return;
            }
            auto result = std::make_shared<VBUploadFileResult>();
            VBUploadFileResult::jsonTable().read(reply, *result);
            if (self->finishedShort(result)) {
                return;
            }
            self->isUploadSuccess_ = !result->code.has_value();
            self->ended_ = true;
            if (self->success_) {
                self->success_(result);
            }
        },
        [weak](const plat::Error& error) {
            auto self = weak.lock();
            if (!self || self->ended_ || self->isStopped_) {
                return;
            }
            if (self->isPause_) {
                self->fetchUploadTempFileSize();
                return;
            }
            // This code with an empty domain stands for a broken raw connection and is worth
            // another try. Other errors go to the caller.
            if (error.code == VBErrorSocketUpload && error.domain.empty()) {
                self->restart();
                return;
            }
            self->reportFailure(error);
        });
}

// Continues a transfer that was paused or lost its connection. A download asks for the bytes after
// those already written. An upload either reports the success that a size check has found, or
// checks the box's partial and resumes from it, at most kMaxRestarts times.
void VBFileTransmitRequest::restart() {
    if (ended_ || isStopped_) {
        return;
    }
    isPause_ = false;
    if (!isUpload_) {
        downloadParam_.offset = totalBytesWritten_;
        startDownload();
        return;
    }
    if (isUploadSuccess_) {
        // The size check found the whole file on the box, so no upload reply will come to pass on.
        // The result is put together from local facts: the file's size, the mtime that was sent
        // and the present time as ctime.
        auto result = std::make_shared<VBUploadFileResult>();
        result->path = uploadParam_.originPath;
        struct stat st {};
        if (::stat(uploadParam_.localPath.c_str(), &st) == 0) {
            result->size = VBNumber(static_cast<int64_t>(st.st_size));
        }
        result->mtime = VBNumber(static_cast<int64_t>(std::atoll(uploadParam_.mtime.c_str())));
        result->ctime =
            VBNumber(static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count()));
        ended_ = true;
        if (success_) {
            success_(result);
        }
        return;
    }
    if (++restarts_ > kMaxRestarts) {
        reportFailure(plat::Error("", VBErrorSocketUpload, "断开连接"));
        return;
    }
    if (uploadRequest_) {
        uploadRequest_->stopUploadFile();
        // From here the object resumes over the raw socket. A new HTTP upload is made only if
        // finishedShort() finds a copy of the wrong size and sends the whole file again.
        uploadRequest_.reset();
    }
    // Resume from what the box really holds, then go on over the raw socket.
    std::weak_ptr<VBFileTransmitRequest> weak = weak_from_this();
    fetchUploadTempFileSize([weak] {
        auto self = weak.lock();
        if (!self || self->ended_ || self->isStopped_ || self->isPause_) {
            return;
        }
        if (self->isUploadSuccess_) {
            // This second call takes the finished branch above and returns before the restart
            // counter is raised, so it does not use up a try.
            self->restart();
            return;
        }
        self->socketUpload();
    });
}

void VBFileTransmitRequest::pause() {
    if (ended_ || isStopped_) {
        return;
    }
    // Set before anything is cancelled, so the error that the cancellation causes is recognised as
    // the pause and not reported as a failure.
    isPause_ = true;
    if (isUpload_) {
        if (uploadRequest_) {
            uploadRequest_->stopUploadFile();
        }
        if (socket_) {
            socket_->socketStop();
        }
    } else if (sessionTask_) {
        sessionTask_->cancel();
    }
}

// Gives the transfer up for good: an upload's partial is deleted, where pause() keeps it for a
// resume. ended_ is not checked, so a stop after a failed upload still clears what that upload
// left on the box. A second call does nothing.
void VBFileTransmitRequest::stop() {
    if (isStopped_) {
        return;
    }
    isStopped_ = true;
    sizeCheck_.cancel();
    if (isUpload_) {
        if (uploadRequest_) {
            uploadRequest_->stopUploadFile();
        }
        if (socket_) {
            socket_->socketStop();
        }
        if (!isUploadSuccess_) {
            deleteTempFile();
        }
    } else if (sessionTask_) {
        sessionTask_->cancel();
    }
}

// --- download ---

void VBFileTransmitRequest::downloadFileWithParam(const VBDownloadFileParam& param,
                                                  Progress progress, Success success,
                                                  Failure failure) {
    isPause_ = false;
    isUpload_ = false;
    downloadParam_ = param;
    progress_ = std::move(progress);
    success_ = std::move(success);
    failure_ = std::move(failure);
    totalBytesWritten_ = param.offset;
    // A size of 0 means that it is not known; the checks for a reply that is too long or too short
    // are then skipped.
    totalBytesExpectedToWrite_ = param.fileSize;
    startDownload();
}

void VBFileTransmitRequest::startDownload() {
    std::weak_ptr<VBFileTransmitRequest> weak = weak_from_this();
    // Failures found before the request starts are queued, so the caller is not called back while
    // it is still inside its own call.
    auto failLater = [weak](plat::Error e) {
        plat::mainQueue().async([weak, e] {
            if (auto self = weak.lock()) {
                self->reportFailure(e);
            }
        });
    };
    auto target = vbtransfer::downloadTarget(VBUserEntity::sharedEntity().downloadPath(),
                                             downloadParam_.relativePath);
    if (!target) {
        failLater(plat::Error(
            plat::kURLErrorDomain, plat::urlerror::kCannotCreateFile,
            "the download would leave the download folder: " + downloadParam_.relativePath));
        return;
    }
    localPath_ = *target;
    const std::string base = VBUploadFileRequest::boxBaseUrl();
    if (base.empty()) {
        failLater(plat::Error(plat::kURLErrorDomain, plat::urlerror::kBadURL, "no box address"));
        return;
    }
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(localPath_).parent_path(), ec);
    // Opened without O_TRUNC, because the bytes of an earlier attempt are what a resume builds on.
    // Creating the file here also gives fstat() a real size to check the offset against.
    int fd = ::open(localPath_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        // Saved first, since close() may overwrite errno.
        const int err = errno;
        if (fd >= 0) {
            ::close(fd);
        }
        failLater(plat::posixError(err, localPath_));
        return;
    }
    ::close(fd);
    // Writing past the end would leave a gap of zero bytes in the file. With 700 local bytes,
    // offset 700 is accepted and 701 is refused.
    if (downloadParam_.offset < 0 || downloadParam_.offset > st.st_size) {
        failLater(plat::Error(plat::kURLErrorDomain, plat::urlerror::kCannotWriteToFile,
                              "offset beyond the local file"));
        return;
    }
    totalBytesWritten_ = downloadParam_.offset;
    // Stays fixed for this request while totalBytesWritten_ moves on; overran() needs it to tell a
    // resumed reply from one that began at the start.
    downloadStart_ = downloadParam_.offset;

    plat::HttpRequest r;
    r.url = base + downloadParam_.urlVersion.value_or("1.0") +
            "/file?access_token=" + VBUserEntity::sharedEntity().accessToken() +
            "&action=" + downloadParam_.action.value_or("download") +
            "&path=" + downloadParam_.path + "&offset=" + std::to_string(downloadParam_.offset) +
            VBProxyRoute::targetQuery();
    r.method = plat::HttpRequest::Method::Get;
    // The same offset goes into the query and to the file writer, so the first byte of the reply
    // lands where the local bytes end.
    r.downloadFile = plat::HttpRequest::DownloadFile{localPath_, downloadParam_.offset};
    r.connectTimeout = VBUploadFileRequest::timeoutSeconds();
    r.idleTimeout = VBUploadFileRequest::timeoutSeconds();
    r.tls = plat::TlsPolicy::AcceptAny;
    r.maxBodyBytes = 1 << 20;
    const int64_t start = downloadParam_.offset;
    plat::HttpCallbacks cb;
    cb.onDownloadProgress = [weak, start](int64_t delta, int64_t soFar, int64_t) {
        auto self = weak.lock();
        if (!self || self->ended_) {
            return;
        }
        // soFar counts only this reply: from offset 700 with 300 bytes received, the file stands
        // at 1000.
        self->totalBytesWritten_ = start + soFar;
        self->downloadParam_.offset = self->totalBytesWritten_;
        if (self->overran()) {
            // More than the whole file: these are not the bytes from the offset on. The reply
            // is cut off here; its end fetches the file again.
            if (!self->overrun_) {
                self->overrun_ = true;
                self->sessionTask_->cancel();
            }
            return;
        }
        if (!self->isPause_ && !self->isStopped_ && self->progress_) {
            self->progress_(delta, self->totalBytesWritten_, self->totalBytesExpectedToWrite_);
        }
    };
    cb.onComplete = [weak, start](const plat::HttpResult& result) {
        auto self = weak.lock();
        if (!self || self->ended_) {
            return;
        }
        if (result.ok()) {
            self->totalBytesWritten_ = start + result.bytesWritten;
        }
        self->downloadEnded(result.error ? &*result.error : nullptr, result.status);
    };
    session_ = std::make_unique<plat::HttpSession>(plat::mainQueue());
    sessionTask_ = std::make_unique<plat::HttpTask>(session_->start(std::move(r), std::move(cb)));
}

// With a listed size of 1000 and a start at 400, a box that ignores the offset sends all 1000
// bytes, and 1400 is over the limit. A proper reply ends at exactly 1000 and is not.
bool VBFileTransmitRequest::overran() const {
    // From the start, a longer reply is the box's file as it is now (it grew since it was
    // listed); from an offset, it is not the rest of the file the local bytes began.
    return downloadStart_ > 0 && totalBytesExpectedToWrite_ > 0 &&
           totalBytesWritten_ > totalBytesExpectedToWrite_;
}

void VBFileTransmitRequest::discardDownload() {
    if (::truncate(localPath_.c_str(), 0) != 0) {
        plat::logf("cannot empty %s: %s", localPath_.c_str(), std::strerror(errno));
    }
    // Both numbers must follow the emptied file, or the next startDownload() would refuse the old
    // offset as lying beyond the file's end.
    totalBytesWritten_ = 0;
    downloadParam_.offset = 0;
}

void VBFileTransmitRequest::downloadOverran() {
    plat::logf("the box sent %lld bytes of a file of %lld from offset %lld: fetching it again",
               static_cast<long long>(totalBytesWritten_ - downloadStart_),
               static_cast<long long>(totalBytesExpectedToWrite_),
               static_cast<long long>(downloadStart_));
    // Emptied before the limit is checked, so that when the tries are used up the record saved
    // below says 0 and no later resume builds on the wrong bytes.
    discardDownload();
    overrun_ = false;
    if (++sizeRestarts_ > kMaxRestarts) {
        saveDownloadOffset();
        reportFailure(plat::Error(plat::kURLErrorDomain, plat::urlerror::kBadServerResponse,
                                  "the box keeps sending more than the file's size"));
        return;
    }
    // From the main queue: this runs in the ended request's completion, whose session the new
    // request replaces.
    std::weak_ptr<VBFileTransmitRequest> weak = weak_from_this();
    plat::mainQueue().async([weak] {
        auto self = weak.lock();
        if (self && !self->ended_ && !self->isStopped_ && !self->isPause_) {
            self->startDownload();
        }
    });
}

// Stores how far the local file got, so that a later download can resume there. It is called after
// a pause, a network loss, a reply that was too short and a discarded overrun; other failures
// leave the stored offset as it was.
void VBFileTransmitRequest::saveDownloadOffset() {
    const int64_t written = totalBytesWritten_;
    vbtransfer::updateItem(VBTransmittingItem::currentItemID(downloadParam_.path, false),
                           [written](VBTransmittingItem& item) {
                               item.offset = written;
                               item.bytesTransmitted = written;
                           });
}

void VBFileTransmitRequest::downloadEnded(const plat::Error* error, long status) {
    // The real size of the local file is what a resume starts from.
    struct stat st {};
    if (::stat(localPath_.c_str(), &st) == 0) {
        totalBytesWritten_ = st.st_size;
    }
    downloadParam_.offset = totalBytesWritten_;
    // Must come before the error check: the overrun's own cancellation arrives as kCancelled and
    // would otherwise be taken for a pause or a stop, ending the transfer in silence.
    if ((overrun_ || overran()) && !isStopped_) {
        // The box sent more than the file holds (one that ignores "offset" sends the whole
        // file from its start): what the local file holds from the offset on is not the file.
        // It is never a success; the file is fetched again from its start.
        if (isPause_) {
            discardDownload();
            saveDownloadOffset();
            ended_ = true;
            return;
        }
        downloadOverran();
        return;
    }
    overrun_ = false;
    if (error) {
        if (error->code == plat::urlerror::kCancelled) {
            // Only a pause keeps its offset. After a stop the record is left alone, even if a
            // pause came first.
            if (isPause_ && !isStopped_) {
                saveDownloadOffset();
            }
            ended_ = true;
            return;  // a pause or a stop reports nothing
        }
        if (vbtransfer::isNetworkLoss(*error)) {
            saveDownloadOffset();
        }
        reportFailure(*error);
        return;
    }
    // Checked before the size, so that an error reply is not taken for the file, whatever its
    // length.
    if (status < 200 || status >= 300) {
        reportFailure(plat::Error(plat::kURLErrorDomain, plat::urlerror::kBadServerResponse,
                                  "download answered with status " + std::to_string(status)));
        return;
    }
    // With 800 of 1000 bytes on disk, 800 is saved and a lost connection is reported, although the
    // request itself ended without an error. A file longer than listed passes when the download
    // began at 0.
    if (totalBytesExpectedToWrite_ > 0 && totalBytesWritten_ < totalBytesExpectedToWrite_) {
        saveDownloadOffset();
        reportFailure(plat::Error(plat::kURLErrorDomain, plat::urlerror::kNetworkConnectionLost,
                                  "the download ended short of the file's size"));
        return;
    }
    ended_ = true;
    auto result = std::make_shared<VBDownloadFileResult>();
    result->fileTempURL = localPath_;
    if (success_) {
        success_(result);
    }
}
