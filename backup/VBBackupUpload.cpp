/*
 * Uploads one file to the box and keeps its stored record in step. begin() compares the file with
 * its record to choose between a fresh start and going on from a stored offset, then gives the
 * request its callbacks. Before sending, the record is marked as begun; after success the file's
 * attributes are read again and the outcome is recorded, at once or later by finishRecord().
 * Record changes go through VBBackupRecordWriter, whose queue order keeps a reset ahead of the
 * mark that follows it.
 */
#include "backup/VBBackupUpload.h"

#include <algorithm>

#include "backup/VBBackupRecordWriter.h"
#include "backup/VBBackupRules.h"
#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Log.h"
#include "session/VBFileResults.h"
#include "session/VBStringEncodeTool.h"
#include "transfer/VBBackupFIleItem.h"
#include "transfer/VBFileTransmitRequest2.h"
#include "transfer/VBThumbnailUpload.h"

std::shared_ptr<VBBackupUpload> VBBackupUpload::start(Job job, Progress progress, Success success,
                                                      Failure failure) {
    std::shared_ptr<VBBackupUpload> up(new VBBackupUpload());
    up->job_ = std::move(job);
    up->progress_ = std::move(progress);
    up->success_ = std::move(success);
    up->failure_ = std::move(failure);
    // begin() takes weak_from_this(), which is empty until a shared_ptr owns the object, so it
    // cannot run in the constructor. The request's callbacks hold the object weakly: once it is
    // gone, neither success nor failure is delivered.
    up->begin();
    return up;
}

std::string VBBackupUpload::remotePath() const {
    return vbbackup::remotePath(job_.backupFolder, job_.rootPath, job_.relativePath);
}

std::string VBBackupUpload::itemID() const {
    return VBBackupFIleItem::itemIDFor(job_.user, job_.serial, localPath());
}

void VBBackupUpload::begin() {
    const std::string local = localPath();
    const std::string id = itemID();
    auto db = vbbackup::defaultDatabase();
    std::optional<VBBackupFIleItem> record;
    if (db) {
        record = db->objectForPrimaryKey<VBBackupFIleItem>(id);
    }
    // A missing file is the request's to report ("fileNotExist").
    vbbackup::ScanEntry now;
    if (auto st = vbbackup::statFile(local)) {
        now = *st;
    }
    const std::string text = vbbackup::modificationText(now.mtimeSeconds);
    int64_t offset = 0;
    bool resumes = false;
    std::string mtime = vbbackup::mtimeNow();
    if (record) {
        mtime = record->mtime.empty() ? mtime : record->mtime;
        // Text and size must both match; a rewrite that keeps the size shows only in the text,
        // which is exact to the second.
        if (record->modifiedDate != text || record->fileSize != now.size) {
            // Other content than the record's: whatever partial the box holds is not its.
            const int64_t size = now.size;
            VBBackupRecordWriter::shared().update(id, [text, size](VBBackupFIleItem& r) {
                r.modifiedDate = text;
                r.fileSize = size;
                r.currentOffset = VBBackupFIleItem::notOnBox(size);
                r.isCurrent = false;
            });
        } else if (record->isCurrent) {
            resumes = true;
            // Keeps a stored offset within the file: for 500 bytes, 900 becomes 500 and -1 becomes
            // 0.
            offset = std::clamp<int64_t>(record->currentOffset, 0, now.size);
        }
    }
    // A resumed upload already has its mark stored, so the sending block lets it through without
    // another write.
    trusted_ = resumes;

    VBUploadFileParam p;
    p.action = "upload";
    p.urlVersion = "1.0";
    p.originPath = remotePath();
    p.path = VBStringEncodeTool::stringEncode(p.originPath);
    p.append = "yes";
    p.enable_md5 = "no";
    p.mtime = mtime;
    p.temp_suffix = id;
    p.localPath = local;
    p.offset = offset;

    request_ = VBFileTransmitRequest2::create();
    request_->setFileSize(now.size);
    request_->setResumesPartial(resumes);
    std::weak_ptr<VBBackupUpload> weak = weak_from_this();
    // Before the first byte of this content goes out, the record says so (kept on disk), so a
    // partial found after an interruption is continued, never begun again.
    request_->setSendingBlock([weak, id](int64_t, std::function<void()> proceed) {
        auto self = weak.lock();
        if (!self || self->trusted_) {
            proceed();
            return;
        }
        // Set before the write is done, so a later call does not queue the mark twice. proceed
        // goes in as `written` and so waits for the commit.
        self->trusted_ = true;
        VBBackupRecordWriter::shared().update(
            id, [](VBBackupFIleItem& r) { r.isCurrent = true; }, std::move(proceed));
    });
    const std::string serial = job_.serial;
    const double fraction = job_.filmFraction;
    request_->uploadFileWithParam(
        p,
        [weak](int64_t bytes, int64_t, int64_t) {
            auto self = weak.lock();
            if (self && self->progress_) {
                self->progress_(bytes);
            }
        },
        [weak, now, p, serial, fraction](std::shared_ptr<VBUploadFileResult>) {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            Outcome out;
            out.sent = now.size;
            out.atStart = now;
            auto after = vbbackup::statFile(p.localPath);
            // The nanoseconds catch a rewrite within the same second that left the size alone,
            // which the record's text cannot show.
            out.changedMeanwhile = !after || after->size != now.size ||
                                   after->mtimeSeconds != now.mtimeSeconds ||
                                   after->mtimeNanos != now.mtimeNanos;
            out.sizeNow = after ? after->size : now.size;
            self->outcome_ = out;
            // recordSuccess() reads outcome_, so that is set first. When the caller finishes the
            // record, it stays marked as begun until finishRecord().
            if (!self->job_.callerFinishesRecord) {
                self->recordSuccess();
            }
            vbtransfer::ThumbnailSource t;
            t.localPath = p.localPath;
            t.encodedPath = p.path;
            t.originPath = p.originPath;
            t.serial = serial;
            t.filmFraction = fraction;
            vbtransfer::uploadThumbnailOf(t);
            // Taken out, and the other one cleared, so at most one of the two is called; `self`
            // keeps the object alive while it runs.
            auto done = std::move(self->success_);
            self->failure_ = nullptr;
            if (done) {
                done(out);
            }
        },
        [weak](const plat::Error& e) {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            auto failed = std::move(self->failure_);
            self->success_ = nullptr;
            if (failed) {
                failed(e);
            }
        });
}

void VBBackupUpload::finishRecord() {
    if (outcome_) {
        recordSuccess();
    }
}

void VBBackupUpload::recordSuccess() {
    // outcome_ must be set by now. The change gets its own copy, since it may run after this
    // object is gone.
    const Outcome out = *outcome_;
    VBBackupRecordWriter::shared().update(itemID(), [out](VBBackupFIleItem& r) {
        r.currentOffset = out.sent;
        r.isCurrent = false;
        if (out.changedMeanwhile) {
            // Sent again by the next pass: no real text equals the cleared one.
            r.fileSize = out.sizeNow;
            r.modifiedDate.clear();
        }
    });
}

void VBBackupUpload::pause() {
    if (request_) {
        request_->pause();
    }
}

void VBBackupUpload::stop() {
    if (request_) {
        request_->stop();
    }
}

void VBBackupUpload::abandon() {
    // Cleared before the request is told, so a callback arriving during or after abandon() finds
    // nothing to call.
    progress_ = nullptr;
    success_ = nullptr;
    failure_ = nullptr;
    if (request_) {
        request_->abandon();
    }
}
