// The backup folder list window offscreen on the virtual clock, with the real engine against
// boxsim: opening and its start, adding (limit, duplicates, unreadable folders, hours), both
// deleting roads, new hours, the next waiting folder, open on the box, and the end of a run
// while the window is closed.

#include <sys/stat.h>

#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include <filesystem>

#include "backup/VBBackupManager.h"
#include "backup/VBBackupNotifications.h"
#include "backup/VBBackupRules.h"
#include "backup/ui/VBM5BackupTimeWindowController.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/notify/UserNotificationCenter.h"
#include "platform/ui/testing/UiTesting.h"
#include "session/VBUserEntity.h"
#include "session/ui/KKProgressHUD.h"
#include "tests/backup/ui/BackupListFixture.h"

namespace backuptest {
namespace {

namespace fs = std::filesystem;
using Fault = boxsim::BoxSim::Fault;
using Kind = plat::ui::testing::ShownDialog::Kind;

class BackupList : public BackupListFixture {
  protected:
    void scheduleReminder() {
        plat::UserNotification n;
        n.identifier = "reminder";
        n.title = "开始自动备份";
        n.deliveryDate = std::chrono::system_clock::now() + std::chrono::hours(3);
        n.repeatInterval = std::chrono::hours(24);
        plat::UserNotificationCenter::defaultCenter().scheduleNotification(n);
    }
    size_t reminders() {
        return plat::UserNotificationCenter::defaultCenter().scheduledNotifications().size();
    }
    std::string hoursText() { return list()->backupTimeDescLabel->text().toStdString(); }
    // Presses 删除 of a row and answers the question with 取消 (0) or 确定 (1).
    void deleteRow(int row, int answer) {
        dialogs->answer(answer);
        press(ops(row)->deleteButton);
        settle();
        ASSERT_FALSE(dialogs->shown().empty());
        const auto& a = dialogs->shown().back().alert;
        EXPECT_EQ(a.messageText, "自动备份");
        EXPECT_EQ(a.informativeText, "是否取消备份？");
        EXPECT_EQ(a.buttons, (std::vector<std::string>{"取消", "确定"}));
    }
};

TEST_F(BackupList, OpeningShowsTheFixedTextsAndStoresDefaultHoursOnce) {
    struct Case {
        const char* name;
        std::optional<std::string> start, end;
        const char* shown;
        std::optional<std::string> endAfter;
    } cases[] = {
        {"neither stored", {}, {}, "文件夹将在18点到24点自动备份", "24"},
        {"only the start", "8", {}, "文件夹将在8点到点自动备份", {}},
        {"both", "6", "9", "文件夹将在6点到9点自动备份", "9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& d = plat::UserDefaults::standard();
        d.removeObject("backupStartTime");
        d.removeObject("backupEndTime");
        if (c.start)
            d.setString("backupStartTime", *c.start);
        if (c.end)
            d.setString("backupEndTime", *c.end);
        scheduleReminder();
        open();
        EXPECT_EQ(hoursText(), c.shown);
        EXPECT_EQ(d.string("backupEndTime"), c.endAfter);
        EXPECT_EQ(reminders(), 1u);  // opening leaves the daily reminder alone
        closeList();
    }
    open();
    EXPECT_EQ(wc->window()->windowTitle().toStdString(), "自动备份");
    EXPECT_EQ(list()->titleLabel->text().toStdString(), "自动备份文件夹");
    EXPECT_EQ(list()->titleDescLabel->text().toStdString(), "最多备份10个文件夹");
    EXPECT_EQ(list()->addBackupFolder->text().toStdString(), "添加备份文件夹");
    EXPECT_EQ(list()->setupBackupTimeButton->text().toStdString(), "设置备份时间");
    EXPECT_EQ(list()->setupBackupTimeButton->objectName().toStdString(), "setupBackupTime");
    const char* headers[] = {"文件夹", "最近备份时间", "状态"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(table()->headerLabel(i)->text().toStdString(), headers[i]);
    }
}

// Which waiting row opening starts: the first, with nothing running or paused, inside the
// hours with the end hour excluded; its last backup time stays.
TEST_F(BackupList, OpeningStartsTheFirstWaitingFolderOnlyWhenAllowed) {
    struct Case {
        const char* name;
        int hour;
        const char* end;
        std::vector<int64_t> states;
        int started;  // row, -1: none
    } cases[] = {
        {"inside", 12, "24", {2, 5, 5}, 1},
        {"the end hour is outside", 22, "22", {5, 5}, -1},
        {"before the start", 5, "24", {5}, -1},
        {"a paused row below", 12, "24", {5, 4}, -1},
        {"a paused row above", 12, "24", {4, 3, 5}, -1},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& m : vbbackup::foldersOfCurrentUser()) {
            vbbackup::deleteFolder(m.modelID);
        }
        setHours("6", c.end);
        setHour(c.hour);
        std::vector<VBBackupModel> ms;
        for (int64_t s : c.states) {
            ms.push_back(folder(std::string("c") + std::to_string(n++), s, 1, 10));
        }
        open();
        ASSERT_EQ(rows(), int(ms.size()));
        for (size_t i = 0; i < ms.size(); ++i) {
            const int64_t want = int(i) == c.started ? VBBackupStatusRunning : c.states[i];
            EXPECT_EQ(stored(ms[i]), want) << i;
        }
        if (c.started >= 0) {
            EXPECT_EQ(statusText(c.started).rfind("正在备份", 0) == 0 ||
                          statusText(c.started).rfind("当前进度", 0) == 0,
                      true)
                << statusText(c.started);
            ASSERT_TRUE(waitIdle());
            auto done = storedFolder(ms[size_t(c.started)].modelID);
            EXPECT_EQ(done->backStatus, VBBackupStatusDone);
            EXPECT_EQ(statusText(c.started), "完成");
        }
        closeList();
    }
}

TEST_F(BackupList, AddingHonoursTheLimitDuplicatesAndUnreadableFolders) {
    setHours("0", "24");
    // Nine folders of this user and box (done), one of another user, one of another box.
    std::vector<std::string> paths;
    for (int i = 0; i < 9; ++i) {
        paths.push_back(localFolder("d" + std::to_string(i)));
        addFolder(paths.back(), VBBackupStatusDone);
    }
    const std::string shared = localFolder("shared");
    writeFile(shared + "/a.txt", "a");
    {
        VBBackupModel other = VBBackupModel::folderWithPath(shared);
        other.userName = "someone";
        other.modelID = VBBackupModel::modelIDFor("someone", serial, shared);
        other.backStatus = VBBackupStatusDone;
        vbbackup::writeFolder(other);
    }
    open();
    ASSERT_EQ(rows(), 9);

    // Already stored (a row): refused on the HUD for one second.
    choose(paths[3]);
    EXPECT_EQ(hudText(), "已添加过该文件夹，请勿重复添加");
    clock->advance(0.9);
    EXPECT_TRUE(hudShows());
    clock->advance(0.1 + KKProgressHUD::kFadeSeconds + 0.05);  // dismissed, faded out
    EXPECT_FALSE(hudShows());
    EXPECT_EQ(rows(), 9);
    // The same path with a trailing separator is the same folder.
    choose(paths[3] + "/");
    EXPECT_EQ(hudText(), "已添加过该文件夹，请勿重复添加");
    clock->advance(1.3);

    // A folder this user cannot read: a clear message, nothing stored.
    if (fileModesHold()) {
        const std::string closed = localFolder("closed");
        ::chmod(closed.c_str(), 0);
        choose(closed, 0);
        ASSERT_FALSE(dialogs->shown().empty());
        EXPECT_EQ(dialogs->shown().back().alert.informativeText,
                  VBM5AutoBackupViewController::kUnreadableFolderText);
        EXPECT_FALSE(vbbackup::folderWithPath(closed));
        ::chmod(closed.c_str(), 0755);
    }
    dialogs->cancelPanel();
    QTest::mouseClick(list()->addBackupFolder, Qt::LeftButton);
    settle();
    EXPECT_EQ(rows(), 9);

    // The tenth (stored for another user only) is accepted, starts at once and runs.
    choose(shared);
    ASSERT_EQ(rows(), 10);
    auto added = vbbackup::folderWithPath(shared);
    ASSERT_TRUE(added);
    EXPECT_EQ(added->userName, "admin");
    EXPECT_EQ(added->backupTime, "--:--");
    EXPECT_EQ(added->backStatus, VBBackupStatusRunning);
    EXPECT_EQ(VBBackupManager::sharedInstance().model()->backupPath, shared);

    // With ten rows any choice ends in the alert, after the panel.
    choose(localFolder("eleventh"), 0);
    EXPECT_EQ(dialogs->shown().back().kind, Kind::SheetAlert);
    EXPECT_EQ(dialogs->shown().back().alert.messageText, "提醒");
    EXPECT_EQ(dialogs->shown().back().alert.informativeText, "最多备份10个文件夹");
    EXPECT_EQ(rows(), 10);
    EXPECT_EQ(vbbackup::foldersOfCurrentUser().size(), 10u);
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(boxFile(boxCopy(shared) + "/a.txt"), "a");
}

// A duplicate stored for this user and box but not among the rows (stored after opening) is
// refused too.
TEST_F(BackupList, ADuplicateStoredAfterOpeningIsRefused) {
    open();
    const std::string p = localFolder("late");
    addFolder(p, VBBackupStatusDone);
    choose(p);
    EXPECT_EQ(hudText(), "已添加过该文件夹，请勿重复添加");
    EXPECT_EQ(rows(), 0);
    clock->advance(0.3);  // faded in, still shown
    EXPECT_FALSE(plat::ui::testing::saveArtifact(wc->window(), "backup_list_duplicate").empty());
}

// The hours test of adding includes the end hour; anything running or paused makes it wait.
TEST_F(BackupList, AnAddedFolderStartsOrWaits) {
    struct Case {
        const char* name;
        int hour;
        int64_t other;  // 0: no other row
        int64_t want;
    } cases[] = {
        {"end hour included", 22, 0, VBBackupStatusRunning},
        {"after the end", 23, 0, VBBackupStatusWaiting},
        {"a paused row", 12, VBBackupStatusPaused, VBBackupStatusWaiting},
        {"a done row", 12, VBBackupStatusDone, VBBackupStatusRunning},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& m : vbbackup::foldersOfCurrentUser()) {
            vbbackup::deleteFolder(m.modelID);
        }
        setHours("6", "22");
        setHour(c.hour);
        if (c.other) {
            folder("o" + std::to_string(n), c.other, 1, 10);
        }
        open();
        const std::string p = localFolder("n" + std::to_string(n++));
        writeFile(p + "/x", "x");
        choose(p);
        auto m = vbbackup::folderWithPath(p);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->backStatus, c.want);
        EXPECT_EQ(statusText(rows() - 1),
                  c.want == VBBackupStatusWaiting ? "等待备份…" : "正在备份…");
        ASSERT_TRUE(waitIdle());
        closeList();
    }
}

// Deleting a folder that is done, failed or waiting: asked first, then the record, its file
// records and the row go, the watcher is told, and no waiting folder starts.
TEST_F(BackupList, DeletingAFolderThatIsNotRunning) {
    setHours("6", "22");
    setHour(23);
    const std::string done = localFolder("done");
    writeFile(done + "/a", "a");
    VBBackupModel d = addFolder(done, VBBackupStatusRunning);
    // A real run makes the file records.
    VBBackupManager::sharedInstance().startBackupWithModel(d);
    ASSERT_TRUE(waitIdle());
    ASSERT_EQ(stored(d), VBBackupStatusDone);
    ASSERT_FALSE(
        vbbackup::fileItemsOfFolder(*vbbackup::defaultDatabase(), "admin", serial, done).empty());
    VBBackupModel w = folder("wait", VBBackupStatusWaiting, 1, 10);
    open();  // outside the hours: the waiting folder waits
    ASSERT_EQ(rows(), 2);
    scheduleReminder();

    Recorder removed(vbbackupnote::kRemoveBackupTask);
    Recorder ops3(vbbackupnote::kOperationToRequest);
    deleteRow(0, 0);  // 取消
    EXPECT_EQ(rows(), 2);
    EXPECT_EQ(stored(d), VBBackupStatusDone);

    setHour(12);  // inside now: still no waiting folder starts on this road
    deleteRow(0, 1);
    EXPECT_EQ(rows(), 1);
    EXPECT_EQ(stored(d), 0);
    EXPECT_TRUE(
        vbbackup::fileItemsOfFolder(*vbbackup::defaultDatabase(), "admin", serial, done).empty());
    ASSERT_EQ(removed.count(), 1u);
    EXPECT_EQ(removed.all()[0].userInfo.string("path"), done);
    EXPECT_EQ(ops3.count(), 0u);
    EXPECT_EQ(stored(w), VBBackupStatusWaiting);
    EXPECT_EQ(reminders(), 1u);

    deleteRow(0, 1);  // the last row: every user notification goes
    EXPECT_EQ(rows(), 0);
    EXPECT_EQ(reminders(), 0u);
    EXPECT_EQ(removed.count(), 2u);
}

// Deleting the running folder while its upload is stalled: the engine ends the run at once, the
// cell says so meanwhile, the row and record go, the file records and the box copy stay, and
// the next waiting folder starts.
TEST_F(BackupList, DeletingTheRunningFolderWhileItsUploadStalls) {
    setHours("0", "24");
    box->addFault(Fault::stallAfter("upload", 3000));
    VBBackupModel r = folder("run", VBBackupStatusWaiting, 2, 200000);
    VBBackupModel w = folder("next", VBBackupStatusWaiting, 1, 10);
    open();
    ASSERT_EQ(stored(r), VBBackupStatusRunning);
    // The first progress report of the upload turns the buttons on.
    ASSERT_TRUE(waitUntil([&] { return ops(0)->deleteButton->isEnabled(); }));
    Recorder removed(vbbackupnote::kRemoveBackupTask);
    Recorder stopped(vbbackupnote::kTransmitStopped);
    std::string textWhenAsked;
    auto token = plat::NotificationCenter::defaultCenter().addObserver(
        vbbackupnote::kOperationToRequest,
        [&](const plat::Notification&) { textWhenAsked = statusText(0); });
    deleteRow(0, 1);
    EXPECT_EQ(textWhenAsked, "正在取消备份…");
    ASSERT_TRUE(advanceUntil([&] { return stopped.count() > 0 && rows() == 1; }, 0.5, 20));
    EXPECT_EQ(stored(r), 0);
    EXPECT_EQ(removed.count(), 0u);
    EXPECT_FALSE(
        vbbackup::fileItemsOfFolder(*vbbackup::defaultDatabase(), "admin", serial, r.backupPath)
            .empty());
    EXPECT_TRUE(boxHas(boxCopy(r.backupPath)));
    EXPECT_EQ(stored(w), VBBackupStatusRunning);
    box->releaseStalls();
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(stored(w), VBBackupStatusDone);
    EXPECT_EQ(statusText(0), "完成");
}

// New hours: the text follows; with rows the delegate is told and the first waiting folder
// starts inside the hours (end included); with none the user notifications go.
TEST_F(BackupList, NewHours) {
    setHours("6", "10");
    setHour(22);
    scheduleReminder();
    open();
    Recorder confirmed(vbbackupnote::kConfirmBackupTimeChanged);
    setHours("6", "20");
    plat::NotificationCenter::defaultCenter().post(vbbackupnote::kAutoBackupTimeChanged);
    settle();
    EXPECT_EQ(hoursText(), "文件夹将在6点到20点自动备份");
    EXPECT_EQ(confirmed.count(), 0u);
    EXPECT_EQ(reminders(), 0u);
    closeList();

    VBBackupModel p = folder("p", VBBackupStatusPaused, 1, 10);
    VBBackupModel w = folder("w", VBBackupStatusWaiting, 1, 10);
    open();
    setHours("6", "22");
    plat::NotificationCenter::defaultCenter().post(vbbackupnote::kAutoBackupTimeChanged);
    settle();
    EXPECT_EQ(confirmed.count(), 1u);
    EXPECT_EQ(stored(w), VBBackupStatusWaiting);  // a paused row holds every start
    vbbackup::updateFolder(p.modelID, [](VBBackupModel& f) { f.backStatus = 2; });
    plat::NotificationCenter::defaultCenter().post(vbbackupnote::kAutoBackupTimeChanged);
    settle();
    EXPECT_EQ(confirmed.count(), 2u);
    auto started = storedFolder(w.modelID);
    EXPECT_EQ(started->backStatus, VBBackupStatusRunning);
    EXPECT_EQ(started->backupTime, vbbackup::backupTimeNow());
    ASSERT_TRUE(waitIdle());
}

// The hours window from the list: made on the first press, the same one on the next, dropped
// when it closes.
TEST_F(BackupList, TheHoursWindowLivesWhileItIsOpen) {
    open();
    QTest::mouseClick(list()->setupBackupTimeButton, Qt::LeftButton);
    settle();
    auto hours = list()->backupTimeWindowController();
    ASSERT_TRUE(hours);
    EXPECT_TRUE(hours->window()->isVisible());
    QTest::mouseClick(list()->setupBackupTimeButton, Qt::LeftButton);
    settle();
    EXPECT_EQ(list()->backupTimeWindowController(), hours);
    hours->vc()->startTime->setText("7");
    hours->vc()->endTime->setText("21");
    QTest::mouseClick(hours->vc()->confirmButton, Qt::LeftButton);
    EXPECT_EQ(hoursText(), "文件夹将在7点到21点自动备份");
    clock->advance(1);
    EXPECT_FALSE(list()->backupTimeWindowController());
    hours.reset();
}

// A finished run hands over to the first waiting folder inside the hours (end excluded), and
// outside them the waiting folder waits.
TEST_F(BackupList, ARunEndedStartsTheNextWaitingFolderInsideTheHours) {
    for (const bool inside : {true, false}) {
        SCOPED_TRACE(inside ? "inside" : "outside");
        for (const auto& m : vbbackup::foldersOfCurrentUser()) {
            vbbackup::deleteFolder(m.modelID);
        }
        setHours("6", "22");
        setHour(12);
        VBBackupModel a = folder(inside ? "a1" : "a2", VBBackupStatusWaiting, 2, 5000);
        VBBackupModel b = folder(inside ? "b1" : "b2", VBBackupStatusWaiting, 1, 10);
        box->addFault(Fault::stalled("upload"));
        open();
        ASSERT_EQ(stored(a), VBBackupStatusRunning);
        if (!inside) {
            setHour(22);
        }
        box->releaseStalls();
        box->clearFaults();
        ASSERT_TRUE(advanceUntil([&] { return stored(a) == VBBackupStatusDone; }));
        settle();
        EXPECT_EQ(stored(b), inside ? VBBackupStatusRunning : VBBackupStatusWaiting);
        ASSERT_TRUE(waitIdle());
        closeList();
    }
}

// The end of a run while the list's window is closed is written and announced; the next
// opening shows it.
TEST_F(BackupList, ARunEndingWithTheWindowClosedIsShownAtTheNextOpening) {
    setHours("0", "24");
    box->addFault(Fault::stalled("upload"));
    VBBackupModel a = folder("a", VBBackupStatusWaiting, 2, 5000);
    open();
    ASSERT_EQ(stored(a), VBBackupStatusRunning);
    closeList();
    Recorder finished(vbbackupnote::kBackupTaskFinished);
    Recorder watch(vbbackupnote::kAddFileObserver);
    box->releaseStalls();
    box->clearFaults();
    ASSERT_TRUE(waitIdle());
    auto m = storedFolder(a.modelID);
    EXPECT_EQ(m->backStatus, VBBackupStatusDone);
    EXPECT_EQ(finished.count(), 1u);
    EXPECT_EQ(watch.count(), 1u);
    open();
    EXPECT_EQ(statusText(0), "完成");
    EXPECT_EQ(time(0)->timeLabel->text().toStdString(), m->backupTime);
    EXPECT_TRUE(ops(0)->openButton->isEnabled());
}

// Open on the box: a missing box folder says so for 0.3 s and keeps the window; a present one
// is shown in my space and the list is hidden, still reacting; a reply after the list is gone
// touches nothing.
TEST_F(BackupList, OpenOnTheBox) {
    setHours("0", "24");
    const std::string p = localFolder("photos");
    writeFile(p + "/a", "a");
    VBBackupModel m = addFolder(p, VBBackupStatusDone);
    open();
    Recorder opened(vbbackupnote::kOpenBackupFolder);
    QTest::mouseClick(ops(0)->openButton, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return hudShows(); }));
    EXPECT_EQ(hudText(), "文件不存在");
    clock->advance(0.3 + KKProgressHUD::kFadeSeconds + 0.05);
    EXPECT_FALSE(hudShows());
    EXPECT_TRUE(wc->window()->isVisible());
    EXPECT_EQ(opened.count(), 0u);

    fs::create_directories(box->localPath(boxCopy(p)));
    QTest::mouseClick(ops(0)->openButton, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return opened.count() == 1; }));
    EXPECT_EQ(opened.all()[0].userInfo.string("path"), backupFolder() + "/photos");
    EXPECT_FALSE(wc->window()->isVisible());
    // Hidden, it still takes part: a deletion goes through.
    wc->showWindow();
    deleteRow(0, 1);
    EXPECT_EQ(rows(), 0);

    // A reply after the window and its list are gone.
    addFolder(p, VBBackupStatusDone);
    closeList();
    open();
    box->addFault(Fault::delayed("get_info", std::chrono::milliseconds(300)));
    QTest::mouseClick(ops(0)->openButton, Qt::LeftButton);
    closeList();
    clock->runUntil([] { return false; }, 1.0);
    EXPECT_EQ(opened.count(), 1u);
}

TEST_F(BackupList, TheBoxGoingOfflineClosesTheList) {
    open();
    QTest::mouseClick(list()->setupBackupTimeButton, Qt::LeftButton);
    settle();
    Recorder closing(plat::ui::kWindowWillCloseNotification);
    plat::NotificationCenter::defaultCenter().post("kNotiNetworkOffline");
    settle();
    EXPECT_FALSE(wc->window()->isVisible());
    EXPECT_GE(closing.count(), 1u);
    // Closed, the list reacts to nothing.
    Recorder confirmed(vbbackupnote::kConfirmBackupTimeChanged);
    folder("x", VBBackupStatusWaiting, 1, 10);
    plat::NotificationCenter::defaultCenter().post(vbbackupnote::kAutoBackupTimeChanged);
    settle();
    EXPECT_EQ(confirmed.count(), 0u);
}

// A folder that vanishes while listed: its run ends failed, the row says so and the list goes
// on (the row can be deleted, others added).
TEST_F(BackupList, AFolderThatVanishesWhileListed) {
    setHours("0", "24");
    VBBackupModel gone = folder("gone", VBBackupStatusDone, 1, 10);
    open();
    fs::remove_all(gone.backupPath);
    vbbackup::updateFolder(gone.modelID, [](VBBackupModel& f) { f.backStatus = 5; });
    closeList();
    open();
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(stored(gone), VBBackupStatusFailed);
    EXPECT_EQ(statusText(0), "失败");
    EXPECT_TRUE(ops(0)->deleteButton->isEnabled());
    deleteRow(0, 1);
    EXPECT_EQ(rows(), 0);
}

}  // namespace
}  // namespace backuptest
