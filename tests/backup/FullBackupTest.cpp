// The full backup of one folder against boxsim: what lands on the box, the box folder's
// set-aside copy, the records, and the ways a run ends.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "backup/VBBackupManager.h"
#include "backup/VBBackupNotifications.h"
#include "backup/VBBackupRules.h"
#include "platform/foundation/Dict.h"
#include "tests/backup/support/BackupFixture.h"
#include "transfer/VBBackupFIleItem.h"

namespace backuptest {
namespace {

namespace fs = std::filesystem;
using Fault = boxsim::BoxSim::Fault;

class FullBackup : public BackupFixture {
  protected:
    // Starts a run of the folder (state 1) and waits for its end report; the status it ended
    // with, or 0 when none came.
    int64_t runFolder(const VBBackupModel& m, double seconds = 300) {
        auto& engine = VBBackupManager::sharedInstance();
        int64_t status = 0;
        engine.setFinishBlock([&](int64_t s) { status = s; });
        engine.startBackupWithModel(m);
        advanceUntil([&] { return status != 0; }, 0.5, int(seconds * 4));
        engine.setFinishBlock(nullptr);
        return status;
    }
    std::vector<VBBackupFIleItem> records(const std::string& root) {
        auto db = vbbackup::defaultDatabase();
        return vbbackup::fileItemsOfFolder(*db, "admin", serial, root);
    }
};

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
    fs::create_symlink("..", root + "/层3/loop");
    std::string big = randomBytes(256u << 20, 7);
    writeFile(root + "/big.bin", big);
    big.clear();
    const auto expected = expectedTree(root);
    ASSERT_GE(expected.size(), 1900u);
    ASSERT_FALSE(expected.count(".profile"));
    ASSERT_TRUE(expected.count("层0/.hidden-deep"));
    ASSERT_FALSE(expected.count("层1/sub 1/sb-notes"));

    VBBackupModel m = addFolder(root, VBBackupStatusRunning);
    Recorder finished(vbbackupnote::kBackupTaskFinished);
    Recorder observe(vbbackupnote::kAddFileObserver);
    const auto mkdirsBefore = box->requestCount("mkdir");
    ASSERT_EQ(runFolder(m, 600), VBBackupStatusDone);

    const std::string copy = boxCopy(root);
    auto got = boxTree(copy);
    EXPECT_EQ(got.size(), expected.size());
    for (const auto& [rel, bytes] : expected) {
        ASSERT_TRUE(got.count(rel)) << rel;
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
    ASSERT_EQ(observe.count(), 1u);
    EXPECT_EQ(observe.all()[0].userInfo.string("path"), root);
    for (const auto& r : records(root)) {
        if (!r.isDir) {
            EXPECT_TRUE(r.isFinished()) << r.filePath;
            EXPECT_FALSE(r.isCurrent) << r.filePath;
        }
    }
    EXPECT_EQ(VBBackupManager::sharedInstance().runState(), VBBackupManager::RunState::Idle);
}

}  // namespace
}  // namespace backuptest
