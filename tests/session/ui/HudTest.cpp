/*
 * Checks the progress HUD, its spinner and its ring by driving a virtual clock, so fades and ticks
 * are tested at exact moments without real waiting. The HUD is a shared instance that a show call
 * attaches to a covered view and a dismiss detaches after a fade, so the HUD tests must leave it
 * hidden for the next one. The spinner and ring tests work on the widgets directly and read their
 * state, geometry or grabbed pixels. Some tests also save a picture as an artifact.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <cmath>

#include "platform/foundation/VirtualClock.h"
#include "platform/ui/testing/UiTesting.h"
#include "session/ui/KKActivityIndicator.h"
#include "session/ui/KKProgressHUD.h"
#include "session/ui/KKProgressIndicator.h"

namespace {

class HudTest : public ::testing::Test {
  protected:
    void SetUp() override {
        plat::ui::testing::ensureApplication();
        view = std::make_unique<QWidget>();
        view->resize(400, 300);
        button = new QPushButton("打开", view.get());
        button->setGeometry(150, 130, 100, 40);
        view->show();
    }
    void TearDown() override {
        // Leave the shared HUD hidden and detached for the next test.
        if (auto* hud = KKProgressHUD::existingInstance(); hud && hud->displaying()) {
            KKProgressHUD::dismiss();
            // One virtual second is well past the 0.15 s fade, so the HUD has let go of the view
            // before it is destroyed. A HUD still attached would be deleted with it as a child.
            clock.advance(1);
        }
        view.reset();
    }
    static void expectCentred(const QRect& box, const QRect& in) {
        EXPECT_LE(std::abs(QRectF(box).center().x() - QRectF(in).center().x()), 1.0);
        EXPECT_LE(std::abs(QRectF(box).center().y() - QRectF(in).center().y()), 1.0);
    }
    // A click where a user would click: on whatever widget is topmost at that point.
    bool clickReaches(QWidget* target, QWidget* top, QPoint pos) {
        // childAt returns null when no child covers the point, so the click then goes to the top
        // widget itself. With a HUD over the button, the hit is the HUD's widget and the button's
        // signal stays silent.
        QWidget* hit = top->childAt(pos);
        if (!hit) {
            hit = top;
        }
        bool clicked = false;
        auto* b = qobject_cast<QPushButton*>(target);
        auto c = QObject::connect(b, &QPushButton::clicked, [&] { clicked = true; });
        QTest::mouseClick(hit, Qt::LeftButton, {}, hit->mapFrom(top, pos));
        QObject::disconnect(c);
        return clicked;
    }
    plat::testing::VirtualClock clock;
    std::unique_ptr<QWidget> view;
    QPushButton* button = nullptr;
};

}  // namespace

TEST_F(HudTest, EmptyStatusGivesASixtyPointBoxFadingInOverTheView) {
    // The counter belongs to the shared instance and may carry over from earlier shows, so only
    // the difference is checked.
    const uint64_t before = KKProgressHUD::instance().activityCount();
    KKProgressHUD::showStatus("", view.get());
    KKProgressHUD& hud = KKProgressHUD::instance();
    EXPECT_EQ(hud.pSize(), QSizeF(60, 60));
    EXPECT_EQ(hud.parentWidget(), view.get());
    EXPECT_EQ(hud.geometry(), view->rect());
    // The 60 by 60 box is centred in the 400 by 300 view: x is (400 - 60) / 2 = 170 and y is (300
    // - 60) / 2 = 120. The 40-point spinner sits in it with (60 - 40) / 2 = 10 on each side.
    EXPECT_EQ(hud.mainHUD()->geometry(), QRect(170, 120, 60, 60));
    EXPECT_EQ(hud.activityIndicator()->geometry(), QRect(10, 10, 40, 40));
    EXPECT_EQ(hud.label()->height(), 0);
    EXPECT_TRUE(hud.displaying());
    EXPECT_EQ(hud.activityCount(), before + 1);
    EXPECT_TRUE(hud.activityIndicator()->isAnimating());
    EXPECT_EQ(hud.boxOpacity(), 0);
    clock.advance(0.1);
    EXPECT_GT(hud.boxOpacity(), 0);
    EXPECT_LT(hud.boxOpacity(), 0.9);
    // The two steps add up to 0.15 s, the moment by which the fade-in must have reached its end
    // value of 0.9.
    clock.advance(0.05);
    EXPECT_DOUBLE_EQ(hud.boxOpacity(), 0.9);
}

TEST_F(HudTest, LabelSitsAtTheBottomUnderTheSpinnerAndItsHeightIsCapped) {
    KKProgressHUD::showStatus("正在加载文件列表", view.get());
    clock.advance(0.2);
    KKProgressHUD& hud = KKProgressHUD::instance();
    const QRect label = hud.label()->geometry();
    const QRect spinner = hud.activityIndicator()->geometry();
    const QSizeF box = hud.pSize();
    EXPECT_GT(label.height(), 8);
    EXPECT_NEAR(label.bottom() + 1, box.height() - 10, 1);  // P above the box's bottom edge
    EXPECT_LT(spinner.bottom(), label.top());               // spinner above the label
    EXPECT_NEAR(spinner.top(), 10 + 10.0 / 3, 1);
    EXPECT_GT(box.width(), 60);
    expectCentred(hud.mainHUD()->geometry(), view->rect());
    plat::ui::testing::saveArtifact(view.get(), "hud_status");

    QString many;
    for (int i = 0; i < 400; ++i) {
        many += QString("第%1行\n").arg(i);
    }
    KKProgressHUD::showStatus(many.toStdString(), view.get());
    EXPECT_EQ(hud.label()->height(), 2000 - 35 - 40);
}

TEST_F(HudTest, ShowWhileShownReplacesWithoutFadeAndAShowDuringTheFadeKeepsTheHud) {
    KKProgressHUD::showStatus("一", view.get());
    clock.advance(0.2);
    KKProgressHUD& hud = KKProgressHUD::instance();
    double w1 = hud.pSize().width();
    const uint64_t shows = hud.activityCount();
    KKProgressHUD::showStatus("一个更长的状态文字", view.get());
    EXPECT_DOUBLE_EQ(hud.boxOpacity(), 0.9);  // no new fade
    EXPECT_GT(hud.pSize().width(), w1);
    EXPECT_EQ(hud.label()->text(), "一个更长的状态文字");
    EXPECT_EQ(hud.activityCount(), shows + 1);
    expectCentred(hud.mainHUD()->geometry(), view->rect());

    KKProgressHUD::dismiss();
    clock.advance(0.05);
    EXPECT_LT(hud.boxOpacity(), 0.9);
    KKProgressHUD::showStatus("再次显示", view.get());
    EXPECT_DOUBLE_EQ(hud.boxOpacity(), 0.9);
    // Waiting past the end of the interrupted fade shows that its completion no longer detaches
    // the HUD.
    clock.advance(1);
    EXPECT_TRUE(hud.displaying());
    EXPECT_EQ(hud.parentWidget(), view.get());
    EXPECT_TRUE(hud.isVisible());
}

TEST_F(HudTest, DismissFadesOutThenDetachesAndStopsTheSpinner) {
    KKProgressHUD::showStatus("保存中", view.get());
    clock.advance(0.2);
    KKProgressHUD& hud = KKProgressHUD::instance();
    KKProgressHUD::dismiss();
    // Two thirds into the 0.15 s fade the HUD still counts as displaying; the next 0.05 s
    // completes it and detaches the overlay.
    clock.advance(0.1);
    EXPECT_TRUE(hud.displaying());
    EXPECT_LT(hud.mainHUD()->width(), hud.pSize().width());  // shrinking toward 0.75
    clock.advance(0.05);
    EXPECT_FALSE(hud.displaying());
    EXPECT_EQ(hud.parentView(), nullptr);
    EXPECT_EQ(hud.parentWidget(), nullptr);
    EXPECT_FALSE(hud.backgroundMask()->isVisible());
    // The spinner's own fade outlasts the HUD's, so it is still running here and has ended only
    // after the further second.
    EXPECT_TRUE(hud.activityIndicator()->isFadingOut());
    clock.advance(1);
    EXPECT_FALSE(hud.activityIndicator()->isAnimating());
    // The point (200, 150) is the centre of the button, which spans x 150 to 250 and y 130 to 170,
    // and also of the view.
    EXPECT_TRUE(clickReaches(button, view.get(), {200, 150}));

    // Dismissing again, with nothing shown, ends harmlessly.
    KKProgressHUD::dismiss();
    clock.advance(1);
    EXPECT_FALSE(hud.displaying());
}

TEST_F(HudTest, ClicksNeverReachTheCoveredViewAndTheOverlayFollowsIt) {
    EXPECT_TRUE(clickReaches(button, view.get(), {200, 150}));
    KKProgressHUD::showStatus("请稍候", view.get());
    clock.advance(0.2);
    EXPECT_FALSE(clickReaches(button, view.get(), {200, 150}));
    EXPECT_FALSE(clickReaches(button, view.get(), {160, 135}));
    view->resize(600, 500);
    KKProgressHUD& hud = KKProgressHUD::instance();
    EXPECT_EQ(hud.geometry(), QRect(0, 0, 600, 500));
    EXPECT_EQ(hud.backgroundMask()->geometry(), QRect(0, 0, 600, 500));
    expectCentred(hud.mainHUD()->geometry(), QRect(0, 0, 600, 500));
}

TEST_F(HudTest, AShowOverASecondViewMovesOverlayAndMaskThere) {
    QWidget second;
    second.resize(300, 200);
    auto* other = new QPushButton("第二个", &second);
    other->setGeometry(100, 80, 100, 40);
    second.show();
    KKProgressHUD::showStatus("第一个窗口", view.get());
    clock.advance(0.2);
    KKProgressHUD::showStatus("第二个窗口", &second);
    KKProgressHUD& hud = KKProgressHUD::instance();
    EXPECT_EQ(hud.parentWidget(), &second);
    EXPECT_EQ(hud.geometry(), second.rect());
    EXPECT_TRUE(clickReaches(button, view.get(), {200, 150}));  // the first is free again
    EXPECT_FALSE(clickReaches(other, &second, {150, 100}));     // the second is covered
    // second is a local widget and the HUD is its child, so the HUD must be detached before the
    // scope ends or it would be destroyed along with it.
    KKProgressHUD::dismiss();
    clock.advance(1);
}

TEST_F(HudTest, ACoveredViewThatGoesAwayTakesTheHudAndTheNextShowMakesANewOne) {
    auto doomed = std::make_unique<QWidget>();
    doomed->resize(200, 200);
    KKProgressHUD::showStatus("x", doomed.get());
    // Deleting a QWidget deletes its children, the HUD among them, so existingInstance must report
    // none afterwards instead of a dangling pointer.
    doomed.reset();
    EXPECT_EQ(KKProgressHUD::existingInstance(), nullptr);
    KKProgressHUD::dismiss();  // makes a fresh, hidden one
    clock.advance(1);
    KKProgressHUD::showStatus("y", view.get());
    EXPECT_EQ(KKProgressHUD::instance().parentWidget(), view.get());
}

TEST(SpinnerTest, TicksLightTheFinsClockwiseAndAStopFadesInTwelveTicks) {
    plat::ui::testing::ensureApplication();
    plat::testing::VirtualClock clock;
    KKActivityIndicator spinner;
    spinner.resize(40, 40);
    EXPECT_FALSE(spinner.isAnimating());
    spinner.startAnimation();
    EXPECT_EQ(spinner.position(), 1);
    std::vector<int> positions;
    for (int i = 0; i < 14; ++i) {
        clock.advance(0.05);
        positions.push_back(spinner.position());
    }
    // Each 0.05 s tick moves the position down by one and wraps from 0 to 11, so the start at 1
    // gives 0, 11, 10 and so on; the 14 ticks cover a full turn plus two.
    EXPECT_EQ(positions, (std::vector<int>{0, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 11}));
    // A fin is lit at 1.0 and loses 15 percent per tick. Fin 11 was just lit, fin 0 one tick ago
    // (0.85), fin 1 two ticks ago (0.7225) and fin 10 eleven ticks ago (about 0.167).
    auto a = spinner.finAlphas();
    EXPECT_DOUBLE_EQ(a[11], 1.0);
    EXPECT_NEAR(a[0], 0.85, 1e-3);
    EXPECT_NEAR(a[1], 0.85 * 0.85, 1e-3);
    EXPECT_NEAR(a[10], std::pow(0.85, 11), 1e-3);

    // A start while running does nothing.
    spinner.startAnimation();
    EXPECT_EQ(spinner.position(), 11);

    spinner.setColor(Qt::white);
    a = spinner.finAlphas();
    EXPECT_DOUBLE_EQ(a[11], 1.0);
    EXPECT_NEAR(a[0], 0.85, 1e-3);

    spinner.stopAnimation();
    int ticks = 0;
    while (spinner.isAnimating() && ticks < 100) {
        clock.advance(0.05);
        ++ticks;
        for (double alpha : spinner.finAlphas()) {
            EXPECT_LT(alpha, 1.0);  // nothing is lit any more
        }
    }
    EXPECT_EQ(ticks, 12);
    // The fins settle at a floor of about 0.15. Without one, a fin at 0.85 to the 11th power would
    // be down to about 0.02 after twelve more ticks.
    for (double alpha : spinner.finAlphas()) {
        EXPECT_NEAR(alpha, 0.15, 0.01);
    }
    clock.advance(1);
    EXPECT_EQ(spinner.position(), 11);  // the timer is gone

    // A start while fading restarts at once.
    spinner.startAnimation();
    // Two ticks take the position from 1 to 11, so the 1 expected at the end proves that the start
    // began afresh.
    clock.advance(0.1);
    spinner.stopAnimation();
    spinner.startAnimation();
    EXPECT_FALSE(spinner.isFadingOut());
    EXPECT_EQ(spinner.position(), 1);
}

TEST(SpinnerTest, ANeverStartedSpinnerDrawsEveryFinFaintly) {
    plat::ui::testing::ensureApplication();
    QWidget white;
    white.setStyleSheet("background: white;");
    white.resize(64, 64);
    auto* spinner = new KKActivityIndicator(&white);
    spinner->setGeometry(0, 0, 64, 64);
    QImage img = white.grab().toImage();
    // Fin 0 (straight up) and fin 3 (to the left) are drawn alike: black at alpha 0.15.
    QColor up = img.pixelColor(32, 32 - 21), left = img.pixelColor(32 - 21, 32);
    // Black at 0.15 over white leaves 255 * 0.85, about 217. The samples lie 21 pixels from the
    // centre (32, 32), at (32, 11) and (11, 32).
    EXPECT_NEAR(up.lightness(), 255 * 0.85, 6);
    EXPECT_NEAR(left.lightness(), up.lightness(), 3);
}

TEST_F(HudTest, ProgressModeShowsTheRingInsteadOfTheSpinner) {
    KKProgressHUD::showProgress(0.3, "上传中", view.get());
    KKProgressHUD& hud = KKProgressHUD::instance();
    EXPECT_TRUE(hud.progressIndicator()->isVisibleTo(&hud));
    EXPECT_FALSE(hud.activityIndicator()->isVisibleTo(&hud));
    // The progress passes through a float, and 0.3 as a float widened to double differs from the
    // double 0.3.
    EXPECT_DOUBLE_EQ(hud.progressIndicator()->strokeEnd(), double(0.3f));
    KKProgressHUD::showStatus("完成", view.get());
    EXPECT_FALSE(hud.progressIndicator()->isVisibleTo(&hud));
    EXPECT_TRUE(hud.activityIndicator()->isVisibleTo(&hud));
}

TEST(SpinnerTest, PictureOfAFrame) {
    plat::ui::testing::ensureApplication();
    plat::testing::VirtualClock clock;
    QWidget dark;
    dark.setStyleSheet("background: #222;");
    dark.resize(120, 60);
    auto* spinner = new KKActivityIndicator(&dark);
    spinner->setGeometry(0, 0, 120, 60);  // wider than tall: sized by its height
    spinner->setColor(Qt::white);
    spinner->startAnimation();
    clock.advance(0.3);
    plat::ui::testing::saveArtifact(&dark, "spinner");
}

TEST(RingTest, CirclePathProgressAndClear) {
    plat::ui::testing::ensureApplication();
    KKBezierPath circle = KKProgressIndicator::createCirclePath(10);
    // 72 segments of 5 degrees need 73 points, the last repeating the first; index 18 is therefore
    // 18 * 5 = 90 degrees on.
    ASSERT_EQ(circle.elements().size(), 73u);
    EXPECT_NEAR(circle.elements()[0].point.x(), 10, 1e-4);  // the top, y up
    EXPECT_NEAR(circle.elements()[0].point.y(), 20, 1e-4);
    EXPECT_NEAR(circle.elements()[18].point.x(), 20, 1e-4);  // a quarter turn clockwise
    EXPECT_NEAR(circle.elements()[18].point.y(), 10, 1e-4);
    EXPECT_EQ(circle.elements().back().point, circle.elements().front().point);

    KKProgressIndicator ring;
    ring.resize(40, 40);
    ring.sizeToFit();
    EXPECT_DOUBLE_EQ(ring.ringRadius(), 14);
    ring.showProgress(0.5f);
    EXPECT_DOUBLE_EQ(ring.strokeEnd(), 0.5);
    EXPECT_TRUE(ring.ringsShown());
    ring.showProgress(-1);
    EXPECT_FALSE(ring.ringsShown());
    ring.showProgress(0.25f);
    // clear hides the rings but keeps the progress value, which is why the later thickness change
    // can bring them back at 0.25.
    ring.clear();
    EXPECT_FALSE(ring.ringsShown());
    EXPECT_DOUBLE_EQ(ring.currentProgress(), 0.25);
    ring.setRingThickness(4);  // a change builds the rings anew at the current progress
    EXPECT_TRUE(ring.ringsShown());
    EXPECT_DOUBLE_EQ(ring.strokeEnd(), 0.25);

    QWidget dark;
    dark.setStyleSheet("background: #222;");
    dark.resize(60, 60);
    auto* shown = new KKProgressIndicator(&dark);
    shown->setGeometry(10, 10, 40, 40);
    shown->sizeToFit();
    shown->showProgress(0.5f);
    QImage img = dark.grab().toImage();
    plat::ui::testing::saveArtifact(&dark, "progress_ring_half");
    // The right half is stroked white, the left half only in the dark grey background ring.
    QColor right = img.pixelColor(30 + 14, 30), left = img.pixelColor(30 - 14, 30);
    // The samples take the ring's centre as (30, 30) and its radius as 14, which puts them at (44,
    // 30) and (16, 30) on the stroke; half progress runs clockwise from the top down the right
    // side.
    EXPECT_GT(right.lightness(), 200);
    EXPECT_LT(left.lightness(), 200);
}

TEST(RingTest, QuartzPathClosesWhatWasDrawnAndLeavesMovesOpen) {
    KKBezierPath empty;
    EXPECT_FALSE(empty.quartzPath().has_value());
    KKBezierPath moves;
    moves.moveToPoint({0, 0});
    moves.moveToPoint({5, 5});
    auto m = moves.quartzPath();
    ASSERT_TRUE(m);
    ASSERT_EQ(m->elementCount(), 1);  // Qt keeps the last of consecutive moves
    EXPECT_TRUE(m->elementAt(0).isMoveTo());
    KKBezierPath open;
    open.moveToPoint({0, 0});
    open.lineToPoint({10, 0});
    open.curveToPoint({10, 10}, {12, 3}, {12, 7});
    auto o = open.quartzPath();
    ASSERT_TRUE(o);
    // move, line, curve (3 elements), and the closing line back to the start
    ASSERT_EQ(o->elementCount(), 6);
    EXPECT_EQ(QPointF(o->elementAt(5)), QPointF(0, 0));
    KKBezierPath closed;
    closed.moveToPoint({0, 0});
    closed.lineToPoint({10, 0});
    closed.lineToPoint({10, 10});
    closed.closePath();
    // One move, two lines and the closing line make 4: an already closed path gets no second
    // closing line.
    EXPECT_EQ(closed.quartzPath()->elementCount(), 4);
}
