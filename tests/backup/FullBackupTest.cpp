// The full backup of one folder against boxsim: what lands on the box, the box folder's
// set-aside copy, the records, and the ways a run ends.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "backup/VBBackupManager.h"
#include "backup/VBBackupNotifications.h"
#include "backup/VBBackupPrepare.h"
#include "backup/VBBackupRecordWriter.h"
#include "backup/VBBackupRules.h"
#include "platform/foundation/Dict.h"
#include "session/VBUserEntity.h"
#include "tests/backup/support/BackupFixture.h"
#include "transfer/VBBackupFIleItem.h"

namespace backuptest {
namespace {

namespace fs = std::filesystem;
using Fault = boxsim::BoxSim::Fault;

// Runs the one shared engine against the simulated box and gathers its reports in the members
// below. A test starts or resumes a folder, moves the virtual clock until a report comes, flushes
// the record writer and then compares the box with the local tree.
class FullBackup : public BackupFixture {
  protected:
    void SetUp() override {
        BackupFixture::SetUp();
        auto& engine = VBBackupManager::sharedInstance();
        // The engine outlives a single test, so each test sets the blocks again to have the
        // reports land in its own members.
        engine.setFinishBlock([this](int64_t s) { ended.push_back(s); });
        engine.setPauseBlock([this] { ++pauses; });
        engine.setProgressBlock([this](const std::string& t) { texts.push_back(t); });
    }
    // Starts a run of the folder (state 1) and waits for its end report; the status it ended
    // with, or 0 when none came.
    int64_t runFolder(const VBBackupModel& m, double seconds = 300) {
        // Counted before the start, so that a report made during the call itself is not missed.
        const size_t before = ended.size();
        VBBackupManager::sharedInstance().startBackupWithModel(m);
        return waitEnd(before, seconds);
    }
    // Waits for a report beyond the first `before` ones. Tests that pause and restart a run pass
    // the count from its start, which stays valid because a pause adds no end report.
    int64_t waitEnd(size_t before, double seconds = 300) {
        // With steps of half a second, the default 300 allows 1,200 steps, that is 600 virtual
        // seconds.
        advanceUntil([&] { return ended.size() > before; }, 0.5, int(seconds * 4));
        VBBackupRecordWriter::shared().flush();  // the run's last record changes
        return ended.size() > before ? ended.back() : 0;
    }
    // A few virtual seconds in which the engine settles.
    void quiet() {
        // The condition is never true, so all ten steps are used, 5 virtual seconds. Tests call
        // this before checking that something did not happen.
        advanceUntil([] { return false; }, 0.5, 10);
    }
    // Sends an operation the way the engine receives it, as a notification with the number as text
    // and a copy of the model. The tests use 1 to pause, 2 to go on and 3 to remove the folder.
    void operate(const VBBackupModel& m, int op) {
        plat::NotificationCenter::defaultCenter().post(
            vbbackupnote::kOperationToRequest, {},
            plat::Dict{{"item", std::make_shared<VBBackupModel>(m)},
                       {"operation", std::to_string(op)}});
    }
    std::vector<VBBackupFIleItem> records(const std::string& root) {
        // Record changes go through the writer, so they are flushed before the database is read.
        VBBackupRecordWriter::shared().flush();
        auto db = vbbackup::defaultDatabase();
        return vbbackup::fileItemsOfFolder(*db, "admin", serial, root);
    }
    // Even numbers land at the top and odd ones in "sub": 4 files give f0.bin, f2.bin, sub/f1.bin
    // and sub/f3.bin. The tests name these files directly. The seed i + 1 makes the contents
    // differ between files yet repeat from run to run.
    std::string makeTree(const std::string& name, int files, size_t size = 1000) {
        const std::string root = localFolder(name);
        for (int i = 0; i < files; ++i) {
            writeFile(root + (i % 2 ? "/sub/f" : "/f") + std::to_string(i) + ".bin",
                      randomBytes(size, unsigned(i + 1)));
        }
        return root;
    }
    // Puts `tree` on the box under `boxPath` (relative path -> bytes).
    void putBoxTree(const std::string& boxPath, const std::map<std::string, std::string>& tree) {
        // Writes straight into the box's storage, so the counts of requests and the journal stay
        // untouched.
        for (const auto& [rel, bytes] : tree) {
            writeFile(box->localPath(boxPath + "/" + rel).string(), bytes);
        }
    }
    void expectBoxCopyMatches(const std::string& root) {
        auto got = boxTree(boxCopy(root));
        auto want = expectedTree(root);
        // Equal sizes together with every wanted file present also rule out files left over on the
        // box.
        EXPECT_EQ(got.size(), want.size());
        for (const auto& [rel, bytes] : want) {
            EXPECT_TRUE(got.count(rel) && got[rel] == bytes) << rel;
        }
    }
    // The uploads of the journal in their journal order, for tests that look at the first or
    // second body. The list is a copy, so it has to be fetched again to see later ones.
    std::vector<boxsim::BoxJournal::Entry> uploads() const {
        auto j = box->journal();
        std::erase_if(j, [](const auto& e) { return e.action != "upload"; });
        return j;
    }
    VBBackupManager& engine() { return VBBackupManager::sharedInstance(); }

    // The status of each end report, in order. Several runs in one test add up here, which is why
    // waits compare sizes.
    std::vector<int64_t> ended;
    // Counts the engine's own pauses and those by the user alike.
    int pauses = 0;
    std::vector<std::string> texts;
};

TEST_F(FullBackup, AFirstRunThenARunOverTheOlderCopy) {
    const std::string root = makeTree("docs", 6);
    writeFile(root + "/sub/deep/c.txt", "c");
    VBBackupModel m = addFolder(root, VBBackupStatusRunning);
    ASSERT_EQ(runFolder(m), VBBackupStatusDone);
    EXPECT_EQ(box->requestCount("rename"), 0u);  // nothing to set aside the first time
    expectBoxCopyMatches(root);
    EXPECT_FALSE(boxHas(vbbackup::setAsidePath(boxCopy(root))));
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), "当前进度:100.00%");

    // Changed, removed and new files; the older copy goes aside while the new one is made.
    writeFile(root + "/f0.bin", "changed");
    fs::remove(root + "/sub/f1.bin");
    writeFile(root + "/new.txt", "new");
    // The first run left the stored status at done. It is set back to running before the folder is
    // started again.
    vbbackup::updateFolder(m.modelID, [](VBBackupModel& f) { f.backStatus = 1; });
    ASSERT_EQ(runFolder(m), VBBackupStatusDone);
    // Counts run over the whole test. The first run made no rename, so this one belongs to the
    // second run.
    EXPECT_EQ(box->requestCount("rename"), 1u);
    expectBoxCopyMatches(root);
    EXPECT_FALSE(boxHas(vbbackup::setAsidePath(boxCopy(root))));
    // Only files are checked for being finished, and folder records are passed over.
    for (const auto& r : records(root)) {
        EXPECT_TRUE(r.isDir || r.isFinished()) << r.filePath;
    }
}

TEST_F(FullBackup, AFolderWithoutFilesIsMadeOnce) {
    const std::string root = localFolder("空");
    writeFile(root + "/.profile", "hidden");
    writeFile(root + "/a~", "leftover");
    VBBackupModel m = addFolder(root, VBBackupStatusRunning);
    ASSERT_EQ(runFolder(m), VBBackupStatusDone);
    // Both local files fall under the skip rules, so no upload takes place that could bring the
    // box folder into being. The run has to make it with a request of its own.
    EXPECT_EQ(box->requestCount("mkdir"), 1u);
    EXPECT_EQ(box->requestCount("upload"), 0u);
    EXPECT_TRUE(boxHas(boxCopy(root)));
    EXPECT_TRUE(boxTree(boxCopy(root)).empty());
}

// An earlier run that did not finish left the older whole copy aside and part of the new one;
// a new run keeps the set-aside copy (no second rename) and makes no folder twice.
TEST_F(FullBackup, ASetAsideCopyItFindsIsKeptUntilDone) {
    const std::string root = makeTree("docs", 4);
    writeFile(root + "/sub/deep/c.txt", "c");
    const std::string copy = boxCopy(root);
    // "gone.txt" exists only in the older copy, so it would show up if that copy were merged into
    // the new one.
    putBoxTree(vbbackup::setAsidePath(copy), {{"f0.bin", "old"}, {"gone.txt", "old"}});
    // "sub" is there already with other bytes in f1.bin: the folder must be reused and the file
    // replaced.
    putBoxTree(copy, {{"sub/f1.bin", "partly new"}});
    VBBackupModel m = addFolder(root, VBBackupStatusRunning);
    ASSERT_EQ(runFolder(m), VBBackupStatusDone);
    EXPECT_EQ(box->requestCount("rename"), 0u);
    expectBoxCopyMatches(root);
    EXPECT_EQ(boxDirs(copy), expectedDirs(root));  // no "sub (1)"
    EXPECT_FALSE(boxHas(vbbackup::setAsidePath(copy)));
}

// A run stopped (the program killed) before its first upload, found in state 1 by the next
// session: whether it had set the older box copy aside is unknown, so it starts over; the
// box ends with the new tree and nothing of the older one.
TEST_F(FullBackup, ARunStoppedBeforeItsFirstUploadStartsOverAtTheRestart) {
    struct Case {
        const char* name;
        bool recordsWritten;  // the run's walk had written its records
        bool setAside;        // the run had set the older copy aside and made the new folder
        size_t renames;       // expected of the restarted run
    };
    const Case cases[] = {
        {"stopped before its walk was kept", false, false, 1},
        {"stopped before the older copy was set aside", true, false, 1},
        {"stopped after the older copy was set aside", true, true, 0},
    };
    // Each case gets a folder of its own, docs1 to docs3, so records of an earlier case cannot
    // steer a later one.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string root = makeTree("docs" + std::to_string(++n), 4);
        const std::string copy = boxCopy(root);
        const std::map<std::string, std::string> older = {{"f0.bin", "old"},
                                                          {"only-old.txt", "old"}};
        // The older copy lies under the set-aside name only where the stopped run had got that
        // far.
        putBoxTree(c.setAside ? vbbackup::setAsidePath(copy) : copy, older);
        if (c.setAside) {
            fs::create_directories(box->localPath(copy));
        }
        VBBackupModel m = addFolder(root, VBBackupStatusRunning);
        if (c.recordsWritten) {
            // Writes the records of the walk without starting the engine, which leaves the state
            // of a run stopped right after it.
            ASSERT_FALSE(vbbackup::prepareFullRun("admin", serial, root)->error);
        }
        // Request counts add up over the cases, so each case looks at the difference: 1, 1 and 0
        // renames.
        const auto renames = box->requestCount("rename");
        const size_t before = ended.size();
        // Enters by the path for a folder found running, not by a fresh start, as that path has to
        // decide where to begin.
        engine().resumeRunningFolder(m);
        ASSERT_EQ(waitEnd(before), VBBackupStatusDone);
        EXPECT_EQ(box->requestCount("rename") - renames, c.renames);
        expectBoxCopyMatches(root);
        EXPECT_FALSE(boxHas(copy + "/only-old.txt"));
        EXPECT_FALSE(boxHas(vbbackup::setAsidePath(copy)));
        engine().setModel(std::nullopt);
    }
}

// A run that cannot go on ends failed (3) at once, clears the engine and keeps every copy the
// box has.
TEST_F(FullBackup, ARunThatCannotGoOnEndsFailedAndKeepsTheBoxCopy) {
    const std::string root = makeTree("docs", 3);
    struct Case {
        const char* name;
        Fault fault;
        // The rename faults need an older copy: without one nothing is set aside and the fault
        // would never be met. The mkdir case goes without, so its run has no rename to make first.
        bool olderCopy;
    } cases[] = {
        {"get_info fails in transport", Fault::status("get_info", 500), true},
        {"rename fails in transport", Fault::status("rename", 502), true},
        {"the box refuses the rename", Fault::code("rename", -2041), true},
        {"mkdir fails in transport", Fault::status("mkdir", 500), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one local folder, so the box side is emptied to remove what the case
        // before left.
        fs::remove_all(box->localPath(backupFolder()));
        fs::create_directories(box->localPath(backupFolder()));
        const std::string copy = boxCopy(root);
        if (c.olderCopy) {
            putBoxTree(copy, {{"f0.bin", "old"}});
        }
        // A fault that was not met would otherwise strike in the next case.
        box->clearFaults();
        box->addFault(c.fault);
        VBBackupModel m = addFolder(root, VBBackupStatusRunning);
        Recorder finished(vbbackupnote::kBackupTaskFinished);
        ASSERT_EQ(runFolder(m), VBBackupStatusFailed);
        EXPECT_EQ(engine().runState(), VBBackupManager::RunState::Idle);
        auto stored = storedFolder(m.modelID);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->backStatus, VBBackupStatusFailed);
        EXPECT_TRUE(stored->isBackuped);
        EXPECT_EQ(finished.count(), 1u);
        if (c.olderCopy) {
            // Where the copy lies depends on how far the run came, so either name will do as long
            // as the old bytes are there.
            const bool kept = boxFile(copy + "/f0.bin") == "old" ||
                              boxFile(vbbackup::setAsidePath(copy) + "/f0.bin") == "old";
            EXPECT_TRUE(kept);
        }
        // The journal is not cleared between the cases, so this covers the earlier ones as well.
        EXPECT_EQ(uploads().size(), 0u);
    }
    {
        SCOPED_TRACE("no box folder for backups yet");
        VBUserEntity::sharedEntity().setBackupFolder("");
        VBBackupModel m = addFolder(root, VBBackupStatusRunning);
        EXPECT_EQ(runFolder(m), VBBackupStatusFailed);
    }
}

TEST_F(FullBackup, AnUnreadableFileFailsTheRunBeforeTheBoxChanges) {
    // A process that may read files of any mode, as root can, would read the file despite mode 0
    // and the run would not fail.
    if (!fileModesHold()) {
        GTEST_SKIP() << "this process reads files of any mode";
    }
    const std::string root = makeTree("docs", 3);
    const std::string copy = boxCopy(root);
    putBoxTree(copy, {{"f0.bin", "old"}});
    ::chmod((root + "/sub/f1.bin").c_str(), 0);
    VBBackupModel m = addFolder(root, VBBackupStatusRunning);
    ASSERT_EQ(runFolder(m), VBBackupStatusFailed);
    // No rename means that the file was found unreadable before the older copy was touched, so
    // that copy still has its usual name.
    EXPECT_EQ(box->requestCount("rename"), 0u);
    EXPECT_EQ(boxFile(copy + "/f0.bin"), "old");
    EXPECT_EQ(uploads().size(), 0u);
}

// The third of five uploads fails: the fourth and fifth are not started, the engine pauses the
// run itself, and the box's answering again restarts it. A pause by the user clears that mark.
TEST_F(FullBackup, FailedUploadsPauseTheRunUntilTheBoxAnswersAgain) {
    const std::string root = localFolder("five");
    for (int i = 0; i < 5; ++i) {
        writeFile(root + "/f" + std::to_string(i), randomBytes(5000, unsigned(i)));
    }
    const std::string copy = boxCopy(root);
    putBoxTree(copy, {{"old.txt", "older copy"}});
    VBBackupModel m = addFolder(root, VBBackupStatusRunning);
    const size_t before = ended.size();
    engine().startBackupWithModel(m);
    // Waits for the second body to end before adding the fault. Added sooner, it could hit the
    // first or second upload instead of the third.
    ASSERT_TRUE(waitUntil([&] {
        auto j = uploads();
        return j.size() == 2 && j[1].ended;
    }));
    box->addFault(Fault::code("upload", -1110));
    ASSERT_TRUE(advanceUntil([&] { return pauses == 1; }));
    quiet();
    // The refused third upload leaves no journal entry, so the count stays at 2. A fourth file
    // sent after it would raise it.
    EXPECT_EQ(uploads().size(), 2u);
    EXPECT_EQ(ended.size(), before);
    EXPECT_TRUE(engine().isAutoPause());
    EXPECT_EQ(engine().runState(), VBBackupManager::RunState::Holding);
    EXPECT_EQ(storedFolder(m.modelID)->backStatus, VBBackupStatusPaused);
    // A paused run is not over, so the older copy has to stay aside until a later end.
    EXPECT_EQ(boxFile(vbbackup::setAsidePath(copy) + "/old.txt"), "older copy");

    {
        SCOPED_TRACE("a pause by the user: the network does not restart it");
        // The engine is holding already. The user's pause changes only who paused it, and with
        // that whether a sign of life from the box may restart the run.
        operate(m, 1);
        quiet();
        EXPECT_FALSE(engine().isAutoPause());
        plat::NotificationCenter::defaultCenter().post(vbbackupnote::kHeartBeatAlive);
        quiet();
        EXPECT_EQ(engine().runState(), VBBackupManager::RunState::Holding);
    }
    // The engine's own pause again, then the heartbeat.
    box->addFault(Fault::code("upload", -1110));
    operate(m, 2);
    // The third pause: the engine's first, the user's, and now the engine's again after the second
    // fault.
    ASSERT_TRUE(advanceUntil([&] { return pauses == 3; }));
    EXPECT_TRUE(engine().isAutoPause());
    // The run restarts on the notice that the network is back. This works because the last pause
    // was the engine's own.
    plat::NotificationCenter::defaultCenter().post(vbbackupnote::kResumeNetwork);
    ASSERT_EQ(waitEnd(before), VBBackupStatusDone);
    expectBoxCopyMatches(root);
    EXPECT_FALSE(boxHas(vbbackup::setAsidePath(copy)));
    EXPECT_FALSE(engine().isAutoPause());
    // Each file went to the box once.
    auto j = uploads();
    // Two bodies before the first pause and three after it. A file sent again from the start would
    // make six.
    EXPECT_EQ(j.size(), 5u);
}

TEST_F(FullBackup, APauseBeforeTheFirstUploadHolds) {
    const std::string root = makeTree("docs", 3);
    VBBackupModel m = addFolder(root, VBBackupStatusRunning);
    // Holds the run at its look-up of the box, before it has sent a file, so the pause comes at a
    // known point.
    box->addFault(Fault::stalled("get_info"));
    const size_t before = ended.size();
    engine().startBackupWithModel(m);
    ASSERT_TRUE(waitUntil([&] { return box->stalledRequests() == 1; }));
    operate(m, 1);
    ASSERT_TRUE(advanceUntil([&] { return pauses == 1; }));
    // The held answer now arrives after the pause. It must not set the run going again, which the
    // checks after the quiet time show.
    box->releaseStalls();
    quiet();
    EXPECT_EQ(uploads().size(), 0u);
    EXPECT_EQ(storedFolder(m.modelID)->backStatus, VBBackupStatusPaused);
    EXPECT_EQ(engine().runState(), VBBackupManager::RunState::Holding);
    operate(m, 2);
    ASSERT_EQ(waitEnd(before), VBBackupStatusDone);
    expectBoxCopyMatches(root);
}

// Paused in the middle of a file, restarted: the file goes on from the box's partial and the
// progress counts what the box held.
TEST_F(FullBackup, APausedRunGoesOnFromTheBoxPartial) {
    // Larger than what the loopback connection holds in flight, so a partial stays.
    const int64_t kSize = 24 << 20;
    const std::string root = localFolder("big");
    writeFile(root + "/a.bin", randomBytes(size_t(kSize), 1));
    writeFile(root + "/b.bin", randomBytes(1000, 2));
    VBBackupModel m = addFolder(root, VBBackupStatusRunning);
    // Holds the first body once 700,000 bytes have come, so the pause falls in the middle of
    // a.bin.
    box->addFault(Fault::stallAfter("upload", 700000));
    const size_t before = ended.size();
    engine().startBackupWithModel(m);
    ASSERT_TRUE(waitUntil([&] { return box->stalledRequests() == 1; }));
    operate(m, 1);
    ASSERT_TRUE(advanceUntil([&] { return pauses == 1; }));
    box->releaseStalls();
    const std::string id = VBBackupFIleItem::currentItemID(root + "/a.bin");
    // Reads the stored offset anew at each call, and gives -1 while there is no record, so waiting
    // for a value above 0 covers both cases.
    auto offset = [&] {
        auto r = vbbackup::defaultDatabase()->objectForPrimaryKey<VBBackupFIleItem>(id);
        return r ? r->currentOffset : -1;
    };
    // The offset is not there the moment the pause is reported, so the test waits for it.
    ASSERT_TRUE(advanceUntil([&] { return offset() > 0; }));
    const int64_t held = offset();
    // Bytes already under way may still reach the box after the stall is released, so the partial
    // can be longer than 700,000.
    EXPECT_GE(held, 700000);
    ASSERT_LT(held, kSize);
    // Emptied so that the first text left is the first one after the restart.
    texts.clear();
    operate(m, 2);
    ASSERT_EQ(waitEnd(before), VBBackupStatusDone);
    auto j = uploads();
    // At least the cut body of a.bin, the rest of it, and b.bin.
    ASSERT_GE(j.size(), 3u);
    EXPECT_EQ(j[1].offset, held);
    // The second body carries just what was missing, so the two parts together make up the file
    // once.
    EXPECT_EQ(j[1].bytes, kSize - held);
    expectBoxCopyMatches(root);
    ASSERT_FALSE(texts.empty());
    char first[64];
    // The first report counts what the box held plus 204,800 bytes, but no more than the file, out
    // of both files' bytes. With 700,000 held that is 904,800 of 25,166,824, shown as 3.60%.
    std::snprintf(first, sizeof first, "当前进度:%.2lf%%",
                  double(std::min<int64_t>(held + 204800, kSize)) / double(kSize + 1000) * 100.0);
    EXPECT_EQ(texts.front(), first);
}

TEST_F(FullBackup, RemovalEndsTheRunAndKeepsWhatTheBoxHas) {
    const std::string root = localFolder("big");
    writeFile(root + "/a.bin", randomBytes(1000000, 1));
    const std::string copy = boxCopy(root);
    struct Case {
        const char* name;
        Fault fault;
        bool pauseFirst;
        // True only where a body is on its way at the removal, as only then is the deletion of the
        // partial checked.
        bool stopsAnUpload;
    } cases[] = {
        {"running, in the middle of a file", Fault::stallAfter("upload", 300000), false, true},
        {"paused", Fault::stallAfter("upload", 300000), true, false},
        {"stalled before its uploads", Fault::stalled("get_info"), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears kept and set-aside copies of the case before, then puts the older copy back in
        // its usual place.
        fs::remove_all(box->localPath(backupFolder()));
        putBoxTree(copy, {{"a.bin", "older"}});
        box->clearJournal();
        box->clearFaults();
        box->addFault(c.fault);
        VBBackupModel m = addFolder(root, VBBackupStatusRunning);
        Recorder stopped(vbbackupnote::kTransmitStopped);
        engine().startBackupWithModel(m);
        ASSERT_TRUE(waitUntil([&] { return box->stalledRequests() == 1; }));
        if (c.pauseFirst) {
            operate(m, 1);
            ASSERT_TRUE(advanceUntil(
                [&] { return engine().runState() == VBBackupManager::RunState::Holding; }));
            vbbackup::updateFolder(m.modelID, [](VBBackupModel& f) { f.backStatus = 4; });
        }
        operate(m, 3);
        // The report has to come while the box is still stalled: a removal does not wait for the
        // request under way.
        ASSERT_TRUE(advanceUntil([&] { return stopped.count() == 1; }));
        box->releaseStalls();
        quiet();
        // Checked again after the late answer and some quiet time: it must bring neither a second
        // report nor a new run.
        EXPECT_EQ(stopped.count(), 1u);
        EXPECT_EQ(engine().runState(), VBBackupManager::RunState::Idle);
        if (c.stopsAnUpload) {
            // The stopped upload's partial is deleted.
            const std::string partial =
                copy + "/a.bin.temptd_" + VBBackupFIleItem::currentItemID(root + "/a.bin");
            EXPECT_TRUE(advanceUntil([&] { return !boxHas(partial); }));
        }
        // The older whole copy is still on the box, and in sight: under the folder's name, or
        // (when the run had set it aside) under its kept name, never hidden as "_temp".
        ASSERT_TRUE(advanceUntil([&] { return !boxHas(vbbackup::setAsidePath(copy)); }))
            << "the older copy stayed hidden";
        // A run stalled at its look-up has not moved the copy, while one stopped during an upload
        // had set it aside, so either name may hold it.
        const bool kept = boxFile(copy + "/a.bin") == "older" ||
                          boxFile(vbbackup::keptCopyPath(copy, 1) + "/a.bin") == "older";
        EXPECT_TRUE(kept);
        fs::remove_all(box->localPath(vbbackup::keptCopyPath(copy, 1)));
    }
    {
        SCOPED_TRACE("the kept name taken already");
        fs::remove_all(box->localPath(backupFolder()));
        putBoxTree(copy, {{"a.bin", "older"}});
        // With number 1 in use, the older copy has to go to number 2, and the copy under number 1
        // must keep its bytes.
        putBoxTree(vbbackup::keptCopyPath(copy, 1), {{"a.bin", "oldest"}});
        box->clearFaults();
        box->addFault(Fault::stallAfter("upload", 300000));
        VBBackupModel m = addFolder(root, VBBackupStatusRunning);
        Recorder stopped(vbbackupnote::kTransmitStopped);
        engine().startBackupWithModel(m);
        ASSERT_TRUE(waitUntil([&] { return box->stalledRequests() == 1; }));
        operate(m, 3);
        ASSERT_TRUE(advanceUntil([&] { return stopped.count() == 1; }));
        box->releaseStalls();
        ASSERT_TRUE(advanceUntil([&] { return !boxHas(vbbackup::setAsidePath(copy)); }));
        EXPECT_EQ(boxFile(vbbackup::keptCopyPath(copy, 1) + "/a.bin"), "oldest");
        EXPECT_EQ(boxFile(vbbackup::keptCopyPath(copy, 2) + "/a.bin"), "older");
    }
}

TEST_F(FullBackup, AFileThatVanishesIsSkipped) {
    const std::string root = localFolder("docs");
    writeFile(root + "/a.bin", randomBytes(500000, 1));
    writeFile(root + "/b.bin", "soon gone");
    writeFile(root + "/c.bin", "c");
    VBBackupModel m = addFolder(root, VBBackupStatusRunning);
    // Holds the run inside a.bin, so that b.bin is already part of the run but not yet begun when
    // it is removed from the disk.
    box->addFault(Fault::stallAfter("upload", 100000));
    const size_t before = ended.size();
    engine().startBackupWithModel(m);
    ASSERT_TRUE(waitUntil([&] { return box->stalledRequests() == 1; }));
    fs::remove(root + "/b.bin");
    box->releaseStalls();
    ASSERT_EQ(waitEnd(before), VBBackupStatusDone);
    // The expected tree is read from the disk now, after the removal, so it consists of a.bin and
    // c.bin.
    expectBoxCopyMatches(root);
    EXPECT_FALSE(boxHas(boxCopy(root) + "/b.bin"));
}

// A restart finds the files whose records are not finished: none left finishes done at once;
// two files marked as begun are each sent once, one after the other.
TEST_F(FullBackup, ARestartStartsOneChain) {
    const std::string root = localFolder("docs");
    const std::string a = randomBytes(600000, 1), b = randomBytes(600000, 2);
    writeFile(root + "/a.bin", a);
    writeFile(root + "/b.bin", b);
    VBBackupModel m = addFolder(root, VBBackupStatusRunning);
    ASSERT_EQ(runFolder(m), VBBackupStatusDone);
    {
        SCOPED_TRACE("nothing unfinished");
        vbbackup::updateFolder(m.modelID, [](VBBackupModel& f) { f.backStatus = 1; });
        box->clearJournal();
        const size_t before = ended.size();
        // Passes the stored folder and not `m`, whose fields date from before the first run.
        engine().resumeRunningFolder(*storedFolder(m.modelID));
        ASSERT_EQ(waitEnd(before), VBBackupStatusDone);
        EXPECT_EQ(uploads().size(), 0u);
    }
    // Both records marked as begun, with partials of their files on the box.
    const std::string copy = boxCopy(root);
    for (const auto& [name, bytes] : {std::pair{"a.bin", a}, std::pair{"b.bin", b}}) {
        const std::string local = root + "/" + name;
        // The record says 0 while the box holds 250,000 bytes. The offsets checked below can
        // therefore only come from asking the box.
        vbbackup::updateFileItem(VBBackupFIleItem::currentItemID(local), [](auto& r) {
            r.currentOffset = 0;
            r.isCurrent = true;
        });
        // Takes the whole copy away, so the partial written next is all the box has of this file.
        fs::remove(box->localPath(copy + "/" + name));
        writeFile(
            box->localPath(copy + "/" + name + ".temptd_" + VBBackupFIleItem::currentItemID(local))
                .string(),
            bytes.substr(0, 250000));
    }
    vbbackup::updateFolder(m.modelID, [](VBBackupModel& f) { f.backStatus = 1; });
    box->clearJournal();
    const size_t before = ended.size();
    engine().resumeRunningFolder(*storedFolder(m.modelID));
    ASSERT_EQ(waitEnd(before), VBBackupStatusDone);
    auto j = uploads();
    // Two records are marked as current. If each started a chain of its own, files could be sent
    // twice or side by side.
    ASSERT_EQ(j.size(), 2u);
    EXPECT_EQ(j[0].offset, 250000);
    EXPECT_EQ(j[1].offset, 250000);
    EXPECT_LT(j[0].ended, j[1].begun);  // one after the other
    EXPECT_EQ(boxFile(copy + "/a.bin"), a);
    EXPECT_EQ(boxFile(copy + "/b.bin"), b);
}

TEST_F(FullBackup, OperationsForAnotherFolderChangeNothing) {
    const std::string root = makeTree("docs", 2, 400000);
    VBBackupModel m = addFolder(root, VBBackupStatusRunning);
    VBBackupModel other = addFolder(localFolder("other"), VBBackupStatusRunning);
    // Keeps the run of `m` in the middle of a file while the operations for the other folder
    // arrive.
    box->addFault(Fault::stallAfter("upload", 100000));
    const size_t before = ended.size();
    engine().startBackupWithModel(m);
    ASSERT_TRUE(waitUntil([&] { return box->stalledRequests() == 1; }));
    // Pause, remove and go on, all naming a folder that the engine is not running.
    for (int op : {1, 3, 2}) {
        operate(other, op);
    }
    quiet();
    EXPECT_EQ(pauses, 0);
    EXPECT_EQ(engine().runState(), VBBackupManager::RunState::Running);
    EXPECT_EQ(storedFolder(other.modelID)->backStatus, VBBackupStatusRunning);
    engine().startBackupWithModel(m);  // the folder it runs: not a second run
    box->releaseStalls();
    ASSERT_EQ(waitEnd(before), VBBackupStatusDone);
    // One body for each of the two files. A second run of the same folder would have added more.
    EXPECT_EQ(uploads().size(), 2u);
}

using FullBackupSlow = FullBackup;

// The tree of the issue: 3 levels, 2,000 files, hidden files at the top and deep, "sb-" and "~"
// names, a link looping to an ancestor, empty folders, Chinese names, empty files and one
// 256 MiB file.
TEST_F(FullBackupSlow, CopiesAWholeTreeUnderTheSkipRules) {
    const std::string root = localFolder("照片 2024");
    int n = 0;
    for (int a = 0; a < 10; ++a) {
        for (int b = 0; b < 10; ++b) {
            const std::string dir = root + "/层" + std::to_string(a) + "/sub " + std::to_string(b);
            // Makes 10 x 10 x 19 = 1,900 files of 0 to 666 bytes. `n` runs on across the folders,
            // so each file has its own seed, and c = 0 gives an empty file in each of them.
            for (int c = 0; c < 19; ++c, ++n) {
                writeFile(dir + "/文件 " + std::to_string(c) + ".txt",
                          randomBytes(static_cast<size_t>(c * 37), unsigned(n)));
            }
        }
    }
    writeFile(root + "/.profile", "hidden at the top");
    writeFile(root + "/层0/.hidden-deep", "kept: not at the top");
    writeFile(root + "/层1/sub 1/sb-notes", "skipped");
    writeFile(root + "/层1/backup~", "skipped");
    writeFile(root + "/.cache/inside", "skipped: below a hidden top folder");
    writeFile(root + "/empty.bin", "");
    writeFile(root + "/层2/空.txt", "");
    fs::create_directories(root + "/空文件夹/更深");
    // The target counts from the link's own folder, so it leads back to the root. A walk that
    // followed such links would go round in circles.
    fs::create_symlink("..", root + "/层3/loop");
    std::string big = randomBytes(256u << 20, 7);
    writeFile(root + "/big.bin", big);
    big.clear();
    const auto expected = expectedTree(root);
    // These checks are on the helper that works out the expected tree: if it dropped or kept the
    // wrong files, the comparison below would prove little.
    ASSERT_GE(expected.size(), 1900u);
    ASSERT_FALSE(expected.count(".profile"));
    ASSERT_TRUE(expected.count("层0/.hidden-deep"));
    ASSERT_FALSE(expected.count("层1/sub 1/sb-notes"));

    VBBackupModel m = addFolder(root, VBBackupStatusRunning);
    Recorder finished(vbbackupnote::kBackupTaskFinished);
    Recorder observe(vbbackupnote::kAddFileObserver);
    // Taken before the run, so that only its own requests count.
    const auto mkdirsBefore = box->requestCount("mkdir");
    ASSERT_EQ(runFolder(m, 900), VBBackupStatusDone);

    const std::string copy = boxCopy(root);
    auto got = boxTree(copy);
    EXPECT_EQ(got.size(), expected.size());
    for (const auto& [rel, bytes] : expected) {
        ASSERT_TRUE(got.count(rel)) << rel;
        // Compared inside ASSERT_TRUE so that a mismatch names the file and does not print its
        // contents, up to 256 MiB.
        ASSERT_TRUE(got[rel] == bytes) << rel;
    }
    EXPECT_EQ(boxDirs(copy), expectedDirs(root));
    // One mkdir per sub-folder and none for the folder itself.
    EXPECT_EQ(box->requestCount("mkdir") - mkdirsBefore, expectedDirs(root).size());
    EXPECT_FALSE(boxHas(vbbackup::setAsidePath(copy)));
    auto stored = storedFolder(m.modelID);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->backStatus, VBBackupStatusDone);
    EXPECT_TRUE(stored->isBackuped);
    EXPECT_NE(stored->backupTime, "--:--");
    ASSERT_EQ(finished.count(), 1u);
    // A finished run also asks once for the folder to be watched, and the notice carries the local
    // path.
    ASSERT_EQ(observe.count(), 1u);
    EXPECT_EQ(observe.all()[0].userInfo.string("path"), root);
    for (const auto& r : records(root)) {
        if (!r.isDir) {
            EXPECT_TRUE(r.isFinished()) << r.filePath;
            // A file still marked as current would look begun to a later restart and be taken up
            // again.
            EXPECT_FALSE(r.isCurrent) << r.filePath;
        }
    }
    EXPECT_EQ(VBBackupManager::sharedInstance().runState(), VBBackupManager::RunState::Idle);
}

}  // namespace
}  // namespace backuptest
