// The incremental passes against boxsim, on virtual time: what each pass sends, the set-aside
// sequence, retries, and that no change is missed.

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <tuple>

#include "backup/VBBackupAppDelegate.h"
#include "backup/VBBackupRecordWriter.h"
#include "backup/VBBackupRules.h"
#include "platform/foundation/UserDefaults.h"
#include "session/VBUserEntity.h"
#include "tests/backup/support/BackupFixture.h"
#include "transfer/VBBackupFIleItem.h"

namespace backuptest {
namespace {

namespace fs = std::filesystem;
using Fault = boxsim::BoxSim::Fault;

class IncrementalBackup : public BackupFixture {
  protected:
    void SetUp() override {
        BackupFixture::SetUp();
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        setWall(2024, 6, 1, 12, 0, 0);
        auto& d = plat::UserDefaults::standard();
        d.setString("backupStartTime", "0");
        d.setString("backupEndTime", "24");
        app = std::make_unique<VBBackupAppDelegate>();
    }
    void TearDown() override {
        app.reset();
        BackupFixture::TearDown();
        ::unsetenv("TZ");
        ::tzset();
    }
    void setWall(int y, int mo, int d, int h, int mi, int s) {
        std::tm t{};
        t.tm_year = y - 1900;
        t.tm_mon = mo - 1;
        t.tm_mday = d;
        t.tm_hour = h;
        t.tm_min = mi;
        t.tm_sec = s;
        clock->setWallTime(std::chrono::system_clock::from_time_t(timegm(&t)));
    }
    const VBIncrementalBackup::Stats& stats() { return app->incrementalBackup().stats(); }
    // Runs one pass to its end.
    void pass() {
        const auto before = stats().passesEnded;
        app->autoBackup();
        ASSERT_TRUE(advanceUntil([&] { return stats().passesEnded > before; }));
        VBBackupRecordWriter::shared().flush();
    }
    // A folder that finished its full backup once (state 2), with its first pass done.
    VBBackupModel backedUp(const std::string& root) {
        VBBackupModel m = addFolder(root, VBBackupStatusDone, true);
        pass();
        return m;
    }
    void expectBoxCopyMatches(const std::string& root) {
        auto got = boxTree(boxCopy(root));
        auto want = expectedTree(root);
        EXPECT_EQ(got.size(), want.size());
        for (const auto& [rel, bytes] : want) {
            EXPECT_TRUE(got.count(rel) && got[rel] == bytes) << rel;
        }
    }
    std::optional<VBBackupFIleItem> record(const std::string& local) {
        VBBackupRecordWriter::shared().flush();
        return vbbackup::defaultDatabase()->objectForPrimaryKey<VBBackupFIleItem>(
            VBBackupFIleItem::currentItemID(local));
    }
    std::vector<boxsim::BoxJournal::Entry> uploads() const {
        auto j = box->journal();
        std::erase_if(j, [](const auto& e) { return e.action != "upload"; });
        return j;
    }
    void quiet() {
        advanceUntil([] { return false; }, 0.5, 10);
    }

    std::unique_ptr<VBBackupAppDelegate> app;
};

TEST_F(IncrementalBackup, OnlyFinishedFoldersThatAreDoneOrFailedTakePart) {
    struct Case {
        int64_t state;
        bool isBackuped;
        bool takesPart;
    } cases[] = {
        {VBBackupStatusDone, true, true},    {VBBackupStatusFailed, true, true},
        {VBBackupStatusDone, false, false},  {VBBackupStatusRunning, true, false},
        {VBBackupStatusPaused, true, false}, {VBBackupStatusWaiting, true, false},
    };
    int i = 0;
    for (const auto& c : cases) {
        const std::string root = localFolder(std::string("f") + std::to_string(i++));
        writeFile(root + "/a.txt", "a");
        addFolder(root, c.state, c.isBackuped);
    }
    pass();
    i = 0;
    for (const auto& c : cases) {
        const std::string root = clock->home() + "/local/f" + std::to_string(i++);
        EXPECT_EQ(boxHas(boxCopy(root) + "/a.txt"), c.takesPart) << c.state << c.isBackuped;
    }
    {
        SCOPED_TRACE("another user's folders");
        VBUserEntity::sharedEntity().setUserName("other");
        const auto before = box->requestCount("get_info");
        pass();
        EXPECT_EQ(box->requestCount("get_info"), before);
        VBUserEntity::sharedEntity().setUserName("admin");
    }
}

TEST_F(IncrementalBackup, NoPassWithoutABoxFolderOrLocalFolder) {
    const std::string root = localFolder("docs");
    writeFile(root + "/a.txt", "a");
    addFolder(root, VBBackupStatusDone, true);
    VBUserEntity::sharedEntity().setBackupFolder("");
    pass();
    EXPECT_EQ(box->requestCount("get_info") + box->requestCount("upload"), 0u);
    VBUserEntity::sharedEntity().setBackupFolder(backupFolder());
    pass();
    ASSERT_TRUE(boxHas(boxCopy(root) + "/a.txt"));
    // The folder vanishes locally: nothing is sent and nothing on the box changes.
    fs::remove_all(root);
    const auto requests = box->requestCount("get_info") + box->requestCount("upload") +
                          box->requestCount("delete") + box->requestCount("rename");
    pass();
    EXPECT_EQ(box->requestCount("get_info") + box->requestCount("upload") +
                  box->requestCount("delete") + box->requestCount("rename"),
              requests);
    EXPECT_TRUE(boxHas(boxCopy(root) + "/a.txt"));
}

TEST_F(IncrementalBackup, NewFoldersAreMadeParentFirstThenTheirFiles) {
    const std::string root = localFolder("docs");
    writeFile(root + "/top.txt", "top");
    VBBackupModel m = backedUp(root);
    writeFile(root + "/A/a.txt", "a");
    writeFile(root + "/A/B/b.txt", "b");
    writeFile(root + "/A/B/.dot", "a hidden file inside a folder goes");
    writeFile(root + "/.hidden/h.txt", "below a hidden top folder: stays");
    writeFile(root + "/.top", "hidden top file: stays");
    writeFile(root + "/A/sb-x", "skipped");
    fs::create_directories(root + "/empty");
    box->clearJournal();
    const auto mkdirs = box->requestCount("mkdir");
    pass();
    EXPECT_EQ(box->requestCount("mkdir") - mkdirs, 4u);  // A, A/B, .hidden, empty
    EXPECT_EQ(boxDirs(boxCopy(root)), expectedDirs(root));
    expectBoxCopyMatches(root);
    EXPECT_TRUE(boxHas(boxCopy(root) + "/A/B/.dot"));
    EXPECT_FALSE(boxHas(boxCopy(root) + "/.top"));
    // The next pass finds nothing to do.
    const auto before = box->requestCount("mkdir") + box->requestCount("upload");
    pass();
    EXPECT_EQ(box->requestCount("mkdir") + box->requestCount("upload"), before);
}

// A change 12 hours later on the same day, a failed upload, a deleted file, a file below a
// folder the watcher does not see, a new file at the top: all reach the box.
TEST_F(IncrementalBackup, NoChangeIsMissed) {
    const std::string root = localFolder("docs");
    writeFile(root + "/morning.txt", "v1");
    setMtime(root + "/morning.txt", 1717203600);  // 2024-06-01 01:00:00 UTC
    writeFile(root + "/sub/deep.txt", "deep");
    VBBackupModel m = backedUp(root);
    app->registerFileObserverWithPath(root);
    ASSERT_TRUE(app->isWatching(root));

    {
        SCOPED_TRACE("a new file at the top: the watcher's pass 5 s later");
        const auto passes = stats().passesStarted;
        writeFile(root + "/new.txt", "new");
        waitUntil([&] { return false; }, 0.5);  // the event comes from the kernel
        clock->advance(4.9);
        EXPECT_EQ(stats().passesStarted, passes);
        clock->advance(0.1);
        EXPECT_EQ(stats().passesStarted, passes + 1);
        ASSERT_TRUE(advanceUntil([&] { return boxFile(boxCopy(root) + "/new.txt") == "new"; }));
        ASSERT_TRUE(advanceUntil([&] { return !app->incrementalBackup().isRunning(); }));
    }
    {
        SCOPED_TRACE("a change 12 hours later");
        writeFile(root + "/morning.txt", "v2");
        setMtime(root + "/morning.txt", 1717203600 + 12 * 3600);
        pass();
        EXPECT_EQ(boxFile(boxCopy(root) + "/morning.txt"), "v2");
        EXPECT_FALSE(boxHas(boxCopy(root) + "/morning.txt_temp"));
    }
    {
        SCOPED_TRACE("a new file deep down: no event, the next pass takes it");
        writeFile(root + "/sub/more/deeper.txt", "deeper");
        pass();
        EXPECT_EQ(boxFile(boxCopy(root) + "/sub/more/deeper.txt"), "deeper");
    }
    {
        SCOPED_TRACE("a failed upload is tried again");
        writeFile(root + "/sub/retry.txt", "retry");
        box->addFault(Fault::code("upload", -1110));
        pass();
        EXPECT_FALSE(boxHas(boxCopy(root) + "/sub/retry.txt"));
        pass();
        EXPECT_EQ(boxFile(boxCopy(root) + "/sub/retry.txt"), "retry");
    }
    {
        SCOPED_TRACE("a file deleted during a pass, before its upload began");
        writeFile(root + "/later/gone.txt", "gone");
        writeFile(root + "/later/stays.txt", "stays");
        box->addFault(Fault::stalled("mkdir"));  // the folder's files wait for it
        const auto before = stats().passesEnded;
        app->autoBackup();
        ASSERT_TRUE(waitUntil([&] { return box->stalledRequests() == 1; }));
        fs::remove(root + "/later/gone.txt");
        box->releaseStalls();
        ASSERT_TRUE(advanceUntil([&] { return stats().passesEnded > before; }));
        EXPECT_EQ(boxFile(boxCopy(root) + "/later/stays.txt"), "stays");
        EXPECT_FALSE(boxHas(boxCopy(root) + "/gone.txt"));
        pass();
        expectBoxCopyMatches(root);
    }
}

// The set-aside sequence: the box copy is moved to "_temp", the new content uploaded, then the
// "_temp" copy deleted; a copy already set aside stays until the new one is whole.
TEST_F(IncrementalBackup, AChangedFileReplacesTheBoxCopyThroughASetAsideCopy) {
    const std::string root = localFolder("docs");
    writeFile(root + "/a.bin", "old");
    VBBackupModel m = backedUp(root);
    const std::string remote = boxCopy(root) + "/a.bin";
    const std::string data = randomBytes(800000, 2);
    writeFile(root + "/a.bin", data);
    setMtime(root + "/a.bin", 1717300000);
    box->addFault(Fault::stallAfter("upload", 200000));
    const auto before = stats().passesEnded;
    app->autoBackup();
    ASSERT_TRUE(waitUntil([&] { return box->stalledRequests() == 1; }));
    // While the new content goes up the old one is whole aside.
    EXPECT_EQ(boxFile(remote + "_temp"), "old");
    EXPECT_FALSE(boxHas(remote));
    box->releaseStalls();
    ASSERT_TRUE(advanceUntil([&] { return stats().passesEnded > before; }));
    EXPECT_TRUE(boxFile(remote) == data);
    EXPECT_FALSE(boxHas(remote + "_temp"));
    auto r = record(root + "/a.bin");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->isFinished());
    EXPECT_EQ(r->modifiedDate, vbbackup::modificationText(1717300000));

    {
        SCOPED_TRACE("a set-aside copy left by an earlier sequence stays until the new one");
        writeFile(box->localPath(remote + "_temp").string(), "older whole copy");
        writeFile(root + "/a.bin", "third");
        setMtime(root + "/a.bin", 1717400000);
        pass();
        EXPECT_EQ(boxFile(remote), "third");
        EXPECT_FALSE(boxHas(remote + "_temp"));
    }
    {
        SCOPED_TRACE("the rename fails in transport: nothing changes, the next pass does it");
        writeFile(root + "/a.bin", "fourth");
        setMtime(root + "/a.bin", 1717500000);
        box->addFault(Fault::status("rename", 500));
        pass();
        EXPECT_EQ(boxFile(remote), "third");
        pass();
        EXPECT_EQ(boxFile(remote), "fourth");
    }
}

// An upload that did not finish is sent again by every pass, from what the box holds; a file
// that grew while it was sent is never recorded as done with the old size.
// A full run that failed left its folder's older box copy set aside, where nothing shows it:
// the pass that makes the new copy whole deletes it; while a file is still missing it stays,
// and so it does for a folder that is gone from the disk.
TEST_F(IncrementalBackup, AFailedFoldersSetAsideCopyGoesOnceItsNewCopyIsWhole) {
    struct Case {
        const char* name;
        bool vanished;
    } cases[] = {{"on the disk", false}, {"gone from the disk", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string root = localFolder(std::string("failed-") + (c.vanished ? "v" : "d"));
        writeFile(root + "/a.txt", "new a");
        writeFile(root + "/b.bin", randomBytes(400000, 5));
        const std::string aside = vbbackup::setAsidePath(boxCopy(root));
        for (const auto& [rel, bytes] : std::map<std::string, std::string>{
                 {"a.txt", "old a"}, {"b.bin", "old b"}, {"gone.txt", "old gone"}}) {
            const auto at = box->localPath(aside + "/" + rel);
            fs::create_directories(at.parent_path());
            std::ofstream(at, std::ios::binary) << bytes;
        }
        // The run failed with a.txt on the box and b.bin not: their records say so.
        const auto a = box->localPath(boxCopy(root) + "/a.txt");
        fs::create_directories(a.parent_path());
        std::ofstream(a, std::ios::binary) << "new a";
        VBBackupModel m = addFolder(root, VBBackupStatusFailed, true);
        auto db = vbbackup::defaultDatabase();
        for (const auto& [rel, size, offset] :
             {std::tuple<std::string, int64_t, int64_t>{"a.txt", 5, 5}, {"b.bin", 400000, 0}}) {
            VBBackupFIleItem r;
            r.filePath = root + "/" + rel;
            r.itemID = VBBackupFIleItem::currentItemID(r.filePath);
            r.rootPath = root;
            r.fileSize = size;
            r.currentOffset = offset;
            struct stat st {};
            ASSERT_EQ(::stat(r.filePath.c_str(), &st), 0);
            r.modifiedDate = vbbackup::modificationText(st.st_mtime);
            ASSERT_TRUE(db->write([&] { db->addOrUpdate(r); }));
        }
        if (c.vanished) {
            fs::remove_all(root);
            pass();
            pass();
            EXPECT_EQ(boxFile(aside + "/gone.txt"), "old gone");
            continue;
        }
        // b.bin cannot reach the box in the first pass: the older copy stays.
        box->addFault(Fault::code("upload", -1110));
        pass();
        EXPECT_FALSE(record(root + "/b.bin")->isFinished());
        EXPECT_EQ(boxFile(aside + "/b.bin"), "old b");
        pass();
        EXPECT_TRUE(record(root + "/b.bin")->isFinished());
        ASSERT_TRUE(advanceUntil([&] { return !boxHas(aside); }, 0.25, 40))
            << "the set-aside copy stayed although the new copy is whole";
        expectBoxCopyMatches(root);
    }
}

TEST_F(IncrementalBackup, UnfinishedUploadsAreSentAgain) {
    const std::string root = localFolder("docs");
    writeFile(root + "/keep.txt", "k");
    VBBackupModel m = backedUp(root);
    {
        SCOPED_TRACE("cut in the middle");
        // The client sees the cut as a dropped connection (then the same pass goes on from the
        // partial) or as a failed write (then the next pass does): either way from the partial.
        const std::string data = randomBytes(900000, 3);
        writeFile(root + "/a.bin", data);
        box->clearJournal();
        box->addFault(Fault::cutAfter("upload", 300000));
        pass();
        auto r = record(root + "/a.bin");
        ASSERT_TRUE(r);
        if (!r->isFinished()) {
            pass();
        }
        EXPECT_TRUE(boxFile(boxCopy(root) + "/a.bin") == data);
        auto j = uploads();
        ASSERT_EQ(j.size(), 2u);
        EXPECT_EQ(j[0].offset, 0);
        EXPECT_EQ(j[0].bytes, 300000);
        EXPECT_EQ(j[1].offset, 300000);  // went on from the partial
        EXPECT_EQ(j[1].bytes, 600000);
    }
    {
        SCOPED_TRACE("grown while it was sent");
        const std::string first = randomBytes(700000, 4);
        writeFile(root + "/log.bin", first);
        box->addFault(Fault::stallAfter("upload", 100000));
        const auto before = stats().passesEnded;
        app->autoBackup();
        ASSERT_TRUE(waitUntil([&] { return box->stalledRequests() == 1; }));
        std::ofstream(root + "/log.bin", std::ios::app | std::ios::binary) << "appended";
        box->releaseStalls();
        ASSERT_TRUE(advanceUntil([&] { return stats().passesEnded > before; }));
        auto r = record(root + "/log.bin");
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->isFinished() && r->fileSize == 700000);
        pass();
        EXPECT_EQ(boxFile(boxCopy(root) + "/log.bin"), first + "appended");
        r = record(root + "/log.bin");
        EXPECT_TRUE(r->isFinished());
        EXPECT_EQ(r->fileSize, 700008);
    }
    {
        SCOPED_TRACE("an empty file counts as done only once it is on the box");
        writeFile(root + "/empty", "");
        box->addFault(Fault::code("upload", -1110));
        pass();
        auto r = record(root + "/empty");
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->isFinished());
        pass();
        EXPECT_TRUE(boxHas(boxCopy(root) + "/empty"));
        EXPECT_TRUE(record(root + "/empty")->isFinished());
    }
}

TEST_F(IncrementalBackup, PassesNeverOverlap) {
    const std::string root = localFolder("docs");
    for (int i = 0; i < 12; ++i) {
        writeFile(root + "/f" + std::to_string(i), randomBytes(300000, unsigned(i)));
    }
    addFolder(root, VBBackupStatusDone, true);
    box->addFault(Fault::stallAfter("upload", 1000, -1));
    app->autoBackup();
    ASSERT_TRUE(waitUntil([&] { return box->stalledRequests() == 4; }));
    quiet();
    EXPECT_EQ(box->stalledRequests(), 4);  // at most 4 uploads at once
    for (int i = 0; i < 3; ++i) {
        app->autoBackup();  // while the pass runs
    }
    box->clearFaults();
    ASSERT_TRUE(advanceUntil([&] { return stats().passesEnded == 2; }));
    quiet();
    EXPECT_EQ(stats().passesStarted, 2);
    EXPECT_EQ(stats().mostUploadsAtOnce, 4);
    EXPECT_EQ(stats().sameFileTwiceAtOnce, 0);
    expectBoxCopyMatches(root);
    // No two bodies of one file overlapped.
    auto j = uploads();
    for (size_t a = 0; a < j.size(); ++a) {
        for (size_t b = a + 1; b < j.size(); ++b) {
            if (j[a].path == j[b].path) {
                EXPECT_TRUE(j[a].ended < j[b].begun || j[b].ended < j[a].begun) << j[a].path;
            }
        }
    }
}

TEST_F(IncrementalBackup, AFileKeptByAnotherBackupFolderIsNotSentTwice) {
    const std::string outer = localFolder("outer");
    const std::string inner = outer + "/inner";
    writeFile(inner + "/x.txt", "x");
    addFolder(inner, VBBackupStatusDone, true);
    pass();
    ASSERT_TRUE(boxHas(boxCopy(inner) + "/x.txt"));
    addFolder(outer, VBBackupStatusDone, true);
    pass();
    EXPECT_FALSE(boxHas(boxCopy(outer) + "/inner/x.txt"));
    EXPECT_TRUE(boxHas(boxCopy(outer) + "/inner"));
}

// The text written after the set-aside copy is deleted goes to this file's own record only.
TEST_F(IncrementalBackup, TheUpdateAfterADeleteKeepsToItsRecord) {
    const std::string root = localFolder("docs");
    writeFile(root + "/a.txt", "a");
    backedUp(root);
    // Another user's record of the same local path.
    VBBackupFIleItem foreign;
    foreign.userName = "other";
    foreign.filePath = root + "/a.txt";
    foreign.itemID = VBBackupFIleItem::itemIDFor("other", serial, foreign.filePath);
    foreign.rootPath = root;
    foreign.modifiedDate = "untouched";
    auto db = vbbackup::defaultDatabase();
    db->write([&] { db->addOrUpdate(foreign); });
    writeFile(root + "/a.txt", "changed");
    setMtime(root + "/a.txt", 1717600000);
    pass();
    EXPECT_EQ(boxFile(boxCopy(root) + "/a.txt"), "changed");
    EXPECT_EQ(db->objectForPrimaryKey<VBBackupFIleItem>(foreign.itemID)->modifiedDate, "untouched");
}

}  // namespace
}  // namespace backuptest
