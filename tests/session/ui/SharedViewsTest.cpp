/*
 * Checks the shared alert tool, the popup list and two small drawing views. Dialogs are answered
 * by a script: a test queues a button index, then makes the blocking call, and afterwards looks at
 * what was shown. The popup is clicked with simulated mouse events and reports through a delegate,
 * while the small views are checked by their computed rectangles and by pixels of a grabbed panel.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include "platform/foundation/VirtualClock.h"
#include "platform/ui/Images.h"
#include "platform/ui/testing/DialogScript.h"
#include "platform/ui/testing/UiTesting.h"
#include "session/ui/VBAlertShowTool.h"
#include "session/ui/VBM5PopViewController.h"
#include "session/ui/VBScaleToFillImageView.h"
#include "session/ui/VBVCenterTextFieldCell.h"

using plat::ui::testing::DialogScript;

namespace {

class SharedViewsTest : public ::testing::Test {
  protected:
    void SetUp() override { plat::ui::testing::ensureApplication(); }
    plat::testing::VirtualClock clock;
    std::vector<std::string> failures;
    // The script's complaints are collected instead of failing the test at once, so a test can
    // demand one as well as none. The lambda captures this, and failures is declared before
    // dialogs so that it outlives it.
    DialogScript dialogs{[this](const std::string& w) { failures.push_back(w); }};
};

struct Recorder : VBM5PopViewDelegate {
    std::vector<std::pair<int64_t, std::string>> picks;
    void popoverDidSelectedAtIndex(int64_t index, const std::string& flag) override {
        picks.emplace_back(index, flag);
    }
};

}  // namespace

TEST_F(SharedViewsTest, TheQuestionRunsExactlyOneCallbackAndEmptyOnesAreSkipped) {
    int sure = 0, cancel = 0;
    auto s = [&] { ++sure; };
    auto c = [&] { ++cancel; };
    // The answer is queued before the call because the call returns only once the dialog is
    // answered; 0 picks the first button and 1 the second.
    dialogs.answer(0);
    VBAlertShowTool::showWarningAlertViewWithMessage("删除文件", "确定删除吗", "确定", "取消", s,
                                                     c);
    EXPECT_EQ(sure, 1);
    EXPECT_EQ(cancel, 0);
    dialogs.answer(1);
    VBAlertShowTool::showWarningAlertViewWithMessage("删除文件", "确定删除吗", "确定", "取消", s,
                                                     c);
    EXPECT_EQ(sure, 1);
    EXPECT_EQ(cancel, 1);
    // Empty callbacks are never called.
    dialogs.answer(0);
    VBAlertShowTool::showWarningAlertViewWithMessage("a", "b", "确定", "取消", {}, {});
    dialogs.answer(1);
    VBAlertShowTool::showWarningAlertViewWithMessage("a", "b", "确定", "取消", {}, {});
    dialogs.answer(0);
    VBAlertShowTool::showRemindAlertWithMessage("设备离线，请重新登录", "", "确定", {});
    dialogs.answer(0);
    VBAlertShowTool::showRemindAlertWithMessage("提醒", "", "确定", s);
    EXPECT_EQ(sure, 2);
    const auto& shown = dialogs.shown();
    // Two questions with callbacks, two without and two reminders make six; index 4 is the first
    // reminder.
    ASSERT_EQ(shown.size(), 6u);
    EXPECT_EQ(shown[0].alert.style, plat::ui::AlertStyle::Warning);
    EXPECT_EQ(shown[0].alert.buttons, (std::vector<std::string>{"确定", "取消"}));
    EXPECT_EQ(shown[0].alert.informativeText, "确定删除吗");
    EXPECT_EQ(shown[4].alert.buttons, std::vector<std::string>{"确定"});
    EXPECT_TRUE(failures.empty());
}

TEST_F(SharedViewsTest, InformationDialogsHoldTheCallerUntilAnswered) {
    dialogs.answer(0);
    VBAlertShowTool::showInfoAlertWithMessage("修改成功", "请重新登录", "确定");
    dialogs.answer(0);
    VBAlertShowTool::showImageAlertWithMessage("扫一扫", "手机扫描二维码", "no_such_image", "确定");
    ASSERT_EQ(dialogs.shown().size(), 2u);
    EXPECT_EQ(dialogs.shown()[0].alert.style, plat::ui::AlertStyle::Informational);
    ASSERT_TRUE(dialogs.shown()[1].alert.accessoryImage);
    EXPECT_EQ(dialogs.shown()[1].alert.accessoryImage->name, "no_such_image");
    EXPECT_EQ(dialogs.shown()[1].alert.accessoryImage->width, 200);
    EXPECT_EQ(dialogs.pendingAnswers(), 0u);
    // Nobody to answer: the runner fails at once instead of waiting.
    VBAlertShowTool::showInfoAlertWithMessage("无人应答", "", "确定");
    EXPECT_EQ(failures.size(), 1u);
}

TEST_F(SharedViewsTest, PopupRowsImagesHeightAndTheDelegate) {
    QTemporaryDir dir;
    QImage icon(32, 32, QImage::Format_ARGB32);
    icon.fill(QColor(40, 110, 220));
    ASSERT_TRUE(icon.save(dir.filePath("sort_name.png")));
    // The registered directories outlast this test unless cleared, which the last line does; dir
    // itself is deleted when the test returns.
    plat::ui::addImageDirectory(dir.path().toStdString());

    auto pop = VBM5BaseViewController::create<VBM5PopViewController>();
    pop->titleList = {"按名称", "按大小", "按时间"};
    // Three titles but two images: the third row has to come out with a null icon instead of
    // reading past the list.
    pop->imageList = {"sort_name", "velbox"};
    pop->itemWidth = 120;
    pop->itemHeight = 30;
    pop->viewControlFlag = "listButtonFlag";
    auto delegate = std::make_shared<Recorder>();
    pop->delegate = delegate;
    QWidget* v = pop->view();
    EXPECT_EQ(v->height(), 90);
    EXPECT_EQ(v->width(), 120);
    v->show();
    ASSERT_NE(pop->buttonAt(2), nullptr);
    EXPECT_FALSE(pop->buttonAt(0)->icon().isNull());
    EXPECT_FALSE(pop->buttonAt(1)->icon().isNull());
    EXPECT_TRUE(pop->buttonAt(2)->icon().isNull());
    EXPECT_EQ(pop->buttonAt(2)->geometry(), QRect(0, 60, 120, 30));
    EXPECT_EQ(pop->buttonAt(1)->text(), "按大小");
    plat::ui::testing::saveArtifact(v, "popover");

    QTest::mouseClick(pop->buttonAt(1), Qt::LeftButton);
    QTest::mouseClick(pop->buttonAt(0), Qt::LeftButton);
    ASSERT_EQ(delegate->picks.size(), 2u);
    EXPECT_EQ(delegate->picks[0], (std::pair<int64_t, std::string>{1, "listButtonFlag"}));
    EXPECT_EQ(delegate->picks[1].first, 0);
    // A delegate that went away, or one that does not care, is never a problem.
    delegate.reset();
    QTest::mouseClick(pop->buttonAt(2), Qt::LeftButton);
    pop->delegate = std::make_shared<VBM5PopViewDelegate>();
    QTest::mouseClick(pop->buttonAt(2), Qt::LeftButton);
    plat::ui::clearImageDirectories();
}

TEST(SmallViews, VerticalCentringFigures) {
    QRectF r = VBVCenterTextFieldCell::adjustedFrame(QRectF(5, 0, 100, 30), 15.2f);
    // The expected height 18 fits 15.2 rounded up to 16 plus 2, and y is (30 - 18) / 2 = 6. By the
    // same sum a 10-high frame gives (10 - 18) / 2 = -4, and size 0 gives height 2 at y 14.
    EXPECT_EQ(r, QRectF(5, 6, 100, 18));
    // Lower than the font: a negative d and a taller area.
    r = VBVCenterTextFieldCell::adjustedFrame(QRectF(0, 0, 100, 10), 15.2f);
    EXPECT_EQ(r, QRectF(0, -4, 100, 18));
    r = VBVCenterTextFieldCell::adjustedFrame(QRectF(0, 0, 100, 30), 0);
    EXPECT_EQ(r, QRectF(0, 14, 100, 2));
}

TEST(SmallViews, AspectFillSourceRectangles) {
    using V = VBScaleToFillImageView;
    // The source keeps the target's proportions and is centred: a 2:1 view takes 400 by 200 from
    // the square, starting at (400 - 200) / 2 = 100. A 1:2 view takes the full height of 300 and a
    // width of 150, starting at 125.
    EXPECT_EQ(V::sourceRect({400, 400}, {200, 100}), QRectF(0, 100, 400, 200));
    EXPECT_EQ(V::sourceRect({400, 300}, {100, 200}), QRectF(125, 0, 150, 300));
    EXPECT_EQ(V::sourceRect({400, 300}, {80, 60}), QRectF(0, 0, 400, 300));
    // A side of zero in the view or the picture gives an empty rectangle, as no ratio can be
    // formed.
    EXPECT_TRUE(V::sourceRect({400, 300}, {0, 60}).isEmpty());
    EXPECT_TRUE(V::sourceRect({400, 300}, {0, 0}).isEmpty());
    EXPECT_TRUE(V::sourceRect({0, 0}, {100, 100}).isEmpty());
}

TEST(SmallViews, PicturesOfTheTwoViews) {
    plat::ui::testing::ensureApplication();
    QWidget panel;
    panel.resize(420, 160);
    panel.setStyleSheet("background: white;");
    // A picture with three vertical bands; a wide view shows the middle band's rows.
    QImage img(300, 300, QImage::Format_RGB32);
    QPainter p(&img);
    p.fillRect(0, 0, 300, 100, QColor(220, 60, 60));
    p.fillRect(0, 100, 300, 100, QColor(60, 160, 80));
    p.fillRect(0, 200, 300, 100, QColor(50, 90, 200));
    p.end();
    auto* wide = new VBScaleToFillImageView(&panel);
    // At 200 by 60 the view takes 300 * 60 / 200 = 90 rows of the picture, rows 105 to 195, which
    // lie wholly in the green band of rows 100 to 200.
    wide->setGeometry(10, 10, 200, 60);
    wide->setImage(img);
    wide->setImageScaling(VBScaleToFillImageView::Scaling::Proportionally);
    // Asking for proportional scaling has no effect: the view still reports its own mode.
    EXPECT_EQ(wide->imageScaling(), VBScaleToFillImageView::Scaling::AxesIndependently);
    auto* tall = new VBScaleToFillImageView(&panel);
    tall->setGeometry(220, 10, 60, 140);
    tall->setImage(img);
    auto* empty = new VBScaleToFillImageView(&panel);
    empty->setGeometry(290, 10, 0, 0);
    empty->setImage(img);
    auto* field = new VBVCenterTextFieldCell(&panel);
    field->setGeometry(10, 90, 200, 40);
    field->setStyleSheet("background: #eef;");
    field->setText("居中的文字 Centred");
    auto* cleared = new VBScaleToFillImageView(&panel);
    cleared->setGeometry(300, 10, 100, 100);
    cleared->setImage(img);
    cleared->setImage(QImage());
    panel.show();
    QImage shot = panel.grab().toImage();
    plat::ui::testing::saveArtifact(&panel, "small_views");
    // The wide view shows the green middle band only; the cleared one shows nothing.
    EXPECT_EQ(shot.pixelColor(110, 40), QColor(60, 160, 80));
    EXPECT_EQ(shot.pixelColor(110, 12), QColor(60, 160, 80));
    // The point lies inside the cleared view, which spans x 300 to 400 and y 10 to 110, so white
    // is the panel showing through.
    EXPECT_EQ(shot.pixelColor(350, 60), QColor(Qt::white));
}
