// The LAN scan window: the search and its carousel, activation and the first login, offscreen.

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>

#include <filesystem>

#include "connect/VBTrvpSearchBusiness.h"
#include "connect/ui/VBLocalScanViewController.h"
#include "connect/ui/VBM5CertainDiskView.h"
#include "connect/ui/VBM5DeviceView.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/json/Table.h"
#include "platform/json/Text.h"
#include "platform/ui/testing/DialogScript.h"
#include "platform/ui/testing/UiTesting.h"
#include "session/VBDeviceRLMManager.h"
#include "session/VBM5DeviceEntity.h"
#include "session/VBUserEntity.h"
#include "session/ui/KKProgressHUD.h"
#include "tests/connect/support/LoginWorld.h"

using logintest::LoginWorld;
using plat::ui::testing::DialogScript;

namespace {

// Builds one answer to the LAN search. In "isActive" the value 1 means that the box still needs
// activation and 0 that it is activated, the reverse of what the key suggests.
plat::Dict report(const std::string& sn, const std::string& ip, const std::string& model,
                  int needsActivation = 0) {
    return plat::Dict{{"ipAddress", ip},
                      {"isActive", needsActivation},
                      {"szSerialNO", sn},
                      {"szDevDesc", model},
                      {"szDeviceSoftwareVersion", "1.0"}};
}

// Serves the replies and lets the HUD's fade run (virtual time), a bounded number of steps;
// true once `shown` is false.
bool hudGone(LoginWorld& w, const std::function<bool()>& shown) {
    // At most 40 steps of 0.05, so 2 seconds of virtual time. Each step first pumps the pending
    // replies and then moves the clock, since the fade starts only after a reply has been handled.
    for (int i = 0; i < 40 && shown(); ++i) {
        w.clock->runUntil([] { return false; }, 0.05);
        w.clock->advance(0.05);
    }
    return !shown();
}

// Shared by the window's cases. Each makes a LoginWorld of its own and queues its dialog answers
// in advance; a dialog nobody queued an answer for fails the test.
class ScanWindowTest : public ::testing::Test {
  protected:
    // Widgets may be constructed only once a QApplication exists.
    void SetUp() override { plat::ui::testing::ensureApplication(); }
    std::shared_ptr<VBLocalScanViewController> open(LoginWorld& w) {
        auto vc = VBLocalScanViewController::present(nullptr, w.services());
        // Just past the search's 4 seconds, so the window returned has already built its list.
        w.clock->advance(4.1);
        return vc;
    }
    DialogScript dialogs{[](const std::string& what) { ADD_FAILURE() << "unexpected: " << what; }};
    std::vector<plat::Dict> posted;
};

}  // namespace

TEST_F(ScanWindowTest, CarouselOfFoundBoxes) {
    LoginWorld w;
    // Three of these six can be shown. The order is mixed on purpose, to make the sorting by
    // serial visible.
    w.lanReports = {report("VB5M00003", "127.0.0.3", "VB-RWQ-M5"),
                    report("VB5M00001", "127.0.0.1", "VB-RWQ-M3", 1),
                    report("VB5M00001", "127.0.0.2", "VB-RWQ-M3"),  // second address: ignored
                    report("VB5M00002", "127.0.0.4", "NAS VB-RWQ-M6"),
                    report("VB5M00009", "127.0.0.5", "Other-NAS"),  // no model: ignored
                    report("", "127.0.0.6", "VB-RWQ-M5")};          // no serial: ignored
    auto vc = open(w);
    ASSERT_EQ(vc->deviceViewArray.size(), 3u);
    EXPECT_EQ(vc->searchRemindLabel->text(), QString::fromUtf8("共搜索到3台设备"));
    EXPECT_TRUE(vc->nextStep->isEnabled());
    EXPECT_FALSE(vc->lastStep->isEnabled());
    // Tiles by serial number; the first is selected.
    EXPECT_EQ(vc->deviceViewArray[0]->viewSn, "VB5M00001");
    EXPECT_EQ(vc->selectedDeviceInfo->ipAddress, "127.0.0.1");
    EXPECT_EQ(vc->deviceViewArray[0]->activeLabel->text(), QString::fromUtf8("未激活"));
    EXPECT_EQ(vc->deviceViewArray[0]->imageName, "M3_orangelight");
    // The model is found inside a longer description, here "NAS VB-RWQ-M6".
    EXPECT_EQ(vc->deviceViewArray[1]->imageName, "M6-active");
    EXPECT_EQ(vc->deviceViewArray[2]->activeLabel->text(), QString::fromUtf8("已激活"));
    // On the first tile there is nothing to go back to, so only the forward arrow is enabled.
    EXPECT_FALSE(vc->lastDeviceButton->isEnabled());
    EXPECT_TRUE(vc->nextDeviceButton->isEnabled());
    EXPECT_FALSE(plat::ui::testing::saveArtifact(vc->view(), "scan_list").empty());
    vc->nextDeviceButton->click();
    EXPECT_TRUE(vc->lastDeviceButton->isEnabled());
    EXPECT_TRUE(vc->nextDeviceButton->isEnabled());
    // An x of 0 puts the second tile at the left edge, which shows that the carousel has really
    // moved by one.
    EXPECT_EQ(vc->deviceViewArray[1]->geometry().x(), 0);
    vc->nextDeviceButton->click();
    EXPECT_FALSE(vc->nextDeviceButton->isEnabled());
    // Called directly because the disabled button can no longer send the click.
    vc->scrollDeviceInfoViewWithFlag(1);  // past the end: stays on the last box
    EXPECT_EQ(vc->selectedDeviceInfo->szSerialNO, "VB5M00003");
    // A second scan keeps the boxes, adds new ones and selects the first again.
    w.lanReports = {report("VB5M00000", "127.0.0.7", "VB-RWQ-M2")};
    vc->frontStartButtonClick();
    w.clock->advance(4.1);
    EXPECT_EQ(vc->deviceViewArray.size(), 4u);
    EXPECT_EQ(vc->selectedDeviceInfo->szSerialNO, "VB5M00000");
    EXPECT_EQ(vc->status(), VBActivationPage::List);
}

TEST_F(ScanWindowTest, OneBoxNothingFoundAndTheFinish) {
    LoginWorld w;
    // With a single box there is nowhere to scroll, so both arrows stay disabled.
    w.lanReports = {report(w.serial, "127.0.0.1", "VB-RWQ-M5")};
    auto vc = open(w);
    EXPECT_FALSE(vc->lastDeviceButton->isEnabled());
    EXPECT_FALSE(vc->nextDeviceButton->isEnabled());
    // An activated box goes to the connected page; finishing twice posts once.
    vc->nextStep->click();
    EXPECT_EQ(vc->status(), VBActivationPage::Connected);
    // True for a box that was activated before the window opened; a box activated in this window
    // ends with false.
    EXPECT_TRUE(vc->isActive);
    EXPECT_FALSE(plat::ui::testing::saveArtifact(vc->view(), "scan_connected").empty());
    int posts = 0;
    bool active = false;
    auto token = plat::NotificationCenter::defaultCenter().addObserver(
        "PostDeviceInfoNoti", [&](const plat::Notification& n) {
            ++posts;
            active = n.userInfo.boolean("isActive").value_or(false);
        });
    vc->startButton->click();
    // The click has already finished and closed the window. This second, direct call checks that
    // the notification is not sent again.
    vc->startButtonClick();
    EXPECT_EQ(posts, 1);
    EXPECT_TRUE(active);
    EXPECT_TRUE(vc->closed());

    // Nothing found: "是" scans again, "否" closes.
    w.lanReports.clear();
    // Answers are button indexes, used in order: 0 is "是" for the first dialog and 1 is "否" for
    // the second.
    dialogs.answer(0);
    dialogs.answer(1);
    auto none = VBLocalScanViewController::present(nullptr, w.services());
    // Ends the first search; its dialog is answered with "是", which starts another. The next
    // advance ends that one too, so two dialogs come up.
    w.clock->advance(4.1);
    w.clock->advance(4.1);
    ASSERT_EQ(dialogs.shown().size(), 2u);
    EXPECT_EQ(dialogs.shown()[0].alert.messageText, "搜索失败，请检查网络");
    EXPECT_TRUE(none->closed());
}

TEST_F(ScanWindowTest, FormatEndTexts) {
    LoginWorld w;
    w.lanReports = {report(w.serial, "127.0.0.1", "VB-RWQ-M5")};
    auto vc = open(w);
    // The window follows formats by notification alone, so posting start and end by hand is enough
    // to drive its progress display.
    plat::NotificationCenter::defaultCenter().post("diskFormatStart");
    ASSERT_TRUE(vc->hudShown());
    EXPECT_EQ(KKProgressHUD::existingInstance()->label()->text(), QString::fromUtf8("正在格式化…"));
    // Success travels as the text "YES" or "NO", not as a boolean.
    plat::NotificationCenter::defaultCenter().post("diskFormatEnd", {},
                                                   plat::Dict{{"success", "NO"}});
    // The end is handled in queued work, so it has to run before the label is read.
    w.clock->runUntilIdle();
    ASSERT_TRUE(vc->hudShown());
    EXPECT_EQ(KKProgressHUD::existingInstance()->label()->text(),
              QString::fromUtf8("格式化失败，请重试"));
    EXPECT_FALSE(plat::ui::testing::saveArtifact(vc->view(), "scan_format_failed").empty());
    w.clock->advance(0.5);  // 0.3 s, then the fade
    EXPECT_FALSE(vc->hudShown());
    // A failed format does not fetch the disks again, while a successful one does.
    EXPECT_EQ(w.box->requestCount("get_space"), 0u);
}

// Activation of an unactivated M3 box on the LAN: the password rules, the reply codes, then
// the first login as "admin" and the disks.
TEST_F(ScanWindowTest, ActivationAndFirstLogin) {
    LoginWorld w(LoginWorld::Options{.lan = true, .model = "VB-RWQ-M3", .activated = false});
    w.lanReports = {report(w.serial, w.address, "VB-RWQ-M3", 1)};
    auto vc = open(w);
    vc->nextStep->click();
    // The page changes only after the box has answered the status request sent by the click.
    ASSERT_TRUE(w.clock->runUntil([&] { return vc->status() == VBActivationPage::Password; }));
    EXPECT_EQ(vc->usingRemindLabel->text(), QString::fromUtf8("该密码将用于管理您的M3"));
    EXPECT_FALSE(plat::ui::testing::saveArtifact(vc->view(), "scan_password").empty());
    struct Case {
        const char* pw;
        const char* sure;
        const char* text;
    };
    // Seven characters, then seventeen, each just outside 8 to 16; last, two valid passwords that
    // differ in the final digit.
    for (const Case& c : {Case{"Abc1234", "Abc1234", "请输入8~16位密码"},
                          Case{"Abcdefgh12345678X", "Abcdefgh12345678X", "请输入8~16位密码"},
                          Case{"Abcd1234", "Abcd1235", "请保证两次密码输入相同"}}) {
        vc->passWdTextField->setText(c.pw);
        vc->passWdSureTextField->setText(c.sure);
        // The answer has to be queued before the click, because the dialog opens and closes within
        // it.
        dialogs.answer(0);
        vc->nextStepButton->click();
        EXPECT_EQ(dialogs.shown().back().alert.informativeText, c.text);
    }
    // All three were turned down in the window, without a request to the box.
    EXPECT_EQ(w.box->requestCount("set_account"), 0u);
    // Refusals of the box keep the page and the fields.
    for (auto [code, text] : std::initializer_list<std::pair<int, const char*>>{
             {-1105, "密码等级为风险密码，请重新设置"},
             {-1106, "密码等级为弱密码，请重新设置"},
             {-1102, "设备已激活"},
             {-7, "设置密码失败，请重试"}}) {
        // One fault per click. The Return key further down succeeds, so none of them may be left
        // over by then.
        w.box->addFault(boxsim::BoxSim::Fault::code("set_account", code));
        vc->passWdTextField->setText("Abcd1234");
        vc->passWdSureTextField->setText("Abcd1234");
        dialogs.answer(0);
        // The dialog list only grows, so a larger size is the sign that this click's refusal has
        // arrived.
        const size_t before = dialogs.shown().size();
        vc->nextStepButton->click();
        ASSERT_TRUE(w.clock->runUntil([&] { return dialogs.shown().size() > before; }));
        EXPECT_EQ(dialogs.shown().back().alert.informativeText, text);
        EXPECT_EQ(vc->status(), VBActivationPage::Password);
        EXPECT_EQ(vc->passWdTextField->text(), "Abcd1234");
    }
    // Return in the confirmation sends set_account as the button does.
    vc->passWdSureTextField->setFocus();
    QTest::keyClick(vc->passWdSureTextField, Qt::Key_Return);
    // Activation, the first login and the disk request follow one another without further input;
    // two disks in the list mean that the whole chain has ended.
    ASSERT_TRUE(w.clock->runUntil([&] { return vc->diskDataSource.size() == 2; }));
    EXPECT_EQ(vc->status(), VBActivationPage::Disks);
    auto t = w.box->lastTimeFields("set_account");
    EXPECT_TRUE(t.present);
    EXPECT_FALSE(t.time.empty());
    // rfind with position 0 tests for a prefix: the zone has to begin with "UTC".
    EXPECT_EQ(t.timeZone.rfind("UTC", 0), 0u);
    EXPECT_EQ(vc->diskDataSource[0].disk_type.value_or(""), "disk_a");
    EXPECT_EQ(vc->diskDataSource[1].disk_type.value_or(""), "disk_b");
    EXPECT_EQ(vc->tableView->count(), 2);
    EXPECT_EQ(w.box->lastTimeFields("login").present, true);  // M3: time fields in the login
    // The records of the first login.
    auto& store = VBDeviceRLMManager::defaultManager();
    // The record may be queued for writing at any point of the wait, so each round drains the
    // writes before it looks.
    ASSERT_TRUE(w.clock->runUntil([&] {
        store.waitForWrites();
        auto r = store.deviceInfoWithSn(w.serial);
        return r && r->type == "o";
    }));
    auto rec = store.deviceInfoWithSn(w.serial);
    EXPECT_EQ(rec->ipAddress, w.address);
    EXPECT_EQ(rec->timeZone, 8);
    // User records are keyed by the user name followed by the serial.
    auto u = store.userInfoWithUuid("admin" + w.serial);
    ASSERT_TRUE(u);
    // The first login does not store the password.
    EXPECT_EQ(u->password, "");
    EXPECT_EQ(store.currentSn(), w.serial);
    EXPECT_EQ(store.currentUser(), "admin");
    EXPECT_EQ(VBM5DeviceEntity::sharedEntity().deviceSerialNum(), w.serial);
    // The progress of the login has to be gone first, or it could be taken for that of the format
    // below.
    EXPECT_TRUE(hudGone(w, [&] { return vc->hudShown(); }));
    // The disk rows; "admin" formats the first disk: the sheet, the announcement, the box's
    // format 1.5 s later, the result over the window and the disks fetched again.
    ASSERT_TRUE(vc->diskRow(0) && vc->diskRow(1));
    EXPECT_EQ(vc->diskRow(1)->nameField->text().contains(QString::fromUtf8("盘位2-")), true);
    EXPECT_TRUE(vc->diskRow(0)->formatButton->isVisibleTo(vc->diskRow(0)));
    EXPECT_FALSE(plat::ui::testing::saveArtifact(vc->view(), "scan_disks").empty());
    std::vector<plat::Dict> starts, ends;
    auto& nc = plat::NotificationCenter::defaultCenter();
    // Both observers are in place before the click, since the start is announced before the box is
    // asked for anything.
    auto t1 =
        nc.addObserver("diskFormatStart", [&](const auto& n) { starts.push_back(n.userInfo); });
    auto t2 = nc.addObserver("diskFormatEnd", [&](const auto& n) { ends.push_back(n.userInfo); });
    // The page has already fetched the disks, so a repeated fetch shows only as an increase over
    // this count.
    const uint64_t spaces = w.box->requestCount("get_space");
    dialogs.answer(1);  // "确定"
    vc->diskRow(0)->formatButton->click();
    w.clock->runUntilIdle();
    EXPECT_EQ(dialogs.shown().back().alert.informativeText,
              "格式化硬盘时，将取消当前任务，确定格式化？");
    ASSERT_EQ(starts.size(), 1u);
    const std::string path = vc->diskDataSource[0].disk_path.value_or("");
    EXPECT_EQ(starts[0].string("path"), path);
    // The path is kept under "format_disk" while the format runs and removed when it ends, as
    // checked further down.
    EXPECT_EQ(plat::UserDefaults::standard().string("format_disk").value_or(""), path);
    EXPECT_TRUE(vc->hudShown());
    // 1.4 seconds is still short of the 1.5 second wait, so no request may have gone out. The next
    // 0.2 brings it to 1.6 and past the limit.
    w.clock->advance(1.4);
    EXPECT_EQ(w.box->requestCount("format"), 0u);
    w.clock->advance(0.2);
    ASSERT_TRUE(w.clock->runUntil([&] { return !ends.empty(); }));
    EXPECT_EQ(ends[0].string("success"), "YES");
    EXPECT_EQ(w.box->lastQuery("format")["disk_type"], "disk_a");
    EXPECT_EQ(w.box->lastQuery("format")["disk_uuid"],
              vc->diskDataSource[0].disk_uuid.value_or(""));
    EXPECT_FALSE(plat::UserDefaults::standard().string("format_disk"));
    ASSERT_TRUE(w.clock->runUntil([&] { return w.box->requestCount("get_space") > spaces; }));
    EXPECT_TRUE(hudGone(w, [&] { return vc->hudShown(); }));
    vc->formatNextStep->click();
    EXPECT_EQ(vc->status(), VBActivationPage::Connected);
    // This box was activated here, so unlike one found already active it leaves the flag false.
    EXPECT_FALSE(vc->isActive);
}

TEST_F(ScanWindowTest, StatusFourAndAFailedStatusRequestShowTheAppAlert) {
    // Both ways lead to the same alert: a status of 4 read from the box, and a status request that
    // fails with HTTP 500.
    for (bool fail : {false, true}) {
        SCOPED_TRACE(fail);
        LoginWorld w(LoginWorld::Options{.lan = true, .activated = false, .systemStatus = 4});
        w.lanReports = {report(w.serial, w.address, "VB-RWQ-M5", 1)};
        if (fail) {
            w.box->addFault(boxsim::BoxSim::Fault::status("get_device_status", 500));
        }
        auto vc = open(w);
        dialogs.answer(0);
        const size_t before = dialogs.shown().size();
        vc->nextStep->click();
        ASSERT_TRUE(w.clock->runUntil([&] { return dialogs.shown().size() > before; }));
        const auto& a = dialogs.shown().back().alert;
        EXPECT_EQ(a.messageText, "提醒");
        EXPECT_NE(a.informativeText.find("\"维兰云盒\"App"), std::string::npos);
        ASSERT_TRUE(a.accessoryImage);
        EXPECT_EQ(a.accessoryImage->name, "AppQRcode");
        // The alert does not move the window on; the user can still choose another box.
        EXPECT_EQ(vc->status(), VBActivationPage::List);
        // The alert looks the same in both rounds, so one picture of it is enough.
        if (!fail) {
            plat::ui::AlertDialog shown(a);
            EXPECT_FALSE(plat::ui::testing::saveArtifact(&shown, "scan_activate_alert").empty());
        }
    }
}

// A garbage "get_space" leaves the disk page empty and the progress gone.
TEST_F(ScanWindowTest, GarbageDiskListShowsNoDisks) {
    LoginWorld w(LoginWorld::Options{.lan = true, .activated = false});
    w.lanReports = {report(w.serial, w.address, "VB-RWQ-M5", 1)};
    // Only the first "get_space" is spoiled; the login before it runs normally.
    w.box->addFault(boxsim::BoxSim::Fault::garbage("get_space", 1));
    auto vc = open(w);
    vc->nextStep->click();
    ASSERT_TRUE(w.clock->runUntil([&] { return vc->status() == VBActivationPage::Password; }));
    vc->passWdTextField->setText("Abcd1234");
    vc->passWdSureTextField->setText("Abcd1234");
    vc->nextStepButton->click();
    // This count rises when the request arrives, not when its reply has been handled; the pumping
    // after it covers that gap.
    ASSERT_TRUE(w.clock->runUntil([&] { return w.box->requestCount("get_space") == 1; }));
    w.clock->runUntil([] { return false; }, 0.5);
    // An unreadable list is treated as an empty one: the page is still shown, without an alert.
    EXPECT_EQ(vc->status(), VBActivationPage::Disks);
    EXPECT_TRUE(vc->diskDataSource.empty());
    EXPECT_EQ(vc->tableView->count(), 0);
    EXPECT_TRUE(hudGone(w, [&] { return vc->hudShown(); }));
}

// The disk row by itself: the state texts and colours, the names, the format button for
// "admin" only, the confirmation's "取消", and the replies of the format request.
TEST_F(ScanWindowTest, DiskRowStatesAndFormatReplies) {
    LoginWorld w;
    struct Case {
        const char* status;
        const char* text;
        bool green;
    };
    // A status that is not recognised, such as "7" or "anything", falls back to "只读". Only
    // "mounted" is green.
    for (const Case& c : {Case{"mounted", "正常", true}, Case{"umount", "只读", false},
                          Case{"umounting", "正在卸载…", false}, Case{"umounted", "已卸载", false},
                          Case{"error", "异常", false}, Case{"5", "M5已连接电脑", false},
                          Case{"6", "正在格式化…", false}, Case{"7", "只读", false},
                          Case{"anything", "只读", false}}) {
        SCOPED_TRACE(c.status);
        const auto [text, green] = VBM5CertainDiskView::stateText(
            VBM5CertainDiskView::diskStateWithStatusString(c.status));
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(green, c.green);
    }
    VBCertainDiskInfoResult d;
    d.disk_type = "disk_b";
    d.status = "error";
    d.disk_name = "sdb";
    // The text "NULL" counts as no nickname, so the row falls back to a name made from the disk
    // type, "硬盘b".
    d.disk_nickname = "NULL";
    // 1536 bytes are 1.5 × 1024 and show as "1.5 KB"; the total of 1024³ bytes shows as "1.0 GB".
    d.used = plat::json::Number(int64_t(1536));
    d.total_space = plat::json::Number(int64_t(1024) * 1024 * 1024);
    d.disk_path = "/drives/b";
    VBUserEntity::sharedEntity().setUserName("guest");
    VBM5CertainDiskView row;
    row.resize(360, VBM5CertainDiskView::kRowHeight);
    row.setupWithDisk(d, 0);
    EXPECT_TRUE(row.nameField->text().contains(QString::fromUtf8("盘位2-")));
    EXPECT_TRUE(row.nameField->text().contains("disk_b"));
    EXPECT_EQ(row.subNameField->text(), QString::fromUtf8("硬盘b"));
    EXPECT_EQ(row.storageField->text(), QString::fromUtf8("容量 1.5 KB/1.0 GB"));
    EXPECT_EQ(row.statusField->text(), QString::fromUtf8("异常"));
    // The row itself is never shown, so isVisible() would be false for any child. isVisibleTo()
    // asks whether the button would appear if the row did.
    EXPECT_FALSE(row.formatButton->isVisibleTo(&row));
    EXPECT_FALSE(plat::ui::testing::saveArtifact(&row, "disk_row_guest").empty());
    d.disk_nickname = "Photos";
    VBUserEntity::sharedEntity().setUserName("admin");
    // The same row is filled a second time, so this also checks that the earlier name and the
    // hidden button are replaced.
    row.setupWithDisk(d, 1);
    EXPECT_EQ(row.subNameField->text(), "Photos");
    EXPECT_TRUE(row.formatButton->isVisibleTo(&row));

    // "取消" posts nothing and keeps nothing.
    int starts = 0;
    // This observer stays for the rest of the test, so the count of 1 in the block below includes
    // the cancelled try, which added nothing.
    auto token = plat::NotificationCenter::defaultCenter().addObserver(
        "diskFormatStart", [&](const auto&) { ++starts; });
    dialogs.answer(0);
    row.formatCurrentDisk();
    w.clock->runUntilIdle();
    EXPECT_EQ(starts, 0);
    EXPECT_FALSE(plat::UserDefaults::standard().string("format_disk"));

    // A row that goes during the wait before its request still ends the format it announced.
    {
        std::vector<std::string> ends;
        auto endToken = plat::NotificationCenter::defaultCenter().addObserver(
            "diskFormatEnd", [&](const auto& n) { ends.push_back(n.userInfo.string("success")); });
        // A plain pointer, because the row has to be deleted in the middle of its wait.
        auto* doomed = new VBM5CertainDiskView;
        doomed->setupWithDisk(d, 0);
        dialogs.answer(1);
        doomed->formatCurrentDisk();
        // Runs the queued work without moving virtual time, so the start is announced while the
        // wait before the request is still open.
        w.clock->runUntilIdle();
        EXPECT_EQ(starts, 1);
        EXPECT_EQ(plat::UserDefaults::standard().string("format_disk").value_or(""), "/drives/b");
        delete doomed;
        // Two seconds is past the 1.5 second wait, so a timer that outlived the row would have
        // fired by now. Exactly one "NO" may have been sent.
        w.clock->advance(2);
        EXPECT_EQ(ends, std::vector<std::string>{"NO"});
        EXPECT_FALSE(plat::UserDefaults::standard().string("format_disk"));
    }

    // Replies: code 0 and no code succeed; another code or a body that is no object fails.
    for (auto [body, ok] :
         std::initializer_list<std::pair<const char*, bool>>{{R"({"code":0,"msg":""})", true},
                                                             {R"({"msg":"done"})", true},
                                                             {R"({"code":-1})", false},
                                                             {R"({"code":"-1"})", false},
                                                             {"[0]", false}}) {
        SCOPED_TRACE(body);
        const auto json = plat::json::parse(body);
        // Each body is valid JSON, "[0]" included, so a false result below comes from its content
        // and not from a parse error.
        ASSERT_TRUE(json);
        // A code given as text, "-1", has to count the same as the number -1.
        const auto record = plat::json::makeRecord<VBRequestResult>(*json);
        EXPECT_EQ(VBM5CertainDiskView::formatSucceeded(record.get()), ok);
    }
}

// The application's own search: two boxes on their loopback addresses answer the inquiry; the
// carousel shows both by serial number, each with its state and address.
TEST_F(ScanWindowTest, RealInquiryFindsTwoBoxes) {
    // realSearch replaces the prepared reports by the application's own search, so answers arrive
    // over sockets and in real time.
    LoginWorld w(LoginWorld::Options{.lan = true, .activated = false, .realSearch = true});
    boxsim::BoxSim::Config c;
    c.root = std::filesystem::path(w.clock->home()) / "second-box";
    // A second loopback address lets both boxes listen on the same inquiry port.
    c.host = logintest::lanAddress(2);
    c.httpsPort = -1;
    c.serial = "VB0000002";  // before the world's box
    c.model = "VB-RWQ-M6";
    c.inquiryPort = LoginWorld::inquiryPort();
    boxsim::BoxSim second(c);
    std::string why;
    ASSERT_TRUE(second.start(&why)) << why;
    // Not through open(), which moves the clock at once and would end the search before either box
    // had answered.
    auto vc = VBLocalScanViewController::present(nullptr, w.services());
    // Both answers heard, and the search's 4 seconds counting (real time until then).
    ASSERT_TRUE(w.clock->runUntil(
        [&] {
            const auto tasks = VBTrvpSearchBusiness::sharedInstance().taskArray();
            // The timer has to exist before the clock is advanced; otherwise the 4 seconds would
            // be counted from after the jump and the search would not end.
            return vc->searchDeviceDic.size() == 2 && tasks.size() == 1 && tasks[0]->xtimer();
        },
        10));
    w.clock->advance(4.1);
    // The end comes back from the search's queue.
    ASSERT_TRUE(w.clock->runUntil([&] { return vc->deviceViewArray.size() == 2; }, 10));
    // Serial order, not order of arrival, decides the tiles, so it does not matter which box
    // answered first.
    EXPECT_EQ(vc->deviceViewArray[0]->viewSn, "VB0000002");
    EXPECT_EQ(vc->deviceViewArray[0]->activeLabel->text(), QString::fromUtf8("已激活"));
    EXPECT_EQ(vc->deviceViewArray[1]->viewSn, w.serial);
    EXPECT_EQ(vc->deviceViewArray[1]->activeLabel->text(), QString::fromUtf8("未激活"));
    EXPECT_EQ(vc->searchDeviceDic.at(w.serial)->ipAddress, w.address);
    EXPECT_EQ(vc->searchDeviceDic.at("VB0000002")->ipAddress, c.host);
    EXPECT_GT(second.inquiriesAnswered(), 0u);
    // The window is closed while both boxes still run, and only then is the second one stopped.
    vc->view()->close();
    second.stop();
}
