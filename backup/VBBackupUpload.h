#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "backup/VBBackupScanner.h"
#include "platform/foundation/Error.h"

class VBFileTransmitRequest2;

// One backup upload of one file with its record kept true, shared by the full and the
// incremental engine. Main thread only.
//
// At the start the file is measured. When its modification text or size differ from its file
// record, the record takes the new ones (offset 0) and whatever partial the box holds is of
// other content, so the upload begins at 0 on a fresh partial. Otherwise the upload goes on
// from the box's partial when the record says an upload of this content had begun
// (`isCurrent`). The record is marked `isCurrent` once bytes of this content go out; at success
// it gets currentOffset = the bytes sent and `isCurrent` NO. When the file changed while it was
// sent, its record is left pending (fileSize = the new size, the modification text cleared), so
// the next pass sends it again. A thumbnail follows every success of a picture or film.
//
// Exactly one of success and failure is reported (none after pause() or abandon()).
class VBBackupUpload : public std::enable_shared_from_this<VBBackupUpload> {
  public:
    struct Job {
        std::string user;  // the record's user and box
        std::string serial;
        std::string backupFolder;  // the session's box folder for backups
        std::string rootPath;      // the backup folder's local path
        std::string relativePath;  // the file, relative to rootPath
        double filmFraction = 0.2;
        // The record is marked finished only by finishRecord() (after the caller's own step,
        // such as deleting a set-aside copy), so an interruption before it is tried again.
        bool callerFinishesRecord = false;
    };
    struct Outcome {
        int64_t sent = 0;               // bytes of the file now on the box
        bool changedMeanwhile = false;  // the file changed while it was sent
        int64_t sizeNow = 0;            // its size after the upload
        vbbackup::ScanEntry atStart;    // the file's attributes when the upload began
    };
    using Progress = std::function<void(int64_t bytes)>;
    using Success = std::function<void(const Outcome&)>;
    using Failure = std::function<void(const plat::Error&)>;

    static std::shared_ptr<VBBackupUpload> start(Job job, Progress progress, Success success,
                                                 Failure failure);
    void pause();
    void stop();
    void abandon();
    // Marks the record finished after a success (for Job::callerFinishesRecord).
    void finishRecord();

    const Job& job() const { return job_; }
    std::string localPath() const { return job_.rootPath + "/" + job_.relativePath; }
    std::string remotePath() const;
    std::string itemID() const;

  private:
    VBBackupUpload() = default;
    void begin();
    void recordSuccess();

    Job job_;
    Progress progress_;
    Success success_;
    Failure failure_;
    std::shared_ptr<VBFileTransmitRequest2> request_;
    bool trusted_ = false;
    std::optional<Outcome> outcome_;
};
