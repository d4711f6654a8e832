/*
 * Keeps image bytes in two levels: files under a folder per serial, and a size-limited memory
 * level that evicts the least recently used entry. The file path doubles as the memory id, so both
 * levels agree on what an entry is. lru_ holds the bytes, newest first, index_ points into it and
 * bytes_ is the sum of the sizes; the three change together under mu_. File reads and writes
 * happen outside that lock.
 */
#include "platform/media/ImageCache.h"

#include <filesystem>

#include "platform/foundation/AppContext.h"
#include "platform/foundation/Crypto.h"
#include "platform/foundation/Files.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Paths.h"

namespace plat::media {
namespace {

// The context's cache object.
struct SharedCache {
    ImageCache cache{plat::paths::appCacheDir() + "/images", 32u << 20};
};

// A serial number becomes a folder name only when it is a plain name.
std::string safeSerial(const std::string& serial) {
    // An empty name or "." would mean the cache folder itself, ".." its parent, and a slash would
    // add path levels, so these are replaced by a hash.
    if (serial.empty() || serial == "." || serial == ".." ||
        serial.find('/') != std::string::npos || serial.find('\0') != std::string::npos) {
        // Appended, not "_" + temporary: g++ 12 warns (-Wrestrict) on that form in Release.
        std::string name = "_";
        name += plat::md5Hex(serial);
        return name;
    }
    return serial;
}

}  // namespace

ImageCache::ImageCache(std::string folder, size_t memoryLimit)
    : folder_(std::move(folder)), limit_(memoryLimit) {}

ImageCache& ImageCache::shared() {
    return AppContext::current().singleton<SharedCache>().cache;
}

std::string ImageCache::fileFor(const std::string& serial, const std::string& key) const {
    // Hashing the key lets it hold any characters and still give a single file name.
    return folder_ + "/" + safeSerial(serial) + "/" + plat::md5Hex(key);
}

void ImageCache::putInMemory(const std::string& id, const std::string& bytes) {
    // Dropping the old copy first keeps bytes_ right and leaves no stale bytes when the new ones
    // are too large for memory.
    dropFromMemory(id);
    if (bytes.size() > limit_) {
        return;  // larger than the whole memory level: disk only
    }
    lru_.emplace_front(id, bytes);
    index_[id] = lru_.begin();
    bytes_ += bytes.size();
    // With a limit of 100 and entries of 60 (oldest) and 30, adding 40 makes 130; evicting the 60
    // leaves 70.
    while (bytes_ > limit_ && !lru_.empty()) {
        bytes_ -= lru_.back().second.size();
        index_.erase(lru_.back().first);
        lru_.pop_back();
    }
}

void ImageCache::dropFromMemory(const std::string& id) {
    auto it = index_.find(id);
    if (it != index_.end()) {
        bytes_ -= it->second->second.size();
        lru_.erase(it->second);
        index_.erase(it);
    }
}

void ImageCache::store(const std::string& serial, const std::string& key,
                       const std::string& bytes) {
    const std::string file = fileFor(serial, key);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(file).parent_path(), ec);
    auto st = plat::files::writeAtomically(file, bytes, 0600);
    // A failed write is only logged; the bytes still go to memory if they fit.
    if (!st) {
        plat::log("image cache: " + st.error().describe());
    }
    std::lock_guard lock(mu_);
    putInMemory(file, bytes);
}

std::optional<std::string> ImageCache::fetch(const std::string& serial, const std::string& key) {
    const std::string file = fileFor(serial, key);
    {
        std::lock_guard lock(mu_);
        auto it = index_.find(file);
        if (it != index_.end()) {
            // splice moves the node without invalidating iterators, so index_ needs no update.
            lru_.splice(lru_.begin(), lru_, it->second);
            return it->second->second;
        }
    }
    auto bytes = plat::files::readFile(file);
    if (!bytes) {
        return std::nullopt;
    }
    std::lock_guard lock(mu_);
    putInMemory(file, *bytes);
    return *bytes;
}

void ImageCache::remove(const std::string& serial, const std::string& key) {
    const std::string file = fileFor(serial, key);
    std::error_code ec;
    std::filesystem::remove(file, ec);
    std::lock_guard lock(mu_);
    dropFromMemory(file);
}

void ImageCache::move(const std::string& serial, const std::string& from, const std::string& to) {
    // Does nothing when the source is not found. The lock is not held across the steps, so other
    // threads can see both entries for a moment.
    if (auto bytes = fetch(serial, from)) {
        store(serial, to, *bytes);
        remove(serial, from);
    }
}

void ImageCache::clearMemory() {
    std::lock_guard lock(mu_);
    // Files stay on disk, so a later fetch() loads them back.
    lru_.clear();
    index_.clear();
    bytes_ = 0;
}

size_t ImageCache::memoryBytes() const {
    std::lock_guard lock(mu_);
    return bytes_;
}

}  // namespace plat::media
