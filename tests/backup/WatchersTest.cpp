// Folder watchers, the backup hours, the daily reminder and the clean-up after a login, on
// virtual time with the wall clock set.

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "backup/VBBackupAppDelegate.h"
#include "backup/VBBackupManager.h"
#include "backup/VBBackupNotifications.h"
#include "backup/VBBackupRules.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/net/FileWatcher.h"
#include "platform/notify/UserNotificationCenter.h"
#include "tests/backup/support/BackupFixture.h"

namespace backuptest {
namespace {

namespace fs = std::filesystem;
using Fault = boxsim::BoxSim::Fault;

std::chrono::system_clock::time_point utc(int d, int h, int mi, int s) {
    std::tm t{};
    t.tm_year = 124;
    t.tm_mon = 5;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    return std::chrono::system_clock::from_time_t(timegm(&t));
}

class Watchers : public BackupFixture {
  protected:
    void SetUp() override {
        BackupFixture::SetUp();
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        clock->setWallTime(utc(1, 12, 0, 0));
        app = std::make_unique<VBBackupAppDelegate>();
        root = localFolder("docs");
        writeFile(root + "/a.txt", "a");
        folder = addFolder(root, VBBackupStatusDone, true);
    }
    void TearDown() override {
        app.reset();
        BackupFixture::TearDown();
        ::unsetenv("TZ");
        ::tzset();
    }
    void hours(const char* start, const char* end) {
        auto& d = plat::UserDefaults::standard();
        if (start) {
            d.setString("backupStartTime", start);
            d.setString("backupEndTime", end);
        } else {
            d.removeObject("backupStartTime");
            d.removeObject("backupEndTime");
        }
    }
    int64_t passes() { return app->incrementalBackup().stats().passesStarted; }
    // Lets a started pass finish (real replies), without moving virtual time.
    void finishPass() {
        waitUntil([&] { return !app->incrementalBackup().isRunning(); });
    }

    std::unique_ptr<VBBackupAppDelegate> app;
    std::string root;
    VBBackupModel folder;
};

// A change seen by a watcher starts a pass 5 s later when the hour then lies within the hours,
// end hour included.
TEST_F(Watchers, AWatcherEventPassesTheHoursTestFiveSecondsLater) {
    struct Case {
        const char* name;
        const char* start;
        const char* end;
        std::chrono::system_clock::time_point at;
        bool passes;
    } cases[] = {
        {"17:59:57 with 18 to 24: tested at 18:00:02", "18", "24", utc(1, 17, 59, 57), true},
        {"23:59:58 with 18 to 24: tested after midnight", "18", "24", utc(1, 23, 59, 58), false},
        {"20:30 with 18 to 20: end hour included", "18", "20", utc(1, 20, 30, 0), true},
        {"no hours stored, 00:30", nullptr, nullptr, utc(1, 0, 30, 0), true},
        {"no hours stored, 01:30", nullptr, nullptr, utc(1, 1, 30, 0), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hours(c.start, c.end);
        clock->setWallTime(c.at);
        const auto before = passes();
        app->folderChanged(root, plat::FileWatcher::kEntryAdded);
        clock->advance(4.9);
        EXPECT_EQ(passes(), before);
        clock->advance(0.1);
        EXPECT_EQ(passes(), before + (c.passes ? 1 : 0));
        finishPass();
    }
    {
        SCOPED_TRACE("a lost event counts as a change");
        hours("0", "24");
        const auto before = passes();
        app->folderChanged(root, plat::FileWatcher::kOverflow);
        clock->advance(5);
        EXPECT_EQ(passes(), before + 1);
        finishPass();
    }
}

TEST_F(Watchers, ARealWatcherSeesEntriesOfItsOwnFolderOnly) {
    hours("0", "24");
    app->registerFileObserverWithPath(root);
    ASSERT_TRUE(app->isWatching(root));
    fs::create_directories(root + "/sub");
    waitUntil([] { return false; }, 0.5);
    clock->advance(5);
    finishPass();
    const auto before = passes();
    writeFile(root + "/sub/deep.txt", "deep");  // inside a sub-folder: no event
    waitUntil([] { return false; }, 0.5);
    clock->advance(5);
    EXPECT_EQ(passes(), before);
    writeFile(root + "/top.txt", "top");
    ASSERT_TRUE(waitUntil([] { return false; }, 0.5) || true);
    clock->advance(5);
    EXPECT_EQ(passes(), before + 1);
    finishPass();
    EXPECT_TRUE(boxHas(boxCopy(root) + "/sub/deep.txt"));
    EXPECT_TRUE(boxHas(boxCopy(root) + "/top.txt"));
}

TEST_F(Watchers, ASecondRegistrationReplacesTheFirst) {
    hours("0", "24");
    app->registerFileObserverWithPath(root);
    app->registerFileObserverWithPath(root);
    writeFile(root + "/b.txt", "b");
    waitUntil([] { return false; }, 0.5);
    clock->advance(5);
    finishPass();
    clock->advance(5);
    finishPass();
    EXPECT_EQ(passes(), 1);  // one watcher, one event, one pass
    app->removeObserverForBackupPath(plat::Notification{"removeBackupTask", {}, {{"path", root}}});
    EXPECT_FALSE(app->isWatching(root));
    writeFile(root + "/c.txt", "c");
    waitUntil([] { return false; }, 0.5);
    clock->advance(5);
    EXPECT_EQ(passes(), 1);
}

// When the system's watch limit is reached the user is told once and such folders are backed
// up by timed passes within the hours.
TEST_F(Watchers, AtTheWatchLimitTimedPassesTakeOver) {
    app->setWatcherFactory([](const std::string&, std::function<void(unsigned)>, plat::Error* e) {
        *e = plat::posixError(ENOSPC, "inotify_add_watch");
        return std::unique_ptr<plat::FileWatcher>();
    });
    const std::string other = localFolder("other");
    app->registerFileObserverWithPath(root);
    app->registerFileObserverWithPath(other);
    EXPECT_TRUE(app->isTimed(root));
    EXPECT_TRUE(app->isTimed(other));
    auto& center = plat::UserNotificationCenter::defaultCenter();
    ASSERT_EQ(center.deliveredNotifications().size(), 1u);
    EXPECT_EQ(center.deliveredNotifications()[0].identifier,
              VBBackupAppDelegate::kWatchLimitIdentifier);
    hours("0", "24");
    clock->advance(VBBackupAppDelegate::kTimedPassInterval);
    EXPECT_EQ(passes(), 1);
    finishPass();
    hours("18", "20");  // 12:10 is outside
    clock->advance(VBBackupAppDelegate::kTimedPassInterval);
    EXPECT_EQ(passes(), 1);
    app->removeObserverForBackupPath(plat::Notification{"removeBackupTask", {}, {{"path", root}}});
    app->removeObserverForBackupPath(plat::Notification{"removeBackupTask", {}, {{"path", other}}});
    hours("0", "24");
    clock->advance(VBBackupAppDelegate::kTimedPassInterval);
    EXPECT_EQ(passes(), 1);
}

// New hours reschedule one daily reminder at the start hour; its delivery starts a pass
// whatever the hour; confirming hours starts a pass only inside them, end hour excluded.
TEST_F(Watchers, TheDailyReminder) {
    clock->setWallTime(utc(1, 19, 0, 0));
    hours("18", "20");
    app->configNewBackupTime();
    clock->runUntilIdle();
    auto& center = plat::UserNotificationCenter::defaultCenter();
    auto scheduled = center.scheduledNotifications();
    ASSERT_EQ(scheduled.size(), 1u);
    EXPECT_EQ(scheduled[0].title, "开始自动备份");
    EXPECT_EQ(scheduled[0].subtitle, "将自动备份如下文件夹：");
    EXPECT_EQ(scheduled[0].informativeText, "docs\n");
    EXPECT_TRUE(scheduled[0].deliveryDate == utc(1, 18, 0, 0));  // today, though passed
    EXPECT_EQ(scheduled[0].repeatInterval, std::chrono::minutes(1440));
    EXPECT_EQ(passes(), 1);  // 19:00 lies within 18 to 20
    finishPass();

    {
        SCOPED_TRACE("confirmed again at 20:30: replaced, no pass (end hour excluded)");
        clock->setWallTime(utc(1, 20, 30, 0));
        app->configNewBackupTime();
        clock->runUntilIdle();
        EXPECT_EQ(center.scheduledNotifications().size(), 1u);
        EXPECT_EQ(passes(), 1);
    }
    {
        SCOPED_TRACE("delivered tomorrow at 18:00, with hours that exclude it");
        hours("2", "3");
        clock->advance(21.5 * 3600 - 1);
        EXPECT_EQ(passes(), 1);
        EXPECT_TRUE(center.deliveredNotifications().empty());
        clock->advance(61);
        ASSERT_EQ(center.deliveredNotifications().size(), 1u);
        EXPECT_EQ(passes(), 2);
        finishPass();
        clock->advance(24 * 3600);
        EXPECT_EQ(passes(), 3);  // and every day after
        finishPass();
    }
    {
        SCOPED_TRACE("removed: no more deliveries");
        for (const auto& n : center.scheduledNotifications()) {
            center.removeScheduledNotification(n.identifier);
        }
        clock->advance(24 * 3600);
        EXPECT_EQ(passes(), 3);
    }
}

// The reminder outlives the program: the next launch arms it again at the stored start hour,
// with the folders it named, and it is delivered (and starts a pass) with nobody logged in.
// Once the backup list has removed it, a launch arms nothing.
TEST_F(Watchers, TheReminderIsArmedAgainAfterARestart) {
    clock->setWallTime(utc(1, 19, 0, 0));
    hours("18", "20");
    app->configNewBackupTime();
    clock->runUntilIdle();
    finishPass();
    app.reset();
    {
        SCOPED_TRACE("the next launch, the next day at 05:00, with the hours changed since");
        plat::testing::VirtualClock restarted(home());
        restarted.setWallTime(utc(2, 5, 0, 0));
        hours("7", "8");  // stored directly, as the hours window does (no confirmation)
        auto& center = plat::UserNotificationCenter::defaultCenter();
        EXPECT_TRUE(center.scheduledNotifications().empty());
        VBBackupAppDelegate launched;
        launched.restoreReminder();
        restarted.runUntilIdle();
        auto scheduled = center.scheduledNotifications();
        ASSERT_EQ(scheduled.size(), 1u);
        EXPECT_EQ(scheduled[0].title, "开始自动备份");
        EXPECT_EQ(scheduled[0].subtitle, "将自动备份如下文件夹：");
        EXPECT_EQ(scheduled[0].informativeText, "docs\n");
        EXPECT_TRUE(scheduled[0].deliveryDate == utc(2, 7, 0, 0));
        EXPECT_EQ(scheduled[0].repeatInterval, std::chrono::minutes(1440));
        EXPECT_EQ(launched.incrementalBackup().stats().passesStarted, 0);  // none at launch

        restarted.advance(2 * 3600 - 61);
        EXPECT_TRUE(center.deliveredNotifications().empty());
        restarted.advance(61);
        ASSERT_EQ(center.deliveredNotifications().size(), 1u);
        EXPECT_EQ(launched.incrementalBackup().stats().passesStarted, 1);

        // The backup list, left without folders, removes it for good.
        VBBackupAppDelegate::removeAllUserNotifications();
        EXPECT_TRUE(center.scheduledNotifications().empty());
    }
    plat::testing::VirtualClock again(home());
    VBBackupAppDelegate launched;
    launched.restoreReminder();
    again.runUntilIdle();
    EXPECT_TRUE(plat::UserNotificationCenter::defaultCenter().scheduledNotifications().empty());
}

// After a login: watchers for every folder of the user and box, and a full run left running
// goes on; its set-aside copy stays on the box until the run is done.
TEST_F(Watchers, TheCleanUpAfterALoginResumesARunningFolder) {
    const std::string running = localFolder("running");
    writeFile(running + "/r.bin", randomBytes(400000, 1));
    VBBackupModel r = addFolder(running, VBBackupStatusRunning);
    const std::string copy = boxCopy(running);
    writeFile(box->localPath(vbbackup::setAsidePath(copy) + "/r.bin").string(), "older");
    box->addFault(Fault::stallAfter("upload", 100000));
    Recorder finished(vbbackupnote::kBackupTaskFinished);
    app->deleteTempBackupFolder();
    ASSERT_TRUE(waitUntil([&] { return box->stalledRequests() == 1; }));
    EXPECT_TRUE(app->isWatching(root));
    EXPECT_TRUE(app->isWatching(running));
    EXPECT_TRUE(boxHas(vbbackup::setAsidePath(copy)));
    EXPECT_EQ(VBBackupManager::sharedInstance().runState(), VBBackupManager::RunState::Running);
    box->releaseStalls();
    ASSERT_TRUE(advanceUntil([&] { return finished.count() == 1; }));
    EXPECT_EQ(storedFolder(r.modelID)->backStatus, VBBackupStatusDone);
    EXPECT_EQ(boxFile(copy + "/r.bin").size(), 400000u);
    EXPECT_FALSE(boxHas(vbbackup::setAsidePath(copy)));
}

}  // namespace
}  // namespace backuptest
