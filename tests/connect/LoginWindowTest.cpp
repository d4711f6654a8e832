// The login window and its form, the status sheet and the QR import and QR window, offscreen.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTest>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "connect/VBM5DeviceInfoBean.h"
#include "connect/ui/VBIPLoginViewController.h"
#include "connect/ui/VBIPLoginWindowController.h"
#include "connect/ui/VBLoginStatusViewController.h"
#include "connect/ui/VBM5QrCodeWindowController.h"
#include "connect/ui/VBQRCodeImage.h"
#include "platform/foundation/Paths.h"
#include "platform/ui/testing/DialogScript.h"
#include "platform/ui/testing/UiTesting.h"
#include "session/VBDeviceRLMManager.h"
#include "session/VBRequestAgent.h"
#include "session/VBURLEntity.h"
#include "session/VBUserEntity.h"
#include "tests/connect/support/LoginWorld.h"

using logintest::LoginWorld;
using plat::ui::testing::DialogScript;

namespace {

class LoginWindowTest : public ::testing::Test {
  protected:
    void SetUp() override { plat::ui::testing::ensureApplication(); }
    // The window over the world's services, shown.
    std::shared_ptr<VBIPLoginWindowController> open(LoginWorld& w) {
        auto wc = VBM5BaseWindowController::create<VBIPLoginWindowController>();
        vc = wc->vc();
        vc->setServices(w.services());
        vc->showMainWindowHook = [this](const std::string& u) { mainWindows.push_back(u); };
        wc->showWindow();
        return wc;
    }
    DialogScript dialogs{[](const std::string& what) { ADD_FAILURE() << "unexpected: " << what; }};
    std::shared_ptr<VBIPLoginViewController> vc;
    std::vector<std::string> mainWindows;
};

void typeInto(QWidget* w, const QString& text) {
    w->setFocus();
    QTest::keyClicks(w, text);
}

}  // namespace

TEST_F(LoginWindowTest, FormFillsFromTheStoreAndRendersAsAUserSeesIt) {
    LoginWorld w;
    w.rememberBox("o");
    w.rememberLogin("admin", w.password, true, false);
    auto wc = open(w);
    EXPECT_EQ(wc->window()->size(), QSize(400, 350));
    EXPECT_EQ(vc->ipComboBox->currentText().toStdString(), w.serial);
    EXPECT_EQ(vc->userComboBox->currentText(), "admin");
    EXPECT_EQ(vc->passwordTextField->text().toStdString(), w.password);
    EXPECT_TRUE(vc->rememberButton->isChecked());
    EXPECT_FALSE(vc->autoLoginButton->isChecked());
    EXPECT_TRUE(vc->loginButton->isEnabled());
    EXPECT_EQ(vc->loginButton->text(), QString::fromUtf8("登录"));
    EXPECT_EQ(vc->ipComboBox->lineEdit()->placeholderText(),
              QString::fromUtf8("输入设备IP地址/UID/名称"));
    EXPECT_FALSE(plat::ui::testing::saveArtifact(wc->window(), "login_window").empty());
}

TEST_F(LoginWindowTest, CompletionNineCharactersEnterAndCheckBoxes) {
    LoginWorld w;
    w.rememberBox("o");
    w.rememberLogin("Admin", "", false, false);
    VBDeviceRLMManager::defaultManager().setCurrentSn("");
    auto wc = open(w);
    vc->ipComboBox->setEditText("");
    // Completion: the first stored serial number beginning with the text (case-sensitive).
    typeInto(vc->ipComboBox->lineEdit(), "VB5");
    EXPECT_EQ(vc->ipComboBox->currentText().toStdString(), w.serial);
    vc->ipComboBox->setEditText("");
    typeInto(vc->ipComboBox->lineEdit(), "vb5");
    EXPECT_EQ(vc->ipComboBox->currentText(), "vb5");
    // End of editing with the stored address gives the serial number and its logins.
    vc->ipComboBox->setEditText(QString::fromStdString(w.address));
    emit vc->ipComboBox->lineEdit()->editingFinished();
    EXPECT_EQ(vc->ipComboBox->currentText().toStdString(), w.serial);
    ASSERT_EQ(vc->userInfoList.size(), 1u);
    // The user field completes case-insensitively to the stored spelling.
    typeInto(vc->userComboBox->lineEdit(), "ad");
    EXPECT_EQ(vc->userComboBox->currentText(), "Admin");
    // Empty password: the button stays off and Enter in the user field moves on.
    vc->passwordTextField->clear();
    EXPECT_FALSE(vc->loginButton->isEnabled());
    vc->userComboBox->lineEdit()->setFocus();
    QTest::keyClick(vc->userComboBox->lineEdit(), Qt::Key_Return);
    EXPECT_EQ(wc->window()->focusWidget(), vc->passwordTextField);
    // Check boxes: auto-login turns remember on; remember off turns auto-login off.
    vc->autoLoginButton->click();
    EXPECT_TRUE(vc->isAutoLogin);
    EXPECT_TRUE(vc->rememberButton->isChecked());
    vc->rememberButton->click();
    EXPECT_FALSE(vc->isRem);
    EXPECT_FALSE(vc->autoLoginButton->isChecked());
    EXPECT_FALSE(vc->isAutoLogin);
    // A device text of 8 or 10 characters is refused before anything starts.
    for (const char* text : {"VB5M0000", "VB5M000010"}) {
        vc->ipComboBox->setEditText(text);
        vc->passwordTextField->setText("x");
        dialogs.answer(0);
        vc->loginButton->click();
        ASSERT_FALSE(dialogs.shown().empty());
        EXPECT_EQ(dialogs.shown().back().alert.messageText, "登录");
        EXPECT_EQ(dialogs.shown().back().alert.informativeText, "设备不存在");
    }
    EXPECT_EQ(w.sheets, 0);
    EXPECT_EQ(w.box->requestCount("login"), 0u);
}

TEST_F(LoginWindowTest, LoginOverTheLanWithTheSheetAndEnter) {
    LoginWorld w(LoginWorld::Options{.lan = true});
    w.reportTheBox = true;
    w.rememberBox("o");
    auto wc = open(w);
    vc->userComboBox->setEditText("admin");
    vc->passwordTextField->setText(QString::fromStdString(w.password));
    vc->passwordTextField->setFocus();
    QTest::keyClick(vc->passwordTextField, Qt::Key_Return);  // Enter logs in
    ASSERT_TRUE(vc->loginStatusViewController);
    auto sheet = vc->loginStatusViewController;
    EXPECT_FALSE(sheet->cancelButton->isEnabled());
    EXPECT_EQ(sheet->loginStatusTextField->text(), QString::fromUtf8("正在登录…"));
    EXPECT_TRUE(sheet->userInfoTextField->text().endsWith("  admin"));
    EXPECT_FALSE(plat::ui::testing::saveArtifact(wc->window(), "login_sheet").empty());
    ASSERT_TRUE(w.settle(4.5, [&] { return !mainWindows.empty(); }));
    EXPECT_EQ(mainWindows, std::vector<std::string>{"admin"});
    EXPECT_FALSE(vc->loginStatusViewController);
}

TEST_F(LoginWindowTest, CancelFromTheSheetStopsTheAttempt) {
    LoginWorld w;
    w.rememberBox("o");
    w.m2mOk = true;
    w.proxy = LoginWorld::Proxy::NotAllocated;
    w.box->addFault(boxsim::BoxSim::Fault::stalled("login"));
    auto wc = open(w);
    vc->userComboBox->setEditText("admin");
    vc->passwordTextField->setText("pw");
    vc->loginButton->click();
    w.clock->advance(5.6);
    ASSERT_TRUE(w.clock->runUntil([&] { return w.box->stalledRequests() == 1; }));
    ASSERT_TRUE(vc->loginStatusViewController);
    EXPECT_TRUE(vc->loginStatusViewController->cancelButton->isEnabled());
    vc->loginStatusViewController->cancelButton->click();
    EXPECT_FALSE(vc->loginStatusViewController);
    EXPECT_EQ(w.netcStops, 1);
    w.box->releaseStalls();
    w.settle(
        8, [] { return false; }, 0.3);
    EXPECT_TRUE(mainWindows.empty());
}

TEST(LoginStatusSheet, GreetingByTheHour) {
    struct Case {
        int hour, minute;
        const char* greeting;
    };
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    plat::testing::VirtualClock clock;
    for (const Case& c : {Case{7, 59, "早上好"}, Case{8, 0, "上午好"}, Case{12, 59, "上午好"},
                          Case{13, 0, "下午好"}, Case{18, 0, "晚上好"}, Case{0, 0, "早上好"}}) {
        clock.setWallTime(std::chrono::system_clock::from_time_t(1700006400 + c.hour * 3600 +
                                                                 c.minute * 60));  // 00:00 UTC
        EXPECT_EQ(VBLoginStatusViewController::getCurrentTimeString(), c.greeting)
            << c.hour << ":" << c.minute;
    }
}

// The box's QR code saved by the QR window reads back, by our reader and by zbarimg, and the
// login window's QR import stores the box with an empty address.
TEST_F(LoginWindowTest, QrWindowSavesACodeTheImportReadsBack) {
    LoginWorld w;
    VBRequestAgent::sharedAgent().setBaseUrl(w.box->httpBaseUrl());
    VBUserEntity::sharedEntity().setAccessToken(w.box->issueToken());
    auto qwc = VBM5BaseWindowController::create<VBM5QrCodeWindowController>();
    qwc->showWindow();
    auto qvc = qwc->vc();
    EXPECT_TRUE(qvc->hudShown());  // while the box is asked
    ASSERT_TRUE(w.clock->runUntil([&] { return !qvc->qrImage().isNull(); }));
    for (int i = 0; i < 10 && qvc->hudShown(); ++i) {
        w.clock->advance(0.05);  // the HUD's fade
    }
    ASSERT_FALSE(qvc->hudShown());
    EXPECT_EQ(qwc->window()->windowTitle(), QString::fromUtf8("查看二维码"));
    EXPECT_FALSE(plat::ui::testing::saveArtifact(qwc->window(), "qr_window").empty());
    dialogs.answer(0);
    qvc->saveButtonClick();
    ASSERT_TRUE(qvc->savedPath);
    const std::string path = plat::paths::downloads() + "/QRCode_VelBox_Client.png";
    EXPECT_EQ(*qvc->savedPath, path);
    EXPECT_EQ(dialogs.shown().back().alert.informativeText, "保存成功 " + path);
    auto ours = vbqr::stringFromImageFile(path);
    ASSERT_TRUE(ours);
    EXPECT_NE(ours->find(w.serial), std::string::npos);
    QProcess zbar;
    zbar.start("zbarimg", {"--raw", "-q", QString::fromStdString(path)});
    ASSERT_TRUE(zbar.waitForFinished(20000)) << "zbarimg (package zbar-tools) is needed";
    std::string theirs = zbar.readAllStandardOutput().toStdString();
    while (!theirs.empty() && theirs.back() == '\n') {
        theirs.pop_back();
    }
    EXPECT_EQ(theirs, *ours);

    // Import it: a stored box with an empty address and the code's uid, route and wifi.
    w.rememberBox("", "127.0.0.9");
    auto wc = open(w);
    dialogs.choosePaths({path});
    dialogs.answer(0);
    vc->qrCodeButton->click();
    w.clock->runUntilIdle();
    ASSERT_GE(dialogs.shown().size(), 3u);
    EXPECT_EQ(dialogs.shown().back().alert.informativeText, "二维码扫描成功");
    auto& store = VBDeviceRLMManager::defaultManager();
    store.waitForWrites();
    auto rec = store.deviceInfoWithSn(w.serial);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->ipAddress, "");
    EXPECT_EQ(rec->uid, w.box->config().uid);
    EXPECT_EQ(rec->type, "o");
    EXPECT_TRUE(rec->wifi);
    EXPECT_EQ(vc->ipComboBox->currentText().toStdString(), w.serial);

    // A file that is no picture, and a picture without a code: the failure text, nothing new.
    const std::string junk = plat::paths::downloads() + "/not-a-picture.png";
    { std::ofstream(junk) << "no picture"; }
    const std::string blank = plat::paths::downloads() + "/blank.png";
    QImage white(64, 64, QImage::Format_RGB32);
    white.fill(Qt::white);
    ASSERT_TRUE(white.save(QString::fromStdString(blank)));
    for (const std::string& p : {junk, blank}) {
        dialogs.choosePaths({p});
        dialogs.answer(0);
        vc->qrCodeButton->click();
        w.clock->runUntilIdle();
        EXPECT_EQ(dialogs.shown().back().alert.informativeText, "二维码扫描失败，请重试");
    }
}

// The scan window hands back an activated box: the form fills with it (no login yet stored:
// the user field is emptied and focused).
TEST_F(LoginWindowTest, HandOverFromTheScanWindowFillsTheForm) {
    LoginWorld w;
    auto wc = open(w);
    auto bean = VBM5DeviceInfoBean::beanWithDictionary(w.boxReport());
    plat::NotificationCenter::defaultCenter().post(
        "PostDeviceInfoNoti", {}, plat::Dict{{"deviceInfo", bean}, {"isActive", true}});
    EXPECT_EQ(vc->ipComboBox->currentText().toStdString(), w.serial);
    EXPECT_EQ(vc->userComboBox->currentText(), "");
    QWidget* focus = wc->window()->focusWidget();
    EXPECT_TRUE(focus == vc->userComboBox || focus == vc->userComboBox->lineEdit());
    EXPECT_EQ(VBDeviceRLMManager::defaultManager().currentSn(), w.serial);
    EXPECT_EQ(VBURLEntity::sharedInstance().connectType(), VBConnectTypeLAN);
    auto& store = VBDeviceRLMManager::defaultManager();
    store.waitForWrites();
    auto rec = store.deviceInfoWithSn(w.serial);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->ipAddress, w.address);
    // A box activated in the scan window opens the main window as "admin".
    plat::NotificationCenter::defaultCenter().post(
        "PostDeviceInfoNoti", {}, plat::Dict{{"deviceInfo", bean}, {"isActive", false}});
    EXPECT_EQ(mainWindows, std::vector<std::string>{"admin"});
}

// A login through a tunnel opens the main window; the login window's fields then lose the focus
// as it goes (Qt ends their editing and, where the text names a listed box, reports a choice).
// That must not put the connect type back to the LAN's, or every later request would go to
// the LAN ports instead of the tunnel's. Shown again (after a logout), the form answers edits
// as before.
TEST_F(LoginWindowTest, LeavingTheFormAfterATunnelLoginKeepsTheRoute) {
    LoginWorld w;
    w.rememberBox("t");
    w.rememberLogin("admin", w.password, true, false);
    w.netcOk = true;
    w.proxy = LoginWorld::Proxy::NotAllocated;
    auto wc = open(w);
    vc->loginButton->click();
    ASSERT_TRUE(w.settle(12, [&] { return !mainWindows.empty(); }));
    ASSERT_EQ(VBURLEntity::sharedInstance().connectType(), VBConnectTypeRado);
    vc->ipComboBox->setEditText(QString::fromStdString(w.serial));
    emit vc->ipComboBox->lineEdit()->editingFinished();
    emit vc->ipComboBox->activated(0);
    emit vc->userComboBox->lineEdit()->editingFinished();
    emit vc->userComboBox->activated(0);
    emit vc->passwordTextField->editingFinished();
    EXPECT_EQ(VBURLEntity::sharedInstance().connectType(), VBConnectTypeRado);

    wc->window()->hide();
    wc->showWindow();
    emit vc->passwordTextField->editingFinished();
    EXPECT_EQ(VBURLEntity::sharedInstance().connectType(), VBConnectTypeLAN);
}

// The window goes while its status sheet is open and the form's controller is still held:
// the controller's end must not touch the sheet the window took with it.
TEST_F(LoginWindowTest, WindowGoesWhileTheSheetIsOpen) {
    LoginWorld w(LoginWorld::Options{.lan = true});
    w.reportTheBox = true;
    w.rememberBox("o");
    w.rememberLogin("admin", w.password, true, false);
    auto wc = open(w);
    vc->loginButton->click();
    ASSERT_TRUE(vc->loginStatusViewController);
    wc.reset();
    vc.reset();
}
