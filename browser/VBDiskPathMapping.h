#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "browser/VBFileInfoBean.h"

// The two forms of a browser path: the box path the REST calls take ("/drives/disk_a/Photos",
// share space: below the share disk's path) and the shown path of the path bar, which names a
// disk by its caption ("/drives/照片(盘位1)/Photos") or share space's root by "/共享空间".
// Stateless; main thread (the disk rows are shared).
class VBDiskPathMapping {
  public:
    // Share space's root as shown.
    static constexpr std::string_view kShowRootPath = "/共享空间";

    // My space: the shown path of a box path, by the disk (not a share disk) whose path the box
    // path is or lies below (the last such disk of the list); nothing when none is.
    static std::optional<std::string> shownPathFromBoxPath(std::string_view boxPath,
                                                           const VBDiskRowList& disks);
    // My space: the box path of a shown path (or of a box path, which maps to itself). The disk
    // component is read as a caption: one with "(" names the listed disk with that caption,
    // "盘位1"/"盘位2" the disk in that bay, "USB", "USB-C", "SD" the disk on that port (the last
    // fitting disk of the list); any other text is the disk's own folder name. Nothing for a
    // path outside "/drives" and for a caption with "(" that no listed disk has (so a path kept
    // from another disk never opens the wrong one).
    static std::optional<std::string> originPathFromModfiedPath(std::string_view shownPath,
                                                                const VBDiskRowList& disks);

    // Share space: the box path with its leading `shareRootPath` shown as "/共享空间", and back.
    // A path outside the root is returned unchanged.
    static std::string sharedShownPath(std::string_view boxPath, std::string_view shareRootPath);
    static std::string sharedBoxPath(std::string_view shownPath, std::string_view shareRootPath);
};
