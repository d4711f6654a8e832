#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace boxsim {

// One disk of the box: its kind ("disk_a", "disk_b", "udisk_a", "share"), where it shows on the
// box ("/drives/<folder>") and where it lives under the root folder ("<root>/<folder>").
struct BoxDisk {
    std::string type;
    std::string folder;
    std::string name;
    std::string model;
    std::string uuid;
    bool external = false;
    bool major = false;
    std::string status = "mounted";  // "get_space"'s "status"
    std::string nickname{};          // "get_space"'s "disk_nickname"
};

// Box paths and the root folder. A box path is "/drives", a disk "/drives/<folder>" or
// something below one; it maps to "<root>/<folder>/...". Box paths never leave the root: empty,
// "." and ".." components and NUL bytes are refused. The box keeps its own state in
// "<root>/.boxsim", which no box path reaches.
class BoxPaths {
  public:
    explicit BoxPaths(std::filesystem::path root);

    static const std::vector<BoxDisk>& disks();
    static const BoxDisk* diskByType(std::string_view type);
    // Makes the folder of a disk beyond the table above a disk of every box of the process
    // (a box that sets its own disk table, BoxSim::setDisks). Never undone.
    static void registerDisk(const BoxDisk& disk);

    // The canonical form ("/drives/disk_a/a/b": no doubled or trailing slash), or nothing when
    // the text is no box path of this box.
    static std::optional<std::string> normalize(std::string_view boxPath);
    // The local file or folder of a box path; nothing for "/drives" itself and for non-paths.
    std::optional<std::filesystem::path> toLocal(std::string_view boxPath) const;
    // The disk a normalized box path lies on (nullptr for "/drives").
    static const BoxDisk* diskOf(std::string_view normalized);
    static bool isDrives(std::string_view normalized) { return normalized == "/drives"; }
    static bool isDiskRoot(std::string_view normalized);
    static std::string parentOf(std::string_view normalized);
    static std::string nameOf(std::string_view normalized);

    // Names of partial uploads ("<name>.temptd_<suffix>"): never listed or searched.
    static bool isPartialName(std::string_view name);

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path diskFolder(const BoxDisk& disk) const { return root_ / disk.folder; }
    std::filesystem::path stateFolder() const { return root_ / ".boxsim"; }

  private:
    std::filesystem::path root_;
};

}  // namespace boxsim
