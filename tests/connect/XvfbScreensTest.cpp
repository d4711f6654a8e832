// The login window, its status sheet, each page of the LAN scan window and the QR window on a
// real X server (a private Xvfb this test starts), read back from the screen and kept under
// <build>/artifacts as "xvfb_*.png". Skipped when Xvfb is not installed.

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include <signal.h>
#include <sys/wait.h>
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
#include "tests/support/Xvfb.h"

using logintest::LoginWorld;

namespace {

pid_t gXvfb = -1;

// Lets the X server map and paint (real time, bounded).
void paint(int ms = 300) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QTest::qSleep(10);
    }
}

// The screen's pixels under a window (and whatever lies over it, sheets included).
QImage grabScreen(QWidget* window, const std::string& name) {
    QWidget* top = window->window();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(top, 5000)) << name;
    paint();
    const QRect r = top->frameGeometry();
    QImage img = QGuiApplication::primaryScreen()
                     ->grabWindow(0, r.x(), r.y(), r.width(), r.height())
                     .toImage();
    const std::string dir = plat::ui::testing::artifactsDir();
    std::filesystem::create_directories(dir);
    EXPECT_TRUE(img.save(QString::fromStdString(dir + "/xvfb_" + name + ".png"))) << name;
    return img;
}

// Pixels that are not the bare (black) screen: the window really is on the screen.
int painted(const QImage& img) {
    int n = 0;
    for (int y = 0; y < img.height(); y += 4) {
        for (int x = 0; x < img.width(); x += 4) {
            n += (img.pixel(x, y) & 0xffffff) != 0;
        }
    }
    return n;
}

class XvfbScreens : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (access("/usr/bin/Xvfb", X_OK) != 0) {
            return;
        }
        int display = -1;
        if (!vbtest::startXvfb("1024x768x24", gXvfb, display)) {
            gXvfb = -1;
            return;
        }
        setenv("DISPLAY", (":" + std::to_string(display)).c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        unsetenv("WAYLAND_DISPLAY");
        plat::ui::testing::ensureApplication();
    }
    static void TearDownTestSuite() {
        if (gXvfb > 0) {
            kill(gXvfb, SIGTERM);
            waitpid(gXvfb, nullptr, 0);
            gXvfb = -1;
        }
    }
    void SetUp() override {
        if (gXvfb <= 0) {
            GTEST_SKIP() << "Xvfb is not installed or did not start";
        }
        ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    }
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
    ASSERT_TRUE(vc->loginStatusViewController);
    EXPECT_GT(painted(grabScreen(wc->window(), "login_sheet")), 100);
}

TEST_F(XvfbScreens, ScanPages) {
    LoginWorld w(LoginWorld::Options{.lan = true, .model = "VB-RWQ-M3", .activated = false});
    w.lanReports = {w.boxReport()};
    w.lanReports[0].set("isActive", int64_t{1});
    auto vc = VBLocalScanViewController::present(nullptr, w.services());
    w.clock->runUntilIdle();  // the search starts
    EXPECT_FALSE(vc->checkImageView->isVisible());
    grabScreen(vc->view(), "scan_searching");
    w.clock->advance(4.1);
    ASSERT_EQ(vc->deviceViewArray.size(), 1u);
    EXPECT_GT(painted(grabScreen(vc->view(), "scan_list")), 100);
    vc->nextStep->click();
    ASSERT_TRUE(w.clock->runUntil([&] { return vc->status() == 1; }));
    vc->passWdTextField->setText("Abcd1234");
    vc->passWdSureTextField->setText("Abcd1234");
    grabScreen(vc->view(), "scan_password");
    vc->nextStepButton->click();
    ASSERT_TRUE(w.clock->runUntil([&] { return vc->diskDataSource.size() == 2; }));
    for (int i = 0; i < 40 && vc->hudShown(); ++i) {
        w.clock->runUntil([] { return false; }, 0.05);
        w.clock->advance(0.05);
    }
    grabScreen(vc->view(), "scan_disks");
    vc->formatNextStep->click();
    EXPECT_EQ(vc->status(), 3);
    grabScreen(vc->view(), "scan_connected");
    vc->view()->close();
}

TEST_F(XvfbScreens, QrWindow) {
    LoginWorld w;
    VBRequestAgent::sharedAgent().setBaseUrl(w.box->httpBaseUrl());
    VBUserEntity::sharedEntity().setAccessToken(w.box->issueToken());
    auto qwc = VBM5BaseWindowController::create<VBM5QrCodeWindowController>();
    qwc->showWindow();
    auto qvc = qwc->vc();
    ASSERT_TRUE(w.clock->runUntil([&] { return !qvc->qrImage().isNull(); }));
    for (int i = 0; i < 10 && qvc->hudShown(); ++i) {
        w.clock->advance(0.05);
    }
    EXPECT_GT(painted(grabScreen(qwc->window(), "qr_window")), 100);
    qwc->window()->close();
}
