// The cells of the backup list driven by real runs of the engine against boxsim: each state
// with its text, picture and buttons; the reports of progress, pause and end; pause and restart
// from the buttons; a paused row handed to the engine; and the list in all five states.

#include <QAccessible>
#include <QLabel>
#include <QTest>
#include <algorithm>
#include <functional>
#include <tuple>

#include "backup/VBBackupManager.h"
#include "backup/VBBackupNotifications.h"
#include "backup/VBBackupRules.h"
#include "platform/ui/testing/UiTesting.h"
#include "session/ui/KKProgressHUD.h"
#include "tests/backup/ui/BackupListFixture.h"

namespace backuptest {
namespace {

using Fault = boxsim::BoxSim::Fault;

struct Buttons {
    bool transmit, del, open;
    std::string title;
    bool operator==(const Buttons&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Buttons& b) {
    return o << "{" << b.transmit << "," << b.del << "," << b.open << "," << b.title << "}";
}

class BackupCells : public BackupListFixture {
  protected:
    Buttons buttons(int row) {
        auto* c = ops(row);
        return {c->transmitButton->isEnabled(), c->deleteButton->isEnabled(),
                c->openButton->isEnabled(), c->transmitButton->text().toStdString()};
    }
    std::string picture(int row) { return status(row)->pictureName(); }
    VBBackupManager& engine() { return VBBackupManager::sharedInstance(); }
};

// A run from its start to its end through pause and restart by the row's buttons.
TEST_F(BackupCells, ARunningRowFollowsItsRun) {
    setHours("0", "24");
    box->addFault(Fault::stallAfter("upload", 3000));
    VBBackupModel a = folder("a", VBBackupStatusWaiting, 3, 100000);
    VBBackupModel b = folder("b", VBBackupStatusWaiting, 1, 10);
    Recorder requests(vbbackupnote::kOperationToRequest);
    Recorder watch(vbbackupnote::kAddFileObserver);
    open();
    ASSERT_EQ(stored(a), VBBackupStatusRunning);
    EXPECT_EQ(statusText(0), "正在备份…");
    EXPECT_EQ(picture(0), "tran_che");
    EXPECT_EQ(buttons(0), (Buttons{false, false, false, "暂停"}));
    EXPECT_EQ(statusText(1), "等待备份…");
    EXPECT_EQ(picture(1), "backup_def");
    EXPECT_EQ(buttons(1), (Buttons{false, true, false, "暂停"}));

    // The first progress report of an upload: pause and delete come on; the text is the
    // engine's.
    ASSERT_TRUE(waitUntil([&] { return buttons(0).transmit; }));
    EXPECT_EQ(buttons(0), (Buttons{true, true, false, "暂停"}));
    ASSERT_TRUE(waitUntil([&] { return statusText(0).rfind("当前进度:", 0) == 0; }));
    EXPECT_EQ(buttons(1), (Buttons{false, true, false, "暂停"}));  // other rows keep theirs

    // 暂停: the title changes at once, an empty HUD for a second, then the pause report.
    press(ops(0)->transmitButton);
    EXPECT_EQ(ops(0)->transmitButton->text().toStdString(), "开始");
    ASSERT_EQ(requests.count(), 1u);
    EXPECT_EQ(requests.all()[0].userInfo.string("operation"), "1");
    EXPECT_TRUE(hudShows());
    EXPECT_EQ(hudText(), "");
    ASSERT_TRUE(advanceUntil([&] { return statusText(0) == "已暂停"; }, 0.2, 50));
    EXPECT_EQ(picture(0), "stop");
    EXPECT_EQ(stored(a), VBBackupStatusPaused);
    clock->advance(1 + KKProgressHUD::kFadeSeconds + 0.05);
    EXPECT_FALSE(hudShows());

    // 开始: code 2, the title back, and the run goes on to its end. At the end the other row's
    // buttons are untouched when the row's own change.
    Buttons otherAtEnd{};
    std::string otherTimeAtEnd;
    auto token = plat::NotificationCenter::defaultCenter().addObserver(
        vbbackupnote::kBackupTaskFinished, [&](const plat::Notification&) {
            otherAtEnd = buttons(1);
            otherTimeAtEnd = time(1)->timeLabel->text().toStdString();
        });
    press(ops(0)->transmitButton);
    EXPECT_EQ(requests.all().back().userInfo.string("operation"), "2");
    EXPECT_EQ(ops(0)->transmitButton->text().toStdString(), "暂停");
    box->clearFaults();
    ASSERT_TRUE(advanceUntil([&] { return stored(a) == VBBackupStatusDone; }));
    settle();
    EXPECT_EQ(statusText(0), "完成");
    EXPECT_EQ(picture(0), "done");
    EXPECT_EQ(buttons(0), (Buttons{false, true, true, "暂停"}));
    EXPECT_EQ(otherAtEnd, (Buttons{false, true, false, "暂停"}));
    const auto done = storedFolder(a.modelID);
    EXPECT_EQ(time(0)->timeLabel->text().toStdString(), done->backupTime);
    EXPECT_NE(done->backupTime, "--:--");
    EXPECT_EQ(otherTimeAtEnd, "--:--");
    EXPECT_EQ(watch.count(), 1u);
    EXPECT_EQ(boxFile(boxCopy(a.backupPath) + "/f2.bin"), readFile(a.backupPath + "/f2.bin"));
    ASSERT_TRUE(waitIdle());
}

TEST_F(BackupCells, AFailedRunShowsFailureAndANewTime) {
    setHours("0", "24");
    box->addFault(Fault::status("get_info", 500, 5));
    VBBackupModel a = folder("a", VBBackupStatusWaiting, 1, 10);
    Recorder finished(vbbackupnote::kBackupTaskFinished);
    Recorder watch(vbbackupnote::kAddFileObserver);
    open();
    ASSERT_TRUE(waitIdle());
    settle();
    EXPECT_EQ(stored(a), VBBackupStatusFailed);
    EXPECT_EQ(statusText(0), "失败");
    EXPECT_EQ(picture(0), "delete");
    EXPECT_EQ(buttons(0), (Buttons{false, true, false, "暂停"}));  // it can be deleted
    EXPECT_EQ(time(0)->timeLabel->text().toStdString(), vbbackup::backupTimeNow());
    EXPECT_EQ(finished.count(), 1u);
    EXPECT_EQ(watch.count(), 0u);
}

// A paused row (say from before a restart of the program) is handed to the engine without a
// start; its 开始 restarts the run.
TEST_F(BackupCells, APausedRowIsHeldUntilItsStart) {
    setHours("0", "24");
    VBBackupModel a = folder("a", VBBackupStatusPaused, 2, 1000);
    const size_t before = box->journal().size();
    open();
    EXPECT_EQ(engine().runState(), VBBackupManager::RunState::Holding);
    EXPECT_EQ(engine().model()->backupPath, a.backupPath);
    EXPECT_EQ(statusText(0), "暂停");
    EXPECT_EQ(picture(0), "stop");
    EXPECT_EQ(buttons(0), (Buttons{true, true, false, "开始"}));
    clock->advance(5);
    EXPECT_EQ(box->journal().size(), before);
    press(ops(0)->transmitButton);
    ASSERT_TRUE(advanceUntil([&] { return stored(a) == VBBackupStatusDone; }));
    settle();
    EXPECT_EQ(statusText(0), "完成");
    EXPECT_EQ(boxFile(boxCopy(a.backupPath) + "/f1.bin"), readFile(a.backupPath + "/f1.bin"));
}

// Binding a running row while the engine runs that folder already starts nothing new.
TEST_F(BackupCells, ARunningRowBoundAgainDoesNotStartASecondRun) {
    setHours("0", "24");
    // What one undisturbed run of such a folder asks the box.
    VBBackupModel alone = folder("alone", VBBackupStatusRunning, 2, 5000);
    engine().startBackupWithModel(alone);
    ASSERT_TRUE(waitIdle());
    const size_t looksOfOneRun = box->requestCount("get_info");
    const size_t foldersOfOneRun = box->requestCount("mkdir");

    box->addFault(Fault::delayed("get_info", std::chrono::milliseconds(3000)));
    VBBackupModel a = folder("a", VBBackupStatusRunning, 2, 5000);
    engine().startBackupWithModel(a);
    // The run waits for the box's answer about its folder while the row is bound.
    ASSERT_TRUE(waitUntil([&] { return box->requestCount("get_info") > looksOfOneRun; }));
    open();
    EXPECT_EQ(engine().model()->backupPath, a.backupPath);
    ASSERT_TRUE(advanceUntil([&] { return stored(a) == VBBackupStatusDone; }));
    settle();
    EXPECT_EQ(box->requestCount("get_info"), 2 * looksOfOneRun);
    EXPECT_EQ(box->requestCount("mkdir"), 2 * foldersOfOneRun);
    EXPECT_EQ(statusText(1), "完成");  // the reports came to the new cell
}

// The first object below `root` (depth first, bounded) that `match` takes.
QAccessibleInterface* findAccessible(QAccessibleInterface* root,
                                     const std::function<bool(QAccessibleInterface*)>& match,
                                     int depth = 0) {
    if (!root || depth > 12) {
        return nullptr;
    }
    if (depth > 0 && match(root)) {
        return root;
    }
    for (int i = 0; i < root->childCount(); ++i) {
        if (auto* found = findAccessible(root->child(i), match, depth + 1)) {
            return found;
        }
    }
    return nullptr;
}

// The names of the texts and of the buttons below `root`, in tree order.
void collectAccessible(QAccessibleInterface* root, std::vector<std::string>& labels,
                       std::vector<std::string>& buttons, int depth = 0) {
    if (!root || depth > 12) {
        return;
    }
    for (int i = 0; i < root->childCount(); ++i) {
        QAccessibleInterface* c = root->child(i);
        if (!c) {
            continue;
        }
        const std::string n = c->text(QAccessible::Name).toStdString();
        if (c->role() == QAccessible::StaticText) {
            labels.push_back(n);
        } else if (c->role() == QAccessible::Button) {
            buttons.push_back(n);
        }
        collectAccessible(c, labels, buttons, depth + 1);
    }
}

// The five states at once, as the user sees them.
TEST_F(BackupCells, TheListInItsFiveStates) {
    setHours("0", "24");
    VBBackupModel done = folder("照片", VBBackupStatusRunning, 1, 10);
    engine().startBackupWithModel(done);
    ASSERT_TRUE(waitIdle());
    box->addFault(Fault::status("get_info", 500, 5));
    VBBackupModel failed = folder("Documents", VBBackupStatusRunning, 1, 10);
    engine().startBackupWithModel(failed);
    ASSERT_TRUE(waitIdle());
    box->clearFaults();
    VBBackupModel paused =
        folder("一个名字很长很长的文件夹 with a long name indeed", VBBackupStatusPaused, 1, 10);
    box->addFault(Fault::stallAfter("upload", 20000));
    VBBackupModel running = folder("Music", VBBackupStatusRunning, 2, 100000);
    VBBackupModel waiting = folder("Videos", VBBackupStatusWaiting, 1, 10);
    open();
    ASSERT_TRUE(waitUntil([&] { return statusText(3).rfind("当前进度:", 0) == 0; }));
    const std::vector<std::string> texts = {statusText(0), statusText(1), statusText(2),
                                            statusText(4)};
    EXPECT_EQ(texts, (std::vector<std::string>{"完成", "失败", "暂停", "等待备份…"}));
    const std::vector<std::string> pictures = {picture(0), picture(1), picture(2), picture(3),
                                               picture(4)};
    EXPECT_EQ(pictures,
              (std::vector<std::string>{"done", "delete", "stop", "tran_che", "backup_def"}));
    EXPECT_EQ(buttons(0), (Buttons{false, true, true, "暂停"}));
    EXPECT_EQ(buttons(1), (Buttons{false, true, false, "暂停"}));
    EXPECT_EQ(buttons(2), (Buttons{true, true, false, "开始"}));
    EXPECT_EQ(buttons(3), (Buttons{true, true, false, "暂停"}));
    EXPECT_EQ(buttons(4), (Buttons{false, true, false, "暂停"}));
    EXPECT_FALSE(plat::ui::testing::saveArtifact(wc->window(), "backup_list_five_states").empty());

    // On the accessibility tree every line is an object named after its folder, and its name,
    // state and buttons are objects in it that a screen reader reads and presses.
    QAccessibleInterface* window = QAccessible::queryAccessibleInterface(wc->window());
    ASSERT_TRUE(window);
    for (const auto& [name, state, pause] :
         {std::tuple{"照片", "完成", "暂停"}, std::tuple{"Documents", "失败", "暂停"},
          std::tuple{"Videos", "等待备份…", "暂停"}}) {
        SCOPED_TRACE(name);
        QAccessibleInterface* line = findAccessible(window, [&](QAccessibleInterface* a) {
            return a->role() != QAccessible::StaticText && a->text(QAccessible::Name) == name;
        });
        ASSERT_TRUE(line);
        std::vector<std::string> labels, buttons;
        collectAccessible(line, labels, buttons);
        EXPECT_NE(std::find(labels.begin(), labels.end(), name), labels.end());
        EXPECT_NE(std::find(labels.begin(), labels.end(), state), labels.end());
        EXPECT_EQ(buttons, (std::vector<std::string>{pause, "删除", "打开"}));
        QAccessibleInterface* remove = findAccessible(line, [](QAccessibleInterface* a) {
            return a->role() == QAccessible::Button && a->text(QAccessible::Name) == "删除";
        });
        ASSERT_TRUE(remove && remove->actionInterface());
        EXPECT_TRUE(remove->actionInterface()->actionNames().contains(
            QAccessibleActionInterface::pressAction()));
    }
}

}  // namespace
}  // namespace backuptest
