#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backup/VBBackupScanner.h"
#include "platform/foundation/Error.h"

// The walks of the backup engines with what they read and write of the records, off the main
// thread (each call opens that thread's own connection to the default database). Only file
// attributes are read, never contents (the full run opens each file once to know it can be
// read).
namespace vbbackup {

// What a full run or a restart found.
struct PreparedRun {
    std::optional<plat::Error> error;  // the folder is gone or a file cannot be read
    std::vector<ScanEntry> dirsToMake;
    std::vector<std::string> queue;  // files to upload, in order (relative paths)
    int64_t fileCount = 0;
    int64_t totalSize = 0;
    int64_t totalTransmitted = 0;
};

// A new run: every file gets a fresh record (nothing on the box yet). The mark that an upload
// of a file's content had begun survives when the content is unchanged, so a partial it left
// on the box is continued, never begun again.
std::shared_ptr<PreparedRun> prepareFullRun(const std::string& user, const std::string& serial,
                                            const std::string& root);
// A restart: the files whose records are not finished and those that have no record, in the
// walk's order (the order of the run itself); the sub-folders that have no record yet (not
// made on the box).
std::shared_ptr<PreparedRun> prepareRestart(const std::string& user, const std::string& serial,
                                            const std::string& root);

enum class JobKind {
    New,      // no record: upload
    Pending,  // same content, upload not finished: go on
    Changed,  // other content: set the box copy aside, upload, delete the set-aside copy
};
struct PassJob {
    JobKind kind = JobKind::New;
    std::string rootPath;
    std::string relativePath;
};
// What a pass found in one folder.
struct PassWork {
    std::string rootPath;
    bool exists = false;
    std::vector<ScanEntry> newDirs;
    std::vector<PassJob> jobs;
};
// Walks one folder and compares it with its records; new files get their record here, all in
// one write.
std::shared_ptr<PassWork> scanForPass(const std::string& user, const std::string& serial,
                                      const std::string& root);

}  // namespace vbbackup
