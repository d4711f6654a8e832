/*
 * Drives a launched delegate through notifications and checks the windows, the dock menu and the
 * delayed backup that follow. The fixture launches a RecordingAppDelegate, whose calls map counts
 * handler calls by name, with the path added where one is passed. A login is announced in two
 * separate ways: hasBeenLogin hands over the window and schedules the backup, while notiIsLogin
 * fills the menu. backToLogin empties the menu and puts up a new login window. Time moves only
 * when a test advances the clock, so the delays are checked without waiting.
 */
#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QWidget>

#include "connect/ui/VBIPLoginWindowController.h"
#include "platform/foundation/NotificationCenter.h"
#include "session/VBUserEntity.h"
#include "shell/ui/VBM5AllFileWindowController.h"
#include "tests/shell/ShellFixture.h"

namespace {

class WindowsTest : public ShellTest {
  protected:
    // The base fixture must be set up before the launch, which uses what it prepares. Each test
    // thus starts with the launch done, its observers registered and an empty menu.
    void SetUp() override {
        ShellTest::SetUp();
        app = std::make_unique<RecordingAppDelegate>();
        app->applicationDidFinishLaunching();
    }
    void post(const std::string& name, plat::Dict info = {}) {
        plat::NotificationCenter::defaultCenter().post(name, {}, std::move(info));
    }
    QStringList menuTitles() {
        QStringList t;
        for (QAction* a : app->dockerMenu()->actions()) {
            t << a->text();
        }
        return t;
    }
    // Held by pointer so that a test can destroy the delegate early and post to what is left.
    std::unique_ptr<RecordingAppDelegate> app;
};

}  // namespace

TEST_F(WindowsTest, EveryObserverReachesItsHandler) {
    int reconnects = 0, relogins = 0;
    auto& bridge = VBAppDelegateBridge::shared();
    // The flags are checked inside the hook because they must already be set when the reconnect
    // begins, not merely once the notification has been handled.
    bridge.startTRVPSearchDeviceForAutoLoginForReconnect = [&] {
        ++reconnects;
        EXPECT_TRUE(app->reconnect());
        EXPECT_TRUE(app->ignoreMenu());
    };
    bridge.reLogin = [&] { ++relogins; };

    post("confirmBackupTimeChanged");
    post("clearTempBackupFolder");
    post("addFileObserver", {{"path", "/home/u/Pictures"}});
    post("removeBackupTask", {{"path", "/home/u/Music"}});
    EXPECT_EQ(app->calls["configNewBackupTime"], 1);
    EXPECT_EQ(app->calls["deleteTempBackupFolder"], 1);
    EXPECT_EQ(app->calls["addObserverPath:/home/u/Pictures"], 1);
    EXPECT_EQ(app->calls["removeObserverForBackupPath:/home/u/Music"], 1);

    post("kNotiReconnectAndLogin");
    EXPECT_EQ(reconnects, 1);
    // Both flags are cleared so that the checks after reloginForTimeout show that this
    // notification sets them itself.
    app->setReconnect(false);
    app->setIgnoreMenu(false);
    post("reloginForTimeout");
    EXPECT_EQ(relogins, 1);
    EXPECT_TRUE(app->reconnect());
    EXPECT_TRUE(app->ignoreMenu());

    // notiIsLogin right after the re-login only clears ignoreMenu.
    post("notiIsLogin");
    EXPECT_FALSE(app->ignoreMenu());
    EXPECT_TRUE(menuTitles().isEmpty());

    auto main = app->makeMainWindowController("admin");
    post("hasBeenLogin", {{"windowVC", main}});
    EXPECT_EQ(app->currentWindowVC(), main);

    post("backToLogin");
    EXPECT_NE(app->currentWindowVC(), main);
    EXPECT_EQ(routeStops, 1);
}

TEST_F(WindowsTest, MainWindowShowsTheUserName) {
    auto main = app->makeMainWindowController("张三");
    main->showWindow();
    auto* name = main->window()->findChild<QPushButton*>("advanceButton");
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->text(), "张三");
    static_cast<VBM5AllFileWindowController*>(main.get())->setUserName("李四");
    EXPECT_EQ(name->text(), "李四");
}

TEST_F(WindowsTest, AutoBackupRunsFiveSecondsAfterHasBeenLoginNotBefore) {
    auto main = app->makeMainWindowController("admin");
    EXPECT_EQ(static_cast<VBM5AllFileWindowController*>(main.get())->userName(), "admin");
    post("hasBeenLogin", {{"windowVC", main}});
    EXPECT_EQ(app->currentWindowVC(), main);
    EXPECT_FALSE(main->isWindowLoaded());  // the login view shows it, not the delegate
    // The two steps bracket the limit: nothing at 4.9 seconds, one run at 5.0. The further minute
    // shows that the work does not repeat.
    clock.advance(4.9);
    EXPECT_EQ(app->calls["autoBackup"], 0);
    clock.advance(0.1);
    EXPECT_EQ(app->calls["autoBackup"], 1);
    clock.advance(60);
    EXPECT_EQ(app->calls["autoBackup"], 1);
}

// A long session logs in again and again (reconnects, switched users): the delegate keeps only
// the work still to run, not a handle for every login there was.
TEST_F(WindowsTest, DelayedWorkIsForgottenOnceItRan) {
    auto main = app->makeMainWindowController("admin");
    // Five seconds per round let the backup of one login run before the next login arrives, so 200
    // rounds give 200 runs and nothing may be left pending.
    for (int i = 0; i < 200; ++i) {
        post("hasBeenLogin", {{"windowVC", main}});
        clock.advance(5);
    }
    EXPECT_EQ(app->calls["autoBackup"], 200);
    EXPECT_EQ(app->pendingWork(), 0u);
    // Work not run yet is held (and goes with the delegate).
    post("hasBeenLogin", {{"windowVC", main}});
    // Two logins without time between them are not merged: both stay pending, and both run, which
    // takes the count from 200 to 202.
    post("hasBeenLogin", {{"windowVC", main}});
    EXPECT_EQ(app->pendingWork(), 2u);
    clock.advance(5);
    EXPECT_EQ(app->calls["autoBackup"], 202);
    EXPECT_EQ(app->pendingWork(), 0u);
}

TEST_F(WindowsTest, DockItemsComeWithTheLoginOnceEachAndGoWithBackToLogin) {
    EXPECT_EQ(app->dockerMenu()->title(), "VelBox2");
    EXPECT_TRUE(menuTitles().isEmpty());
    EXPECT_EQ(app->userNameItem()->text(), "用户名");
    // Set before the notification, because the first menu item takes its title from the user
    // entity at that point and replaces the placeholder text checked above.
    VBUserEntity::sharedEntity().setUserName("张三");
    post("notiIsLogin");
    const QStringList six = {"张三", "参数设置", "切换账号", "切换设备", "设备信息", "关于"};
    EXPECT_EQ(menuTitles(), six);
    // A second login announcement without ignoreMenu adds nothing twice.
    post("notiIsLogin");
    EXPECT_EQ(menuTitles(), six);
    for (QAction* a : app->dockerMenu()->actions()) {
        EXPECT_TRUE(a->shortcut().isEmpty());
    }

    // Keeping this pointer also keeps the controller alive, so a new login window cannot get the
    // same address and pass for the old one.
    auto launchLogin = app->mainWindow();
    app->setFileMainWC(app->makeMainWindowController("张三"));
    post("backToLogin");
    EXPECT_TRUE(menuTitles().isEmpty());
    EXPECT_EQ(app->fileMainWC(), nullptr);
    ASSERT_TRUE(app->currentWindowVC());
    EXPECT_NE(app->currentWindowVC(), launchLogin);
    // Only the current window is replaced; mainWindow still refers to the controller made at
    // launch.
    EXPECT_EQ(app->mainWindow(), launchLogin);
    // typeid compares the exact class, where a dynamic_cast would also accept a subclass.
    EXPECT_EQ(typeid(*app->currentWindowVC()), typeid(VBIPLoginWindowController));
    EXPECT_TRUE(app->currentWindowVC()->window()->isVisible());

    // backToLogin with an empty menu removes nothing and still brings a new login window.
    auto previous = app->currentWindowVC();
    post("backToLogin");
    EXPECT_TRUE(menuTitles().isEmpty());
    EXPECT_NE(app->currentWindowVC(), previous);
    EXPECT_TRUE(app->currentWindowVC()->window()->isVisible());
    EXPECT_EQ(routeStops, 2);

    // The items come back at the next login.
    post("notiIsLogin");
    EXPECT_EQ(menuTitles(), six);
}

TEST_F(WindowsTest, ObserversEndWithTheDelegate) {
    // Destroying the delegate must end its observers, or the posts below would call into a dead
    // object. routeStops would rise with a handled backToLogin, and ten seconds exceed the
    // five-second delay of the backup.
    app.reset();
    post("notiIsLogin");
    post("backToLogin");
    post("hasBeenLogin");
    clock.advance(10);
    EXPECT_EQ(routeStops, 0);
}
