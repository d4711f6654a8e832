#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The rows of the two browsers. A row is one file or folder of the box (VBFileInfoBean) or one
// disk (VBDiskInfoBean; my space shows its disks as the rows of "/drives"). Rows are shared:
// the shown list and the per-folder cache hold the same row objects, so a flag set on a shown
// row (its selection) is seen through the cache too. Main thread only.
class VBBrowserRow {
  public:
    virtual ~VBBrowserRow() = default;

    bool isSelected = false;           // the row belongs to the browser's selection
    bool isRightMouseDisable = false;  // the row's context menu is suppressed
};

// A grid position (section, item) of the item that last showed a row.
struct VBIndexPath {
    int64_t section = 0;
    int64_t item = 0;
    bool operator==(const VBIndexPath&) const = default;
};

// One file or folder. There is no kind field: the kind comes from the name.
class VBFileInfoBean : public VBBrowserRow {
  public:
    std::string fileName;  // the name, without its folder
    std::string filePath;  // full box path; set only for rows of search results
    uint64_t cTimestamp = 0;
    uint64_t mTimestamp = 0;  // modification time; the list's date column and time sorting
    bool isdir = false;
    std::string currentPath;               // box folder the row is shown in (set by the view)
    std::optional<VBIndexPath> indexPath;  // set by the view
    uint64_t doubleBackupStatus = 0;       // the box's "double_backup_status", 0 to 6
    uint64_t fileWriteAble = 0;            // the box's "writeable", 1 or 0
    int32_t fileAttr = 0;                  // the box's "file_attr" after mapping (never 3)
    uint64_t fileSize = 0;
};

// One disk of a "get_space" reply. Texts absent in the reply are empty; the two flags are kept
// as sent (absent when not sent).
class VBDiskInfoBean : public VBBrowserRow {
  public:
    std::string status;
    std::optional<int64_t> externalDisk;
    std::optional<int64_t> majorDisk;
    std::string diskType;  // "disk_a", "disk_b", "udisk_a", "udisk_b", "sd", "share"
    std::string diskFormat;
    std::string diskName;
    std::string diskUuid;
    std::string diskPath;  // box path of the disk's root folder
    int64_t totalSpace = 0;
    int64_t usedSapce = 0;
    std::string disk_nickname;  // the user's name for the disk; "", "NULL" mean none
};

using VBFileRow = std::shared_ptr<VBFileInfoBean>;
using VBDiskRow = std::shared_ptr<VBDiskInfoBean>;
using VBRow = std::shared_ptr<VBBrowserRow>;
using VBFileRowList = std::vector<VBFileRow>;
using VBDiskRowList = std::vector<VBDiskRow>;
using VBRowList = std::vector<VBRow>;

// The row as a file row or disk row; null when it is the other kind (or null).
inline VBFileRow asFileRow(const VBRow& row) {
    return std::dynamic_pointer_cast<VBFileInfoBean>(row);
}
inline VBDiskRow asDiskRow(const VBRow& row) {
    return std::dynamic_pointer_cast<VBDiskInfoBean>(row);
}

// The same row objects in a list of the general row type, and back (rows of the other kind
// are left out).
template <class List>
VBRowList toRowList(const List& rows) {
    return VBRowList(rows.begin(), rows.end());
}
VBFileRowList fileRowsOf(const VBRowList& rows);
VBDiskRowList diskRowsOf(const VBRowList& rows);
