// The streamed folder listing of the browsers against boxsim through the REST client's
// streaming connection: first part, cache list, per-folder cache, refusals, cancels.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "browser/VBFolderListing.h"
#include "browser/VBSpaceControlModel.h"
#include "session/VBKeepAliveRequest.h"
#include "session/VBRequestAgent.h"
#include "tests/session/support/RestFixture.h"

using namespace sessiontest;

namespace {

// What one listing told its handler.
struct Seen {
    // A list of calls rather than one value, so that a test can see that the first part was
    // reported exactly once.
    std::vector<VBFileRowList> firstParts;
    // Optional, so that a finished listing of an empty folder differs from one that has not
    // finished.
    std::optional<VBFileRowList> finished;
    std::optional<int64_t> refused;
    std::optional<plat::Error> failed;
    bool ended() const { return finished || refused || failed; }
    // The callbacks write through this object, so it must stay alive and in place while its
    // listing runs.
    VBFolderListing::Handler handler() {
        return {[this](const VBFileRowList& r) { firstParts.push_back(r); },
                [this](const VBFileRowList& r) { finished = r; },
                [this](int64_t code) { refused = code; },
                [this](const plat::Error& e) { failed = e; }};
    }
};

class FolderListingTest : public RestFixture {
  protected:
    // Writes straight into the box's local storage, without any request. The folder is made even
    // when both counts are 0, which the empty folder test relies on. The index keeps the names
    // apart: file 5 gets prefix 1 and becomes 95.txt with 5 bytes, file 3 becomes 文件3.txt.
    void makeFolder(const std::string& boxPath, int files, int folders) {
        auto dir = box->localPath(boxPath);
        std::filesystem::create_directories(dir);
        for (int i = 0; i < files; ++i) {
            // Latin, digit, symbol and Chinese names.
            static const char* kPrefixes[] = {"file", "9", "_", "文件"};
            // The temporary stream closes at the end of the statement, so the file is complete
            // before a listing can read it.
            std::ofstream(dir / (std::string(kPrefixes[i % 4]) + std::to_string(i) + ".txt"))
                << std::string(size_t(i % 7), 'x');
        }
        for (int i = 0; i < folders; ++i) {
            std::filesystem::create_directories(dir / ("目录" + std::to_string(i)));
        }
    }
    // Runs the loop for the whole time, as the condition never holds. Tests use it to show that
    // something does not happen.
    void settle(double seconds = 0.3) {
        clock->runUntil([] { return false; }, seconds);
    }
    VBSpaceControlModel model;
};

}  // namespace

// 455 entries come in pages of 200, 200 and 55. The handler hears of the first page once and then
// of the whole folder; the pages in between are not reported to it.
TEST_F(FolderListingTest, FirstPageAtOnceTheWholeFolderInTheCacheAtTheEnd) {
    makeFolder("/drives/disk_a/big 大", 450, 5);  // pages of 200: three objects and the end
    VBFolderListing listing(model);
    Seen seen;
    listing.start("/drives/disk_a/big 大", seen.handler());
    ASSERT_TRUE(waitUntil([&] { return seen.ended(); }));
    ASSERT_FALSE(seen.failed) << seen.failed->code;
    ASSERT_EQ(seen.firstParts.size(), 1u);
    EXPECT_EQ(seen.firstParts[0].size(), 200u);
    ASSERT_TRUE(seen.finished);
    EXPECT_EQ(seen.finished->size(), 455u);
    EXPECT_EQ(listing.cacheList().size(), 455u);
    EXPECT_FALSE(listing.isRunning());

    auto cached = model.fileListFromSuperPath("/drives/disk_a/big 大");
    ASSERT_TRUE(cached);
    ASSERT_EQ(cached->size(), 455u);
    // The cache holds the very rows shown first.
    EXPECT_EQ(asFileRow((*cached)[0]).get(), seen.firstParts[0][0].get());
    size_t folders = 0;
    for (const auto& r : fileRowsOf(*cached)) {
        folders += r->isdir ? 1 : 0;
    }
    EXPECT_EQ(folders, 5u);
    // The finished stream left the streaming client's table.
    EXPECT_EQ(VBKeepAliveRequest::sharedInstance().connectionCount(), 0u);

    // Sorted by name: folders first, then symbols, digits, Latin, ideographs.
    auto sorted = VBSpaceControlModel::classifyArrayForIsDirWithArray(*seen.finished, 1);
    // The 5 folders take indexes 0 to 4, so index 5 is the first file.
    EXPECT_TRUE(sorted[0]->isdir && sorted[4]->isdir && !sorted[5]->isdir);
    EXPECT_EQ(sorted[5]->fileName.substr(0, 1), "_");
    // Each of these ideographs takes three bytes in UTF-8, so the first six bytes are the
    // two-character prefix.
    EXPECT_EQ(sorted.back()->fileName.substr(0, 6), "文件");
}

TEST_F(FolderListingTest, AnEmptyFolderIsShownEmptyAndCachedWithoutRows) {
    makeFolder("/drives/disk_a/empty", 0, 0);
    // A stale row is cached first, so the empty list found at the end proves that the finished
    // listing replaced the entry.
    model.cacheFileListWithFileList({std::make_shared<VBFileInfoBean>()}, "/drives/disk_a/empty");
    VBFolderListing listing(model);
    Seen seen;
    listing.start("/drives/disk_a/empty", seen.handler());
    ASSERT_TRUE(waitUntil([&] { return seen.ended(); }));
    ASSERT_EQ(seen.firstParts.size(), 1u);
    EXPECT_TRUE(seen.firstParts[0].empty());
    ASSERT_TRUE(seen.finished);
    auto cached = model.fileListFromSuperPath("/drives/disk_a/empty");
    // The entry has to exist and be empty; a missing entry would mean the folder was never cached.
    ASSERT_TRUE(cached);
    EXPECT_TRUE(cached->empty());
}

TEST_F(FolderListingTest, AFolderTheBoxRefusesEndsTheListingAndKeepsTheCache) {
    // The folder is never made on the box, so the box refuses it. The single row cached here must
    // survive, since only a finished listing replaces an entry.
    model.cacheFileListWithFileList({std::make_shared<VBFileInfoBean>()}, "/drives/disk_a/gone");
    VBFolderListing listing(model);
    Seen seen;
    listing.start("/drives/disk_a/gone", seen.handler());
    ASSERT_TRUE(waitUntil([&] { return seen.ended(); }));
    EXPECT_EQ(seen.refused, -2009);
    EXPECT_TRUE(seen.firstParts.empty());
    EXPECT_FALSE(listing.isRunning());
    EXPECT_EQ(model.fileListFromSuperPath("/drives/disk_a/gone")->size(), 1u);
    EXPECT_EQ(VBKeepAliveRequest::sharedInstance().connectionCount(), 0u);
}

TEST_F(FolderListingTest, AReplacedOrCancelledListingChangesNothing) {
    // 300 files need two pages, so the replaced listing would have a first part and an end to
    // report if it were still running.
    makeFolder("/drives/disk_a/one", 300, 0);
    makeFolder("/drives/disk_a/two", 3, 0);
    VBFolderListing listing(model);
    Seen first, second;
    listing.start("/drives/disk_a/one", first.handler());
    // Starting again on the same object drops the running listing without telling its handler.
    listing.start("/drives/disk_a/two", second.handler());
    ASSERT_TRUE(waitUntil([&] { return second.ended(); }));
    // The second listing has ended, but answers to the first could still be on their way; give
    // them time before checking that nothing came.
    settle();
    EXPECT_TRUE(first.firstParts.empty());
    EXPECT_FALSE(first.ended());
    EXPECT_FALSE(model.fileListFromSuperPath("/drives/disk_a/one"));
    ASSERT_TRUE(second.finished);
    EXPECT_EQ(second.finished->size(), 3u);

    // A fresh recorder, so that calls from the cancelled listing cannot be confused with those of
    // the earlier ones.
    Seen third;
    listing.start("/drives/disk_a/one", third.handler());
    listing.cancel();
    settle();
    EXPECT_FALSE(third.ended());
    EXPECT_TRUE(third.firstParts.empty());
    EXPECT_FALSE(model.fileListFromSuperPath("/drives/disk_a/one"));
    EXPECT_EQ(VBKeepAliveRequest::sharedInstance().connectionCount(), 0u);
}

TEST_F(FolderListingTest, ATransportFailureIsReportedAndStoresNothing) {
    // Points the client at a loopback port where nothing is expected to answer, so the connection
    // itself fails and no box code is involved. It has to be set before the listing starts.
    VBRequestAgent::sharedAgent().setBaseUrl("http://127.0.0.1:1/");
    VBFolderListing listing(model);
    Seen seen;
    listing.start("/drives/disk_a", seen.handler());
    ASSERT_TRUE(waitUntil([&] { return seen.ended(); }));
    EXPECT_TRUE(seen.failed);
    EXPECT_FALSE(listing.isRunning());
    // A failure must not leave an empty list behind, which would look like a folder known to be
    // empty.
    EXPECT_EQ(model.cachedFolderCount(), 0u);
}

// A folder of 100,000 entries (Chinese, Latin, digit and symbol names, 500 folders) in pages of
// 200: the first page at once, the whole folder in the cache, sorted by name folders first.
TEST_F(FolderListingTest, HundredThousandEntriesSlow) {
    makeFolder("/drives/disk_a/huge", 99500, 500);
    VBFolderListing listing(model);
    Seen seen;
    listing.start("/drives/disk_a/huge", seen.handler());
    // The longer limit of 300 leaves room for the 500 pages this folder needs.
    ASSERT_TRUE(waitUntil([&] { return seen.ended(); }, 300));
    ASSERT_TRUE(seen.finished);
    ASSERT_EQ(seen.firstParts.size(), 1u);
    EXPECT_EQ(seen.firstParts[0].size(), 200u);
    EXPECT_EQ(seen.finished->size(), 100000u);
    EXPECT_EQ(model.fileListFromSuperPath("/drives/disk_a/huge")->size(), 100000u);

    auto sorted = VBSpaceControlModel::classifyArrayForIsDirWithArray(*seen.finished, 1);
    ASSERT_EQ(sorted.size(), 100000u);
    for (size_t i = 0; i < 500; ++i) {
        ASSERT_TRUE(sorted[i]->isdir) << i;
    }
    // Files: symbols, digits, Latin, then ideographs.
    auto group = [](const std::string& name) {
        // The first byte is enough to tell the groups apart: a byte of 0x80 or more begins a
        // multi-byte UTF-8 character, which here means an ideograph. Without the cast, such a byte
        // could be negative where char is signed and would land in the Latin group.
        unsigned char c = static_cast<unsigned char>(name[0]);
        return c == '_' ? 0 : (c >= '0' && c <= '9') ? 1 : c < 0x80 ? 2 : 3;
    };
    // Starts at 501 so that the first comparison is between files 500 and 501 and no folder is
    // involved. Neighbours in order mean the whole run is in order, and ASSERT stops at the first
    // break instead of reporting thousands.
    for (size_t i = 501; i < sorted.size(); ++i) {
        ASSERT_LE(group(sorted[i - 1]->fileName), group(sorted[i]->fileName)) << i;
    }
    // The order check alone would also pass if the files fell into a single group, so both ends
    // are pinned.
    EXPECT_EQ(group(sorted[500]->fileName), 0);
    EXPECT_EQ(group(sorted.back()->fileName), 3);
}
