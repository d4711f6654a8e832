// New folder and the read-only disk rule of the browsers, against boxsim.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "browser/VBDiskListOperation.h"
#include "browser/VBNewFolderRequest.h"
#include "browser/VBSpaceControlModel.h"
#include "tests/session/support/RestFixture.h"

using namespace sessiontest;

namespace {

// The request is handed all three members and puts the new row into them itself, so the tests read
// the outcome here rather than from a return value.
class NewFolderTest : public RestFixture {
  protected:
    VBSpaceControlModel model;
    VBRowList shown, cached;
};

VBDiskRow disk(const char* path, const char* status) {
    auto d = std::make_shared<VBDiskInfoBean>();
    d->diskType = "disk_a";
    d->diskPath = path;
    d->status = status;
    return d;
}

}  // namespace

TEST_F(NewFolderTest, TwiceInAFolderTheBoxNamesTheSecondAndTheRowsGoFirst) {
    putBoxFile("/drives/disk_a/w/a.txt", "a");
    auto old = std::make_shared<VBFileInfoBean>();
    old->fileName = "a.txt";
    // Both lists start with the same row, standing for a folder already on screen. Nothing is put
    // into the model, so the list found there later was stored by the request.
    shown = cached = {old};
    VBNewFolderRequest request(model, shown, cached);
    std::vector<std::string> made;
    for (int i = 0; i < 2; ++i) {
        bool done = false;
        // Success, refusal and failure all set done, so an unwanted ending shows up as a missing
        // name in made rather than as a timeout. Each round waits before the next start, as the
        // callbacks refer to this round's done.
        request.start(
            "/drives/disk_a/w",
            {[&](const VBFileRow& row) {
                 made.push_back(row->fileName);
                 done = true;
             },
             [&] { done = true; }, [&](const plat::Error&) { done = true; }, nullptr, nullptr});
        ASSERT_TRUE(waitUntil([&] { return done; }));
    }
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(made[0], "新建文件夹");
    EXPECT_NE(made[1], made[0]);  // the box's own name for the second
    EXPECT_TRUE(std::filesystem::is_directory(box->localPath("/drives/disk_a/w/" + made[1])));
    // One old row plus two new ones. Each new row goes to the front, so the order is the second
    // folder, the first folder, a.txt.
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(asFileRow(shown[0])->fileName, made[1]);
    EXPECT_TRUE(asFileRow(shown[0])->isdir);
    EXPECT_EQ(asFileRow(shown[0])->fileWriteAble, 1u);
    EXPECT_EQ(asFileRow(cached[0])->fileName, made[1]);
    EXPECT_EQ(model.fileListFromSuperPath("/drives/disk_a/w")->size(), 3u);

    // The box refuses a folder at a disk list: nothing changes.
    bool refused = false;
    request.start("/drives", {nullptr, [&] { refused = true; }, nullptr, nullptr, nullptr});
    ASSERT_TRUE(waitUntil([&] { return refused; }));
    EXPECT_EQ(shown.size(), 3u);
    EXPECT_FALSE(model.fileListFromSuperPath("/drives"));
}

TEST_F(NewFolderTest, AnAnswerAfterTheUserMovedOnGoesToTheFolderItWasMadeIn) {
    putBoxFile("/drives/disk_a/v/a.txt", "a");
    auto a = std::make_shared<VBFileInfoBean>();
    a->fileName = "a.txt";
    model.cacheFileListWithFileList({a}, "/drives/disk_a/v");
    // Another folder's rows are shown by the time the box answers.
    auto other = std::make_shared<VBFileInfoBean>();
    other->fileName = "other.txt";
    shown = cached = {other};
    VBNewFolderRequest request(model, shown, cached);
    VBFileRow elsewhere;
    bool created = false;
    // The fourth callback answers whether the folder is still on screen. As it says no, the fifth
    // is called with the new row in place of the first, shown and cached stay untouched, and the
    // row goes to the front of the cached list of the folder it was made in.
    request.start("/drives/disk_a/v",
                  {[&](const VBFileRow&) { created = true; }, nullptr, nullptr,
                   [] { return false; }, [&](const VBFileRow& row) { elsewhere = row; }});
    ASSERT_TRUE(waitUntil([&] { return elsewhere != nullptr; }));
    EXPECT_FALSE(created);
    EXPECT_EQ(shown.size(), 1u);
    EXPECT_EQ(cached.size(), 1u);
    auto v = *model.fileListFromSuperPath("/drives/disk_a/v");
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(asFileRow(v[0])->fileName, "新建文件夹");
    EXPECT_EQ(asFileRow(v[1])->fileName, "a.txt");
}

TEST(ReadOnlyDiskTest, OnlyFoldersOnAMountedDiskAreWritable) {
    VBSpaceControlModel model;
    // With no disk list cached nothing is known about the disk, and the answer is not writable.
    EXPECT_FALSE(VBDiskListOperation::supportReadWrite(model, "/drives/disk_a/x"));
    // The disks must be cached under /drives, as supportReadWrite is given only the model and a
    // path to find them with.
    model.cacheFileListWithFileList(
        toRowList(VBDiskRowList{disk("/drives/disk_a", "mounted"), disk("/drives/disk_a2", "7"),
                                disk("/drives/disk_b", "umounted")}),
        "/drives");
    // /drives/disk_a2 begins with the text of the mounted /drives/disk_a, so comparing bare
    // prefixes would wrongly call it writable. disk_c is on no listed disk, and /drives itself
    // lies above them.
    const std::pair<const char*, bool> cases[] = {
        {"/drives/disk_a", true},     {"/drives/disk_a/x/y", true}, {"/drives/disk_a2", false},
        {"/drives/disk_a2/x", false},  // disk "7" is read-only
        {"/drives/disk_b/x", false},  {"/drives", false},           {"/drives/disk_c/x", false},
    };
    for (const auto& [path, writable] : cases) {
        EXPECT_EQ(VBDiskListOperation::supportReadWrite(model, path), writable) << path;
    }
}
