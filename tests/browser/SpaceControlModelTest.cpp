/*
 * Checks the browser's data model on its own, with literal JSON in place of a box. Replies are
 * read through each reply type's own table, turned into rows by static conversions, and rows are
 * then sorted, described and cached. Model instances matter for the folder cache, the task id
 * counter and the date texts, which also depend on the time zone held by the shared device entity.
 * Rows are shared pointers, so sorted and cached lists refer to the same objects as the list they
 * came from.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "browser/VBDiskInfoOperation.h"
#include "browser/VBSpaceControlModel.h"
#include "platform/foundation/VirtualClock.h"
#include "platform/json/Text.h"
#include "session/VBM5DeviceEntity.h"

namespace {

// Text that does not parse fails the test but still yields a default reply, so the caller goes on
// to its own checks. A wrong-typed key inside valid JSON is not reported here; what it becomes is
// left to the table, and the tests check that result.
template <class Reply>
Reply parseReply(const std::string& text) {
    auto json = plat::json::parse(text);
    EXPECT_TRUE(json) << text;
    Reply reply;
    if (json) {
        Reply::jsonTable().read(*json, reply);
    }
    return reply;
}

std::vector<std::string> namesOf(const VBFileRowList& rows) {
    std::vector<std::string> names;
    for (const auto& r : rows) {
        names.push_back(r->fileName);
    }
    return names;
}

// Size and time default to 0, so rows made from a name alone tie on both and fall back to the name
// order.
VBFileRow file(std::string name, uint64_t size = 0, bool isdir = false, uint64_t mtime = 0) {
    auto r = std::make_shared<VBFileInfoBean>();
    r->fileName = std::move(name);
    r->fileSize = size;
    r->isdir = isdir;
    r->mTimestamp = mtime;
    return r;
}

}  // namespace

// A "get_list" object as the box streams it, with the flags' mapped ranges, missing and
// wrong-typed keys, and names that would name another item than an entry of this folder.
TEST(SpaceControlModelTest, ListEntriesMapTheBoxFlagsAndDropNamesOfOtherItems) {
    auto reply = parseReply<VBFileListResult>(R"({"list":[
        {"name":"a.txt","ctime":1600000000,"mtime":1700000000,"size":12,"isdir":0,
         "double_backup_status":6,"writeable":1,"file_attr":3},
        {"name":"dir","isdir":1,"double_backup_status":7,"writeable":2,"file_attr":6},
        {"name":"b","file_attr":5,"size":"abc","mtime":-5,"isdir":"yes"},
        {"name":"c","file_attr":2,"size":-1,"ctime":1.9,"double_backup_status":"3"},
        {"name":""}, {"name":"."}, {"name":".."}, {"name":"x/y"}, {"name":"/"},
        {"name":"n\u0000ul"}, {"name":["q"]}, {"size":3}, 17,
        {"name":"中文 名 .txt","size":18446744073709551615}
    ]})");
    // This has to be an ASSERT, because the next line dereferences the optional.
    ASSERT_TRUE(reply.list);
    auto rows = VBSpaceControlModel::beanListFromItemList(*reply.list);
    // Five of the fourteen entries survive, in the order sent. An entry is dropped when its name
    // is empty, ".", "..", contains a slash or a NUL, is an array or is missing, and so is the
    // bare 17, which is no object.
    ASSERT_EQ(namesOf(rows), (std::vector<std::string>{"a.txt", "dir", "b", "c", "中文 名 .txt"}));

    const auto& a = *rows[0];
    EXPECT_EQ(a.cTimestamp, 1600000000u);
    EXPECT_EQ(a.mTimestamp, 1700000000u);
    EXPECT_EQ(a.fileSize, 12u);
    EXPECT_FALSE(a.isdir);
    EXPECT_EQ(a.doubleBackupStatus, 6u);
    EXPECT_EQ(a.fileWriteAble, 1u);
    EXPECT_EQ(a.fileAttr, 4);  // the box's 3 is kept as 4
    EXPECT_TRUE(a.filePath.empty());
    EXPECT_TRUE(a.currentPath.empty());
    EXPECT_FALSE(a.indexPath);

    const auto& dir = *rows[1];
    EXPECT_TRUE(dir.isdir);
    EXPECT_EQ(dir.fileSize, 0u);  // no "size"
    // Values past the accepted range fall back to 0 and are not clamped: status 7 gives 0 although
    // 6 was kept above, and "writeable" 2 gives 0 although 1 was kept.
    EXPECT_EQ(dir.doubleBackupStatus, 0u);
    EXPECT_EQ(dir.fileWriteAble, 0u);
    EXPECT_EQ(dir.fileAttr, 0);

    const auto& b = *rows[2];
    // The box sent 5. A sent 6 became 0 in the row before, so the mapping must run once only:
    // applied twice, 5 would turn into 6 and then into 0.
    EXPECT_EQ(b.fileAttr, 6);
    EXPECT_EQ(b.fileSize, 0u);    // a text that is no number
    EXPECT_EQ(b.mTimestamp, 0u);  // a negative time
    EXPECT_TRUE(b.isdir);         // the box's "yes"

    const auto& c = *rows[3];
    EXPECT_EQ(c.fileAttr, 2);
    EXPECT_EQ(c.fileSize, 0u);  // a negative size
    // A fraction is cut off, 1.9 to 1, and the text "3" on the next line is read as the number 3.
    EXPECT_EQ(c.cTimestamp, 1u);
    EXPECT_EQ(c.doubleBackupStatus, 3u);

    // The largest 64-bit value is used because a double has 53 bits of precision and would round
    // it up to 2^64, which no longer fits.
    EXPECT_EQ(rows[4]->fileSize, UINT64_MAX);  // a 64-bit size loses no digit
}

TEST(SpaceControlModelTest, SearchMatchesAndCreatedFoldersTakeTheirNameFromThePath) {
    auto reply = parseReply<VBSearchFileResult>(R"({"search_list":[
        {"path":"/drives/disk_a/Photos/IMG 1.JPG","ctime":5,"mtime":6,"size":7,"writeable":1},
        {"path":"/drives/disk_a/Music/","isdir":1},
        {"path":""}, {"path":"/"}, {"path":"/drives/disk_a/.."}, {"path":"/drives/../etc/x"},
        {"path":"/drives/./x"}, {"path":"/drives/a\u0000b"}, {"size":1}, {"path":7}
    ]})");
    ASSERT_TRUE(reply.search_list);
    auto rows = VBSpaceControlModel::beanListFromModelList(*reply.search_list);
    // Three of ten matches remain. A "." or ".." part drops the path wherever it stands, as in
    // "/drives/../etc/x". The number 7 is read as the text "7" and, having no slash, is its own
    // name.
    ASSERT_EQ(namesOf(rows), (std::vector<std::string>{"IMG 1.JPG", "Music", "7"}));
    EXPECT_EQ(rows[0]->filePath, "/drives/disk_a/Photos/IMG 1.JPG");
    EXPECT_EQ(rows[0]->cTimestamp, 5u);
    EXPECT_EQ(rows[0]->mTimestamp, 6u);
    EXPECT_EQ(rows[0]->fileSize, 7u);
    EXPECT_EQ(rows[0]->fileWriteAble, 0u);  // a match's "writeable" is not carried
    // The trailing slash is removed. Otherwise the part after the last slash, which gives the
    // name, would be empty.
    EXPECT_EQ(rows[1]->filePath, "/drives/disk_a/Music");
    EXPECT_TRUE(rows[1]->isdir);

    // The raw string needs the delimiter `j`, because the folder name ends in `(1)"` and a plain
    // raw string would stop at that `)"`.
    auto made = parseReply<VBCreateFinderResult>(
        R"j({"code":0,"path":"/drives/disk_a/新建文件夹(1)","ctime":10,"mtime":11})j");
    auto row = VBSpaceControlModel::beanTransformFromResult(made);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->fileName, "新建文件夹(1)");
    // Unlike a search match, a created folder gets no path of its own. It is marked as a writable
    // folder although the reply says neither.
    EXPECT_TRUE(row->filePath.empty());
    EXPECT_TRUE(row->isdir);
    EXPECT_EQ(row->fileWriteAble, 1u);
    EXPECT_EQ(row->cTimestamp, 10u);
    EXPECT_EQ(row->mTimestamp, 11u);
    for (const char* bad : {R"({"code":0})", R"({"path":""})", R"({"path":"/a/.."})"}) {
        // A reply without a usable path gives a null row, so a caller has to test the result
        // before using it.
        EXPECT_FALSE(
            VBSpaceControlModel::beanTransformFromResult(parseReply<VBCreateFinderResult>(bad)))
            << bad;
    }
}

TEST(SpaceControlModelTest, DiskEntriesCopyTheirKeysAndAReplyWithoutDisksHasNone) {
    auto reply = parseReply<VBAllDisksInfoResult>(R"({"code":0,"disk_list":[
        {"status":"mounted","external_disk":0,"major_disk":1,"disk_type":"disk_a",
         "disk_format":"ext4","disk_name":"DiskA","disk_uuid":"u-1","disk_path":"/drives/disk_a",
         "disk_model":"M","disk_nickname":"照片","total_space":4000000000000,"used":12},
        {"status":"7","disk_type":"share","total_space":"big","used":-3}
    ]})");
    auto disks = VBSpaceControlModel::beanListFromDiskList(reply);
    ASSERT_EQ(disks.size(), 2u);
    const auto& a = *disks[0];
    EXPECT_EQ(a.status, "mounted");
    EXPECT_EQ(a.externalDisk, 0);
    EXPECT_EQ(a.majorDisk, 1);
    EXPECT_EQ(a.diskType, "disk_a");
    EXPECT_EQ(a.diskFormat, "ext4");
    EXPECT_EQ(a.diskName, "DiskA");
    EXPECT_EQ(a.diskUuid, "u-1");
    EXPECT_EQ(a.diskPath, "/drives/disk_a");
    EXPECT_EQ(a.disk_nickname, "照片");
    // Four trillion does not fit in 32 bits, so the field has to be a 64-bit one.
    EXPECT_EQ(a.totalSpace, 4000000000000);
    EXPECT_EQ(a.usedSapce, 12);
    const auto& s = *disks[1];
    EXPECT_FALSE(s.externalDisk);
    // Unreadable text becomes 0, as with file sizes. Negative numbers are treated differently: a
    // file size of -1 became 0, while the disk's -3 below stays.
    EXPECT_EQ(s.totalSpace, 0);  // not a number
    EXPECT_EQ(s.usedSapce, -3);  // kept as sent (signed)
    EXPECT_TRUE(s.diskPath.empty());

    for (const char* empty : {R"({"code":0})", R"({"disk_list":null})", R"({"disk_list":"x"})",
                              R"({"disk_list":[]})"}) {
        // A missing key, null, a text and an empty array all give the same empty list, so callers
        // cannot tell a malformed reply from a box without disks.
        EXPECT_TRUE(
            VBSpaceControlModel::beanListFromDiskList(parseReply<VBAllDisksInfoResult>(empty))
                .empty())
            << empty;
    }
}

TEST(SpaceControlModelTest, DiskStatesComeFromTheExactStatusText) {
    // Case and spaces count: "Mounted" and "mounted " are not "mounted". Text that matches no
    // entry gives 801, the same state as "umount", and this includes the empty text and "8", one
    // past the last accepted digit.
    const std::pair<const char*, VBDiskState> cases[] = {
        {"mounted", 800}, {"umount", 801}, {"umounting", 802}, {"umounted", 803},
        {"error", 804},   {"5", 805},      {"6", 806},         {"7", 807},
        {"Mounted", 801}, {"", 801},       {"mounted ", 801},  {"8", 801},
    };
    for (const auto& [text, state] : cases) {
        EXPECT_EQ(VBDiskInfoOperation::diskStateWithStatusString(text), state) << text;
    }
}

TEST(SpaceControlModelTest, SortingPutsFoldersFirstInEveryOrder) {
    auto x = file("x", 3), folderB = file("B", 0, true), y = file("y", 1),
         folderA = file("A", 0, true);
    VBFileRowList rows{x, folderB, y, folderA};
    // Type 1 sorts by name and 5 by size, both ascending; 2 and 6 are their reverses. Both folders
    // have size 0, so the name decides between them, and type 6 reverses that tie as well: B comes
    // before A.
    const std::pair<int, std::vector<std::string>> cases[] = {
        {1, {"A", "B", "x", "y"}},
        {2, {"B", "A", "y", "x"}},
        {5, {"A", "B", "y", "x"}},
        {6, {"B", "A", "x", "y"}},
    };
    for (const auto& [type, names] : cases) {
        EXPECT_EQ(namesOf(VBSpaceControlModel::classifyArrayForIsDirWithArray(rows, type)), names)
            << "sort type " << type;
    }
    // The times interleave the two groups: B 5, y 10, A 20, x 30. A sort by time alone would put y
    // between the folders, so the expected lists also prove the grouping. Type 3 is ascending and
    // type 4 descending.
    x->mTimestamp = 30;
    y->mTimestamp = 10;
    folderA->mTimestamp = 20;
    folderB->mTimestamp = 5;
    EXPECT_EQ(namesOf(VBSpaceControlModel::classifyArrayForIsDirWithArray(rows, 3)),
              (std::vector<std::string>{"B", "A", "y", "x"}));
    EXPECT_EQ(namesOf(VBSpaceControlModel::classifyArrayForIsDirWithArray(rows, 4)),
              (std::vector<std::string>{"A", "B", "x", "y"}));

    // The result holds the same row objects; unknown types and empty input give nothing.
    auto sorted = VBSpaceControlModel::classifyArrayForIsDirWithArray(rows, 1);
    EXPECT_EQ(sorted[0].get(), folderA.get());
    for (int type : {0, 7, -1}) {
        // An unknown type does not fall back to the input order: the rows are missing from the
        // result, so callers must pass 1 to 6.
        EXPECT_TRUE(VBSpaceControlModel::classifyArrayForIsDirWithArray(rows, type).empty());
    }
    for (int type = 1; type <= 6; ++type) {
        EXPECT_TRUE(VBSpaceControlModel::classifyArrayForIsDirWithArray({}, type).empty());
    }
    // Only files: no folder group in front.
    EXPECT_EQ(namesOf(VBSpaceControlModel::classifyArrayForIsDirWithArray({y, x}, 6)),
              (std::vector<std::string>{"x", "y"}));
}

// The name order over a mixed folder: symbols, digits, Latin letters (case folded), then
// ideographs by their pinyin first letters (国 g before 中 z); folders before files.
TEST(SpaceControlModelTest, NameSortGroupsSymbolsDigitsLettersAndIdeographs) {
    VBFileRowList rows{file("中文.txt"),      file("banana"), file("国家.doc"),
                       file("10.png"),        file("_tmp"),   file("Apple"),
                       file("中国", 0, true), file("2x"),     file("zeta", 0, true)};
    // Digits are compared character by character, not by value, so "10.png" comes before "2x". The
    // folder group follows the same order, with "zeta" ahead of "中国".
    EXPECT_EQ(namesOf(VBSpaceControlModel::classifyArrayForIsDirWithArray(rows, 1)),
              (std::vector<std::string>{"zeta", "中国", "_tmp", "10.png", "2x", "Apple", "banana",
                                        "国家.doc", "中文.txt"}));
    // Size ties are ordered by name.
    VBFileRowList ties{file("b", 5), file("a", 5), file("c", 1)};
    // "b" stands before "a" in the input, so a sort that merely kept equal sizes in their old
    // order would fail here.
    EXPECT_EQ(namesOf(VBSpaceControlModel::classifyArrayForIsDirWithArray(ties, 5)),
              (std::vector<std::string>{"c", "a", "b"}));
}

TEST(SpaceControlModelTest, TypeTextsAndIconNamesComeFromTheName) {
    struct Case {
        const char* name;
        bool isdir;
        const char* type;
        const char* icon;
    };
    // The folder flag wins over the extension, as "Holiday.JPG" shows. For files the type text is
    // the extension in lower case, provided it is a known one: "exe" and a name without a dot get
    // the same text and icon for unknown files.
    const Case cases[] = {
        {"Holiday.JPG", true, "文件夹", "folder"},
        {"Photo.JPG", false, "jpg", "pic-"},
        {"Song.MP3", false, "mp3", "mus"},
        {"setup.exe", false, "未知文件", "unk"},
        {"README", false, "未知文件", "unk"},
        {"report.DOCX", false, "docx", "wor"},
        {"a.rar", false, "rar", "zip-"},
        {"a.pdf", false, "pdf", "pdf"},
        {"s.pptx", false, "pptx", "ppt"},
        {"n.txt", false, "txt", "tex"},
        {"t.xls", false, "xls", "exc"},
        {"m.mkv", false, "mkv", "vid"},
    };
    for (const auto& c : cases) {
        auto row = file(c.name, 0, c.isdir);
        EXPECT_EQ(VBSpaceControlModel::typeStringWithFileInfo(*row), c.type) << c.name;
        EXPECT_EQ(VBSpaceControlModel::logoNameWithFileInfo(*row), c.icon) << c.name;
    }
}

TEST(SpaceControlModelTest, DateTextsUseTheBoxTimeZoneReadAtEveryCall) {
    plat::testing::VirtualClock clock;
    VBSpaceControlModel model;
    EXPECT_EQ(model.detailTimeStringFromTimeStamp(0), "1970-01-01  00:00:00");
    VBM5DeviceEntity::sharedEntity().setTimeZone(8.0f);
    EXPECT_EQ(model.detailTimeStringFromTimeStamp(0), "1970-01-01  08:00:00");
    // The zone is in hours and may be fractional or negative: three and a half hours before 1970
    // began is 20:30 on the day before. The same model object gives three different texts, so it
    // keeps no zone of its own.
    VBM5DeviceEntity::sharedEntity().setTimeZone(-3.5f);
    EXPECT_EQ(model.detailTimeStringFromTimeStamp(0), "1969-12-31  20:30:00");
    EXPECT_EQ(VBSpaceControlModel::detailTimeString(1700000000, 0), "2023-11-14  22:13:20");
    // Fractions round down, not toward zero: -0.5 belongs to second -1. Plain truncation would
    // show 1970-01-01  00:00:00.
    EXPECT_EQ(VBSpaceControlModel::detailTimeString(-0.5, 0), "1969-12-31  23:59:59");
    // Times no calendar of the views can show stay readable texts.
    EXPECT_EQ(VBSpaceControlModel::detailTimeString(1.8e19, 0), "9999-12-31  23:59:59");
    EXPECT_EQ(VBSpaceControlModel::detailTimeString(-1e300, 0), "0001-01-01  00:00:00");
}

TEST(SpaceControlModelTest, TaskIdsCountPerModelAndWrapAfterTenThousand) {
    plat::testing::VirtualClock clock;
    clock.setWallTime(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
    // An id is the time in seconds times 10000 plus a counter, here 17000000000001 for the first.
    // The cast comes before the multiplication because the product does not fit in 32 bits. The
    // clock is set to a fixed time, so the counter alone tells the ids apart.
    const int64_t base = int64_t(1700000000) * 10000;
    VBSpaceControlModel mySpace, shareSpace;
    EXPECT_EQ(mySpace.appTaskIdFromTimeStamp(), std::to_string(base + 1));
    EXPECT_EQ(mySpace.appTaskIdFromTimeStamp(), std::to_string(base + 2));
    // Two models asked within the same second return the same id, so an id is not unique across
    // models.
    EXPECT_EQ(shareSpace.appTaskIdFromTimeStamp(), std::to_string(base + 1));
    // Two ids were taken above, so this loop brings the count to 10000. The next call starts again
    // at 1 and, with the clock unmoved, repeats the very first id.
    for (int i = 3; i <= 10000; ++i) {
        mySpace.appTaskIdFromTimeStamp();
    }
    EXPECT_EQ(mySpace.appTaskIdFromTimeStamp(), std::to_string(base + 1));
}

TEST(SpaceControlModelTest, TheCacheKeepsItsOwnListOfTheShownRows) {
    VBSpaceControlModel model;
    auto a = file("a"), b = file("b");
    VBRowList shown{a, b};
    model.cacheFileListWithFileList(shown, "/drives/disk_a");
    shown.push_back(file("c"));  // the shown list changes; the stored one does not
    auto cached = model.fileListFromSuperPath("/drives/disk_a");
    ASSERT_TRUE(cached);
    ASSERT_EQ(cached->size(), 2u);
    a->isSelected = true;  // ...but its rows are the shown rows
    EXPECT_TRUE(asFileRow((*cached)[0])->isSelected);

    // An empty path stores nothing, so the count stays at the one folder cached above.
    model.cacheFileListWithFileList({b}, "");
    EXPECT_FALSE(model.fileListFromSuperPath(""));
    EXPECT_FALSE(model.fileListFromSuperPath("/drives/disk_b"));
    EXPECT_EQ(model.cachedFolderCount(), 1u);

    // Disk rows live in the same cache.
    auto disk = std::make_shared<VBDiskInfoBean>();
    model.cacheFileListWithFileList(toRowList(VBDiskRowList{disk}), "/drives");
    auto disks = model.fileListFromSuperPath("/drives");
    ASSERT_TRUE(disks);
    // The cache holds rows of mixed kinds. diskRowsOf and fileRowsOf each pick out their own kind,
    // so asking for the wrong one gives an empty list, not an error.
    EXPECT_EQ(diskRowsOf(*disks).size(), 1u);
    EXPECT_TRUE(fileRowsOf(*disks).empty());

    // Clearing a folder drops every cached path that holds it.
    for (const char* p : {"/drives/disk_a/Photos", "/drives/disk_a/Photos 2019",
                          "/drives/disk_a/Photos/2020", "/drives/disk_a/Phot"}) {
        model.cacheFileListWithFileList({a}, p);
    }
    model.clearSubPathsWithPath("");
    // Six are the four paths just added plus "/drives/disk_a" and "/drives". An empty argument
    // clears nothing, although every path contains the empty text.
    EXPECT_EQ(model.cachedFolderCount(), 6u);
    model.clearSubPathsWithPath("/drives/disk_a/Photos");
    EXPECT_FALSE(model.fileListFromSuperPath("/drives/disk_a/Photos"));
    // The comparison is on plain text, not on path parts: the sibling folder "Photos 2019" goes
    // too, which costs no more than fetching it again. "Phot" is shorter than the argument and
    // stays.
    EXPECT_FALSE(model.fileListFromSuperPath("/drives/disk_a/Photos 2019"));
    EXPECT_FALSE(model.fileListFromSuperPath("/drives/disk_a/Photos/2020"));
    EXPECT_TRUE(model.fileListFromSuperPath("/drives/disk_a/Phot"));
    EXPECT_TRUE(model.fileListFromSuperPath("/drives/disk_a"));
    EXPECT_EQ(model.cachedFolderCount(), 3u);
}
