/*
 * Writes, reads and moves whole files with POSIX calls and reports failures as errors carrying
 * errno. writeAtomically() fills a temporary sibling and renames it over the target, while
 * moveAside() tries numbered names next to the original. Where cleanup follows a failure, errno is
 * saved first, because close() and unlink() may change it.
 */
#include "platform/foundation/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>

namespace plat::files {

namespace {

// "a/b" gives "a", "/b" gives "/" and "b" gives ".".
std::string dirOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool writeAll(int fd, std::string_view data) {
    size_t done = 0;
    while (done < data.size()) {
        // write() may accept fewer bytes than asked, so each pass continues after those already
        // written; a call interrupted by a signal is repeated.
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += size_t(n);
    }
    return true;
}

}  // namespace

Status writeAtomically(const std::string& path, std::string_view data, unsigned mode) {
    static std::atomic<unsigned> counter{0};
    // The process id and the counter keep concurrent writers of one path apart, and the shared
    // folder keeps rename() within one file system. For "/a/b" in process 12 the first name is
    // "/a/.b.12-0.tmp".
    std::string tmp = dirOf(path) + "/." + baseOf(path) + "." + std::to_string(getpid()) + "-" +
                      std::to_string(counter.fetch_add(1)) + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        return posixError(errno, "cannot create " + tmp);
    }
    // The mode given to open() is reduced by the umask; set it exactly.
    ::fchmod(fd, mode);
    // The data must be on disk before the rename, or a crash could leave the final name on
    // incomplete contents.
    if (!writeAll(fd, data) || ::fsync(fd) != 0) {
        int err = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        return posixError(err, "cannot write " + tmp);
    }
    // close() can report a delayed write error, so the old file is replaced only after it
    // succeeds.
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return posixError(err, "cannot write " + tmp);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return posixError(err, "cannot replace " + path);
    }
    // Flushing the folder makes the rename itself last through a crash. The new file is already in
    // place, so a failure here is not reported.
    int dfd = ::open(dirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return Status::success();
}

Result<std::string> readFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return posixError(errno, "cannot open " + path);
    }
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            int err = errno;
            ::close(fd);
            return posixError(err, "cannot read " + path);
        }
        if (n == 0) {
            break;
        }
        out.append(buf, size_t(n));
    }
    ::close(fd);
    return out;
}

Result<std::string> moveAside(const std::string& path, const std::string& tag) {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    std::string base = path + "." + tag + "-" + stamp;
    for (int i = 1; i < 1000; ++i) {
        // The plain name is tried first, then "-2", "-3" and so on up to "-999".
        std::string target = i == 1 ? base : base + "-" + std::to_string(i);
        // link() + unlink() never replaces an existing file; rename() is the fallback for
        // file systems without hard links (and for folders).
        if (::link(path.c_str(), target.c_str()) == 0) {
            ::unlink(path.c_str());
            return target;
        }
        if (errno == EEXIST) {
            continue;
        }
        struct stat st;
        // link() can fail for other reasons even though the name is taken, and rename() would
        // replace that file, so the name is looked up first.
        if (::lstat(target.c_str(), &st) == 0) {
            continue;
        }
        if (::rename(path.c_str(), target.c_str()) == 0) {
            return target;
        }
        return posixError(errno, "cannot move " + path + " aside");
    }
    return Error(kPOSIXErrorDomain, EEXIST, "no free name to move " + path + " aside");
}

bool exists(const std::string& path) {
    struct stat st;
    // lstat() does not follow links, so a dangling symbolic link counts as existing. Any failure
    // reads as false, including a folder that may not be searched.
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace plat::files
