// The windows of the main window's menus, offscreen on the virtual clock against boxsim (behind
// a recording relay that is the route's REST base URL) and cloudsim's log service: device
// information and the disk format, the password change, the feedback form, the login and
// basic settings and about. Each window keeps its picture under <build>/artifacts.

#include <gtest/gtest.h>

#include <QBuffer>
#include <QCheckBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "connect/ui/VBM5CertainDiskView.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/store/Store.h"
#include "platform/ui/testing/DialogScript.h"
#include "platform/ui/testing/UiTesting.h"
#include "session/VBDeviceParams.h"
#include "session/VBDeviceRLMManager.h"
#include "session/VBDeviceResults.h"
#include "session/VBHttpRequest.h"
#include "session/VBRequestAgent.h"
#include "session/VBUserEntity.h"
#include "session/ui/KKProgressHUD.h"
#include "shell/VBFeedbackRequest.h"
#include "shell/ui/VBImageCollectionViewItem.h"
#include "shell/ui/VBM5AboutWindowController.h"
#include "shell/ui/VBM5BasicSetWindowController.h"
#include "shell/ui/VBM5DeviceInfoViewController.h"
#include "shell/ui/VBM5DeviceInfoWindowController.h"
#include "shell/ui/VBM5ModifySecretWindowController.h"
#include "shell/ui/VBM5OpinionFeedbackViewController.h"
#include "shell/ui/VBM5OpinionFeedbackWindowController.h"
#include "shell/ui/VBM5ParamSetWindowController.h"
#include "tests/session/support/CloudFixture.h"
#include "transfer/VBTransmittingItem.h"

namespace sessiontest {
namespace {

namespace fs = std::filesystem;
using plat::ui::testing::DialogScript;
using Canned = BoxRecorder::Canned;

QString q(const char* s) {
    return QString::fromUtf8(s);
}

// The disk list a box answers with: the second bay first, the share disk, then the first bay.
const char* kThreeDisks = R"({"code":0,"disk_list":[
  {"disk_type":"disk_b","status":"mounted","disk_name":"sdb1","disk_nickname":"NULL",
   "used":1024,"total_space":2048,"disk_path":"/drives/disk_b","disk_uuid":"uuid b&x=1"},
  {"disk_type":"share","status":"mounted","disk_name":"share","disk_path":"/drives/share"},
  {"disk_type":"disk_a","status":"error","disk_name":"sda1","disk_nickname":"Photos",
   "used":0,"total_space":4096,"disk_path":"/drives/disk_a","disk_uuid":"uuid-a"}]})";

class SettingsWindowsTest : public CloudFixture {
  protected:
    void SetUp() override {
        plat::ui::testing::ensureApplication();
        CloudFixture::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        tmp = clock->home() + "/tmp";
        fs::create_directories(tmp);
        oldTmp = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
        setenv("TMPDIR", tmp.c_str(), 1);
        auto& user = VBUserEntity::sharedEntity();
        user.setUserName(box->config().user);
        user.setPassword(box->config().password);
        auto& store = VBDeviceRLMManager::defaultManager();
        // The remembered LAN address leads nowhere: only the route's base URL reaches the box.
        store.addDeviceInfo(VBDeviceRLMObj(serial, "127.0.0.254", "VB-RWQ-M5"));
        store.setCurrentUser(box->config().user);
        store.waitForWrites();
    }
    void TearDown() override {
        if (oldTmp.empty()) {
            unsetenv("TMPDIR");
        } else {
            setenv("TMPDIR", oldTmp.c_str(), 1);
        }
        CloudFixture::TearDown();
    }
    // Lets the main queue and virtual time run for `seconds` in small steps.
    void pass(double seconds) {
        for (double t = 0; t < seconds; t += 0.05) {
            clock->runUntil([] { return false; }, 0.01);
            clock->advance(0.05);
        }
    }
    std::string picture(const std::string& name, int w = 64, int h = 48) {
        const std::string p = clock->home() + "/pictures/" + name;
        fs::create_directories(fs::path(p).parent_path());
        QImage img(w, h, QImage::Format_RGB32);
        img.fill(QColor(40, 120, 200));
        EXPECT_TRUE(img.save(QString::fromStdString(p), "PNG"));
        return p;
    }
    // Answers the box's requests of one action with a canned reply from now on (other actions
    // go to the box); no reply: that action goes to the box again.
    void answer(const std::string& action, std::optional<Canned> reply) {
        if (reply) {
            canned_[action] = *reply;
        } else {
            canned_.erase(action);
        }
        recorder->setScript([c = canned_](const BoxRecorder::Seen& s) -> std::optional<Canned> {
            for (const auto& [action, reply] : c) {
                if (s.target.find("action=" + action) != std::string::npos ||
                    s.body.find("\"action\":\"" + action + "\"") != std::string::npos) {
                    return reply;
                }
            }
            return std::nullopt;
        });
    }
    std::vector<BoxRecorder::Seen> seenWith(const std::string& action) {
        std::vector<BoxRecorder::Seen> out;
        for (const auto& s : recorder->seen()) {
            if (s.target.find("action=" + action) != std::string::npos) {
                out.push_back(s);
            }
        }
        return out;
    }

    DialogScript dialogs{[](const std::string& what) { ADD_FAILURE() << "unexpected: " << what; }};
    std::string tmp;
    std::string oldTmp;
    std::map<std::string, Canned> canned_;
};

// ---------------------------------------------------------------- device information

TEST_F(SettingsWindowsTest, DeviceInformationRowsAndTheFormatThroughTheRoute) {
    answer("get_space", Canned{200, "application/json", kThreeDisks});
    auto wc = VBM5BaseWindowController::create<VBM5DeviceInfoWindowController>();
    wc->showWindow();
    auto vc = wc->vc();
    ASSERT_TRUE(waitUntil([&] { return !vc->fetching(); }));
    pass(0.3);
    EXPECT_FALSE(vc->hudShown());
    // Two rows, the second bay first; the nickname "NULL" gives "硬盘" and the name's last
    // character; the share disk has no row.
    ASSERT_EQ(vc->tableView->count(), 2);
    EXPECT_TRUE(vc->diskRow(0)->nameField->text().contains(q("盘位2-")));
    EXPECT_EQ(vc->diskRow(0)->subNameField->text(), q("硬盘1"));
    EXPECT_EQ(vc->diskRow(1)->subNameField->text(), "Photos");
    EXPECT_EQ(vc->diskRow(1)->statusField->text(), q("异常"));
    EXPECT_TRUE(vc->serialNoField->text().contains(QString::fromStdString(serial)));
    EXPECT_TRUE(vc->ipAddressField->text().contains("127.0.0.254"));
    EXPECT_TRUE(vc->firmwareNoField->text().contains(q("设备版本")));
    EXPECT_TRUE(vc->diskRow(0)->formatButton->isVisibleTo(vc->diskRow(0)));
    EXPECT_FALSE(plat::ui::testing::saveArtifact(wc->window(), "device_info").empty());

    // Format the second bay: the close button is away from the announcement to the end; the
    // request goes through the route's base URL with the box's serial and encoded values.
    for (auto [body, success] : std::initializer_list<std::pair<const char*, const char*>>{
             {R"({"code":0})", "YES"}, {R"({"msg":"started"})", "YES"}, {R"({"code":-1})", "NO"}}) {
        SCOPED_TRACE(body);
        recorder->clear();
        answer("format", Canned{200, "application/json", body});
        std::vector<std::string> ends;
        auto token = plat::NotificationCenter::defaultCenter().addObserver(
            "diskFormatEnd", [&](const auto& n) { ends.push_back(n.userInfo.string("success")); });
        dialogs.answerTitled("确定");
        vc->diskRow(0)->formatButton->click();
        clock->runUntilIdle();
        EXPECT_FALSE(wc->closeButtonEnabled());
        EXPECT_FALSE(wc->window()->windowFlags() & Qt::WindowCloseButtonHint);
        EXPECT_EQ(vc->hudShown(), true);
        // A close during the format is refused.
        wc->window()->close();
        EXPECT_TRUE(wc->window()->isVisible());
        ASSERT_TRUE(clock->runUntil([&] {
            clock->advance(0.1);
            return !ends.empty();
        }));
        EXPECT_EQ(ends, std::vector<std::string>{success});
        EXPECT_TRUE(wc->closeButtonEnabled());
        EXPECT_TRUE(wc->window()->windowFlags() & Qt::WindowCloseButtonHint);
        EXPECT_FALSE(plat::UserDefaults::standard().string("format_disk"));
        const auto formats = seenWith("format");
        ASSERT_EQ(formats.size(), 1u);
        EXPECT_EQ(formats[0].target.rfind("/rest/1.0/config?", 0), 0u) << formats[0].target;
        EXPECT_NE(formats[0].target.find("PROXY_TARGET=" + serial), std::string::npos);
        EXPECT_NE(formats[0].target.find("disk_uuid=uuid%20b%26x%3D1"), std::string::npos)
            << formats[0].target;
        // After a success the window fetches the disks again, once the result was shown.
        // (The request crosses real sockets: on a loaded machine it reaches the box a while
        // after the virtual half second.)
        pass(0.5);
        const bool succeeded = std::string(success) == "YES";
        if (succeeded) {
            ASSERT_TRUE(waitUntil([&] { return !seenWith("get_space").empty(); }));
        }
        ASSERT_TRUE(waitUntil([&] { return !vc->fetching(); }));
        EXPECT_EQ(seenWith("get_space").size(), succeeded ? 1u : 0u);
        pass(0.3);
    }
}

TEST_F(SettingsWindowsTest, DeviceInformationForOtherUsersAndFailedFetches) {
    // Not "admin": no format button.
    VBUserEntity::sharedEntity().setUserName("guest");
    answer("get_space", Canned{200, "application/json", kThreeDisks});
    {
        auto wc = VBM5BaseWindowController::create<VBM5DeviceInfoWindowController>();
        wc->showWindow();
        ASSERT_TRUE(waitUntil([&] { return !wc->vc()->fetching(); }));
        ASSERT_EQ(wc->vc()->tableView->count(), 2);
        for (int i = 0; i < 2; ++i) {
            EXPECT_FALSE(wc->vc()->diskRow(i)->formatButton->isVisibleTo(wc->vc()->diskRow(i)));
        }
    }
    // A failed first fetch (error status, garbage, a reply that is not an object, an unknown
    // disk state) keeps the labels and an empty table, with no HUD.
    struct Case {
        const char* name;
        Canned reply;
        int rows;
    };
    for (const Case& c : {Case{"status 500", Canned{500, "text/html", "<h1>oops</h1>"}, 0},
                          Case{"garbage", Canned{200, "application/json", "{\"code\":0,"}, 0},
                          Case{"unknown state",
                               Canned{200, "application/json",
                                      R"({"disk_list":[{"disk_type":"disk_a",
                                                       "status":"melting","disk_name":"x"}]})"},
                               1}}) {
        SCOPED_TRACE(c.name);
        answer("get_space", c.reply);
        auto wc = VBM5BaseWindowController::create<VBM5DeviceInfoWindowController>();
        wc->showWindow();
        auto vc = wc->vc();
        ASSERT_TRUE(waitUntil([&] { return !vc->fetching(); }));
        pass(0.3);
        EXPECT_FALSE(vc->hudShown());
        EXPECT_EQ(vc->tableView->count(), c.rows);
        if (c.rows == 0) {
            EXPECT_EQ(vc->serialNoField->text(), q("序列号"));
        } else {
            EXPECT_EQ(vc->diskRow(0)->statusField->text(), q("只读"));
        }
    }
    // A stalled reply that arrives after the window went away touches nothing.
    answer("get_space", std::nullopt);
    box->addFault(boxsim::BoxSim::Fault::stalled("get_space"));
    {
        auto wc = VBM5BaseWindowController::create<VBM5DeviceInfoWindowController>();
        wc->showWindow();
        ASSERT_TRUE(waitUntil([&] { return box->stalledRequests() > 0; }));
    }
    box->releaseStalls();
    pass(1);
}

// ---------------------------------------------------------------- password

TEST_F(SettingsWindowsTest, PasswordChecksComeInOrder) {
    struct Case {
        const char *old, *fresh, *confirm, *text;
    };
    const std::string stored = box->config().password;
    for (const Case& c : {Case{"", "", "", "请输入旧密码"}, Case{"wrong", "a", "a", "旧密码错误"},
                          Case{stored.c_str(), "", "x", "请输入新密码"},
                          Case{stored.c_str(), "NewPass1", "", "请再次输入新密码"},
                          Case{stored.c_str(), "NewPass1", "newpass1", "两次密码输入不一致"}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(
            VBM5ModifySecretViewController::firstFailedCheck(c.old, stored, c.fresh, c.confirm),
            std::optional<std::string>(c.text));
    }
    EXPECT_FALSE(VBM5ModifySecretViewController::firstFailedCheck(stored, stored, stored, stored));
    // Through the window: the sheet says it and no request goes out.
    auto wc = VBM5BaseWindowController::create<VBM5ModifySecretWindowController>();
    wc->showWindow();
    auto vc = wc->vc();
    vc->oldPasswordField->setText(QString::fromStdString(stored));
    dialogs.answer(0);
    vc->confirmButton->click();
    clock->runUntilIdle();
    ASSERT_EQ(dialogs.shown().size(), 1u);
    EXPECT_EQ(dialogs.shown()[0].kind, plat::ui::testing::ShownDialog::Kind::SheetAlert);
    EXPECT_EQ(dialogs.shown()[0].alert.messageText, "提醒");
    EXPECT_EQ(dialogs.shown()[0].alert.informativeText, "请输入新密码");
    EXPECT_TRUE(seenWith("change_account").empty());
    EXPECT_FALSE(plat::ui::testing::saveArtifact(wc->window(), "modify_password").empty());
}

TEST_F(SettingsWindowsTest, PasswordRepliesAndTheNextLoginWithTheNewPassword) {
    const std::string stored = box->config().password;
    auto attempt = [&](const std::string& fresh) {
        auto wc = VBM5BaseWindowController::create<VBM5ModifySecretWindowController>();
        wc->showWindow();
        auto vc = wc->vc();
        vc->oldPasswordField->setText(QString::fromStdString(stored));
        vc->freshPasswordFIeld->setText(QString::fromStdString(fresh));
        vc->confirmPasswordField->setText(QString::fromStdString(fresh));
        vc->confirmButton->click();
        EXPECT_TRUE(waitUntil([&] { return !vc->requesting(); }));
        return std::make_pair(wc, vc);
    };
    // Refusals keep the window open with the fields as typed; each shows its text.
    struct Case {
        const char* name;
        std::optional<Canned> reply;  // none: the box answers itself
        std::string fresh;
        const char* text;
    };
    for (const Case& c : {Case{"weak", std::nullopt, "123", "密码等级为弱密码，请重新设置"},
                          Case{"risky", Canned{200, "application/json", R"({"code":-1105})"},
                               "Abcdef12", "密码等级为风险密码，请重新设置"},
                          Case{"token", Canned{200, "application/json", R"({"code":-1004})"},
                               "Abcdef12", "修改密码失败，请重试"},
                          Case{"not JSON", Canned{200, "text/html", "<html>"}, "Abcdef12",
                               "修改密码失败，请重试"}}) {
        SCOPED_TRACE(c.name);
        answer("change_account", c.reply);
        dialogs.answer(0);
        auto [wc, vc] = attempt(c.fresh);
        ASSERT_FALSE(dialogs.shown().empty());
        EXPECT_EQ(dialogs.shown().back().alert.messageText, "网络请求");
        EXPECT_EQ(dialogs.shown().back().alert.informativeText, c.text);
        EXPECT_TRUE(wc->window()->isVisible());
        EXPECT_EQ(vc->freshPasswordFIeld->text().toStdString(), c.fresh);
    }
    // A transport failure.
    answer("change_account", std::nullopt);
    recorder->stop();
    dialogs.answer(0);
    attempt("Abcdef12");
    EXPECT_EQ(dialogs.shown().back().alert.informativeText, "修改密码失败，请重试");
    ASSERT_TRUE(recorder->start());
    VBRequestAgent::sharedAgent().setBaseUrl(recorder->baseUrl());

    // Accepted by the box: "changePasswordNotification", the window closes, and the box now
    // takes the new password (and no longer the old one).
    int changed = 0;
    auto token = plat::NotificationCenter::defaultCenter().addObserver(
        "changePasswordNotification", [&](const auto&) { ++changed; });
    const std::string fresh = "Velbox#2025new";
    auto [wc, vc] = attempt(fresh);
    EXPECT_EQ(changed, 1);
    EXPECT_FALSE(wc->window()->isVisible());
    for (auto [password, code] :
         std::initializer_list<std::pair<std::string, int64_t>>{{fresh, 0}, {stored, -1103}}) {
        VBUserLoginParam p;
        p.action = "login";
        p.urlVersion = "1.0";
        p.userName = box->config().user;
        p.password = password;
        auto req = VBHttpRequest::request();
        req->path = "1.0/login?action=login";
        req->method = VBHttpRequest::kMethodPost;
        req->arguments = p.argumentDictionary();
        std::optional<int64_t> got;
        VBHttpRequest::userLoginWithRequest(
            req, p, [&](std::shared_ptr<VBUserLoginResult> r) { got = r ? r->codeValue() : -1; },
            [&](const plat::Error&) { got = -2; });
        ASSERT_TRUE(waitUntil([&] { return got.has_value(); }));
        EXPECT_EQ(*got, code) << password;
    }
}

// ---------------------------------------------------------------- feedback

class FeedbackFormTest : public SettingsWindowsTest {
  protected:
    void SetUp() override {
        SettingsWindowsTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        wc = VBM5BaseWindowController::create<VBM5OpinionFeedbackWindowController>();
        wc->showWindow();
        vc = wc->vc();
        closes = std::make_unique<plat::ObserverToken>(
            plat::NotificationCenter::defaultCenter().addObserver(
                "feedbackClose", [this](const auto&) { ++closed; }));
    }
    void TearDown() override {
        closes.reset();
        vc.reset();
        wc.reset();
        SettingsWindowsTest::TearDown();
    }
    void type(const QString& text) { vc->feedbackContentView->setPlainText(text); }
    size_t pictures() const {
        size_t n = 0;
        for (const auto& s : vc->dataSource) {
            n += s->type == VBImageCollectionViewModel::kPicture;
        }
        return n;
    }
    bool hasAddSlot() const {
        return !vc->dataSource.empty() &&
               vc->dataSource.back()->type == VBImageCollectionViewModel::kAddSlot;
    }
    void choose(const std::string& path) {
        dialogs.choosePaths({path});
        vc->cell(static_cast<int>(vc->dataSource.size()) - 1)->transparentButton->click();
        clock->runUntilIdle();
    }
    std::shared_ptr<VBM5OpinionFeedbackWindowController> wc;
    std::shared_ptr<VBM5OpinionFeedbackViewController> vc;
    std::unique_ptr<plat::ObserverToken> closes;
    int closed = 0;
};

TEST_F(FeedbackFormTest, TextLengthsAndTheCut) {
    vc->pickTypeFunction();
    vc->functionTypeButton->setChecked(true);
    vc->pickTypeFunction();
    EXPECT_FALSE(vc->functionTypeButton->isEnabled());
    struct Case {
        QString text;
        const char* hint;  // nullptr: no hint, the submit goes on
    };
    // No contact and no picture: a valid form submits (and is answered below).
    for (const Case& c : {Case{"", "请输入反馈内容"}, Case{"abcd", "反馈内容不少于5个字"},
                          Case{q("四个字呀"), "反馈内容不少于5个字"}}) {
        SCOPED_TRACE(c.hint);
        type(c.text);
        vc->feedbackHintLabel->hide();
        vc->submitFeedback();
        EXPECT_TRUE(vc->feedbackHintLabel->isVisibleTo(vc->view()));
        EXPECT_EQ(vc->feedbackHintLabel->text(), q(c.hint));
        EXPECT_TRUE(cloud->logUploads().empty());
    }
    // 300 characters pasted, with a character outside the basic plane across the 240th unit:
    // 239 units are kept, never half a character; 240 exactly stays and reads 240/240 in red.
    QString long1 = QString(239, 'a') + QString::fromUcs4(U"\U0001F600") + QString(59, 'b');
    type(long1);
    EXPECT_EQ(vc->feedbackContentView->toPlainText().size(), 239);
    EXPECT_FALSE(vc->feedbackContentView->toPlainText().back().isHighSurrogate());
    type(QString(300, 'c'));
    EXPECT_EQ(vc->feedbackContentView->toPlainText(), QString(240, 'c'));
    EXPECT_TRUE(vc->countLabel->text().contains("240</span>/240"));
    EXPECT_TRUE(vc->countLabel->text().contains("254,87,83"));
    type("");
    EXPECT_TRUE(vc->placeholderLabel->isVisibleTo(vc->view()));
    EXPECT_EQ(vc->countLabel->text(), "0/240");
}

TEST_F(FeedbackFormTest, PicturesFourAtMostTenMegabytesNoDuplicate) {
    const std::string a = picture("a.png"), b = picture("b.png"), c = picture("c.png"),
                      d = picture("d.png"), e = picture("e.png");
    choose(a);
    choose(b);
    choose(c);
    EXPECT_EQ(pictures(), 3u);
    EXPECT_TRUE(hasAddSlot());
    EXPECT_EQ(dialogs.shown().back().panel.allowedFileTypes.size(), 8u);
    // The fourth takes the add slot's place; removing any brings it back at the end.
    choose(d);
    EXPECT_EQ(pictures(), 4u);
    EXPECT_FALSE(hasAddSlot());
    EXPECT_EQ(vc->dataSource.front()->imageLocation, d);  // the most recent first
    ASSERT_TRUE(waitUntil([&] { return vc->thumbnailsPending() == 0; }));
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(vc->cell(i)->showsPicture()) << i;
    }
    EXPECT_FALSE(plat::ui::testing::saveArtifact(wc->window(), "feedback_four_pictures").empty());
    vc->cell(2)->deleteButton->click();  // b
    EXPECT_EQ(pictures(), 3u);
    EXPECT_TRUE(hasAddSlot());
    // The same file twice: said for a second, the list unchanged.
    choose(a);
    EXPECT_EQ(pictures(), 3u);
    EXPECT_EQ(vc->hudText(), "图片已存在，请勿重复添加");
    pass(1.3);
    EXPECT_FALSE(vc->hudShown());
    // 10,485,760 bytes pass, one more byte is too big (shown for 2 seconds); the size comes
    // from the file system (a sparse file: nothing is read).
    fs::resize_file(e, 10485761);
    choose(e);
    EXPECT_EQ(pictures(), 3u);
    EXPECT_TRUE(vc->tooBigImageLabel->isVisibleTo(vc->view()));
    pass(2.2);
    EXPECT_FALSE(vc->tooBigImageLabel->isVisibleTo(vc->view()));
    fs::resize_file(e, 10485760);
    choose(e);
    EXPECT_EQ(pictures(), 4u);
}

// A picture is read off the window's thread: one whose file answers only later (a FIFO standing
// for a stalled disk or network share) leaves the form usable; its cell shows it once read.
TEST_F(FeedbackFormTest, APictureLateToReadLeavesTheFormResponsive) {
    const std::string slow = clock->home() + "/pictures/slow.png";
    fs::create_directories(fs::path(slow).parent_path());
    ASSERT_EQ(::mkfifo(slow.c_str(), 0600), 0);
    QByteArray bytes;
    {
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        QImage img(300, 200, QImage::Format_RGB32);
        img.fill(QColor(230, 120, 40));
        ASSERT_TRUE(img.save(&buffer, "PNG"));
    }
    ASSERT_LT(bytes.size(), 60000);  // fits the pipe: the writer never waits on the reader
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    bool writtenUnasked = false;  // the form held its thread until the writer gave up waiting
    std::thread writer([&] {
        {
            std::unique_lock lock(mu);
            writtenUnasked = !cv.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
        }
        const int fd = ::open(slow.c_str(), O_WRONLY | O_CLOEXEC);  // waits for the reader
        if (fd >= 0) {
            EXPECT_EQ(::write(fd, bytes.constData(), size_t(bytes.size())), bytes.size());
            ::close(fd);
        }
    });
    auto letWriterGo = [&] {
        std::lock_guard lock(mu);
        release = true;
        cv.notify_all();
    };

    vc->addImageAtPath(slow);
    {
        std::lock_guard lock(mu);
        EXPECT_FALSE(writtenUnasked) << "adding the picture waited for its file";
    }
    // The form answers while the file is still being read.
    EXPECT_EQ(pictures(), 1u);
    EXPECT_EQ(vc->thumbnailsPending(), 1u);
    EXPECT_FALSE(vc->cell(0)->showsPicture());
    type(q("添加图片后界面没有反应"));
    EXPECT_EQ(vc->countLabel->text(), "11/240");
    letWriterGo();
    const bool read = waitUntil([&] { return vc->thumbnailsPending() == 0; });
    // Should the reader never have opened the FIFO, opening it here lets the writer end.
    const int unblock = ::open(slow.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    writer.join();
    if (unblock >= 0) {
        ::close(unblock);
    }
    ASSERT_TRUE(read);
    EXPECT_TRUE(vc->cell(0)->showsPicture());
    // Scaled to the cell, the aspect kept (300 x 200 to 127 x 84).
    EXPECT_EQ(vc->cell(0)->contentView->pixmap().size(), QSize(127, 84));
    // What is sent is the file's path, as before.
    EXPECT_EQ(vc->dataSource.front()->imageLocation, slow);
}

TEST_F(FeedbackFormTest, ContactPatterns) {
    struct Case {
        const char* contact;
        bool ok;
    };
    for (const Case& c :
         {Case{"13812345678", true}, Case{"15912345678", true}, Case{"18812345678", true},
          Case{"17612345678", true}, Case{"13412345678", true}, Case{"14712345678", false},
          Case{"16612345678", false}, Case{"19912345678", false}, Case{"1381234567", false},
          Case{"138123456789", false}, Case{"me@example.com", true}, Case{"a.b@c-d.org.cn", true},
          Case{"me@localhost", false}, Case{"@example.com", false}, Case{"me@@example.com", false},
          Case{"x13812345678", false}}) {
        SCOPED_TRACE(c.contact);
        const std::string s = c.contact;
        const bool valid = s.find('@') != std::string::npos
                               ? VBM5OpinionFeedbackViewController::isEmailValid(s)
                               : VBM5OpinionFeedbackViewController::isPhoneNumberValid(s);
        EXPECT_EQ(valid, c.ok);
    }
    // In the form: the hint shows and stays until the field is edited.
    vc->otherTypeButton->click();
    type(q("同步文件夹时出错了"));
    vc->contactField->setText("16612345678");
    vc->submitFeedback();
    EXPECT_TRUE(vc->contactHintLabel->isVisibleTo(vc->view()));
    EXPECT_TRUE(cloud->logUploads().empty());
    vc->contactField->setFocus();
    QTest::keyClick(vc->contactField, Qt::Key_Backspace);
    EXPECT_FALSE(vc->contactHintLabel->isVisibleTo(vc->view()));
}

TEST_F(FeedbackFormTest, SubmitReachesTheLogServiceAndClosesThreeSecondsLater) {
    // No type: the type hint first.
    vc->submitFeedback();
    EXPECT_TRUE(vc->typeHintLabel->isVisibleTo(vc->view()));
    vc->suggestionTypeButton->click();
    EXPECT_FALSE(vc->typeHintLabel->isVisibleTo(vc->view()));
    EXPECT_TRUE(vc->suggestionTypeButton->isChecked());
    type(q("希望支持更多的视频格式"));
    const std::string p1 = picture("one.png"), p2 = picture("two.png", 30, 90);
    choose(p1);
    choose(p2);
    vc->contactField->setText("me@example.com");
    // A picture that went from the disk stops the submit.
    const std::string gone = picture("gone.png");
    choose(gone);
    fs::remove(gone);
    vc->submitFeedback();
    EXPECT_EQ(vc->hudText(), "图片不存在！");
    pass(1.3);
    vc->cell(0)->deleteButton->click();  // gone.png
    // The log service fails once: the error shows for 3 seconds, every entry stays.
    cloud->addFault(cloudsim::Gateway::Fault::status("log", 500));
    vc->submitFeedback();
    EXPECT_EQ(vc->hudText(), "提交中");
    ASSERT_TRUE(waitUntil([&] { return vc->hudText() != "提交中"; }));
    EXPECT_FALSE(vc->hudText().empty());
    pass(3.2);
    EXPECT_FALSE(vc->hudShown());
    EXPECT_EQ(closed, 0);
    EXPECT_EQ(pictures(), 2u);
    cloud->clearFaults();
    cloud->clearJournal();
    vc->submitFeedback();
    ASSERT_TRUE(waitUntil([&] { return vc->hudText() == "提交成功"; }));
    const auto ups = cloud->logUploads();
    ASSERT_EQ(ups.size(), 1u);
    auto up = ups[0];
    EXPECT_TRUE(up.accepted) << up.why;
    EXPECT_EQ(up.fields["logType"], "feedback");
    EXPECT_EQ(up.fields["sysModel"], "suggestion");
    EXPECT_EQ(up.fields["errorMsg"], "希望支持更多的视频格式");
    EXPECT_EQ(up.fields["contact"], "me@example.com");
    ASSERT_EQ(up.unzipped.size(), 2u);
    EXPECT_EQ(up.unzipped[0].first, "two.png");  // list order: the most recent first
    EXPECT_EQ(up.unzipped[1].first, "one.png");
    pass(2.8);
    EXPECT_EQ(closed, 0);
    EXPECT_TRUE(wc->window()->isVisible());
    pass(0.4);
    EXPECT_EQ(closed, 1);
    EXPECT_FALSE(wc->window()->isVisible());
}

TEST_F(FeedbackFormTest, GivingUp) {
    // Untouched: the close button closes at once.
    wc->window()->close();
    clock->runUntilIdle();
    EXPECT_EQ(closed, 1);
    EXPECT_FALSE(wc->window()->isVisible());
    // Only a contact entered: asked; "取消" keeps the form, "确定" closes it.
    auto wc2 = VBM5BaseWindowController::create<VBM5OpinionFeedbackWindowController>();
    wc2->showWindow();
    wc2->vc()->contactField->setText("13812345678");
    dialogs.answerTitled("取消");
    wc2->window()->close();
    clock->runUntilIdle();
    ASSERT_FALSE(dialogs.shown().empty());
    EXPECT_EQ(dialogs.shown().back().alert.informativeText, "问题尚未提交，确定放弃？");
    EXPECT_TRUE(wc2->window()->isVisible());
    EXPECT_EQ(closed, 1);
    dialogs.answerTitled("确定");
    wc2->vc()->cancelButton->click();
    clock->runUntilIdle();
    EXPECT_EQ(closed, 2);
    EXPECT_FALSE(wc2->window()->isVisible());
    // A reply that comes after the form went away touches nothing.
    auto wc3 = VBM5BaseWindowController::create<VBM5OpinionFeedbackWindowController>();
    wc3->showWindow();
    auto vc3 = wc3->vc();
    vc3->functionTypeButton->click();
    vc3->feedbackContentView->setPlainText(q("打开图片时程序没有反应"));
    cloud->addFault(cloudsim::Gateway::Fault::stalled("log"));
    vc3->submitFeedback();
    ASSERT_TRUE(waitUntil([&] { return cloud->stalledRequests() > 0; }));
    dialogs.answerTitled("确定");
    vc3->cancelButton->click();
    clock->runUntilIdle();
    vc3.reset();
    wc3.reset();
    cloud->releaseStalls();
    pass(4);
    EXPECT_EQ(closed, 3);
}

// ---------------------------------------------------------------- settings and about

TEST_F(SettingsWindowsTest, LoginSettingsBoxesAndTheStoredRecord) {
    auto& store = VBDeviceRLMManager::defaultManager();
    const std::string user = box->config().user;
    const std::string key = user + serial;
    store.addUserInfo(VBUserRLMObj(key, user, "secret", serial, false, false));
    store.waitForWrites();
    auto wc = VBM5BaseWindowController::create<VBM5ParamSetWindowController>();
    wc->showWindow();
    auto vc = wc->vc();
    EXPECT_TRUE(vc->rememberButton->isEnabled());
    struct Step {
        QCheckBox* box;
        bool remember, autoLogin;  // both boxes and the stored record afterwards
    };
    for (const Step& s :
         {Step{vc->autoLoginButton, true, true}, Step{vc->autoLoginButton, true, false},
          Step{vc->autoLoginButton, true, true}, Step{vc->rememberButton, false, false},
          Step{vc->rememberButton, true, false}}) {
        s.box->click();
        store.waitForWrites();
        EXPECT_EQ(vc->rememberButton->isChecked(), s.remember);
        EXPECT_EQ(vc->autoLoginButton->isChecked(), s.autoLogin);
        const auto rec = store.userInfoWithUuid(key);
        ASSERT_TRUE(rec);
        EXPECT_EQ(rec->isRem, s.remember);
        EXPECT_EQ(rec->isAutoLogin, s.autoLogin);
        // A password that is not remembered is not kept.
        EXPECT_EQ(rec->password.empty(), !s.remember);
    }
    EXPECT_FALSE(plat::ui::testing::saveArtifact(wc->window(), "login_settings").empty());
    // A new window reads the stored states.
    auto again = VBM5BaseWindowController::create<VBM5ParamSetWindowController>();
    again->showWindow();
    EXPECT_TRUE(again->vc()->rememberButton->isChecked());
    EXPECT_FALSE(again->vc()->autoLoginButton->isChecked());

    // No login record of this user and box: both boxes off and disabled, nothing stored.
    store.setCurrentUser("nobody");
    auto none = VBM5BaseWindowController::create<VBM5ParamSetWindowController>();
    none->showWindow();
    EXPECT_FALSE(none->vc()->rememberButton->isEnabled());
    EXPECT_FALSE(none->vc()->autoLoginButton->isChecked());
    const size_t before = store.allUserInfos().size();
    none->vc()->updateDataBaseWithRemember(true, true);
    store.waitForWrites();
    EXPECT_EQ(store.allUserInfos().size(), before);
    EXPECT_FALSE(store.userInfoWithUuid(""));
}

TEST_F(SettingsWindowsTest, BasicSettingsDownloadFolder) {
    auto& defaults = plat::UserDefaults::standard();
    const std::string first = clock->home() + "/first", second = clock->home() + "/second";
    fs::create_directories(first);
    fs::create_directories(second);
    auto wc = VBM5BaseWindowController::create<VBM5BasicSetWindowController>();
    wc->showWindow();
    auto vc = wc->vc();
    EXPECT_EQ(vc->locationField->text().toStdString(), VBUserEntity::sharedEntity().downloadPath());
    EXPECT_TRUE(vc->autoStartWhenPowerOn->text().startsWith(q("开机时启动")));
    EXPECT_FALSE(plat::ui::testing::saveArtifact(wc->window(), "basic_settings").empty());
    // "确定" without a choice stores nothing; a cancelled chooser changes nothing.
    vc->confirmButton->click();
    EXPECT_FALSE(defaults.string("downloadPathKey"));
    EXPECT_FALSE(wc->window()->isVisible());
    wc->showWindow();
    dialogs.cancelPanel();
    vc->changeLocationButton->click();
    clock->runUntilIdle();
    EXPECT_FALSE(vc->tempPath);
    EXPECT_TRUE(dialogs.shown().back().panel.canChooseDirectories);
    EXPECT_FALSE(dialogs.shown().back().panel.canChooseFiles);
    // Chosen, then "取消": nothing stored, but the choice is still there when the window
    // shows again, and a later "确定" stores it.
    dialogs.choosePaths({first});
    vc->changeLocationButton->click();
    clock->runUntilIdle();
    vc->cancelButton->click();
    EXPECT_FALSE(defaults.string("downloadPathKey"));
    wc->showWindow();
    EXPECT_EQ(vc->locationField->text().toStdString(), first);
    vc->confirmButton->click();
    EXPECT_EQ(defaults.string("downloadPathKey").value_or(""), first);
    EXPECT_EQ(VBUserEntity::sharedEntity().downloadPath(), first);

    // "浏览" is off while a download of this user and box is listed; uploads and other boxes'
    // downloads do not count.
    auto db = vbtransfer::defaultDatabase();
    ASSERT_TRUE(db);
    auto put = [&](const std::string& id, bool upload, const std::string& sn) {
        VBTransmittingItem r;
        r.itemID = id;
        r.isUpload = upload;
        r.userName = box->config().user;
        r.serialNum = sn;
        r.status = 3;
        ASSERT_TRUE(db->write([&] { db->addOrUpdate(r); }).ok());
    };
    put("up", true, serial);
    put("other box", false, "VB0000999");
    wc->orderOut();
    wc->showWindow();
    EXPECT_TRUE(vc->changeLocationButton->isEnabled());
    put("down", false, serial);
    wc->orderOut();
    wc->showWindow();
    EXPECT_FALSE(vc->changeLocationButton->isEnabled());
}

TEST_F(SettingsWindowsTest, AboutShowsTheBuildVersion) {
    EXPECT_EQ(VBM5AboutViewController::versionText("1.2.0", "300"), "版本号：V1.2.0_Build_300");
    auto wc = VBM5BaseWindowController::create<VBM5AboutWindowController>();
    wc->showWindow();
    auto vc = wc->vc();
    EXPECT_EQ(vc->versionLabel->text().toStdString(),
              "版本号：V" + VBFeedbackRequest::appVersion());
    EXPECT_FALSE(vc->imageView->pixmap().isNull());
    EXPECT_EQ(vc->appNameLabel->text(), "VelBox");
    EXPECT_FALSE(plat::ui::testing::saveArtifact(wc->window(), "about").empty());
    vc->confirmButton->click();
    EXPECT_FALSE(wc->window()->isVisible());
}

}  // namespace
}  // namespace sessiontest
