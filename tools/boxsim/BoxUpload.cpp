/*
 * Writes an upload's body into a partial file beside the final one and promotes it by renaming.
 * open() checks the box path, takes a process-wide lock on the partial and settles where the body
 * starts; write() collects bytes in a buffer that flush() puts at position_, and finish() does the
 * rename and builds the reply. The lock lasts until the object is destroyed, so another upload of
 * the same partial waits even after finish() has answered.
 */
#include "tools/boxsim/BoxUpload.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <set>

#include "tools/boxsim/BoxJson.h"

namespace fs = std::filesystem;

namespace boxsim {
namespace {

constexpr size_t kBufferSize = 1 << 20;

// The partial files being written, process-wide (boxes in one process never share a root,
// but a shared table is simplest and costs nothing).
std::mutex gMutex;
std::condition_variable gChanged;
std::set<std::string> gActive;

// Tests and inserts under one hold of the mutex, so two waiters woken together cannot both take
// the key. After a timeout the key still belongs to its holder, and the caller must not unlock it.
bool lockPartial(const std::string& key, std::chrono::milliseconds limit) {
    std::unique_lock lock(gMutex);
    if (!gChanged.wait_for(lock, limit, [&] { return gActive.count(key) == 0; })) {
        return false;
    }
    gActive.insert(key);
    return true;
}

void unlockPartial(const std::string& key) {
    std::lock_guard lock(gMutex);
    gActive.erase(key);
    // Waiters for different keys share this one condition, so waking a single one could wake the
    // wrong one.
    gChanged.notify_all();
}

std::string fileMd5(const fs::path& p) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    std::vector<char> buf(kBufferSize);
    ssize_t got;
    while ((got = ::read(fd, buf.data(), buf.size())) > 0) {
        EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(got));
    }
    ::close(fd);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, digest, &len);
    EVP_MD_CTX_free(ctx);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 15]);
    }
    // got still holds the last read's result: 0 at the end of the file, negative on an error, when
    // a digest of the part read so far must not be returned.
    return got < 0 ? std::string() : out;
}

}  // namespace

// Keeps the partial in the final file's folder, so that a plain rename can promote it: "a/b.txt"
// with suffix "7" gives "a/b.txt.temptd_7".
fs::path BoxUpload::partialOf(const fs::path& final, const std::string& suffix) {
    fs::path p = final;
    p += ".temptd_" + suffix;
    return p;
}

void BoxUpload::waitIdle(const fs::path& partial, std::chrono::milliseconds limit) {
    std::unique_lock lock(gMutex);
    gChanged.wait_for(lock, limit, [&] { return gActive.count(partial.string()) == 0; });
}

std::unique_ptr<BoxUpload> BoxUpload::open(const BoxPaths& paths, const Params& params,
                                           Json::Value* error) {
    auto norm = BoxPaths::normalize(params.path);
    if (!norm || BoxPaths::isDrives(*norm) || BoxPaths::isDiskRoot(*norm)) {
        *error = boxjson::reply(kNoSuchPath, "not a file path of the box");
        return nullptr;
    }
    // A slash would put the partial in another folder, and a zero byte would end the name early in
    // c_str().
    if (params.suffix.find('/') != std::string::npos ||
        params.suffix.find('\0') != std::string::npos) {
        *error = boxjson::reply(kFailed, "bad temp_suffix");
        return nullptr;
    }
    std::unique_ptr<BoxUpload> up(new BoxUpload);
    up->boxPath_ = *norm;
    up->params_ = params;
    up->final_ = *paths.toLocal(*norm);
    up->partial_ = partialOf(up->final_, params.suffix);
    std::error_code ec;
    fs::create_directories(up->final_.parent_path(), ec);
    if (fs::is_directory(up->final_, ec)) {
        *error = boxjson::reply(kNameTaken, "a folder has that name");
        return nullptr;
    }
    // While fd_ is still -1 the destructor does not unlock, so a timeout here leaves the other
    // upload's lock alone; a failed open below has to unlock by hand.
    if (!lockPartial(up->partial_.string(), std::chrono::seconds(10))) {
        *error = boxjson::reply(kFailed, "another upload is writing this file");
        return nullptr;
    }
    // There is no O_TRUNC because the bytes of an earlier, broken upload must survive for a
    // resume.
    up->fd_ = ::open(up->partial_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (up->fd_ < 0) {
        unlockPartial(up->partial_.string());
        *error = boxjson::reply(errno == EACCES ? kNoPermission : kFailed,
                                "cannot open the partial file");
        return nullptr;
    }
    struct stat st {};
    ::fstat(up->fd_, &st);
    const int64_t size = st.st_size;
    // An explicit offset overrides append. With 700 bytes in the partial, append starts at 700, no
    // append at 0 and offset 300 at 300; the last two cut the file there, so no old tail is left
    // behind a shorter body.
    int64_t start = params.append ? size : 0;
    if (params.offset) {
        if (*params.offset < 0 || *params.offset > size) {
            *error = boxjson::reply(kFailed, "offset beyond the partial file");
            return nullptr;  // the destructor closes and unlocks
        }
        start = *params.offset;
    }
    if (start != size && ::ftruncate(up->fd_, start) != 0) {
        *error = boxjson::reply(kFailed, "cannot cut the partial file");
        return nullptr;
    }
    up->position_ = start;
    up->start_ = start;
    // Grown as a body arrives: a buffer of 1 MiB made for each of thousands of small files is
    // mapped, zeroed and unmapped by the allocator every time.
    return up;
}

// Flushes and closes before unlocking, so the next open() of this partial measures its size with
// these bytes included.
BoxUpload::~BoxUpload() {
    if (fd_ >= 0) {
        flush();
        ::close(fd_);
    }
    if (!partial_.empty() && fd_ >= 0) {
        unlockPartial(partial_.string());
    }
}

// pwrite may take fewer bytes than asked, so position_ moves on with each piece written. A failure
// drops the rest of the buffer, which leaves the destructor nothing to retry.
bool BoxUpload::flush() {
    size_t done = 0;
    while (done < buffer_.size()) {
        ssize_t n = ::pwrite(fd_, buffer_.data() + done, buffer_.size() - done,
                             static_cast<off_t>(position_));
        if (n <= 0) {
            failed_ = true;
            buffer_.clear();
            return false;
        }
        done += static_cast<size_t>(n);
        position_ += n;
    }
    buffer_.clear();
    return true;
}

bool BoxUpload::write(const char* data, size_t size) {
    if (failed_) {
        return false;
    }
    received_ += static_cast<int64_t>(size);
    while (size > 0) {
        // Never fills the buffer past kBufferSize: 2.5 MiB given to an empty buffer flushes twice
        // and leaves 0.5 MiB for finish() or the destructor.
        size_t take = std::min(size, kBufferSize - buffer_.size());
        buffer_.insert(buffer_.end(), data, data + take);
        data += take;
        size -= take;
        if (buffer_.size() == kBufferSize && !flush()) {
            return false;
        }
    }
    return true;
}

Json::Value BoxUpload::finish() {
    if (!flush()) {
        return boxjson::reply(kFailed, "cannot write the partial file");
    }
    // Comes after the flush, since a later write would change the time again, and before the
    // rename, so the time is set when the final name appears.
    if (params_.mtime) {
        struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(*params_.mtime), 0}};
        ::futimens(fd_, times);
    }
    std::error_code ec;
    fs::rename(partial_, final_, ec);
    if (ec) {
        return boxjson::reply(kFailed, ec.message());
    }
    struct stat st {};
    ::stat(final_.c_str(), &st);
    Json::Value v(Json::objectValue);
    v["path"] = boxPath_;
    v["size"] = Json::Int64(st.st_size);
    v["ctime"] = Json::Int64(st.st_ctim.tv_sec);
    v["mtime"] = Json::Int64(st.st_mtim.tv_sec);
    // Reads the whole file back, because a resumed upload has seen only the tail of it.
    v["md5"] = params_.md5 ? fileMd5(final_) : std::string();
    return v;
}

}  // namespace boxsim
