/*
 * Carries out file operations on a local folder tree that stands for the box's disks, and reports
 * most results as JSON replies. A method normalizes the box path, maps it to a local one through
 * paths_, and then works on the file system. list() and search() give a series of replies: pages
 * of rows, then a closing one with the total. Copies and moves return a bare code and report their
 * progress through a callback. The disk list has its own mutex; file operations run without a
 * lock, so the tree can change between a check and its use.
 */
#include "tools/boxsim/BoxFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>

#include "tools/boxsim/BoxJson.h"

namespace fs = std::filesystem;

namespace boxsim {
namespace {

// The defaults describe a missing path, so callers test `exists` before they use the rest.
struct Stat {
    bool exists = false;
    bool isDir = false;
    int64_t size = 0;
    int64_t ctime = 0;
    int64_t mtime = 0;
    bool writeable = false;
};

// stat() follows symbolic links: a link reports its target, and a dangling link reads as missing.
// Folders get size 0, not the size of their contents.
Stat statOf(const fs::path& p) {
    Stat s;
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) {
        return s;
    }
    s.exists = true;
    s.isDir = S_ISDIR(st.st_mode);
    s.size = s.isDir ? 0 : static_cast<int64_t>(st.st_size);
    // This is the time of the last inode change, which a rename or a change of permissions also
    // moves; it is not a creation time.
    s.ctime = st.st_ctim.tv_sec;
    s.mtime = st.st_mtim.tv_sec;
    s.writeable = ::access(p.c_str(), W_OK) == 0;
    return s;
}

// Bytes outside A to Z stay as they are, so UTF-8 text is not damaged and the result does not
// depend on the locale.
std::string lowerAscii(std::string_view s) {
    std::string out(s);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// "a.txt" -> "a(1).txt"; "folder" -> "folder(1)".
std::string numberedName(const std::string& name, int n, bool isDir) {
    // Only the last dot starts the extension: "a.tar.gz" becomes "a.tar(1).gz". A leading dot does
    // not count, so ".profile" becomes ".profile(1)", and a folder "v1.2" becomes "v1.2(1)".
    auto dot = isDir ? std::string::npos : name.rfind('.');
    if (dot == std::string::npos || dot == 0) {
        return name + "(" + std::to_string(n) + ")";
    }
    return name.substr(0, dot) + "(" + std::to_string(n) + ")" + name.substr(dot);
}

// The first free "<name>(n)" next to an existing box path; nothing after 9999 tries.
std::optional<std::string> freeNumberedPath(const BoxPaths& paths, const std::string& boxPath,
                                            bool isDir) {
    const std::string parent = BoxPaths::parentOf(boxPath);
    const std::string name = BoxPaths::nameOf(boxPath);
    for (int n = 1; n < 10000; ++n) {
        std::string candidate = parent + "/" + numberedName(name, n, isDir);
        auto local = paths.toLocal(candidate);
        std::error_code ec;
        // A candidate that cannot be mapped to a local path is passed over like a taken one.
        if (local && !fs::exists(*local, ec)) {
            return candidate;
        }
    }
    return std::nullopt;
}

// Holds the members that info(), mkdir() and rename() share; info() and rename() add size and
// isdir themselves.
Json::Value timesReply(const std::string& boxPath, const Stat& s) {
    Json::Value v = boxjson::reply(kOk);
    v["path"] = boxPath;
    v["ctime"] = Json::Int64(s.ctime);
    v["mtime"] = Json::Int64(s.mtime);
    return v;
}

// A path is not inside itself. The slash test keeps "/drives/x/foobar" from counting as inside
// "/drives/x/foo", and the size test before it keeps the index in range.
bool isInside(const std::string& inner, const std::string& outer) {
    return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 &&
           inner[outer.size()] == '/';
}

struct ImageSize {
    int64_t width = 0;
    int64_t height = 0;
};

// The bytes are widened to unsigned before the shift, so a first byte of 0x80 or more does not run
// into the sign bit of an int.
uint32_t be32(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
uint32_t le32(const unsigned char* p) {
    return (uint32_t(p[3]) << 24) | (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
}

// Width and height from the head of a PNG, GIF, BMP or JPEG file.
std::optional<ImageSize> imageSize(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    // Only the first 64 KiB are looked at, so a JPEG with its frame header further in gives no
    // size. An unreadable file leaves `n` at 0 and fails every test below.
    std::string head(65536, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<size_t>(in.gcount()));
    const auto* b = reinterpret_cast<const unsigned char*>(head.data());
    const size_t n = head.size();
    // Eight signature bytes, a four-byte chunk length and the four letters "IHDR" come first,
    // which puts the width at 16 and the height at 20.
    if (n >= 24 && std::memcmp(b, "\x89PNG\r\n\x1a\n", 8) == 0) {
        return ImageSize{be32(b + 16), be32(b + 20)};
    }
    if (n >= 10 && (std::memcmp(b, "GIF87a", 6) == 0 || std::memcmp(b, "GIF89a", 6) == 0)) {
        // GIF stores 16-bit values low byte first: 0x40 0x01 is 0x0140, or 320.
        return ImageSize{b[6] | (b[7] << 8), b[8] | (b[9] << 8)};
    }
    if (n >= 26 && b[0] == 'B' && b[1] == 'M') {
        // A negative height marks a BMP stored from the top row down; its size is the absolute
        // value. Widening to 64 bits before the minus sign keeps the smallest 32-bit value from
        // overflowing.
        int32_t h = static_cast<int32_t>(le32(b + 22));
        return ImageSize{static_cast<int32_t>(le32(b + 18)), h < 0 ? -int64_t(h) : h};
    }
    if (n >= 4 && b[0] == 0xFF && b[1] == 0xD8) {
        size_t i = 2;
        // The bound covers the furthest byte read in the loop, b[i + 8].
        while (i + 9 < n) {
            if (b[i] != 0xFF) {
                ++i;
                continue;
            }
            const unsigned char marker = b[i + 1];
            // A marker may be preceded by extra 0xFF fill bytes, so one step forward finds the
            // real marker.
            if (marker == 0xFF) {
                ++i;
                continue;
            }
            const size_t len = (size_t(b[i + 2]) << 8) | b[i + 3];
            // 0xC0 to 0xCF are start-of-frame markers that carry the picture size, apart from
            // these three, which have other uses in JPEG.
            const bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
                             marker != 0xCC;
            if (sof) {
                // Marker, length and one precision byte take up five bytes; then comes the height
                // at i + 5, before the width at i + 7, both high byte first.
                return ImageSize{(b[i + 7] << 8) | b[i + 8], (b[i + 5] << 8) | b[i + 6]};
            }
            // The length counts its own two bytes but not the two of the marker: a segment at 2
            // with length 16 is followed by one at 2 + 2 + 16 = 20.
            i += 2 + len;
        }
    }
    return std::nullopt;
}

// `done` is a running total that copyTree() shares across all files, so progress gets the bytes of
// the whole job. When progress returns false the copy stops and reports failure, leaving the
// partly written target in place.
bool copyFileChunked(const fs::path& from, const fs::path& to, int64_t& done,
                     const std::function<bool(int64_t)>& progress) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        return false;
    }
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        ::close(in);
        return false;
    }
    std::vector<char> buf(1 << 20);
    bool ok = true;
    for (;;) {
        ssize_t got = ::read(in, buf.data(), buf.size());
        if (got < 0) {
            ok = false;
            break;
        }
        if (got == 0) {
            break;
        }
        // A short write, as on a full disk, counts as a failure and is not continued.
        if (::write(out, buf.data(), static_cast<size_t>(got)) != got) {
            ok = false;
            break;
        }
        done += got;
        if (!progress(done)) {
            ok = false;
            break;
        }
    }
    ::close(in);
    // close() stands first so that it runs even after a failed copy. Its own error counts too, as
    // some file systems report a failed write only then.
    ok = (::close(out) == 0) && ok;
    return ok;
}

// Copies depth first and stops at the first failure; what has been copied by then stays.
bool copyTree(const fs::path& from, const fs::path& to, int64_t& done,
              const std::function<bool(int64_t)>& progress) {
    std::error_code ec;
    if (!fs::is_directory(from, ec)) {
        return copyFileChunked(from, to, done, progress);
    }
    // create_directory also returns false, without an error, when the folder already exists. That
    // is accepted, and the contents are then merged into it.
    if (!fs::create_directory(to, ec) && ec) {
        return false;
    }
    for (const auto& e : fs::directory_iterator(from, ec)) {
        if (!copyTree(e.path(), to / e.path().filename(), done, progress)) {
            return false;
        }
    }
    // A folder that cannot be opened gives an empty loop, so its error shows only here.
    return !ec;
}

}  // namespace

BoxFiles::BoxFiles(const BoxPaths& paths) : paths_(paths) {}

// Adds up the sizes of regular files; folders add nothing of their own, and links to folders are
// not entered. A missing path gives 0, and a walk that breaks off gives the total so far.
int64_t BoxFiles::treeSize(const fs::path& p) {
    std::error_code ec;
    if (!fs::is_directory(p, ec)) {
        Stat s = statOf(p);
        return s.exists ? s.size : 0;
    }
    int64_t total = 0;
    for (auto it =
             fs::recursive_directory_iterator(p, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file(ec)) {
            total += static_cast<int64_t>(it->file_size(ec));
        }
    }
    return total;
}

Json::Value BoxFiles::info(std::string_view boxPath) const {
    auto norm = BoxPaths::normalize(boxPath);
    // The list of drives is answered with fixed values, before any local path is looked up.
    if (norm && BoxPaths::isDrives(*norm)) {
        Json::Value v = boxjson::reply(kOk);
        v["path"] = *norm;
        v["isdir"] = 1;
        v["size"] = 0;
        v["ctime"] = 0;
        v["mtime"] = 0;
        v["double_backup_status"] = 0;
        v["writeable"] = 0;
        return v;
    }
    auto local = paths_.toLocal(boxPath);
    Stat s = local ? statOf(*local) : Stat{};
    if (!s.exists) {
        return boxjson::reply(kNoSuchPath, "no such file or folder");
    }
    // Using *norm here counts on toLocal() accepting only paths that normalize() accepts too.
    Json::Value v = timesReply(*norm, s);
    v["isdir"] = s.isDir ? 1 : 0;
    v["size"] = Json::Int64(s.size);
    v["double_backup_status"] = 0;
    v["writeable"] = s.writeable ? 1 : 0;
    return v;
}

// Each disk is registered and its folder made before the list is swapped, so other threads see the
// old list until the new folders have been attempted.
void BoxFiles::setDisks(std::vector<BoxDisk> disks) {
    for (const auto& d : disks) {
        BoxPaths::registerDisk(d);
        std::error_code ec;
        fs::create_directories(paths_.diskFolder(d), ec);
    }
    std::lock_guard lock(disksMutex_);
    disks_ = std::move(disks);
}

// Returns a copy, so callers can walk it during slow file work without holding the mutex.
std::vector<BoxDisk> BoxFiles::disks() const {
    std::lock_guard lock(disksMutex_);
    return disks_;
}

// An error comes back as a single reply. Otherwise five rows with a page size of 2 give pages of
// 2, 2 and 1 and then a reply with count 5; an empty folder gives just the count.
std::vector<Json::Value> BoxFiles::list(std::string_view boxPath, int pageSize,
                                        uint64_t shuffleSeed) const {
    auto norm = BoxPaths::normalize(boxPath);
    if (!norm) {
        return {boxjson::reply(kNoSuchPath, "no such folder")};
    }
    std::vector<std::pair<std::string, Stat>> rows;
    if (BoxPaths::isDrives(*norm)) {
        for (const auto& d : disks()) {
            rows.emplace_back(d.folder, statOf(paths_.diskFolder(d)));
        }
    } else {
        fs::path dir = *paths_.toLocal(*norm);
        Stat s = statOf(dir);
        if (!s.exists || !s.isDir) {
            return {boxjson::reply(kNoSuchPath, "no such folder")};
        }
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        if (ec) {
            return {boxjson::reply(ec == std::errc::permission_denied ? kNoPermission : kFailed,
                                   ec.message())};
        }
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            std::string name = it->path().filename().string();
            // Partial files are left out of the rows and therefore out of the count as well.
            if (BoxPaths::isPartialName(name)) {
                continue;
            }
            rows.emplace_back(name, statOf(it->path()));
        }
    }
    // Directory order is unspecified, so the rows are sorted even when they are shuffled next: the
    // same names and seed then give the same order. A seed of 0 keeps them sorted by byte value.
    std::sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.first < b.first; });
    if (shuffleSeed != 0) {
        std::mt19937_64 random(shuffleSeed);
        std::shuffle(rows.begin(), rows.end(), random);
    }

    std::vector<Json::Value> out;
    // A page size of 0 or less becomes 1; with a step of 0 the loop below would never end.
    const size_t page = static_cast<size_t>(std::max(1, pageSize));
    for (size_t i = 0; i < rows.size(); i += page) {
        Json::Value obj = boxjson::reply(kOk);
        obj["path"] = *norm;
        Json::Value& list = obj["list"] = Json::Value(Json::arrayValue);
        for (size_t j = i; j < std::min(rows.size(), i + page); ++j) {
            const auto& [name, s] = rows[j];
            Json::Value e(Json::objectValue);
            e["name"] = name;
            e["ctime"] = Json::Int64(s.ctime);
            e["mtime"] = Json::Int64(s.mtime);
            e["isdir"] = s.isDir ? 1 : 0;
            e["double_backup_status"] = 0;
            e["writeable"] = s.writeable ? 1 : 0;
            e["file_attr"] = 0;
            e["size"] = Json::Int64(s.size);
            list.append(e);
        }
        out.push_back(std::move(obj));
    }
    Json::Value end = boxjson::reply(kOk);
    end["count"] = Json::UInt64(rows.size());
    out.push_back(std::move(end));
    return out;
}

// An empty scope and the list of drives both mean all disks. Matching looks for the keyword
// anywhere in the file or folder name, not in its path, and ignores case for ASCII letters.
std::vector<Json::Value> BoxFiles::search(std::string_view keywd, std::string_view scope,
                                          int pageSize) const {
    const std::string needle = lowerAscii(keywd);
    std::vector<std::string> roots;
    if (scope.empty()) {
        for (const auto& d : disks()) {
            roots.push_back("/drives/" + d.folder);
        }
    } else {
        auto norm = BoxPaths::normalize(scope);
        if (!norm) {
            return {boxjson::reply(kNoSuchPath, "no such folder")};
        }
        if (BoxPaths::isDrives(*norm)) {
            for (const auto& d : disks()) {
                roots.push_back("/drives/" + d.folder);
            }
        } else {
            roots.push_back(*norm);
        }
    }
    std::vector<Json::Value> hits;
    for (const auto& r : roots) {
        fs::path base = *paths_.toLocal(r);
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(
                 base, fs::directory_options::skip_permission_denied, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            std::string name = it->path().filename().string();
            // An empty keyword matches nothing. Skipping an entry only leaves it out of the hits;
            // the walk still goes into a folder whose own name does not match.
            if (BoxPaths::isPartialName(name) || needle.empty() ||
                lowerAscii(name).find(needle) == std::string::npos) {
                continue;
            }
            Stat s = statOf(it->path());
            Json::Value e(Json::objectValue);
            // The box path is put together from the root and the part below its local folder: root
            // "/drives/x" and a file "docs/a.txt" under it give "/drives/x/docs/a.txt".
            e["path"] = r + "/" + fs::relative(it->path(), base, ec).string();
            e["ctime"] = Json::Int64(s.ctime);
            e["mtime"] = Json::Int64(s.mtime);
            e["isdir"] = s.isDir ? 1 : 0;
            e["writeable"] = s.writeable ? 1 : 0;
            e["size"] = Json::Int64(s.size);
            hits.push_back(std::move(e));
        }
    }
    std::vector<Json::Value> out;
    const size_t page = static_cast<size_t>(std::max(1, pageSize));
    for (size_t i = 0; i < hits.size(); i += page) {
        Json::Value obj = boxjson::reply(kOk);
        // Keyword and scope are sent back as the client wrote them, not in lower case or
        // normalized.
        obj["keywd"] = std::string(keywd);
        obj["path"] = std::string(scope);
        Json::Value& list = obj["search_list"] = Json::Value(Json::arrayValue);
        for (size_t j = i; j < std::min(hits.size(), i + page); ++j) {
            list.append(hits[j]);
        }
        out.push_back(std::move(obj));
    }
    Json::Value end = boxjson::reply(kOk);
    end["count"] = Json::UInt64(hits.size());
    out.push_back(std::move(end));
    return out;
}

Json::Value BoxFiles::mkdir(std::string_view boxPath) {
    auto norm = BoxPaths::normalize(boxPath);
    if (!norm || BoxPaths::isDrives(*norm) || BoxPaths::isDiskRoot(*norm)) {
        return boxjson::reply(kFailed, "cannot create a folder there");
    }
    std::string target = *norm;
    std::error_code ec;
    if (fs::exists(*paths_.toLocal(target), ec)) {
        // The name is taken: the box makes the next free numbered name instead.
        auto free = freeNumberedPath(paths_, target, true);
        if (!free) {
            return boxjson::reply(kFailed, "no free name");
        }
        // The numbered name is not an error; the client learns it from the path in the reply.
        target = *free;
    }
    fs::path local = *paths_.toLocal(target);
    // Missing parent folders are created along the way.
    fs::create_directories(local, ec);
    if (ec) {
        return boxjson::reply(ec == std::errc::permission_denied ? kNoPermission : kFailed,
                              ec.message());
    }
    return timesReply(target, statOf(local));
}

Json::Value BoxFiles::remove(std::string_view boxPath) {
    auto norm = BoxPaths::normalize(boxPath);
    // The drives list and the disk roots are refused before anything is touched, since remove_all
    // would take a whole disk with it.
    if (norm && (BoxPaths::isDrives(*norm) || BoxPaths::isDiskRoot(*norm))) {
        return boxjson::reply(kNoPermission, "a disk cannot be deleted");
    }
    auto local = paths_.toLocal(boxPath);
    std::error_code ec;
    // symlink_status looks at the link itself, so a dangling link can still be deleted. remove_all
    // likewise removes a link and not its target.
    if (!local || !fs::exists(fs::symlink_status(*local, ec))) {
        return boxjson::reply(kNoSuchPath, "no such file or folder");
    }
    fs::remove_all(*local, ec);
    // Part of a folder may already be gone when an error is reported.
    if (ec) {
        return boxjson::reply(ec == std::errc::permission_denied ? kNoPermission : kFailed,
                              ec.message());
    }
    return boxjson::reply(kOk);
}

// Also serves as a move to another folder, since the two paths need not share a parent. Every
// check comes before the one call that changes anything.
Json::Value BoxFiles::rename(std::string_view from, std::string_view to) {
    auto a = BoxPaths::normalize(from);
    auto b = BoxPaths::normalize(to);
    if (!a || !b) {
        return boxjson::reply(kNoSuchPath, "no such file or folder");
    }
    if (BoxPaths::isDrives(*a) || BoxPaths::isDiskRoot(*a) || BoxPaths::isDrives(*b) ||
        BoxPaths::isDiskRoot(*b)) {
        return boxjson::reply(kNoPermission, "a disk cannot be renamed");
    }
    fs::path la = *paths_.toLocal(*a);
    fs::path lb = *paths_.toLocal(*b);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(la, ec))) {
        return boxjson::reply(kNoSuchPath, "no such file or folder");
    }
    // A POSIX rename silently replaces an existing file, so a taken name has to be refused
    // beforehand, including one held by a dangling link.
    if (*a == *b || fs::exists(fs::symlink_status(lb, ec))) {
        return boxjson::reply(kNameTaken, "the new name is taken");
    }
    // Stops a move such as "/drives/x/a" to "/drives/x/a/b".
    if (isInside(*b, *a)) {
        return boxjson::reply(kFailed, "a folder cannot go into itself");
    }
    // Unlike mkdir(), this does not create the target's parent folder.
    if (!fs::is_directory(lb.parent_path(), ec)) {
        return boxjson::reply(kNoSuchPath, "no such target folder");
    }
    fs::rename(la, lb, ec);
    if (ec) {
        return boxjson::reply(kFailed, ec.message());
    }
    Stat s = statOf(lb);
    Json::Value v = timesReply(*b, s);
    v["size"] = Json::Int64(s.size);
    v["isdir"] = s.isDir ? 1 : 0;
    return v;
}

Json::Value BoxFiles::space() const {
    struct statvfs vfs {};
    int64_t total = 0;
    if (::statvfs(paths_.root().c_str(), &vfs) == 0) {
        // f_blocks is counted in units of f_frsize, not f_bsize. The figure is the size of the
        // file system that holds the root, so each disk reports the same total; it stays 0 if the
        // call fails.
        total = static_cast<int64_t>(vfs.f_blocks) * static_cast<int64_t>(vfs.f_frsize);
    }
    Json::Value v = boxjson::reply(kOk);
    Json::Value& list = v["disk_list"] = Json::Value(Json::arrayValue);
    for (const auto& d : disks()) {
        Json::Value e(Json::objectValue);
        e["status"] = d.status;
        e["external_disk"] = d.external ? 1 : 0;
        e["major_disk"] = d.major ? 1 : 0;
        e["disk_type"] = d.type;
        e["disk_format"] = "ext4";
        e["disk_name"] = d.name;
        e["disk_uuid"] = d.uuid;
        e["disk_path"] = "/drives/" + d.folder;
        e["disk_model"] = d.model;
        e["total_space"] = Json::Int64(total);
        // Measured afresh by walking the disk's folder, so the cost of a reply grows with the
        // number of files.
        e["used"] = Json::Int64(treeSize(paths_.diskFolder(d)));
        e["disk_nickname"] = d.nickname;
        list.append(e);
    }
    return v;
}

// With uuid "u1", no dirName and subDir "photos" the path is "/drives/disk_a/Backup/u1/photos". A
// folder that already exists is no error, so a client can ask again and get the same path.
Json::Value BoxFiles::backupPath(std::string_view uuid, std::string_view dirName,
                                 std::string_view subDir) {
    // Accepts exactly one path component, so that neither a slash nor ".." can lead out of the
    // Backup folder.
    auto safe = [](std::string_view s) {
        return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos &&
               s.find('\0') == std::string_view::npos;
    };
    // dirName takes the place of uuid when given, and only the one that is used gets checked. If
    // both are empty the request is refused.
    if (!safe(dirName.empty() ? uuid : dirName) || (!subDir.empty() && !safe(subDir))) {
        return boxjson::reply(kFailed, "bad folder name");
    }
    std::string path = "/drives/disk_a/Backup/";
    path += dirName.empty() ? uuid : dirName;
    if (!subDir.empty()) {
        path += '/';
        path += subDir;
    }
    std::error_code ec;
    fs::create_directories(*paths_.toLocal(path), ec);
    if (ec) {
        return boxjson::reply(kFailed, ec.message());
    }
    Json::Value v = boxjson::reply(kOk);
    v["path"] = path;
    return v;
}

Json::Value BoxFiles::pictureInformation(std::string_view boxPath) const {
    auto local = paths_.toLocal(boxPath);
    Stat s = local ? statOf(*local) : Stat{};
    if (!s.exists || s.isDir) {
        return boxjson::reply(kNoSuchPath, "no such picture");
    }
    auto dims = imageSize(*local);
    if (!dims) {
        return boxjson::reply(kFailed, "not a picture");
    }
    char date[32];
    std::time_t t = static_cast<std::time_t>(s.mtime);
    std::tm tm{};
    // The date is in UTC whatever the time zone of the machine: an mtime of 0 gives "1970-01-01
    // 00:00:00".
    gmtime_r(&t, &tm);
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
    Json::Value v = boxjson::reply(kOk);
    v["path"] = *BoxPaths::normalize(boxPath);
    // Size, width and length go out as strings while mtime is a number; "length" holds the
    // picture's height.
    v["size"] = std::to_string(s.size);
    v["mtime"] = Json::Int64(s.mtime);
    v["width"] = std::to_string(dims->width);
    v["length"] = std::to_string(dims->height);
    v["date"] = date;
    // These keys are present but blank, as imageSize() reads nothing beyond the dimensions.
    for (const char* key : {"address", "aperture", "exposure", "iso", "manufacturer", "mode"}) {
        v[key] = "";
    }
    return v;
}

Json::Value BoxFiles::format(std::string_view diskType, std::string_view diskUuid) {
    const BoxDisk* disk = BoxPaths::diskByType(diskType);
    // Type and uuid must both fit the same disk before anything is deleted.
    if (!disk || disk->uuid != diskUuid) {
        return boxjson::reply(kFailed, "no such disk");
    }
    fs::path folder = paths_.diskFolder(*disk);
    std::error_code ec;
    // Only the entries go; the disk's own folder stays. The first failure ends the loop, with
    // earlier entries already gone.
    for (const auto& e : fs::directory_iterator(folder, ec)) {
        fs::remove_all(e.path(), ec);
        if (ec) {
            return boxjson::reply(kFailed, ec.message());
        }
    }
    return boxjson::reply(kOk);
}

Json::Value BoxFiles::storeThumbnail(std::string_view boxPath, const std::string& bytes) {
    auto norm = BoxPaths::normalize(boxPath);
    if (!norm || BoxPaths::isDrives(*norm)) {
        return boxjson::reply(kNoSuchPath, "no such file");
    }
    fs::path dir = paths_.stateFolder() / "thumbs";
    std::error_code ec;
    fs::create_directories(dir, ec);
    // The hash turns a path of any length into a flat file name without slashes. Because it is
    // taken from the normalized path, different spellings of one path share a thumbnail.
    fs::path file = dir / boxjson::md5Hex(*norm);
    fs::path tmp = file;
    tmp += ".tmp";
    {
        // The block closes the stream before the rename below, which replaces any earlier
        // thumbnail in one step.
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out) {
            return boxjson::reply(kFailed, "cannot store the thumbnail");
        }
    }
    fs::rename(tmp, file, ec);
    return ec ? boxjson::reply(kFailed, ec.message()) : boxjson::reply(kOk);
}

// An empty result means that no thumbnail is stored or the path is bad; a stored file of zero
// bytes comes back as an empty string instead.
std::optional<std::string> BoxFiles::thumbnail(std::string_view boxPath) const {
    auto norm = BoxPaths::normalize(boxPath);
    if (!norm) {
        return std::nullopt;
    }
    std::ifstream in(paths_.stateFolder() / "thumbs" / boxjson::md5Hex(*norm), std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Mode 1 replaces an existing target, mode 2 skips it, and any other value picks a free numbered
// name. The code is kOk for a skip too, and a skipped move leaves its source where it is.
int BoxFiles::copyOrMove(std::string_view from, std::string_view to, bool move, int mode,
                         const std::function<bool(int64_t)>& progress) {
    auto a = BoxPaths::normalize(from);
    auto b = BoxPaths::normalize(to);
    if (!a || !b || BoxPaths::isDrives(*a) || BoxPaths::isDiskRoot(*a) || BoxPaths::isDrives(*b) ||
        BoxPaths::isDiskRoot(*b)) {
        return kNoSuchPath;
    }
    fs::path la = *paths_.toLocal(*a);
    std::error_code ec;
    if (!fs::exists(la, ec)) {
        return kNoSuchPath;
    }
    // Copying a folder into itself would make copyTree() walk into the very files it is creating.
    if (*a == *b || isInside(*b, *a)) {
        return kFailed;
    }
    std::string target = *b;
    fs::path lb = *paths_.toLocal(target);
    if (fs::exists(fs::symlink_status(lb, ec))) {
        if (mode == 2) {
            return kOk;  // skip
        }
        if (mode == 1) {
            // The old target has to go first, because copyTree() would merge into an existing
            // folder and keep its other files.
            fs::remove_all(lb, ec);
        } else {
            // The kind of the source decides how the name is numbered, since it is the source that
            // will carry it.
            auto free = freeNumberedPath(paths_, target, fs::is_directory(la, ec));
            if (!free) {
                return kFailed;
            }
            target = *free;
            lb = *paths_.toLocal(target);
        }
    }
    if (!fs::is_directory(lb.parent_path(), ec)) {
        return kNoSuchPath;
    }
    int64_t done = 0;
    if (move) {
        fs::rename(la, lb, ec);
        if (!ec) {
            // A rename moves everything at once, so progress is called a single time with the full
            // size. Its answer is ignored, as nothing is left to cancel.
            progress(treeSize(lb));
            return kOk;
        }
        // Another file system (a USB disk on a real box): copy, then remove the source.
    }
    if (!copyTree(la, lb, done, progress)) {
        return kFailed;
    }
    // The source is removed only after the whole tree was copied, so a cancelled or failed move
    // leaves it complete.
    if (move) {
        fs::remove_all(la, ec);
    }
    return kOk;
}

}  // namespace boxsim
