#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Error.h"
#include "platform/foundation/TaskHandle.h"
#include "transfer/VBTransferParams.h"

class VBSocketManager;
class VBUploadFileResult;

// The error of a backup upload whose local file is missing.
inline constexpr const char* kVBBackupErrorDomain = "com.velcorvina.backup";
inline constexpr long VBErrorBackupFileMissing = 9876;
// Posted (object: plat::Dict {"path": local path}, no user info) when an upload's local file is
// missing.
inline constexpr const char* kFileNotExistNotification = "fileNotExist";

// One resumable upload of one local file for the folder backup, over the raw-socket upload
// (VBSocketManager) to the current box's HTTP port. A new object per file; it keeps itself
// alive until it has reported (or, when paused, until it has recorded the box's offset), so the
// caller may drop it.
//
// Where it starts. The file's size is taken when the upload starts (setFileSize() fixes it
// instead); the file's bytes are streamed by the connection, never loaded. Before anything is
// sent the box's partial file "<originPath>.temptd_<temp_suffix>" is measured, and the upload
// goes on from its size, so no byte the box already holds is sent twice and none is skipped. A
// partial larger than the file, or any partial when the caller said it is not the beginning of
// this content (setResumesPartial(false)), is deleted first and the upload begins at 0.
//
// Outcome: exactly one of success and failure, on the main queue, never inside the call that
// started the upload; a pause reports neither. Progress (bytes of this step, bytes on the box,
// file size) on the main queue; the first report counts from 0, so it includes the resume
// offset.
//   - local file missing: failure 9876 "文件不存在", the failure hook, and "fileNotExist";
//   - parameter offset beyond the file (or negative): failure, nothing sent;
//   - offset equal to a non-empty file's size: success with a reply built here, nothing sent;
//   - a reply that carries a "code" other than 0 is a failure (never a success the box did not
//     confirm);
//   - a finished upload whose reply names a size other than the file's is no success either:
//     the box's copy got bytes twice or lost some (a resume went on from a size the box gave
//     while an earlier body was still landing), so the partial is deleted and the whole file
//     goes again from 0 (at most kMaxSizeRestarts times, then it fails with -233);
//   - the connection dropped (-233): 1 s later the partial is measured again and the upload
//     goes on from it; a missing partial counts as done only when the box's final file has the
//     local size, else the upload begins at 0; a restart after 5 in a row that gained no byte
//     fails with -233 instead;
//   - a look-up or delete of the partial that fails in transport, or a reply code the upload
//     cannot go on after, fails the upload.
// pause(): stops sending; 1 s later the box's offset (the partial's size; the final file's
// size only when it equals the local size; else 0) is written into the backup file record's
// currentOffset. stop(): stops sending, deletes the partial and fails with -999 "已取消".
//
// Main thread only.
class VBFileTransmitRequest2 : public std::enable_shared_from_this<VBFileTransmitRequest2> {
  public:
    using Progress = std::function<void(int64_t bytesStep, int64_t bytesOnBox, int64_t size)>;
    using Success = std::function<void(std::shared_ptr<VBUploadFileResult>)>;
    using Failure = std::function<void(const plat::Error&)>;
    using Sending = std::function<void(int64_t offset, std::function<void()> proceed)>;

    static std::shared_ptr<VBFileTransmitRequest2> create();
    ~VBFileTransmitRequest2();

    // The number of bytes to send (the file's size as the caller measured it); -1: the file's
    // size when the upload starts.
    void setFileSize(int64_t size) { fileSize_ = size; }
    // Whether a partial file on the box may be the beginning of this very content (an earlier
    // upload of it was started). Default true.
    void setResumesPartial(bool resumes) { resumesPartial_ = resumes; }
    // Told (main queue) each time a connection is about to send this content from `offset`;
    // the connection opens when the block calls `proceed` (on the main queue), so the caller
    // can first keep durably that the box's partial is now this content's beginning.
    void setSendingBlock(Sending block) { sending_ = std::move(block); }

    void uploadFileWithParam(const VBUploadFileParam& param, Progress progress, Success success,
                             Failure failure);
    void pause();
    void stop();
    // Goes on after a pause, from what the box holds.
    void restart();
    // The caller gives the request up: nothing more is sent, reported or recorded.
    void abandon();
    void setIsFinished(bool finished) { isFinished_ = finished; }

    bool isFinished() const { return isFinished_; }
    bool isPause() const { return isPause_; }
    bool isUploadSuccess() const { return isUploadSuccess_; }
    int64_t realOffset() const { return realOffset_; }
    int64_t fileSize() const { return fileSize_; }
    const VBUploadFileParam& uploadParam() const { return uploadParam_; }

    static constexpr int kMaxIdleRestarts = 5;
    static constexpr int kMaxSizeRestarts = 3;
    static constexpr double kLookupDelay = 1.0;

    VBFileTransmitRequest2(const VBFileTransmitRequest2&) = delete;
    VBFileTransmitRequest2& operator=(const VBFileTransmitRequest2&) = delete;

  private:
    VBFileTransmitRequest2() = default;
    void begin();
    void measureAndSend(bool afterDrop);
    void onPartialSize(int64_t partial, bool afterDrop);
    void checkFinalFile(const std::function<void(bool whole)>& then);
    void deletePartialThen(const std::function<void()>& then);
    void connect(int64_t offset);
    void openConnection(int64_t offset);
    void connectionFailed(const plat::Error& error);
    void uploadAgain(int64_t boxSize);
    void recordPausedOffset();
    void writeOffset(int64_t offset);
    void succeedLocally();
    void succeed(std::shared_ptr<VBUploadFileResult> result);
    void fail(const plat::Error& error);
    void endKeepAlive();
    std::string partialPath() const;
    // Whether a callback of an earlier step still belongs to the current one.
    bool current(uint64_t step) const { return !ended_ && step == step_; }

    VBUploadFileParam uploadParam_;
    Progress progress_;
    Success success_;
    Failure failure_;
    Sending sending_;
    std::shared_ptr<VBSocketManager> manager_;
    std::shared_ptr<VBFileTransmitRequest2> keepAlive_;
    plat::TaskHandle delayed_;
    int64_t fileSize_ = -1;
    int64_t previousOffset_ = 0;
    int64_t realOffset_ = 0;
    int64_t lastRestartOffset_ = -1;
    int idleRestarts_ = 0;
    int sizeRestarts_ = 0;
    uint64_t step_ = 0;  // changes whenever the request moves on; stale replies are dropped
    bool resumesPartial_ = true;
    bool isUpload_ = false;
    bool isPause_ = false;
    bool isStopped_ = false;
    bool isUploadSuccess_ = false;
    bool isFinished_ = false;
    bool ended_ = false;
};
