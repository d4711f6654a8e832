// The browsers' delete of selected rows against boxsim through the REST client.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "browser/VBDeleteBatch.h"
#include "browser/VBFolderListing.h"
#include "browser/VBSpaceControlModel.h"
#include "tests/session/support/RestFixture.h"

using namespace sessiontest;

namespace {

// VBDeleteBatch is handed model, shown and cached and edits them in place, so these members stand
// in for the state a browser keeps. A row has to leave shown, cached and the model's per-folder
// list, and the tests check them separately.
class DeleteBatchTest : public RestFixture {
  protected:
    // Lists a folder as a browser shows it (all of it) and keeps it in the cache.
    void show(const std::string& folder) {
        VBFolderListing listing(model);
        bool done = false;
        // Only the finish slot is set. A refused or failed listing therefore leaves done false,
        // and the wait below fails instead of the test going on with a partial folder.
        listing.start(folder, {nullptr,
                               [&](const VBFileRowList& rows) {
                                   shown = toRowList(rows);
                                   cached = shown;
                                   done = true;
                               },
                               nullptr, nullptr});
        // The callback writes to locals of this method, so the method must not return before it
        // has run. A failed ASSERT leaves only this helper, not the calling test.
        ASSERT_TRUE(waitUntil([&] { return done; }));
    }
    std::vector<std::string> names(const VBRowList& rows) {
        std::vector<std::string> out;
        for (const auto& r : rows) {
            out.push_back(asFileRow(r)->fileName);
        }
        return out;
    }
    VBSpaceControlModel model;
    VBRowList shown, cached;
};

}  // namespace

// Rows 1, 2 and 3 are b.txt, c.txt and sub. The listing has to come before b.txt is removed from
// the disk, so that b.txt is still a row that can be selected and its delete fails at the box,
// giving two successes and one failure.
TEST_F(DeleteBatchTest, RowsTheBoxDeletedLeaveTheListsAndOneGoneBehindTheClientFails) {
    putBoxFile("/drives/disk_a/d/a.txt", "a");
    putBoxFile("/drives/disk_a/d/b.txt", "b");
    putBoxFile("/drives/disk_a/d/c.txt", "c");
    putBoxFile("/drives/disk_a/d/sub/x.txt", "x");
    show("/drives/disk_a/d");
    ASSERT_EQ(names(shown), (std::vector<std::string>{"a.txt", "b.txt", "c.txt", "sub"}));
    // An entry without rows still counts as cached, so empty lists are enough here. The entry for
    // sub/deeper shows that dropping a folder reaches below its direct path, and other is the
    // control that must survive.
    model.cacheFileListWithFileList({}, "/drives/disk_a/d/sub");
    model.cacheFileListWithFileList({}, "/drives/disk_a/d/sub/deeper");
    model.cacheFileListWithFileList({}, "/drives/disk_a/other");
    // b.txt goes away behind the client's back.
    std::filesystem::remove(box->localPath("/drives/disk_a/d/b.txt"));

    VBDeleteBatch batch(model, shown, cached);
    std::vector<std::string> deleted;
    int64_t ok = -1, bad = -1;
    // A counter rather than a flag, so that a second finish call would show up in the check at the
    // end.
    int finishes = 0;
    size_t sent =
        batch.start({1, 2, 3, 99}, "/drives/disk_a/d",
                    {[&](const VBFileRow&, const std::string& p) { deleted.push_back(p); }, nullptr,
                     [&](int64_t s, int64_t f) {
                         ok = s;
                         bad = f;
                         ++finishes;
                     }});
    // start returns the number of rows it sends deletes for, which matches the three requests the
    // box counts below: one per valid row.
    EXPECT_EQ(sent, 3u);  // 99 is past the shown rows
    ASSERT_TRUE(waitUntil([&] { return finishes > 0; }));
    EXPECT_EQ(ok, 2);
    EXPECT_EQ(bad, 1);
    EXPECT_EQ(VBDeleteBatch::resultMessage(ok, bad), "删除成功2个，失败1个");
    // a.txt was not selected, and b.txt stays although it no longer exists, because a row leaves
    // only when its own delete succeeded.
    EXPECT_EQ(names(shown), (std::vector<std::string>{"a.txt", "b.txt"}));
    EXPECT_EQ(names(cached), (std::vector<std::string>{"a.txt", "b.txt"}));
    EXPECT_EQ(names(*model.fileListFromSuperPath("/drives/disk_a/d")),
              (std::vector<std::string>{"a.txt", "b.txt"}));
    // Sorted so that the check does not depend on the order in which the answers arrive.
    std::sort(deleted.begin(), deleted.end());
    EXPECT_EQ(deleted,
              (std::vector<std::string>{"/drives/disk_a/d/c.txt", "/drives/disk_a/d/sub"}));
    // The deleted folder's cached sub-lists are gone, others stay.
    EXPECT_FALSE(model.fileListFromSuperPath("/drives/disk_a/d/sub"));
    EXPECT_FALSE(model.fileListFromSuperPath("/drives/disk_a/d/sub/deeper"));
    EXPECT_TRUE(model.fileListFromSuperPath("/drives/disk_a/other"));
    EXPECT_FALSE(std::filesystem::exists(box->localPath("/drives/disk_a/d/sub")));
    EXPECT_TRUE(std::filesystem::exists(box->localPath("/drives/disk_a/d/a.txt")));
    EXPECT_EQ(finishes, 1);
    EXPECT_EQ(box->requestCount("delete"), 3u);
}

// The folder has one row at index 0, so index 1 is the first one out of range. When start returns
// 0 the finish handler is not called, so a caller must not wait for it.
TEST_F(DeleteBatchTest, AnEmptyOrOutOfRangeSetSendsNothing) {
    putBoxFile("/drives/disk_a/e/a.txt", "a");
    show("/drives/disk_a/e");
    VBDeleteBatch batch(model, shown, cached);
    bool called = false;
    VBDeleteBatch::Handler h{nullptr, nullptr, [&](int64_t, int64_t) { called = true; }};
    EXPECT_EQ(batch.start({}, "/drives/disk_a/e", h), 0u);
    EXPECT_EQ(batch.start({1, 5}, "/drives/disk_a/e", h), 0u);
    // The condition never holds, so the loop runs for the full 0.2 and gives a stray request or
    // callback time to appear before the checks.
    clock->runUntil([] { return false; }, 0.2);
    EXPECT_FALSE(called);
    EXPECT_EQ(box->requestCount("delete"), 0u);
    EXPECT_EQ(shown.size(), 1u);
}

TEST_F(DeleteBatchTest, AnAnswerAfterTheUserMovedOnLeavesTheOtherFolderAlone) {
    putBoxFile("/drives/disk_a/m/a.txt", "a");
    putBoxFile("/drives/disk_a/m/b.txt", "b");
    putBoxFile("/drives/disk_a/n/z.txt", "z");
    show("/drives/disk_a/m");
    // The delay must be in place before start, so that the answer comes only after the other
    // folder has been listed.
    box->addFault(boxsim::BoxSim::Fault::delayed("delete", std::chrono::milliseconds(300)));
    VBDeleteBatch batch(model, shown, cached);
    bool finished = false;
    ASSERT_EQ(batch.start({0}, "/drives/disk_a/m",
                          {nullptr, nullptr, [&](int64_t, int64_t) { finished = true; }}),
              1u);
    // Overwrites the same shown and cached lists the running batch refers to. Applying index 0 to
    // them when the answer comes would drop z.txt instead of a.txt. The result has to go to the
    // cached list of the folder the delete began in.
    show("/drives/disk_a/n");  // another folder is shown when the answer comes
    ASSERT_TRUE(waitUntil([&] { return finished; }));
    EXPECT_EQ(names(shown), (std::vector<std::string>{"z.txt"}));
    EXPECT_EQ(names(*model.fileListFromSuperPath("/drives/disk_a/m")),
              (std::vector<std::string>{"b.txt"}));
    EXPECT_EQ(names(*model.fileListFromSuperPath("/drives/disk_a/n")),
              (std::vector<std::string>{"z.txt"}));
}
