#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"

// Walks a backup folder the way both backup engines see it. Depth first: a directory comes
// before its contents, the entries of one directory in the order the file system lists them,
// hidden entries included; symbolic links are never followed into (a link to a directory is
// a directory entry without contents, a link to a file is a file with the target's size and
// time). Only regular files count as files: pipes, sockets, devices and dangling links are left
// out. Only file attributes are read, never contents. Any thread.
namespace vbbackup {

struct ScanEntry {
    std::string relativePath;  // relative to the folder
    bool isDir = false;
    int64_t size = 0;          // files: bytes
    int64_t mtimeSeconds = 0;  // modification time
    int64_t mtimeNanos = 0;    // its fraction
};

struct FolderScan {
    bool folderExists = false;              // the folder itself is there and is a directory
    std::optional<plat::Error> unreadable;  // the first file found unreadable (when asked)
    std::vector<ScanEntry> dirs;            // every sub-folder, unfiltered
    std::vector<ScanEntry> files;           // files that pass skipsFile()
    int64_t totalSize = 0;                  // of `files`
};

// Walks `root`. Folders deeper than kMaxDepth levels are listed but not entered (logged). With
// `checkReadable`, the walk stops at the first file this process may not read (its contents
// are not read; only the permission is asked).
// `onFile`, when given, is told every file as the walk finds it (on the walking thread).
FolderScan scanFolder(const std::string& root, bool checkReadable = false,
                      const std::function<void(const ScanEntry&)>& onFile = nullptr);
inline constexpr int kMaxDepth = 128;

// The current attributes of one file (following links); nothing when it cannot be read.
std::optional<ScanEntry> statFile(const std::string& path);
// Whether the file can be opened for reading (its contents are not read).
std::optional<plat::Error> checkReadable(const std::string& path);

}  // namespace vbbackup
