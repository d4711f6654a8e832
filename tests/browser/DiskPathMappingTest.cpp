#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "browser/VBDiskPathMapping.h"

namespace {

VBDiskRow disk(const char* type, const char* path, const char* nickname = "",
               const char* name = "") {
    auto d = std::make_shared<VBDiskInfoBean>();
    d->diskType = type;
    d->diskPath = path;
    d->disk_nickname = nickname;
    d->diskName = name;
    d->status = "mounted";
    return d;
}

// Two nicknamed bays, a USB stick whose folder starts like bay A's, an SD card without names
// and the share disk.
VBDiskRowList boxDisks() {
    return {disk("disk_a", "/drives/disk_a", "照片", "WD"),
            disk("disk_b", "/drives/disk_b", "Backup", "ST"),
            disk("udisk_a", "/drives/disk_a2", "", "Stick"), disk("sd", "/drives/sd"),
            disk("share", "/drives/share")};
}

}  // namespace

TEST(DiskPathMappingTest, ShownAndBoxPathsMapBothWaysThroughTheCaptions) {
    const auto disks = boxDisks();
    struct Case {
        const char* box;
        const char* shown;
    };
    const Case cases[] = {
        {"/drives/disk_a", "/drives/照片(盘位1)"},
        {"/drives/disk_a/Photos/2020", "/drives/照片(盘位1)/Photos/2020"},
        {"/drives/disk_b/x (1)/y", "/drives/Backup(盘位2)/x (1)/y"},
        {"/drives/disk_a2/a", "/drives/Stick(USB)/a"},  // not bay A's "/drives/disk_a"
        {"/drives/sd/DCIM", "/drives/SD/DCIM"},
        // A folder named like its disk's caption stays a folder.
        {"/drives/disk_a/照片(盘位1)", "/drives/照片(盘位1)/照片(盘位1)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VBDiskPathMapping::shownPathFromBoxPath(c.box, disks), c.shown) << c.box;
        EXPECT_EQ(VBDiskPathMapping::originPathFromModfiedPath(c.shown, disks), c.box) << c.shown;
    }
    // The share disk and paths outside every disk have no shown form in my space.
    EXPECT_FALSE(VBDiskPathMapping::shownPathFromBoxPath("/drives/share/a", disks));
    EXPECT_FALSE(VBDiskPathMapping::shownPathFromBoxPath("/drives/other", disks));
}

TEST(DiskPathMappingTest, ShownPathsResolveByTheListedDisksOnly) {
    const auto disks = boxDisks();
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"/drives", "/drives"},
        {"/drives/", "/drives"},
        // Plain captions name the bay or port; box paths map to themselves.
        {"/drives/盘位1/a", "/drives/disk_a/a"},
        {"/drives/USB", "/drives/disk_a2"},
        {"/drives/disk_b/a", "/drives/disk_b/a"},
        // A caption of no listed disk: nothing, never another disk.
        {"/drives/旧盘(盘位1)/a", std::nullopt},
        {"/drives/Backup(盘位1)", std::nullopt},
        // Outside my space.
        {"/drivesX/a", std::nullopt},
        {"/other", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [shown, box] : cases) {
        EXPECT_EQ(VBDiskPathMapping::originPathFromModfiedPath(shown, disks), box) << shown;
    }
    // Two disks with one caption: the last listed wins.
    VBDiskRowList twins{disk("disk_a", "/drives/one", "X"), disk("disk_a", "/drives/two", "X")};
    EXPECT_EQ(VBDiskPathMapping::originPathFromModfiedPath("/drives/X(盘位1)/f", twins),
              "/drives/two/f");
    EXPECT_EQ(VBDiskPathMapping::shownPathFromBoxPath("/drives/two/f", twins),
              "/drives/X(盘位1)/f");
}

TEST(DiskPathMappingTest, ShareSpaceShowsItsRootAsShareSpace) {
    const std::string root = "/drives/share";
    EXPECT_EQ(VBDiskPathMapping::sharedShownPath("/drives/share", root), "/共享空间");
    EXPECT_EQ(VBDiskPathMapping::sharedShownPath("/drives/share/a/b", root), "/共享空间/a/b");
    EXPECT_EQ(VBDiskPathMapping::sharedShownPath("/drives/shared/a", root), "/drives/shared/a");
    EXPECT_EQ(VBDiskPathMapping::sharedShownPath("/drives/share/x/drives/share", root),
              "/共享空间/x/drives/share");
    EXPECT_EQ(VBDiskPathMapping::sharedBoxPath("/共享空间", root), "/drives/share");
    EXPECT_EQ(VBDiskPathMapping::sharedBoxPath("/共享空间/a/共享空间", root),
              "/drives/share/a/共享空间");
    EXPECT_EQ(VBDiskPathMapping::sharedBoxPath("/共享空间/a", ""), "/共享空间/a");
}
