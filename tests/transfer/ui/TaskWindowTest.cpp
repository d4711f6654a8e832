/*
 * Checks the window that lists running task batches, a single cell of its table, and the window
 * that asks what to do about files of the same name. The batch window is never filled by hand: a
 * test starts batches in VBTaskControlManager, and the notices that follow make the window reload,
 * resize and close. The cell and the warning window are driven by mouse clicks, with a delegate or
 * a block collecting the answers. Qt needs its application object before the first widget, so that
 * is set up ahead of everything else that draws.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>

#include "platform/ui/testing/UiTesting.h"
#include "tests/transfer/ui/TaskFixture.h"
#include "transfer/VBTaskControlManager.h"
#include "transfer/ui/VBRepeatFileWarnWindowController.h"
#include "transfer/ui/VBTaskProcessWindowController.h"

namespace transfertest {
namespace {

class TaskWindowTest : public TaskFixture {
  protected:
    void SetUp() override {
        plat::ui::testing::ensureApplication();
        TaskFixture::SetUp();
    }
    static int contentHeight(VBTaskProcessWindowController& wc) { return wc.window()->height(); }
    // Gives the cells in row order. A missing table yields an empty vector and a foreign widget a
    // null entry, so the size still equals the row count.
    static std::vector<VBTaskProcessCell*> cells(VBTaskProcessWindowController& wc) {
        std::vector<VBTaskProcessCell*> out;
        auto* t = wc.window()->findChild<QTableWidget*>("processTableView");
        for (int i = 0; t && i < t->rowCount(); ++i) {
            out.push_back(dynamic_cast<VBTaskProcessCell*>(t->cellWidget(i, 0)));
        }
        return out;
    }
};

// Two browsers' task windows follow the same batches: rows appear with the start notice, the
// window takes 52 points a row at the next progress notice and closes at the end.
TEST_F(TaskWindowTest, WindowsFollowThreeBatchesAndCloseAtTheEnd) {
    // 3000000 bytes take about 0.7 s at the box's configured speed, so a progress notice can
    // arrive while all three batches are still listed.
    putSized("/drives/disk_a/片/大文件.bin", 3000000);
    putSized("/drives/disk_a/片/b1.jpg", 500000);
    putSized("/drives/disk_a/片/b2.jpg", 400000);
    putSized("/drives/disk_a/片/c.mov", 900000);
    auto mine = VBM5BaseWindowController::create<VBTaskProcessWindowController>();
    auto shared = VBM5BaseWindowController::create<VBTaskProcessWindowController>();
    mine->showWindow();
    shared->showWindow();
    const int width = mine->window()->width();
    auto& m = VBTaskControlManager::sharedInstance();
    m.startTaskWithTaskDict(
        batch("copy", "/drives/disk_a/片", "/drives/disk_a/备份", {"大文件.bin"}));
    m.startTaskWithTaskDict(
        batch("move", "/drives/disk_a/片", "/drives/disk_a/相册", {"b1.jpg", "b2.jpg"}));
    m.startTaskWithTaskDict(batch("copy", "/drives/disk_a/片", "/drives/disk_b/影片", {"c.mov"}));
    std::filesystem::create_directories(box->localPath("/drives/disk_b/影片"));
    for (auto* wc : {mine.get(), shared.get()}) {
        EXPECT_EQ(wc->vc()->dataSource().size(), 3u);
        EXPECT_EQ(cells(*wc).size(), 3u);
    }
    // The start notice does not resize; the first progress notice does.
    const int before = contentHeight(*mine);
    // The starting height must differ from 156, or the check after the first progress notice would
    // prove nothing.
    EXPECT_NE(before, 156);
    // Made after the three starts, so it counts only progress notices posted from here on.
    Recorder info("VBTaskInfoNotification");
    ASSERT_TRUE(pump([&] { return info.count() > 0; }));
    ASSERT_EQ(mine->vc()->dataSource().size(), 3u) << "the first batch ended too soon";
    // Three rows of 52 points; the width stays as it was.
    EXPECT_EQ(contentHeight(*mine), 156);
    EXPECT_EQ(contentHeight(*shared), 156);
    EXPECT_EQ(mine->window()->width(), width);
    auto rows = cells(*mine);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0]->remindLabel->toolTip().toStdString(), "正在拷贝1个项目到\"备份\"");
    // The number is the count of tasks in the batch and the folder is the last part of the target
    // path. This batch is a move, yet its row is worded as a copy.
    EXPECT_EQ(rows[1]->remindLabel->toolTip().toStdString(), "正在拷贝2个项目到\"相册\"");
    EXPECT_EQ(rows[2]->remindLabel->toolTip().toStdString(), "正在拷贝1个项目到\"影片\"");
    // The batch has not started, so nothing is done of its 500000 + 400000 bytes; 900000 / 1024 is
    // 878.9.
    EXPECT_EQ(rows[1]->processLabel->text().toStdString(), "0.0 B/878.9 KB");
    plat::ui::testing::saveArtifact(mine->window(), "task_window_three_batches");

    // The row's close control changes nothing: the list does not stop batches.
    QTest::mouseClick(rows[1]->closeImageView, Qt::LeftButton);
    EXPECT_EQ(m.taskProcessList().size(), 3u);
    EXPECT_EQ(mine->vc()->dataSource().size(), 3u);

    // All three batches were still listed above, so a recorder made now sees all three ends.
    Recorder done("VBTaskCompleteNoti");
    ASSERT_TRUE(pump([&] { return done.count() == 3; }));
    EXPECT_FALSE(mine->window()->isVisible());
    EXPECT_FALSE(shared->window()->isVisible());
    EXPECT_TRUE(mine->vc()->dataSource().empty());
    EXPECT_TRUE(boxHas("/drives/disk_b/影片/c.mov"));
}

// 52 points a row up to nine rows, 520 from ten on; a batch of size 0 never shows.
TEST_F(TaskWindowTest, ContentHeightFollowsTheRows) {
    // The hanging add request keeps every batch made below in the list, with no progress that
    // could remove a row.
    box->addFault(boxsim::BoxSim::Fault::stalled("add_multi_task", -1));
    auto wc = VBM5BaseWindowController::create<VBTaskProcessWindowController>();
    wc->showWindow();
    auto& m = VBTaskControlManager::sharedInstance();
    auto add = [&](uint64_t size) {
        auto t = std::make_shared<VBTaskInfoBean>();
        t->appTaskId = std::to_string(nextTaskId++);
        t->taskAction = "copy";
        t->fromPath = "/drives/disk_a/a/" + t->appTaskId;
        t->toPath = "/drives/disk_a/b/" + t->appTaskId;
        t->totalSize = size;
        m.startTaskWithTaskDict({{t->appTaskId, t}});
    };
    struct Case {
        int batches;
        int height;
    };
    // From here on the manager holds one batch more than the window shows.
    add(0);
    int made = 0;
    // The counts are running totals, so the rounds add 3, 6, 1 and 2 batches. The heights are 3 x
    // 52 = 156, 9 x 52 = 468 and 10 x 52 = 520; twelve rows would need 624 but stay at 520.
    for (const Case c : {Case{3, 156}, Case{9, 468}, Case{10, 520}, Case{12, 520}}) {
        while (made < c.batches) {
            add(1000);
            ++made;
        }
        // Posted by hand, because a box that does not answer the add gives no progress to report.
        // The window reacts within the post, so the checks can follow directly.
        plat::NotificationCenter::defaultCenter().post("VBTaskInfoNotification");
        EXPECT_EQ(wc->vc()->dataSource().size(), static_cast<size_t>(c.batches));
        EXPECT_EQ(wc->window()->height(), c.height) << c.batches;
    }
    plat::ui::testing::saveArtifact(wc->window(), "task_window_twelve_batches");
    box->clearFaults();
}

TEST(TaskProcessCellTest, ShowsCountFolderAndBytes) {
    plat::ui::testing::ensureApplication();
    VBTaskProcessBean bean;
    for (int i = 0; i < 3; ++i) {
        auto t = std::make_shared<VBTaskInfoBean>();
        t->appTaskId = std::to_string(i);
        bean.taskDict[t->appTaskId] = t;
    }
    bean.totalSize = 3 * 1024 * 1024;
    bean.currentSize = 1024 * 1024;
    bean.toSuperPath = "/drives/disk_a/photos";
    VBTaskProcessCell cell;
    cell.resize(440, 52);
    struct Stop : VBTaskProcessCellStopper {
        std::vector<int64_t> rows;
        void stopTaskProcessCellWithRow(int64_t row) override { rows.push_back(row); }
    } stopper;
    cell.setupCellWithInfo(bean, 4, &stopper);
    EXPECT_EQ(cell.remindLabel->text().toStdString(), "正在拷贝3个项目到\"photos\"");
    EXPECT_EQ(cell.processLabel->text().toStdString(), "1.0 MB/3.0 MB");
    // One of three megabytes is 33.3 percent, and the bar drops the fraction.
    EXPECT_EQ(cell.processIndicator->value(), 33);
    QTest::mouseClick(cell.closeImageView, Qt::LeftButton);
    EXPECT_EQ(stopper.rows, (std::vector<int64_t>{4}));  // a delegate that answers gets the row
    // Nothing to copy: an empty bar, never a division by zero.
    bean.totalSize = 0;
    bean.currentSize = 0;
    // A plain delegate that does not override the stop method.
    VBTaskProcessCellDelegate quiet;
    cell.setupCellWithInfo(bean, 0, &quiet);
    EXPECT_EQ(cell.processIndicator->value(), 0);
    // The second setup replaced the delegate, so this click must not reach the earlier stopper,
    // whose list stays at one entry.
    QTest::mouseClick(cell.closeImageView, Qt::LeftButton);
    EXPECT_EQ(stopper.rows.size(), 1u);
}

TEST(RepeatFileWarnTest, ButtonsGiveTheirChoiceAndHideTheWindow) {
    plat::testing::VirtualClock clock;
    plat::ui::testing::ensureApplication();
    struct Case {
        const char* button;
        const char* title;
        int64_t choice;
    };
    const Case cases[] = {
        {"skipButton", "跳过", 1}, {"replaceButton", "替换", 2}, {"keepBothButton", "保留两者", 3}};
    for (const auto& c : cases) {
        auto wc = VBM5BaseWindowController::create<VBRepeatFileWarnWindowController>();
        std::vector<int64_t> got;
        wc->setTypeBlock([&](int64_t t) { got.push_back(t); });
        wc->showWindow();
        auto* b = wc->window()->findChild<QPushButton*>(c.button);
        ASSERT_TRUE(b);
        EXPECT_EQ(b->text().toStdString(), c.title);
        // The title and the picture do not depend on the button, so the first round is enough for
        // them.
        if (c.choice == 1) {
            EXPECT_EQ(wc->window()->findChild<QLabel*>("titleLabel")->text().toStdString(),
                      "如果目标路径中有同名文件，将执行以下操作");
            plat::ui::testing::saveArtifact(wc->window(), "repeat_file_warn_window");
        }
        QTest::mouseClick(b, Qt::LeftButton);
        // Exactly one answer for one click, carrying the number that belongs to the button.
        EXPECT_EQ(got, (std::vector<int64_t>{c.choice})) << c.button;
        EXPECT_FALSE(wc->window()->isVisible());
    }
    // Buttons sit left to right, 10 points apart, 20 points in from the right and bottom.
    auto wc = VBM5BaseWindowController::create<VBRepeatFileWarnWindowController>();
    wc->showWindow();
    QWidget* w = wc->window();
    auto* skip = w->findChild<QPushButton*>("skipButton");
    auto* replace = w->findChild<QPushButton*>("replaceButton");
    auto* keep = w->findChild<QPushButton*>("keepBothButton");
    // QRect::right() and bottom() give the last pixel inside the widget, so 1 is added to get the
    // edge itself.
    EXPECT_EQ(keep->geometry().right() + 1, w->width() - 20);
    EXPECT_EQ(replace->geometry().right() + 1 + 10, keep->geometry().left());
    EXPECT_EQ(skip->geometry().right() + 1 + 10, replace->geometry().left());
    EXPECT_EQ(keep->geometry().bottom() + 1, w->height() - 20);
    // The window's close box answers nothing; neither do buttons without a delegate.
    int calls = 0;
    wc->setTypeBlock([&](int64_t) { ++calls; });
    w->close();
    EXPECT_EQ(calls, 0);
    // The buttons answer through this delegate. The window was hidden by close() and is shown
    // again so that the click has something to hit.
    wc->vc()->delegate = nullptr;
    wc->showWindow();
    QTest::mouseClick(keep, Qt::LeftButton);
    EXPECT_EQ(calls, 0);
    // Hiding is part of the answer, so a click that nobody answers leaves the window open.
    EXPECT_TRUE(w->isVisible());
}

}  // namespace
}  // namespace transfertest
