#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser/VBFileInfoBean.h"
#include "session/VBDeviceResults.h"
#include "session/VBFileResults.h"

// The list model of one browser (my space and share space each own one, so they never share a
// cache): the per-folder list cache, the conversion of the box's reply records into rows,
// sorting (folders first), the texts and icon names of a row, and the application task ids of
// device-side copies and moves. Main thread only.
//
// Reply entries that would name another item are dropped when they are turned into rows: a
// name that is "", "." or "..", or holds "/" or a NUL byte (a search match: a path with such a
// component). Keys of the wrong type read as 0 or empty; negative counts read as 0.
class VBSpaceControlModel {
  public:
    VBSpaceControlModel() = default;

    // --- list cache (box folder path -> the rows last seen there) ---

    // Stores a copy of the list (the same row objects) under `superPath`, replacing any list
    // stored there. An empty path stores nothing.
    void cacheFileListWithFileList(const VBRowList& rows, const std::string& superPath);
    // The list stored under the path; nothing for an empty path or a folder never stored.
    std::optional<VBRowList> fileListFromSuperPath(const std::string& superPath) const;
    // Drops every cached folder whose path holds `path` anywhere (the folder, its sub-folders,
    // and also "/a/bc" for "/a/b"). An empty text drops nothing.
    void clearSubPathsWithPath(const std::string& path);
    size_t cachedFolderCount() const { return listDict_.size(); }
    // The rows of a folder to store after a change made while it is shown: the shown rows in
    // their order, then the rows of its cache list not shown (the rest of a long folder not
    // scrolled to yet, set-aside copies), so that storing never drops rows of the folder.
    static VBRowList folderRowsToStore(const VBRowList& shown, const VBRowList& cacheList);

    // --- texts ---

    // "yyyy-MM-dd  HH:mm:ss" (two blanks) of `seconds` since 1970 in the box's time zone
    // (VBM5DeviceEntity::timeZone(), hours east of GMT, read at every call).
    std::string detailTimeStringFromTimeStamp(double seconds) const;
    // The same with an explicit time zone in hours.
    static std::string detailTimeString(double seconds, float timeZoneHours);

    // --- device task ids ---

    // A decimal id unique within the client: counter + now × 10,000, the counter running
    // 1 .. 10,000 and round again, per model.
    std::string appTaskIdFromTimeStamp();

    // --- conversions (rows come in the entries' order, dropped entries left out) ---

    static VBFileRowList beanListFromItemList(const std::vector<VBFileListItem>& items);
    // Null when the entry's name would name another item.
    static VBFileRow beanTransformFromItem(const VBFileListItem& item);
    static VBFileRowList beanListFromModelList(const std::vector<VBSearchFileModel>& models);
    // Null when the match's path is empty or has an empty, "." or ".." last component, a "."
    // or ".." component, or a NUL byte.
    static VBFileRow beanTransformFromModel(const VBSearchFileModel& model);
    // The row of a created folder; null when the reply has no usable path.
    static VBFileRow beanTransformFromResult(const VBCreateFinderResult& result);
    static VBDiskRowList beanListFromDiskList(const std::vector<VBCertainDiskInfoResult>& disks);
    // The disks of a "get_space" reply; a reply without "disk_list" has none.
    static VBDiskRowList beanListFromDiskList(const VBAllDisksInfoResult& reply);
    static VBDiskRow beanTransformFromDiskInfoResult(const VBCertainDiskInfoResult& disk);

    // --- sorting ---

    // Folders first (each group in its own order), by sort type: 1 name, 2 name reversed,
    // 3 modification time, 4 newest first, 5 size, 6 largest first. Any other type gives an
    // empty list.
    static VBFileRowList classifyArrayForIsDirWithArray(const VBFileRowList& rows, int sortType);

    // --- row texts ---

    // "文件夹" for a folder; the extension in lower case for a picture, video, audio file,
    // archive or known document; "未知文件" otherwise.
    static std::string typeStringWithFileInfo(const VBFileInfoBean& row);
    // The icon image name: "folder", "pic-", "wor", "pdf", "ppt", "tex", "exc", "unk", "vid",
    // "mus", "zip-".
    static std::string logoNameWithFileInfo(const VBFileInfoBean& row);

    // True for a name that names one item inside its folder: not "", "." or "..", and without
    // "/" or NUL.
    static bool isUsableName(std::string_view name);

  private:
    std::map<std::string, VBRowList> listDict_;
    int64_t taskIdSuffix_ = 0;
};
