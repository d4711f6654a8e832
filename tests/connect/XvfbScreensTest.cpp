// The login window, its status sheet, each page of the LAN scan window and the QR window on a
// real X server (a private Xvfb this test starts), read back from the screen and kept under
// <build>/artifacts as "xvfb_*.png". Skipped when Xvfb is not installed.

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "connect/ui/VBIPLoginViewController.h"
#include "connect/ui/VBIPLoginWindowController.h"
#include "connect/ui/VBLocalScanViewController.h"
#include "connect/ui/VBLoginStatusViewController.h"
#include "connect/ui/VBM5QrCodeWindowController.h"
#include "platform/ui/testing/DialogScript.h"
#include "platform/ui/testing/UiTesting.h"
#include "session/VBRequestAgent.h"
#include "session/VBUserEntity.h"
#include "tests/connect/support/LoginWorld.h"
#include "tests/support/XvfbScreen.h"

using logintest::LoginWorld;

namespace {

using vbtest::grabScreen;
using vbtest::painted;

// The X server is started once for the suite and shared by its tests, while the check whether it
// runs is made before each one.
class XvfbScreens : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { vbtest::startXvfbScreen("1024x768x24"); }
    static void TearDownTestSuite() { vbtest::stopXvfbScreen(); }
    // A skip or a fatal failure in SetUp keeps the test body from running, so the bodies can take
    // a working screen for granted.
    void SetUp() override {
        if (!vbtest::xvfbScreenRunning()) {
            GTEST_SKIP() << "Xvfb is not installed or did not start";
        }
        // On another Qt platform the windows would not be drawn on the X server, and the grabs
        // would not show them.
        ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    }
    // A dialog the test did not script is reported as a failure, but ADD_FAILURE does not stop the
    // test, so the later pages are still grabbed.
    plat::ui::testing::DialogScript dialogs{
        [](const std::string& what) { ADD_FAILURE() << "unexpected: " << what; }};
};

}  // namespace

TEST_F(XvfbScreens, LoginWindowAndItsSheet) {
    LoginWorld w(LoginWorld::Options{.lan = true});
    w.reportTheBox = true;
    w.rememberBox("o");
    w.rememberLogin("admin", w.password, true, false);
    auto wc = VBM5BaseWindowController::create<VBIPLoginWindowController>();
    auto vc = wc->vc();
    vc->setServices(w.services());
    vc->showMainWindowHook = [](const std::string&) {};
    wc->showWindow();
    EXPECT_GT(painted(grabScreen(wc->window(), "login_window")), 100);
    vc->loginButton->click();
    // The clock is not run between the click and this check, so the sheet has to exist by the time
    // click() returns.
    ASSERT_TRUE(vc->loginStatusViewController);
    EXPECT_GT(painted(grabScreen(wc->window(), "login_sheet")), 100);
}

// Walks the window through its pages in order: searching, list, password, disks, connected. Each
// step needs the state left by the one before, so the waits are ASSERTs.
TEST_F(XvfbScreens, ScanPages) {
    LoginWorld w(LoginWorld::Options{.lan = true, .model = "VB-RWQ-M3", .activated = false});
    w.lanReports = {w.boxReport()};
    w.lanReports[0].set("isActive", int64_t{1});
    auto vc = VBLocalScanViewController::present(nullptr, w.services());
    w.clock->runUntilIdle();  // the search starts
    EXPECT_FALSE(vc->checkImageView->isVisible());
    grabScreen(vc->view(), "scan_searching");
    // Virtual time, so the search period passes without a real wait of that length.
    w.clock->advance(4.1);
    ASSERT_EQ(vc->deviceViewArray.size(), 1u);
    EXPECT_GT(painted(grabScreen(vc->view(), "scan_list")), 100);
    vc->nextStep->click();
    ASSERT_TRUE(w.clock->runUntil([&] { return vc->status() == VBActivationPage::Password; }));
    vc->passWdTextField->setText("Abcd1234");
    vc->passWdSureTextField->setText("Abcd1234");
    grabScreen(vc->view(), "scan_password");
    vc->nextStepButton->click();
    ASSERT_TRUE(w.clock->runUntil([&] { return vc->diskDataSource.size() == 2; }));
    // Gives the progress display time to go away before the grab. The predicate is always false,
    // so runUntil uses up its limit, and then the clock moves on. At most 40 rounds are made, 40 x
    // 0.05 = 2 s of explicit advances.
    for (int i = 0; i < 40 && vc->hudShown(); ++i) {
        w.clock->runUntil([] { return false; }, 0.05);
        w.clock->advance(0.05);
    }
    grabScreen(vc->view(), "scan_disks");
    vc->formatNextStep->click();
    // Checked straight after the click, so the page must change without any further turn of the
    // clock.
    EXPECT_EQ(vc->status(), VBActivationPage::Connected);
    grabScreen(vc->view(), "scan_connected");
    vc->view()->close();
}

TEST_F(XvfbScreens, QrWindow) {
    LoginWorld w;
    // The agent and the user entity are shared objects, so address and token are set before the
    // window that depends on them is created.
    VBRequestAgent::sharedAgent().setBaseUrl(w.box->httpBaseUrl());
    VBUserEntity::sharedEntity().setAccessToken(w.box->issueToken());
    auto qwc = VBM5BaseWindowController::create<VBM5QrCodeWindowController>();
    qwc->showWindow();
    auto qvc = qwc->vc();
    ASSERT_TRUE(w.clock->runUntil([&] { return !qvc->qrImage().isNull(); }));
    // Up to 10 x 0.05 = 0.5 s of virtual time for the progress display to leave the picture.
    for (int i = 0; i < 10 && qvc->hudShown(); ++i) {
        w.clock->advance(0.05);
    }
    EXPECT_GT(painted(grabScreen(qwc->window(), "qr_window")), 100);
    qwc->window()->close();
}
