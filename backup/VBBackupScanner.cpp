/*
 * Walks a folder tree through open directory descriptors and collects its sub-folders and regular
 * files with their attributes. scanFolder() opens the root and hands it to a Walker, which calls
 * itself for real sub-folders and adds to one shared FolderScan. The first file found unreadable
 * sets `unreadable`, which ends the walk at every level and leaves what was collected so far in
 * the result. statFile() and checkReadable() look at a single path instead.
 */
#include "backup/VBBackupScanner.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "backup/VBBackupRules.h"
#include "platform/foundation/Log.h"

namespace vbbackup {
namespace {

struct Walker {
    FolderScan& out;
    bool checkReadable = false;
    const std::function<void(const ScanEntry&)>& onFile;
    uid_t euid = ::geteuid();

    // Lists `dirfd` (the folder at `prefix`, "" for the root) and takes it over.
    void walk(int dirfd, const std::string& prefix, int depth) {
        if (out.unreadable) {
            ::close(dirfd);
            return;
        }
        // From here the stream owns dirfd: closedir() below closes both, so the fstatat() and
        // openat() calls must come before it.
        DIR* dir = ::fdopendir(dirfd);
        if (!dir) {
            ::close(dirfd);
            return;
        }
        std::vector<std::pair<std::string, unsigned char>> names;
        while (dirent* e = ::readdir(dir)) {
            const char* n = e->d_name;
            if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) {
                continue;
            }
            names.emplace_back(n, e->d_type);
        }
        for (const auto& [name, type] : names) {
            struct stat st {};
            // Looks at the entry itself first, to learn whether it is a link; the second call
            // below follows the link for the target's size and time.
            if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                continue;  // gone meanwhile
            }
            bool link = S_ISLNK(st.st_mode);
            if (link) {
                struct stat target {};
                if (::fstatat(dirfd, name.c_str(), &target, 0) == 0) {
                    st = target;  // what it points to; a dangling link stays a file
                }
            }
            ScanEntry entry;
            entry.relativePath = prefix.empty() ? name : prefix + "/" + name;
            entry.isDir = S_ISDIR(st.st_mode);
            entry.mtimeSeconds = st.st_mtim.tv_sec;
            entry.mtimeNanos = st.st_mtim.tv_nsec;
            if (entry.isDir) {
                // Listed before the link and depth checks, so folders that are not entered still
                // appear, and a parent stands before its children.
                out.dirs.push_back(entry);
                if (link) {
                    continue;
                }
                if (depth >= kMaxDepth) {
                    plat::log("备份: folder too deep, not entered: " + entry.relativePath);
                    continue;
                }
                // O_NOFOLLOW covers an entry replaced by a link since fstatat(): the open fails
                // and the folder stays listed without contents.
                int child =
                    ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (child >= 0) {
                    walk(child, entry.relativePath, depth + 1);
                }
                if (out.unreadable) {
                    break;
                }
                continue;
            }
            // Only regular files have contents to keep: pipes, sockets, devices and dangling
            // links are left out.
            if (!S_ISREG(st.st_mode) || skipsFile(entry.relativePath)) {
                continue;
            }
            // A file the process owns with the owner's read bit set can be read (the owner's
            // bits decide for the owner, ACLs included); only other files are asked about.
            const bool ownReadable = st.st_uid == euid && (st.st_mode & S_IRUSR);
            // AT_EACCESS asks for the effective user, the one that opening the file would use, and
            // so matches the geteuid() comparison.
            if (checkReadable && !ownReadable &&
                ::faccessat(dirfd, name.c_str(), R_OK, AT_EACCESS) != 0) {
                out.unreadable = plat::posixError(errno, entry.relativePath);
                break;
            }
            entry.size = static_cast<int64_t>(st.st_size);
            out.totalSize += entry.size;
            if (onFile) {
                onFile(entry);
            }
            out.files.push_back(std::move(entry));
        }
        ::closedir(dir);
    }
};

}  // namespace

FolderScan scanFolder(const std::string& root, bool checkReadable,
                      const std::function<void(const ScanEntry&)>& onFile) {
    FolderScan out;
    // No O_NOFOLLOW here, so the root itself may be a link to a folder. Any failure to open it is
    // reported as a folder that does not exist.
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return out;
    }
    out.folderExists = true;
    Walker{out, checkReadable, onFile}.walk(fd, "", 1);
    return out;
}

std::optional<ScanEntry> statFile(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    ScanEntry e;
    e.isDir = S_ISDIR(st.st_mode);
    e.size = static_cast<int64_t>(st.st_size);
    e.mtimeSeconds = st.st_mtim.tv_sec;
    e.mtimeNanos = st.st_mtim.tv_nsec;
    return e;
}

std::optional<plat::Error> checkReadable(const std::string& path) {
    // Without O_NONBLOCK, opening a pipe that has no writer would wait.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return plat::posixError(errno, path);
    }
    ::close(fd);
    return std::nullopt;
}

}  // namespace vbbackup
