#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace plat::media {

// The shared cache of thumbnails: a memory level bounded in bytes (least recently used entries
// go first) over a disk level of one folder per box serial number, one file per key (named by
// the MD5 of the key, written to a temporary name and renamed). Keys are thumbnail keys (box
// paths) and ImageLoader's address keys; entries of two boxes never meet, whatever their keys.
// Thread-safe; disk work happens on the calling thread.
class ImageCache {
  public:
    // `folder`: where the disk level lives; `memoryLimit`: bytes kept in memory at most.
    ImageCache(std::string folder, size_t memoryLimit);

    // The context's cache: "images" in the application's cache folder, 32 MiB in memory
    // (apart from "velTemp" in Documents, which holds the thumbnails downloaded as files).
    static ImageCache& shared();

    void store(const std::string& serial, const std::string& key, const std::string& bytes);
    // Memory first, then disk (which puts it back in memory); nothing when neither has it.
    std::optional<std::string> fetch(const std::string& serial, const std::string& key);
    void remove(const std::string& serial, const std::string& key);
    // Moves an entry to another key (a renamed or moved file).
    void move(const std::string& serial, const std::string& from, const std::string& to);
    void clearMemory();

    size_t memoryBytes() const;
    size_t memoryLimit() const { return limit_; }
    std::string fileFor(const std::string& serial, const std::string& key) const;

  private:
    void putInMemory(const std::string& id, const std::string& bytes);
    void dropFromMemory(const std::string& id);

    std::string folder_;
    size_t limit_;
    mutable std::mutex mu_;
    std::list<std::pair<std::string, std::string>> lru_;  // front: most recent
    std::unordered_map<std::string, std::list<std::pair<std::string, std::string>>::iterator>
        index_;
    size_t bytes_ = 0;
};

}  // namespace plat::media
