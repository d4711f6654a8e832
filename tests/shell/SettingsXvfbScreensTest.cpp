// The windows of the main window's menus on a real X server (a private Xvfb this test starts),
// read back from the screen and kept under <build>/artifacts as "xvfb_*.png". Skipped when Xvfb
// is not installed.

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include <filesystem>

#include "platform/ui/testing/DialogScript.h"
#include "session/VBDeviceRLMManager.h"
#include "session/VBUserEntity.h"
#include "shell/ui/VBM5AboutWindowController.h"
#include "shell/ui/VBM5BasicSetWindowController.h"
#include "shell/ui/VBM5DeviceInfoViewController.h"
#include "shell/ui/VBM5DeviceInfoWindowController.h"
#include "shell/ui/VBM5ModifySecretWindowController.h"
#include "shell/ui/VBM5OpinionFeedbackViewController.h"
#include "shell/ui/VBM5OpinionFeedbackWindowController.h"
#include "shell/ui/VBM5ParamSetWindowController.h"
#include "tests/session/support/CloudFixture.h"
#include "tests/support/XvfbScreen.h"

namespace sessiontest {
namespace {

using vbtest::grabScreen;
using vbtest::painted;

// One X server serves the whole suite, while the cloud fixture, the session data and the dialog
// script are set up per test. The user name and password go into both the user entity and the
// device store before any window is created.
class SettingsXvfbScreens : public CloudFixture {
  protected:
    static void SetUpTestSuite() { vbtest::startXvfbScreen("1024x768x24"); }
    static void TearDownTestSuite() { vbtest::stopXvfbScreen(); }
    void SetUp() override {
        // GTEST_SKIP returns from SetUp and GoogleTest then leaves out the test body, so nothing
        // below needs a display that is not there.
        if (!vbtest::xvfbScreenRunning()) {
            GTEST_SKIP() << "Xvfb is not installed or did not start";
        }
        // Under another platform plugin, such as offscreen, the windows would not reach the X
        // server and could not be read back from it.
        ASSERT_EQ(QGuiApplication::platformName(), "xcb");
        CloudFixture::SetUp();
        // A failed ASSERT in the base SetUp only leaves that function, so without this check the
        // lines below would go on to use box.
        if (HasFatalFailure()) {
            return;
        }
        VBUserEntity::sharedEntity().setUserName(box->config().user);
        VBUserEntity::sharedEntity().setPassword(box->config().password);
        auto& store = VBDeviceRLMManager::defaultManager();
        store.addDeviceInfo(VBDeviceRLMObj(serial, "127.0.0.1", "VB-RWQ-M5"));
        store.setCurrentUser(box->config().user);
        store.addUserInfo(VBUserRLMObj(box->config().user + serial, box->config().user,
                                       box->config().password, serial, true, false));
        store.waitForWrites();
    }
    plat::ui::testing::DialogScript dialogs{
        [](const std::string& what) { ADD_FAILURE() << "unexpected: " << what; }};
};

TEST_F(SettingsXvfbScreens, EachWindow) {
    auto info = VBM5BaseWindowController::create<VBM5DeviceInfoWindowController>();
    info->showWindow();
    ASSERT_TRUE(waitUntil([&] { return !info->vc()->fetching(); }));
    // The virtual clock moves only when told to, so the half second and the idle run let pending
    // work finish before the picture is taken.
    clock->advance(0.5);
    clock->runUntilIdle();
    // A loose check: a count above 100 tells a drawn window from an empty one, and no reference
    // picture is compared.
    EXPECT_GT(painted(grabScreen(info->window(), "device_info")), 100);
    info.reset();

    auto password = VBM5BaseWindowController::create<VBM5ModifySecretWindowController>();
    password->showWindow();
    // The answer is queued before the click, because a dialog the script does not expect fails the
    // test.
    dialogs.answer(0);
    password->vc()->confirmButton->click();  // nothing typed: the sheet
    EXPECT_GT(painted(grabScreen(password->window(), "modify_password")), 100);
    password.reset();

    auto feedback = VBM5BaseWindowController::create<VBM5OpinionFeedbackWindowController>();
    feedback->showWindow();
    const std::string pic = clock->home() + "/shot.png";
    QImage img(200, 120, QImage::Format_RGB32);
    img.fill(QColor(230, 120, 40));
    ASSERT_TRUE(img.save(QString::fromStdString(pic)));
    feedback->vc()->addImageAtPath(pic);
    // The thumbnail may be finished after addImageAtPath returns, so the grab waits until none is
    // pending.
    ASSERT_TRUE(waitUntil([&] { return feedback->vc()->thumbnailsPending() == 0; }));
    feedback->vc()->functionTypeButton->click();
    feedback->vc()->feedbackContentView->setPlainText(QString::fromUtf8("上传大文件时进度条不动"));
    feedback->vc()->contactField->setText("1381234");
    feedback->vc()->submitFeedback();  // the contact hint
    EXPECT_GT(painted(grabScreen(feedback->window(), "feedback")), 100);
    feedback.reset();

    // This window and the two after it are not reset in between; their controllers live until the
    // test ends.
    auto login = VBM5BaseWindowController::create<VBM5ParamSetWindowController>();
    login->showWindow();
    EXPECT_GT(painted(grabScreen(login->window(), "login_settings")), 100);
    auto basic = VBM5BaseWindowController::create<VBM5BasicSetWindowController>();
    basic->showWindow();
    EXPECT_GT(painted(grabScreen(basic->window(), "basic_settings")), 100);
    auto about = VBM5BaseWindowController::create<VBM5AboutWindowController>();
    about->showWindow();
    EXPECT_GT(painted(grabScreen(about->window(), "about")), 100);
}

}  // namespace
}  // namespace sessiontest
