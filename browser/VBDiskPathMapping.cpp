/*
 * Translates between box paths and the paths shown to the user, in both directions and for both
 * spaces. Each translation uses below() to cut a known root off the path, then puts the other
 * form's root in front of the rest. For my space the disk component is swapped using the captions
 * of VBDiskListOperation; share space swaps one fixed prefix.
 */
#include "browser/VBDiskPathMapping.h"

#include "browser/VBDiskListOperation.h"

namespace {

constexpr std::string_view kDrives = "/drives";

// The part of `path` below `root` ("" for the root itself); nothing when `path` is neither the
// root nor below it.
std::optional<std::string_view> below(std::string_view path, std::string_view root) {
    while (root.size() > 1 && root.back() == '/') {
        root.remove_suffix(1);
    }
    if (root.empty() || path.substr(0, root.size()) != root) {
        return std::nullopt;
    }
    auto rest = path.substr(root.size());
    // A root of "/" already took the separating slash with it, so only other roots need one
    // checked and removed.
    if (root != "/" && !rest.empty()) {
        if (rest.front() != '/') {
            return std::nullopt;  // "/drives/disk_a2" is not below "/drives/disk_a"
        }
        rest.remove_prefix(1);
    }
    // Trailing slashes go, so "/drives/disk_a/Photos/" below "/drives/disk_a" gives "Photos".
    while (!rest.empty() && rest.back() == '/') {
        rest.remove_suffix(1);
    }
    return rest;
}

}  // namespace

std::optional<std::string> VBDiskPathMapping::shownPathFromBoxPath(std::string_view boxPath,
                                                                   const VBDiskRowList& disks) {
    std::optional<std::string> shown;
    for (const auto& disk : disks) {
        if (!disk || disk->diskType == "share") {
            continue;
        }
        auto rest = below(boxPath, disk->diskPath);
        if (!rest) {
            continue;
        }
        auto caption = VBDiskListOperation::diskNameWithDiskInfo(*disk);
        // A disk of unknown type has no caption and can't name a path, so it is passed over even
        // when the path lies on it.
        if (!caption) {
            continue;
        }
        std::string s = std::string(kDrives) + "/" + *caption;
        if (!rest->empty()) {
            s += "/";
            s += *rest;
        }
        // Overwritten by each later match, so the last fitting disk wins, as in lastOf below.
        shown = std::move(s);
    }
    return shown;
}

std::optional<std::string> VBDiskPathMapping::originPathFromModfiedPath(
    std::string_view shownPath, const VBDiskRowList& disks) {
    auto inside = below(shownPath, kDrives);
    if (!inside) {
        return std::nullopt;
    }
    if (inside->empty()) {
        return std::string(kDrives);
    }
    // For "照片(盘位1)/Photos/2020" the name is "照片(盘位1)" and the rest "Photos/2020"; without a slash
    // the whole text is the name.
    auto slash = inside->find('/');
    std::string_view name = inside->substr(0, slash);
    std::string_view rest =
        slash == std::string_view::npos ? std::string_view() : inside->substr(slash + 1);

    std::optional<std::string> diskPath;
    auto lastOf = [&](auto fits) {
        for (const auto& disk : disks) {
            if (disk && disk->diskType != "share" && !disk->diskPath.empty() && fits(*disk)) {
                diskPath = disk->diskPath;
            }
        }
    };
    auto ofType = [](const char* type) {
        return [type](const VBDiskInfoBean& d) { return d.diskType == type; };
    };
    // Only captions with a nickname or disk name carry a "(", so they are matched against the full
    // caption; the bare ones below are matched by disk type.
    if (name.find('(') != std::string_view::npos) {
        lastOf([&](const VBDiskInfoBean& d) {
            auto caption = VBDiskListOperation::diskNameWithDiskInfo(d);
            return caption && *caption == name;
        });
        if (!diskPath) {
            return std::nullopt;
        }
    } else if (name == "盘位1") {
        lastOf(ofType("disk_a"));
    } else if (name == "盘位2") {
        lastOf(ofType("disk_b"));
    } else if (name == "USB") {
        lastOf(ofType("udisk_a"));
    } else if (name == "USB-C") {
        lastOf(ofType("udisk_b"));
    } else if (name == "SD") {
        lastOf(ofType("sd"));
    }
    // Lets a box path pass through: "disk_a" fits no caption above and becomes "/drives/disk_a"
    // again.
    if (!diskPath) {
        diskPath = std::string(kDrives) + "/" + std::string(name);
    }
    if (rest.empty()) {
        return diskPath;
    }
    return *diskPath + "/" + std::string(rest);
}

std::string VBDiskPathMapping::sharedShownPath(std::string_view boxPath,
                                               std::string_view shareRootPath) {
    auto rest = below(boxPath, shareRootPath);
    if (!rest) {
        return std::string(boxPath);
    }
    return rest->empty() ? std::string(kShowRootPath)
                         : std::string(kShowRootPath) + "/" + std::string(*rest);
}

std::string VBDiskPathMapping::sharedBoxPath(std::string_view shownPath,
                                             std::string_view shareRootPath) {
    auto rest = below(shownPath, kShowRootPath);
    // An empty root needs its own test here because below() is given the constant root; otherwise
    // "/共享空间/a" would turn into "/a".
    if (!rest || shareRootPath.empty()) {
        return std::string(shownPath);
    }
    return rest->empty() ? std::string(shareRootPath)
                         : std::string(shareRootPath) + "/" + std::string(*rest);
}
