// Quitting: the quit rule's four cases and the login window in front, on the virtual clock
// (what is posted, when the M2M route stops, when the program ends); a second request while
// the rule waits; the question when no window is in front; the session's end; the dock's
// switch items and windows; closing the window in front with and without a tray.

#include <QAction>
#include <QMenu>
#include <QPushButton>
#include <QWindow>

#include "connect/ui/VBIPLoginWindowController.h"
#include "platform/store/Store.h"
#include "shell/ui/AppDelegate.h"
#include "tests/shell/MainWindowFixture.h"
#include "transfer/VBTransmitStatus.h"
#include "transfer/VBTransmittingItem.h"

namespace {

using Times = std::vector<double>;
constexpr int kSure = 0;
constexpr int kCancel = 1;
constexpr int kNone = -1;

struct QuitCase {
    const char* name;
    bool loginInFront;
    bool route;
    bool work;
    int answer;  // the confirmation's button, or kNone when none may be shown
    Times prepares;
    Times routeStops;  // the rule's own and applicationWillTerminate's
    Times ends;
};

std::ostream& operator<<(std::ostream& o, const QuitCase& c) {
    return o << c.name;
}

const QuitCase kCases[] = {
    {"NoRouteNoWorkEndsAtOnce", false, false, false, kNone, {}, {0}, {0}},
    {"RouteNoWorkStopsTheRouteAndEndsAfterFive", false, true, false, kNone, {}, {0, 5}, {5}},
    {"WorkNoRouteAsksAndEndsFiveAfterSure", false, false, true, kSure, {0}, {5}, {5}},
    {"RouteAndWorkAsksStopsAfterFiveEndsAfterTen", false, true, true, kSure, {0}, {5, 10}, {10}},
    {"CancelLeavesEverythingAsItWas", false, true, true, kCancel, {}, {}, {}},
    {"LoginWindowInFrontEndsAtOnceEvenWithWork", true, true, true, kNone, {}, {0}, {0}},
};

class QuitRuleTest : public MainWindowTest, public ::testing::WithParamInterface<QuitCase> {};

// A paused transfer of this user and box is work enough to ask.
TEST_P(QuitRuleTest, QuitCase) {
    const QuitCase& c = GetParam();
    if (c.work) {
        storeTransfer(kUser, kSerial, VBTransmitStatusPaused, "/drives/disk_a/up/a.bin");
    }
    std::shared_ptr<VBM5AllFileWindowController> main;
    if (!c.loginInFront) {
        main = showMainWindow();
    }
    route = c.route;
    if (c.answer != kNone) {
        dialogs.answer(c.answer);
    }
    const double t0 = clock.elapsed();
    app->terminate();
    clock.runUntilIdle();
    for (int i = 0; i < 30; ++i) {
        clock.advance(0.5);
    }
    auto relative = [t0](Times t) {
        for (double& x : t) {
            x -= t0;
        }
        return t;
    };
    EXPECT_EQ(relative(prepares->times()), c.prepares);
    EXPECT_EQ(relative(routeStopTimes), c.routeStops);
    EXPECT_EQ(relative(endTimes), c.ends);
    if (c.answer == kNone) {
        EXPECT_TRUE(dialogs.shown().empty());
    } else {
        ASSERT_EQ(dialogs.shown().size(), 1u);
        const auto& d = dialogs.shown()[0];
        EXPECT_EQ(d.kind, plat::ui::testing::ShownDialog::Kind::SheetAlert);
        EXPECT_EQ(d.window, main->window());
        EXPECT_EQ(d.alert.messageText, "您当前有任务正在进行确定要退出吗");
        EXPECT_EQ(d.alert.informativeText, "退出后任务暂停但不取消");
        EXPECT_EQ(d.alert.buttons, (std::vector<std::string>{"确定", "取消"}));
    }
    EXPECT_EQ(app->isPriority(), c.answer == kSure || (c.route && !c.work));
    if (c.answer == kCancel) {
        // The next request asks again.
        dialogs.answer(kCancel);
        app->terminate();
        clock.runUntilIdle();
        EXPECT_EQ(dialogs.shown().size(), 2u);
        EXPECT_TRUE(endTimes.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, QuitRuleTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

class QuitTest : public MainWindowTest {};

TEST_F(QuitTest, ASecondRequestWhileTheRuleWaitsEndsAtOnce) {
    storeTransfer(kUser, kSerial, VBTransmitStatusFailed, "/drives/disk_a/up/b.bin");
    showMainWindow();
    route = true;
    dialogs.answer(kSure);
    app->terminate();
    clock.runUntilIdle();
    clock.advance(3);
    EXPECT_TRUE(endTimes.empty());
    app->terminate();
    EXPECT_EQ(endTimes.size(), 1u);
    EXPECT_EQ(prepares->count(), 1u);
    EXPECT_EQ(dialogs.shown().size(), 1u);
}

// While the question is on screen, a second request adds no second question.
TEST_F(QuitTest, OneQuestionAtATime) {
    storeTransfer(kUser, kSerial, VBTransmitStatusPaused, "/drives/disk_a/up/c.bin");
    showMainWindow();
    dialogs.answer(kCancel);
    app->terminate();
    // The answer arrives on the main queue: until then the question is open.
    app->terminate();
    EXPECT_EQ(dialogs.shown().size(), 1u);
    clock.runUntilIdle();
    dialogs.answer(kCancel);
    app->terminate();
    clock.runUntilIdle();
    EXPECT_EQ(dialogs.shown().size(), 2u);
    EXPECT_TRUE(endTimes.empty());
}

// The session ends (a signal): nobody can answer, so work is paused without a question.
TEST_F(QuitTest, TheSessionsEndPausesWithoutAsking) {
    storeTransfer(kUser, kSerial, VBTransmitStatusPaused, "/drives/disk_a/up/d.bin");
    showMainWindow();
    route = true;
    const double t0 = clock.elapsed();
    app->terminate(AppDelegate::QuitRequest::System);
    clock.advance(9.9);
    EXPECT_TRUE(endTimes.empty());
    clock.advance(0.1);
    EXPECT_EQ(endTimes, Times{t0 + 10});
    EXPECT_EQ(prepares->times(), Times{t0});
    EXPECT_TRUE(dialogs.shown().empty());
}

// With no window in front (the automatic login runs), the question is application-modal.
TEST_F(QuitTest, WithoutAWindowInFrontTheQuestionIsApplicationModal) {
    storeTransfer(kUser, kSerial, VBTransmitStatusPaused, "/drives/disk_a/up/e.bin");
    app->setCurrentWindowVC(nullptr);
    dialogs.answer(kCancel);
    app->terminate();
    clock.runUntilIdle();
    ASSERT_EQ(dialogs.shown().size(), 1u);
    EXPECT_EQ(dialogs.shown()[0].window, nullptr);
    // A main window that is not shown cannot carry it either.
    auto hidden =
        std::static_pointer_cast<VBM5AllFileWindowController>(app->makeMainWindowController(kUser));
    hidden->window();
    app->setCurrentWindowVC(hidden);
    dialogs.answer(kCancel);
    app->terminate();
    clock.runUntilIdle();
    ASSERT_EQ(dialogs.shown().size(), 2u);
    EXPECT_EQ(dialogs.shown()[1].window, nullptr);
}

// The dock's 切换账号 and 切换设备: at once without work; with work after the question, 5 s
// after "prepareForAppExit".
TEST_F(QuitTest, DockSwitchItemsReturnToTheLoginWindow) {
    for (auto item : {&AppDelegate::switchUserItem, &AppDelegate::switchDeviceItem}) {
        auto main = showMainWindow();
        const size_t before = backToLogins->count();
        (app.get()->*item)()->trigger();
        ASSERT_EQ(backToLogins->count(), before + 1);
        EXPECT_EQ(typeid(*app->currentWindowVC()), typeid(VBIPLoginWindowController));
        EXPECT_FALSE(main->window()->isVisible());

        storeTransfer(kUser, kSerial, VBTransmitStatusPaused, "/drives/disk_a/up/f.bin");
        main = showMainWindow();
        dialogs.answer(kCancel);
        (app.get()->*item)()->trigger();
        clock.advance(6);
        EXPECT_EQ(backToLogins->count(), before + 1);
        EXPECT_TRUE(main->window()->isVisible());

        dialogs.answer(kSure);
        const double t1 = clock.elapsed();
        (app.get()->*item)()->trigger();
        clock.runUntilIdle();
        clock.advance(4.9);
        EXPECT_EQ(backToLogins->count(), before + 1);
        clock.advance(0.1);
        EXPECT_EQ(backToLogins->count(), before + 2);
        EXPECT_EQ(backToLogins->times().back() - t1, 5);
        EXPECT_EQ(prepares->times().back() - t1, 0);
        EXPECT_FALSE(main->window()->isVisible());
        auto db = plat::store::Database::openDefault();
        ASSERT_TRUE((*db)->write([&] { (void)(*db)->removeAll<VBTransmittingItem>(); }));
    }
    EXPECT_EQ(endTimes.size(), 0u);
}

// The dock's windows: a new controller at each choice, kept while its window is open.
TEST_F(QuitTest, DockWindowsAreNewAtEachChoice) {
    app->deviceInfoItem()->trigger();
    app->deviceInfoItem()->trigger();
    app->aboutInfoItem()->trigger();
    app->paramSetItem()->trigger();
    ASSERT_EQ(app->dockWindows().size(), 4u);
    EXPECT_NE(app->dockWindows()[0], app->dockWindows()[1]);
    for (const auto& wc : app->dockWindows()) {
        EXPECT_TRUE(wc->window()->isVisible());
    }
    auto first = app->dockWindows()[0];
    first->close();
    clock.runUntilIdle();
    EXPECT_EQ(app->dockWindows().size(), 3u);
    app->userNameItem()->trigger();  // shows who is logged in; does nothing
    EXPECT_EQ(app->dockWindows().size(), 3u);
}

// The tray's menu: the dock items after a login, then 退出, which asks the quit rule.
TEST_F(QuitTest, TrayMenuEndsWithQuit) {
    auto titles = [&] {
        QStringList t;
        for (QAction* a : app->trayMenu()->actions()) {
            if (!a->isSeparator()) {
                t << a->text();
            }
        }
        return t;
    };
    EXPECT_EQ(titles(), QStringList{"退出"});
    plat::NotificationCenter::defaultCenter().post("notiIsLogin");
    emit app->trayMenu()->aboutToShow();
    EXPECT_EQ(titles(), (QStringList{"admin", "参数设置", "切换账号", "切换设备", "设备信息",
                                     "关于", "退出"}));
    showMainWindow();
    app->quitItem()->trigger();
    EXPECT_EQ(endTimes.size(), 1u);
}

class TrayDelegate : public RecordingAppDelegate {
  public:
    bool tray = false;
    bool hasDockMenu() const override { return tray; }
};

// Closing the window in front: without a tray it asks the quit rule and the window stays while
// the rule waits; with a tray the program keeps running and the tray brings the window back.
TEST_F(QuitTest, ClosingTheWindowInFront) {
    auto tray = std::make_unique<TrayDelegate>();
    tray->setProcessEnd([this] { endTimes.push_back(clock.elapsed()); });
    app = std::move(tray);
    auto* delegate = static_cast<TrayDelegate*>(app.get());
    app->applicationDidFinishLaunching();
    storeTransfer(kUser, kSerial, VBTransmitStatusPaused, "/drives/disk_a/up/g.bin");
    auto main = showMainWindow();

    dialogs.answer(kCancel);
    main->window()->windowHandle()->close();  // as the window manager's close button does
    clock.runUntilIdle();
    ASSERT_EQ(dialogs.shown().size(), 1u);
    EXPECT_TRUE(main->window()->isVisible());
    EXPECT_TRUE(endTimes.empty());

    // Closing by the program (as the ways back to the login window do) never asks.
    main->close();
    clock.runUntilIdle();
    EXPECT_EQ(dialogs.shown().size(), 1u);
    EXPECT_FALSE(main->window()->isVisible());
    EXPECT_TRUE(app->applicationShouldHandleReopen());
    EXPECT_TRUE(main->window()->isVisible());

    // With a tray the window closes and the program keeps running; the tray brings it back.
    delegate->tray = true;
    main->window()->windowHandle()->close();
    clock.runUntilIdle();
    EXPECT_EQ(dialogs.shown().size(), 1u);
    EXPECT_FALSE(main->window()->isVisible());
    EXPECT_TRUE(endTimes.empty());
    EXPECT_TRUE(app->applicationShouldHandleReopen());
    EXPECT_TRUE(main->window()->isVisible());
}

// The quit request of a close taken over is the delegate's own work: should the delegate go
// before the request is handled, the request goes with it (nothing runs on a gone delegate).
TEST_F(QuitTest, AClosesQuitRequestGoesWithTheDelegate) {
    auto tray = std::make_unique<TrayDelegate>();
    tray->setProcessEnd([this] { endTimes.push_back(clock.elapsed()); });
    app = std::move(tray);
    app->applicationDidFinishLaunching();
    auto main = showMainWindow();
    main->window()->windowHandle()->close();  // taken over: the quit rule is asked next
    EXPECT_TRUE(main->window()->isVisible());
    app.reset();
    clock.runUntilIdle();
    EXPECT_TRUE(endTimes.empty());
    main->close();
    clock.runUntilIdle();
}

}  // namespace
