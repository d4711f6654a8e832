// The main window on a real X server (a private Xvfb this test starts): each side-bar entry,
// the backup window, and the quit confirmation as the real dialog over the window, read back
// from the screen and kept under <build>/artifacts as "xvfb_*.png". Skipped when Xvfb is not
// installed.

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QPushButton>
#include <QTest>

#include <filesystem>
#include <fstream>

#include "browser/ui/VBM5ShareSpacePane.h"
#include "platform/foundation/VirtualClock.h"
#include "platform/ui/Alert.h"
#include "session/VBRequestAgent.h"
#include "session/VBURLEntity.h"
#include "session/VBUserEntity.h"
#include "shell/ui/AppDelegate.h"
#include "tests/shell/MainWindowFixture.h"
#include "tests/support/XvfbScreen.h"
#include "transfer/VBTransmitStatus.h"

namespace {

using vbtest::grabScreen;
using vbtest::painted;

// No dialog script here: the dialogs are the real ones, on the screen.
class MainWindowScreens : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { vbtest::startXvfbScreen("1280x900x24"); }
    static void TearDownTestSuite() { vbtest::stopXvfbScreen(); }
    void SetUp() override {
        if (!vbtest::xvfbScreenRunning()) {
            GTEST_SKIP() << "Xvfb is not installed or did not start";
        }
        ASSERT_EQ(QGuiApplication::platformName(), "xcb");
        clock = std::make_unique<plat::testing::VirtualClock>();
        cloud = std::make_unique<cloudsim::Gateway>();
        std::string why;
        ASSERT_TRUE(cloud->start(&why)) << why;
        VBURLEntity::sharedInstance().setServerAddr(cloud->hostPort());
        VBURLEntity::sharedInstance().setSecret(cloud->secret());
        MainWindowTest::fakeSystemInfo(clock->home());
        // The box the browsers list.
        boxsim::BoxSim::Config cfg;
        cfg.root = std::filesystem::path(clock->home()) / "box";
        cfg.serial = MainWindowTest::kSerial;
        box = std::make_unique<boxsim::BoxSim>(cfg);
        ASSERT_TRUE(box->start(&why)) << why;
        // Something shared, there before the window lists the share disk: share space lists it
        // once, when the window loads (its side button only brings it to the front).
        std::filesystem::create_directories(box->localPath("/drives/share/家庭照片"));
        std::ofstream(box->localPath("/drives/share/旅行计划.txt")) << "第一天：海边\n";
        VBUserEntity::sharedEntity().setAccessToken(box->issueToken());
        VBURLEntity::sharedInstance().setConnectType(VBConnectTypeM2MRelay);
        VBURLEntity::sharedInstance().setHttpPort(std::to_string(box->httpPort()));
        VBURLEntity::sharedInstance().setHttpsPort(std::to_string(box->httpsPort()));
        VBRequestAgent::sharedAgent().setBaseUrl(box->httpBaseUrl());
        auto& bridge = VBAppDelegateBridge::shared();
        bridge.hasM2MRoute = [] { return false; };
        bridge.stopDuziva = [] {};
        bridge.startTRVPSearchDeviceForAutoLogin = [] {};
        MainWindowTest::signIn(MainWindowTest::kUser, MainWindowTest::kSerial);
        app = std::make_unique<AppDelegate>();
        app->setProcessEnd([this] { ++ends; });
        app->applicationDidFinishLaunching();
        clock->runUntilIdle();
        main = std::static_pointer_cast<VBM5AllFileWindowController>(
            app->makeMainWindowController(MainWindowTest::kUser));
        plat::NotificationCenter::defaultCenter().post("hasBeenLogin", {},
                                                       plat::Dict{{"windowVC", main}});
        main->window()->move(40, 40);
        app->showWindow(main);
        if (auto login = app->mainWindow()) {
            login->orderOut();
        }
        clock->runUntilIdle();
        // Until both browsers show their first rows.
        for (int i = 0; i < 200 && box->requestCount("get_space") < 2; ++i) {
            clock->runUntil([&] { return box->requestCount("get_space") >= 2; }, 0.05);
            clock->advance(0.25);
        }
        for (int i = 0; i < 8; ++i) {
            clock->runUntil([] { return false; }, 0.05);
            clock->advance(0.25);
        }
    }
    void TearDown() override {
        main.reset();
        app.reset();
        if (clock) {
            clock->runUntilIdle();
        }
        clock.reset();
        if (box) {
            box->stop();
        }
        if (cloud) {
            cloud->stop();
        }
    }

    std::unique_ptr<plat::testing::VirtualClock> clock;
    std::unique_ptr<cloudsim::Gateway> cloud;
    std::unique_ptr<boxsim::BoxSim> box;
    std::unique_ptr<AppDelegate> app;
    std::shared_ptr<VBM5AllFileWindowController> main;
    int ends = 0;
};

TEST_F(MainWindowScreens, EachSideBarEntry) {
    auto content = main->vc();
    const std::pair<QPushButton*, const char*> entries[] = {
        {content->mySapceButton(), "main_my_space"},
        {content->transmitButton(), "main_transfer_list"},
        {content->shareSpaceButton(), "main_share_space"},
    };
    auto share = std::dynamic_pointer_cast<VBM5ShareSpacePane>(content->shareSpaceVC().controller);
    ASSERT_TRUE(share);
    for (auto [button, name] : entries) {
        QTest::mouseClick(button, Qt::LeftButton);
        clock->runUntilIdle();
        if (button == content->shareSpaceButton()) {
            // Until the share disk's two entries are listed.
            auto listed = [&] { return share->shareSpace().dataSource().size() == 2; };
            for (int i = 0; i < 200 && !listed(); ++i) {
                clock->runUntil(listed, 0.05);
                clock->advance(0.25);
            }
            EXPECT_TRUE(listed());
        }
        EXPECT_TRUE(button->isChecked()) << name;
        EXPECT_GT(painted(grabScreen(main->window(), name)), 1000) << name;
    }
    QTest::mouseClick(content->autoSaveButton(), Qt::LeftButton);
    clock->runUntilIdle();
    auto backup = content->existingBackupWindowController();
    ASSERT_TRUE(backup);
    backup->window()->move(200, 200);
    EXPECT_GT(painted(grabScreen(backup->window(), "backup_window")), 1000);
    backup->close();
}

// Quitting with work: the question over the main window; 取消 keeps everything.
TEST_F(MainWindowScreens, QuitConfirmation) {
    MainWindowTest::storeTransfer(MainWindowTest::kUser, MainWindowTest::kSerial,
                                  VBTransmitStatusPaused, "/drives/disk_a/up/a.bin");
    app->terminate();
    auto* dialog = main->window()->findChild<plat::ui::AlertDialog*>();
    ASSERT_TRUE(dialog);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
    EXPECT_GT(painted(grabScreen(main->window(), "quit_confirmation")), 1000);
    QTest::mouseClick(dialog->button(1), Qt::LeftButton);
    vbtest::paintFor(100);
    clock->runUntilIdle();
    clock->advance(6);
    EXPECT_EQ(ends, 0);
    EXPECT_FALSE(app->isPriority());
    EXPECT_TRUE(main->window()->isVisible());
}

}  // namespace
