/*
 * Turns the box's replies into browser rows, remembers row lists by folder path, and makes the
 * order, texts and icon names for showing them. Listing items, search hits and new-folder answers
 * must pass a name check, and the last two a path check, before they become rows; a refused one is
 * a null row, which the list converters drop. Stored lists are copied in and out while the row
 * objects stay shared: a caller that adds a row must store the list again, but an edit to a row is
 * seen through both.
 */
#include "browser/VBSpaceControlModel.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <unordered_set>

#include "session/VBArrange.h"
#include "session/VBDetailTypeTool.h"
#include "session/VBM5DeviceEntity.h"
#include "session/VBRandomTool.h"

// Keeps the order but leaves out rows of another kind, so an index into the result need not match
// an index into `rows`.
VBFileRowList fileRowsOf(const VBRowList& rows) {
    VBFileRowList out;
    out.reserve(rows.size());
    for (const auto& r : rows) {
        if (auto f = asFileRow(r)) {
            out.push_back(std::move(f));
        }
    }
    return out;
}

VBDiskRowList diskRowsOf(const VBRowList& rows) {
    VBDiskRowList out;
    for (const auto& r : rows) {
        if (auto d = asDiskRow(r)) {
            out.push_back(std::move(d));
        }
    }
    return out;
}

namespace {

// Reads a count that must not be negative: missing, negative and NaN values give 0, and a fraction
// is cut, so 3.7 gives 3.
uint64_t unsignedOf(const std::optional<VBNumber>& n) {
    if (!n) {
        return 0;
    }
    if (!n->isInteger()) {
        double d = n->toDouble();
        if (!(d > 0)) {  // negative or NaN
            return 0;
        }
        // As a double this limit rounds to 2^64, one past the largest uint64_t, so values from
        // there up are capped before a conversion that would be undefined.
        return d >= 18446744073709551615.0 ? UINT64_MAX : uint64_t(d);
    }
    int64_t v = n->toInt64();
    if (v < 0) {
        return 0;
    }
    // For the text "9223372036854775808" the digits give the exact value. If they overflow 64 bits
    // or are followed by other characters, INT64_MAX is kept.
    if (v == INT64_MAX) {  // may be a count above the signed range: read its digits
        std::string digits = n->text();
        uint64_t u = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u);
        if (ec == std::errc() && end == digits.data() + digits.size()) {
            return u;
        }
    }
    return uint64_t(v);
}

int64_t signedOf(const std::optional<VBNumber>& n) {
    return n ? n->toInt64() : 0;
}

std::string_view lastComponent(std::string_view path) {
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The path without trailing slashes (a lone "/" stays).
std::string_view trimTrailingSlashes(std::string_view path) {
    // "/a//" becomes "/a". The size test keeps "/" whole and also protects back() from an empty
    // view.
    while (path.size() > 1 && path.back() == '/') {
        path.remove_suffix(1);
    }
    return path;
}

// True when no component of the path is "." or ".." and it holds no NUL.
bool isCleanPath(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) {
        return false;
    }
    size_t start = 0;
    // The `<=` lets the part after the last slash be checked too: "/a/.." gives "", "a" and "..",
    // and the last one refuses the path. After the final part, start is size + 1 and the loop
    // ends.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        auto part = path.substr(start, end - start);
        if (part == "." || part == "..") {
            return false;
        }
        start = end + 1;
    }
    return true;
}

// "A.TXT" gives "txt"; a name without a dot, or ending in one, gives an empty text. Only ASCII
// letters are lowered, so UTF-8 bytes stay as they are.
std::string lowerExtension(std::string_view name) {
    auto base = lastComponent(name);
    auto dot = base.rfind('.');
    if (dot == std::string_view::npos) {
        return {};
    }
    std::string ext(base.substr(dot + 1));
    for (auto& c : ext) {
        if (c >= 'A' && c <= 'Z') {
            c = char(c - 'A' + 'a');
        }
    }
    return ext;
}

}  // namespace

// Names are joined to a folder path with "/", so one holding a slash, or one that is "." or "..",
// would point at something other than an item of that folder.
bool VBSpaceControlModel::isUsableName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == name.npos &&
           name.find('\0') == name.npos;
}

// ---------------------------------------------------------------------------------------------
// cache

void VBSpaceControlModel::cacheFileListWithFileList(const VBRowList& rows,
                                                    const std::string& superPath) {
    if (superPath.empty()) {
        return;
    }
    // Replaces whatever was stored for the folder; the two lists are not merged.
    listDict_[superPath] = rows;
}

// The shown rows come first in their order, then the rows only the cache list holds: shown {A, B}
// with cache {C, B} gives {A, B, C}. Rows are compared by pointer, so two objects with the same
// name both stay.
VBRowList VBSpaceControlModel::folderRowsToStore(const VBRowList& shown,
                                                 const VBRowList& cacheList) {
    std::unordered_set<const VBBrowserRow*> seen;
    seen.reserve(shown.size());
    for (const auto& r : shown) {
        seen.insert(r.get());
    }
    VBRowList out = shown;
    for (const auto& r : cacheList) {
        if (!seen.count(r.get())) {
            out.push_back(r);
        }
    }
    return out;
}

std::optional<VBRowList> VBSpaceControlModel::fileListFromSuperPath(
    const std::string& superPath) const {
    if (superPath.empty()) {
        return std::nullopt;
    }
    auto it = listDict_.find(superPath);
    // An unknown folder gives nullopt, which callers can tell from a folder stored with an empty
    // list.
    if (it == listDict_.end()) {
        return std::nullopt;
    }
    return it->second;
}

void VBSpaceControlModel::clearSubPathsWithPath(const std::string& path) {
    // An empty text is found in every key, so without this return the whole cache would be
    // emptied.
    if (path.empty()) {
        return;
    }
    std::erase_if(listDict_,
                  [&](const auto& entry) { return entry.first.find(path) != std::string::npos; });
}

// ---------------------------------------------------------------------------------------------
// texts

std::string VBSpaceControlModel::detailTimeStringFromTimeStamp(double seconds) const {
    return detailTimeString(seconds, VBM5DeviceEntity::sharedEntity().timeZone());
}

std::string VBSpaceControlModel::detailTimeString(double seconds, float timeZoneHours) {
    using namespace std::chrono;
    // The offset is whole seconds, cut toward zero; the time is shown to the whole second
    // below it. Times outside the years 1 .. 9999 show the nearest end of that range.
    float offsetF = timeZoneHours * 3600.0f;
    // 5.5 hours gives 19800 seconds. An offset that is not finite or is huge counts as 0, so the
    // conversion to an integer stays in range.
    int64_t offset = std::isfinite(offsetF) && std::fabs(offsetF) < 1e9f ? int64_t(offsetF) : 0;
    constexpr double kFirst = -62135596800.0;  // 0001-01-01 00:00:00
    constexpr double kLast = 253402300799.0;   // 9999-12-31 23:59:59
    // floor, not a cast, keeps times before 1970 right: -0.5 becomes -1, shown as 23:59:59 of the
    // day before at offset 0. NaN shows the epoch without the offset.
    double t = std::isnan(seconds) ? 0.0 : std::floor(seconds) + double(offset);
    // Clamping comes before the integer conversion, so infinite values are also brought into range
    // and the year always has four digits.
    t = t < kFirst ? kFirst : t > kLast ? kLast : t;
    sys_seconds tp{std::chrono::seconds(int64_t(t))};
    // Rounds down to the day, also before 1970, so the time of day left over is never negative.
    auto day = floor<days>(tp);
    year_month_day ymd{day};
    hh_mm_ss hms{tp - day};
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u  %02d:%02d:%02d", int(ymd.year()),
                  unsigned(ymd.month()), unsigned(ymd.day()), int(hms.hours().count()),
                  int(hms.minutes().count()), int(hms.seconds().count()));
    return buf;
}

// The extension is shown only for a recognised kind; a document of no known subtype gets the same
// text as an unknown file.
std::string VBSpaceControlModel::typeStringWithFileInfo(const VBFileInfoBean& row) {
    if (row.isdir) {
        return "文件夹";
    }
    auto kind = VBDetailTypeTool::fileTypeWithFileName(row.fileName);
    if (kind == VBDetailTypeTool::kOther ||
        (kind == VBDetailTypeTool::kDocument &&
         VBDetailTypeTool::documentSubTypeWithFileName(row.fileName) ==
             VBDetailTypeTool::kOtherDocument)) {
        return "未知文件";
    }
    return lowerExtension(row.fileName);
}

std::string VBSpaceControlModel::logoNameWithFileInfo(const VBFileInfoBean& row) {
    if (row.isdir) {
        return "folder";
    }
    switch (VBDetailTypeTool::fileTypeWithFileName(row.fileName)) {
        case VBDetailTypeTool::kPicture:
            return "pic-";
        case VBDetailTypeTool::kDocument:
            switch (VBDetailTypeTool::documentSubTypeWithFileName(row.fileName)) {
                case VBDetailTypeTool::kWord:
                    return "wor";
                case VBDetailTypeTool::kPdf:
                    return "pdf";
                case VBDetailTypeTool::kPowerPoint:
                    return "ppt";
                case VBDetailTypeTool::kText:
                    return "tex";
                case VBDetailTypeTool::kExcel:
                    return "exc";
                // Documents without a subtype of their own share the icon name of unknown files.
                default:
                    return "unk";
            }
        case VBDetailTypeTool::kVideo:
            return "vid";
        case VBDetailTypeTool::kAudio:
            return "mus";
        case VBDetailTypeTool::kArchive:
            return "zip-";
        default:
            return "unk";
    }
}

// ---------------------------------------------------------------------------------------------
// task ids

std::string VBSpaceControlModel::appTaskIdFromTimeStamp() {
    double t = VBRandomTool::taskIdFromCurrentTimeStamp();
    // The counter restarts at 1 after 10000. It is added to the time scaled by 10000, so ids asked
    // for at the same time differ: time 1000 with counter 7 gives "10000007".
    if (taskIdSuffix_ >= 10000) {
        taskIdSuffix_ = 0;
    }
    ++taskIdSuffix_;
    double id = double(taskIdSuffix_) + t * 10000.0;
    // A clock far outside the usual range must not overflow the conversion.
    constexpr double kMax = 9.2e18;
    // NaN is tested first because it would fail both comparisons and reach the conversion. The
    // limit lies just below the int64_t maximum of about 9.22e18.
    id = std::isnan(id) ? 0.0 : id > kMax ? kMax : id < -kMax ? -kMax : id;
    return std::to_string(int64_t(id));
}

// ---------------------------------------------------------------------------------------------
// conversions

VBFileRow VBSpaceControlModel::beanTransformFromItem(const VBFileListItem& item) {
    // With a temporary as the other choice, this expression makes a copy of the name, and the
    // const reference keeps that copy alive to the end of the function.
    const std::string& name = item.name ? *item.name : std::string();
    if (!isUsableName(name)) {
        return nullptr;
    }
    auto row = std::make_shared<VBFileInfoBean>();
    row->fileName = name;
    row->cTimestamp = unsignedOf(item.ctime);
    row->mTimestamp = unsignedOf(item.mtime);
    row->fileSize = unsignedOf(item.size);
    row->isdir = item.isdir && item.isdir->toBool();
    // The status is taken only within its range; a missing or other value leaves the bean's
    // default. The write flag and attribute below follow the same rule.
    if (item.double_backup_status) {
        int64_t v = item.double_backup_status->toInt64();
        if (v >= 0 && v <= 6) {
            row->doubleBackupStatus = uint64_t(v);
        }
    }
    if (item.writeable) {
        int64_t v = item.writeable->toInt64();
        if (v == 0 || v == 1) {
            row->fileWriteAble = uint64_t(v);
        }
    }
    if (item.file_attr) {
        int64_t v = item.file_attr->toInt64();
        if (v >= 0 && v <= 2) {
            row->fileAttr = int32_t(v);
        } else if (v >= 3 && v <= 5) {
            // Values 3 to 5 move up by one, so a 3 from the box is stored as 4 and this conversion
            // never produces 3 itself.
            row->fileAttr = int32_t(v + 1);
        }
    }
    return row;
}

VBFileRowList VBSpaceControlModel::beanListFromItemList(const std::vector<VBFileListItem>& items) {
    VBFileRowList rows;
    rows.reserve(items.size());
    // Items with unusable names are skipped, so the result can be shorter than the reply and
    // positions may not correspond.
    for (const auto& item : items) {
        if (auto row = beanTransformFromItem(item)) {
            rows.push_back(std::move(row));
        }
    }
    return rows;
}

VBFileRow VBSpaceControlModel::beanTransformFromModel(const VBSearchFileModel& model) {
    // The views point into the model's own text; the row takes copies. "/a/b/" gives the path
    // "/a/b" and the name "b".
    std::string_view path = model.path ? trimTrailingSlashes(*model.path) : std::string_view();
    auto name = lastComponent(path);
    // The whole path is checked, not just its last part, because the row keeps it as filePath.
    if (!isUsableName(name) || !isCleanPath(path)) {
        return nullptr;
    }
    auto row = std::make_shared<VBFileInfoBean>();
    row->fileName = std::string(name);
    row->filePath = std::string(path);
    row->cTimestamp = unsignedOf(model.ctime);
    row->mTimestamp = unsignedOf(model.mtime);
    row->fileSize = unsignedOf(model.size);
    row->isdir = model.isdir && model.isdir->toBool();
    return row;
}

VBFileRowList VBSpaceControlModel::beanListFromModelList(
    const std::vector<VBSearchFileModel>& models) {
    VBFileRowList rows;
    rows.reserve(models.size());
    for (const auto& m : models) {
        if (auto row = beanTransformFromModel(m)) {
            rows.push_back(std::move(row));
        }
    }
    return rows;
}

VBFileRow VBSpaceControlModel::beanTransformFromResult(const VBCreateFinderResult& result) {
    std::string_view path = result.path ? trimTrailingSlashes(*result.path) : std::string_view();
    auto name = lastComponent(path);
    // An answer without a path ends here too, as an empty name; this is the null row
    // VBNewFolderRequest reports as refused.
    if (!isUsableName(name) || !isCleanPath(path)) {
        return nullptr;
    }
    auto row = std::make_shared<VBFileInfoBean>();
    row->fileName = std::string(name);
    row->cTimestamp = unsignedOf(result.ctime);
    row->mTimestamp = unsignedOf(result.mtime);
    // These two are set here and not read from the reply: what was made is a folder, and it is
    // taken as writeable.
    row->isdir = true;
    row->fileWriteAble = 1;
    return row;
}

VBDiskRow VBSpaceControlModel::beanTransformFromDiskInfoResult(
    const VBCertainDiskInfoResult& disk) {
    auto row = std::make_shared<VBDiskInfoBean>();
    auto text = [](const std::optional<std::string>& s) { return s ? *s : std::string(); };
    row->status = text(disk.status);
    // A missing flag leaves the bean's default, whereas missing texts become empty and missing
    // sizes become 0.
    if (disk.external_disk) {
        row->externalDisk = disk.external_disk->toInt64();
    }
    if (disk.major_disk) {
        row->majorDisk = disk.major_disk->toInt64();
    }
    row->diskType = text(disk.disk_type);
    row->diskFormat = text(disk.disk_format);
    row->diskName = text(disk.disk_name);
    row->diskUuid = text(disk.disk_uuid);
    row->diskPath = text(disk.disk_path);
    row->totalSpace = signedOf(disk.total_space);
    row->usedSapce = signedOf(disk.used);
    row->disk_nickname = text(disk.disk_nickname);
    return row;
}

VBDiskRowList VBSpaceControlModel::beanListFromDiskList(
    const std::vector<VBCertainDiskInfoResult>& disks) {
    VBDiskRowList rows;
    rows.reserve(disks.size());
    for (const auto& d : disks) {
        // Unlike the file converters, this drops nothing, so row i belongs to disk i.
        rows.push_back(beanTransformFromDiskInfoResult(d));
    }
    return rows;
}

VBDiskRowList VBSpaceControlModel::beanListFromDiskList(const VBAllDisksInfoResult& reply) {
    return reply.disk_list ? beanListFromDiskList(*reply.disk_list) : VBDiskRowList();
}

// ---------------------------------------------------------------------------------------------
// sorting

VBFileRowList VBSpaceControlModel::classifyArrayForIsDirWithArray(const VBFileRowList& rows,
                                                                  int sortType) {
    // One sorter is chosen up front and used for both groups, so folders and files follow the same
    // order.
    VBFileRowList (*sorter)(const VBFileRowList&) = nullptr;
    switch (sortType) {
        case 1:
            sorter = &VBArrange::filesNameFirstStrArrayWithCommonFileArray<VBFileRow>;
            break;
        case 2:
            sorter = &VBArrange::filesNameFirstStrArrayWithCommonFileArrayReverse<VBFileRow>;
            break;
        case 3:
            sorter = &VBArrange::filesModifyTimeSortWithCommonFileArray<VBFileRow>;
            break;
        case 4:
            sorter = &VBArrange::filesModifyTimeSortWithCommonFileArrayReverse<VBFileRow>;
            break;
        case 5:
            sorter = &VBArrange::filesSizeSortWithCommonFileArray<VBFileRow>;
            break;
        case 6:
            sorter = &VBArrange::filesSizeSortWithCommonFileArrayReverse<VBFileRow>;
            break;
        default:
            // An unknown sort type gives an empty list, not the rows unsorted, so callers must
            // pass 1 to 6.
            return {};
    }
    VBFileRowList folders, files;
    for (const auto& r : rows) {
        // Null rows are dropped before isdir is read.
        if (!r) {
            continue;
        }
        (r->isdir ? folders : files).push_back(r);
    }
    // Each group is sorted alone and the folders are put first, which also holds for the reversed
    // orders: a reversed sort does not move files above folders.
    VBFileRowList out = sorter(folders);
    VBFileRowList sortedFiles = sorter(files);
    out.insert(out.end(), sortedFiles.begin(), sortedFiles.end());
    return out;
}
