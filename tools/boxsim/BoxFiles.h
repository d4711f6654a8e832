#pragma once

#include <json/value.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/boxsim/BoxPaths.h"

namespace boxsim {

// The "file" and "quota" modules over the root folder, apart from the byte transfers (those are
// BoxUpload and the download in BoxHttp). Every operation takes box paths as the client sends
// them (plain text, already percent-decoded) and returns the JSON reply; nothing throws.
// Operations may run on several connection threads at once; each is one or a few system calls
// on the file system, which keeps them consistent enough for a test double.
class BoxFiles {
  public:
    explicit BoxFiles(const BoxPaths& paths);

    Json::Value info(std::string_view boxPath) const;
    // A streamed listing: the objects to send one after another, the last one {"count": N}.
    // shuffleSeed not 0: the entries in an order shuffled by it (the same for the same seed
    // and folder), else by name.
    std::vector<Json::Value> list(std::string_view boxPath, int pageSize,
                                  uint64_t shuffleSeed = 0) const;
    // Names holding keywd (ASCII letters compared without case) below scope, or on every disk.
    std::vector<Json::Value> search(std::string_view keywd, std::string_view scope,
                                    int pageSize) const;
    Json::Value mkdir(std::string_view boxPath);
    Json::Value remove(std::string_view boxPath);
    Json::Value rename(std::string_view from, std::string_view to);
    Json::Value space() const;
    Json::Value backupPath(std::string_view uuid, std::string_view dirName,
                           std::string_view subDir);
    Json::Value pictureInformation(std::string_view boxPath) const;
    Json::Value format(std::string_view diskType, std::string_view diskUuid);

    Json::Value storeThumbnail(std::string_view boxPath, const std::string& bytes);
    std::optional<std::string> thumbnail(std::string_view boxPath) const;

    // Copies or moves one item (device-side tasks). mode: 0 keep both, 1 replace, 2 skip when
    // the target exists. progress gets the bytes copied so far; it returns false to give up.
    // Returns the reply code.
    int copyOrMove(std::string_view from, std::string_view to, bool move, int mode,
                   const std::function<bool(int64_t)>& progress);
    // Bytes of a file or of everything below a folder (0 when missing).
    static int64_t treeSize(const std::filesystem::path& p);

    const BoxPaths& paths() const { return paths_; }

    // The disks "get_space" reports and "/drives" lists (the fixed table until set). Setting
    // makes the folders of the new disks.
    void setDisks(std::vector<BoxDisk> disks);
    std::vector<BoxDisk> disks() const;

  private:
    const BoxPaths& paths_;
    mutable std::mutex disksMutex_;
    std::vector<BoxDisk> disks_ = BoxPaths::disks();  // guarded by disksMutex_
};

}  // namespace boxsim
