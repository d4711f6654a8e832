#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

// The small rules every part of the folder backup shares: texts of dates, which files are
// skipped, where a folder and its files lie on the box, and the daily backup hours. Pure
// functions of their arguments (and of the user defaults and the context's wall clock where
// said); any thread.
namespace vbbackup {

// The modification text of a file: its modification time (seconds since 1970) in the local time
// zone as "yyyy-MM-dd HH:mm:ss" (24-hour clock, so a change 12 hours later gives another text).
std::string modificationText(int64_t secondsSince1970);
// "yyyy/MM/dd HH:mm" of the context's wall clock now: the last backup time of a folder.
std::string backupTimeNow();
// Whole seconds since 1970 of the context's wall clock, as decimal text (a record's mtime).
std::string mtimeNow();

// Whether a file at `relativePath` (relative to its backup folder) is left out of every backup:
// the path begins with "." (a hidden file at the top, or anything below a hidden top folder),
// or its last component begins with "sb-" or ends with "~", or it is a download the transfer
// list is still writing ("<name>.vbpart"). Folders are never left out.
bool skipsFile(std::string_view relativePath);

// The last component of a path, trailing slashes ignored ("/a/b/" gives "b").
std::string lastPathComponent(std::string_view path);
// The box folder of a backup folder: "<backupFolder>/<last component of backupPath>".
std::string boxFolder(const std::string& backupFolder, const std::string& backupPath);
// A file's or sub-folder's box path: "<backupFolder>/<folder name>/<relativePath>".
std::string remotePath(const std::string& backupFolder, const std::string& backupPath,
                       const std::string& relativePath);
// The set-aside copy of a box path: "<path>_temp".
std::string setAsidePath(const std::string& boxPath);
// The name under which a set-aside copy that no run will replace any more is shown again:
// "<path>_旧备份", from the second try on with its number ("<path>_旧备份2", ...).
std::string keptCopyPath(const std::string& boxPath, int attempt);
// `filePath` relative to `rootPath` ("" when it is not below it).
std::string relativePath(const std::string& rootPath, const std::string& filePath);

// The daily backup hours: the integer values of the user defaults "backupStartTime" and
// "backupEndTime" (0 when a key is absent).
struct BackupHours {
    int64_t start = 0;
    int64_t end = 0;
};
BackupHours storedHours();
// The hour (0 to 23) of the context's wall clock in the local time zone.
int currentHour();
// start <= hour <= end (endIncluded) or start <= hour < end.
bool withinHours(bool endIncluded);

}  // namespace vbbackup
