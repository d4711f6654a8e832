// The main window controller: its title-bar strip and menus, the child windows it keeps or
// makes anew, and every way back to the login window with the running-work question, the
// "prepareForAppExit" it posts and when.

#include <QAction>
#include <QMenu>
#include <QPushButton>

#include "connect/ui/VBIPLoginWindowController.h"
#include "platform/store/Store.h"
#include "platform/ui/testing/UiTesting.h"
#include "tests/shell/MainWindowFixture.h"
#include "transfer/VBTransmitStatus.h"
#include "transfer/VBTransmittingItem.h"

namespace {

using Times = std::vector<double>;
using Leave = void (VBM5AllFileWindowController::*)();

QStringList titles(QMenu* menu) {
    QStringList t;
    for (QAction* a : menu->actions()) {
        t << a->objectName() + "=" + a->text();
    }
    return t;
}

class MainWindowControllerTest : public MainWindowTest {
  protected:
    bool loginInFront() {
        auto wc = app->currentWindowVC();
        return wc && typeid(*wc) == typeid(VBIPLoginWindowController) && wc->window()->isVisible();
    }
};

TEST_F(MainWindowControllerTest, TitleBarStripAndMenus) {
    auto main = showMainWindow("张三");
    QWidget* w = main->window();
    EXPECT_EQ(w->windowTitle(), "VelBox");
    EXPECT_EQ(main->advanceButton()->text(), "张三");
    QWidget* bar = main->titleBarView();
    QPushButton* basic = main->basicButton();
    QPushButton* advance = main->advanceButton();
    // Right-aligned at the window's top: the basic button last, the user's name before it.
    EXPECT_EQ(bar->geometry().top(), 0);
    EXPECT_EQ(bar->width(), w->width());
    EXPECT_EQ(basic->geometry().right(), bar->width() - 1);
    EXPECT_EQ(basic->width(), 30);
    EXPECT_EQ(advance->geometry().right() + 1, basic->geometry().left());
    EXPECT_EQ(basic->height(), bar->height());
    EXPECT_EQ(advance->height(), bar->height());

    EXPECT_EQ(titles(main->advanceConfigMenu()),
              (QStringList{"deviceInfoMenuItem=设备信息", "paramSetMenuItem=参数设置",
                           "deviceChangeMenuItem=切换设备", "accountChangeMenuItem=切换账号",
                           "passWdChangeMenuItem=修改密码", "exitAdvanceMenuItem=退出"}));
    EXPECT_EQ(titles(main->basicConfigMenu()),
              (QStringList{"opinionFeedback=意见反馈", "basicSetMenuItem=基本设置",
                           "aboutMenuItem=关于(A)", "exitBasicMenuItem=退出"}));
    plat::ui::testing::saveArtifact(w, "main_window");

    // Each button pops its menu up under itself.
    basic->click();
    EXPECT_TRUE(main->basicConfigMenu()->isVisible());
    // (The screen's edge may push it to the left.)
    EXPECT_EQ(main->basicConfigMenu()->pos().y(),
              basic->mapToGlobal(QPoint(0, basic->height())).y());
    main->basicConfigMenu()->hide();
    advance->click();
    EXPECT_TRUE(main->advanceConfigMenu()->isVisible());
    main->advanceConfigMenu()->hide();
}

// Device information, about and basic settings get a fresh controller after their window
// closed; login settings keeps its controller; feedback opens once until "feedbackClose".
TEST_F(MainWindowControllerTest, ChildWindows) {
    auto main = showMainWindow();
    using Getter = std::shared_ptr<VBM5BaseWindowController> (VBM5AllFileWindowController::*)();
    struct Child {
        const char* item;
        Getter get;
        bool freshAfterClose;
        const char* window;  // the window that opens (its objectName)
    };
    using W = VBM5AllFileWindowController;
    const Child children[] = {
        {"deviceInfoMenuItem", &W::deviceInfoWindowController, true,
         "VBM5DeviceInfoWindowController"},
        {"aboutMenuItem", &W::aboutWindowController, true, "VBM5AboutWindowController"},
        {"basicSetMenuItem", &W::basicSetWindowController, true, "VBM5BasicSetWindowController"},
        {"paramSetMenuItem", &W::paramSetWindowController, false, "VBM5ParamSetWindowController"},
    };
    for (const Child& c : children) {
        SCOPED_TRACE(c.item);
        auto* action = main->window()->findChild<QAction*>(c.item);
        if (!action) {
            for (QMenu* m : {main->advanceConfigMenu(), main->basicConfigMenu()}) {
                for (QAction* a : m->actions()) {
                    if (a->objectName() == c.item) {
                        action = a;
                    }
                }
            }
        }
        ASSERT_TRUE(action);
        action->trigger();
        auto first = (main.get()->*c.get)();
        EXPECT_TRUE(first->window()->isVisible());
        EXPECT_EQ(first->window()->objectName(), c.window);
        action->trigger();
        EXPECT_EQ((main.get()->*c.get)(), first);
        first->close();
        clock.runUntilIdle();
        action->trigger();
        EXPECT_EQ((main.get()->*c.get)() != first, c.freshAfterClose);
        EXPECT_TRUE((main.get()->*c.get)()->window()->isVisible());
    }
    // The content's device information button asks for the same window.
    main->vc()->showDeviceInfoWindow();
    EXPECT_EQ(main->existingChildren().deviceInfo, main->deviceInfoWindowController().get());

    main->opinionFeedbackMenuItemAction();
    auto feedback = main->opinionFeedbackWC();
    ASSERT_TRUE(feedback);
    EXPECT_EQ(feedback->window()->objectName(), "VBM5OpinionFeedbackWindowController");
    EXPECT_TRUE(main->isFeedbackOpen());
    main->opinionFeedbackMenuItemAction();
    EXPECT_EQ(main->opinionFeedbackWC(), feedback);
    feedback->close();  // the feedback form posts "feedbackClose" as it goes
    clock.runUntilIdle();
    EXPECT_FALSE(main->isFeedbackOpen());
    main->opinionFeedbackMenuItemAction();
    EXPECT_NE(main->opinionFeedbackWC(), feedback);
}

// 切换设备, 切换账号 and the advanced 退出 behave alike: at once without work; with work the
// question, and on 确定 "prepareForAppExit" at once and the login window 5 s later.
TEST_F(MainWindowControllerTest, WaysBackThroughTheAdvancedMenu) {
    const std::pair<const char*, Leave> ways[] = {
        {"切换设备", &VBM5AllFileWindowController::deviceChangeMenuItemAction},
        {"切换账号", &VBM5AllFileWindowController::accountChangeMenuItem},
        {"退出", &VBM5AllFileWindowController::exitAdvanceMenuItemAction},
    };
    for (auto [name, leave] : ways) {
        SCOPED_TRACE(name);
        auto db = plat::store::Database::openDefault();
        ASSERT_TRUE((*db)->write([&] { (void)(*db)->removeAll<VBTransmittingItem>(); }));
        const size_t prepared = prepares->count();
        const size_t back = backToLogins->count();
        const size_t asked = dialogs.shown().size();

        // No work: back at once, nothing asked or posted, and no child window made for it.
        auto main = showMainWindow();
        (main.get()->*leave)();
        EXPECT_EQ(backToLogins->count(), back + 1);
        EXPECT_EQ(prepares->count(), prepared);
        EXPECT_EQ(dialogs.shown().size(), asked);
        EXPECT_FALSE(main->window()->isVisible());
        EXPECT_TRUE(loginInFront());
        auto c = main->existingChildren();
        EXPECT_FALSE(c.deviceInfo || c.modifySecret || c.about || c.basicSet || c.paramSet ||
                     c.feedback);

        // Work, 取消: everything stays.
        storeTransfer(kUser, kSerial, VBTransmitStatusPaused, "/drives/disk_a/up/w.bin");
        main = showMainWindow();
        dialogs.answer(1);
        (main.get()->*leave)();
        clock.advance(6);
        EXPECT_EQ(backToLogins->count(), back + 1);
        EXPECT_EQ(prepares->count(), prepared);
        EXPECT_TRUE(main->window()->isVisible());
        ASSERT_EQ(dialogs.shown().size(), asked + 1);
        EXPECT_EQ(dialogs.shown().back().window, main->window());
        EXPECT_EQ(dialogs.shown().back().alert.messageText, "您当前有任务正在进行确定要退出吗");

        // Work, 确定: child windows open meanwhile are closed, login settings stays.
        main->aboutMenuItemAction();
        main->paramSetMenuItemAction();
        main->opinionFeedbackMenuItemAction();
        auto about = main->aboutWindowController();
        auto param = main->paramSetWindowController();
        auto feedback = main->opinionFeedbackWC();
        dialogs.answer(0);
        const double t0 = clock.elapsed();
        (main.get()->*leave)();
        clock.runUntilIdle();
        EXPECT_EQ(prepares->times().back() - t0, 0);
        clock.advance(4.9);
        EXPECT_EQ(backToLogins->count(), back + 1);
        clock.advance(0.1);
        ASSERT_EQ(backToLogins->count(), back + 2);
        EXPECT_EQ(backToLogins->times().back() - t0, 5);
        EXPECT_FALSE(main->window()->isVisible());
        EXPECT_FALSE(about->window()->isVisible());
        EXPECT_FALSE(feedback->window()->isVisible());
        EXPECT_TRUE(param->window()->isVisible());
        EXPECT_TRUE(loginInFront());
        param->close();
    }
}

// 修改密码 opens the password window: at once without work, 5 s after 确定 with work.
TEST_F(MainWindowControllerTest, PasswordChangeAsksFirstWhenWorkRuns) {
    auto main = showMainWindow();
    main->passWdChangeMenuItemAction();
    auto password = main->existingChildren().modifySecret;
    ASSERT_TRUE(password);
    EXPECT_TRUE(password->window()->isVisible());
    password->close();
    clock.runUntilIdle();
    EXPECT_FALSE(main->existingChildren().modifySecret);

    storeTransfer(kUser, kSerial, VBTransmitStatusFailed, "/drives/disk_a/up/p.bin");
    dialogs.answer(0);
    main->passWdChangeMenuItemAction();
    clock.runUntilIdle();
    EXPECT_EQ(prepares->count(), 1u);
    clock.advance(4.9);
    EXPECT_FALSE(main->existingChildren().modifySecret);
    clock.advance(0.1);
    ASSERT_TRUE(main->existingChildren().modifySecret);
    EXPECT_TRUE(main->existingChildren().modifySecret->window()->isVisible());
    EXPECT_EQ(backToLogins->count(), 0u);
}

// The box goes off line: work pauses at once and the child windows close; 5 s later the sheet,
// whose button returns to the login window. A second notice meanwhile starts nothing more.
TEST_F(MainWindowControllerTest, OffLineSequence) {
    auto main = showMainWindow();
    main->deviceInfoMenuItemAction();
    auto info = main->deviceInfoWindowController();
    const double t0 = clock.elapsed();
    plat::NotificationCenter::defaultCenter().post("kNotiNetworkOffline");
    EXPECT_EQ(prepares->times(), Times{t0});
    EXPECT_FALSE(info->window()->isVisible());
    clock.advance(2);
    plat::NotificationCenter::defaultCenter().post("kNotiNetworkOffline");
    clock.advance(2.9);
    EXPECT_TRUE(dialogs.shown().empty());
    dialogs.answer(0);
    clock.advance(0.1);
    ASSERT_EQ(dialogs.shown().size(), 1u);
    EXPECT_EQ(dialogs.shown()[0].alert.messageText, "设备离线，请重新登录");
    EXPECT_EQ(dialogs.shown()[0].alert.buttons, std::vector<std::string>{"确定"});
    EXPECT_EQ(dialogs.shown()[0].window, main->window());
    clock.runUntilIdle();
    EXPECT_EQ(backToLogins->count(), 1u);
    EXPECT_FALSE(main->window()->isVisible());
    EXPECT_TRUE(loginInFront());
    clock.advance(10);
    EXPECT_EQ(prepares->count(), 1u);
    EXPECT_EQ(dialogs.shown().size(), 1u);
}

// The delegate lets go of the main window controller while that controller's own return is
// running; it stays valid until the return has finished, then goes.
TEST_F(MainWindowControllerTest, TheControllerOutlivesItsOwnReturn) {
    std::weak_ptr<VBM5AllFileWindowController> weak;
    {
        auto main = showMainWindow();
        weak = main;
        main->deviceInfoMenuItemAction();
    }
    ASSERT_FALSE(weak.expired());  // held by the delegate alone
    plat::NotificationCenter::defaultCenter().post("actionToLogout");
    clock.runUntilIdle();
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(backToLogins->count(), 1u);
    EXPECT_TRUE(loginInFront());
}

// The basic 退出 asks the quit rule.
TEST_F(MainWindowControllerTest, BasicQuitAsksTheQuitRule) {
    auto main = showMainWindow();
    for (QAction* a : main->basicConfigMenu()->actions()) {
        if (a->objectName() == "exitBasicMenuItem") {
            a->trigger();
        }
    }
    EXPECT_EQ(endTimes.size(), 1u);
}

}  // namespace
