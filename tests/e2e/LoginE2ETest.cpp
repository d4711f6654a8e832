// A user's first days with a box, through the whole client: the LAN scan finds an unactivated
// M3, the user activates it and opens the main window as "admin"; after a restart logs in with
// "自动登录"; the next start logs in by itself; when the box restarts, the heartbeat gives up
// and the client logs in again over the LAN, keeping its main window.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <cstdlib>
#include <filesystem>

#include "connect/VBAppDelegateBridge.h"
#include "connect/VBAutoLogin.h"
#include "connect/VBTrvpSearchBusiness.h"
#include "connect/ui/VBIPLoginViewController.h"
#include "connect/ui/VBIPLoginWindowController.h"
#include "connect/ui/VBLocalScanViewController.h"
#include "connect/ui/VBM5DeviceView.h"
#include "platform/discovery/TrvpProtocol.h"
#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/VirtualClock.h"
#include "platform/system/SystemShutdown.h"
#include "platform/ui/testing/DialogScript.h"
#include "platform/ui/testing/UiTesting.h"
#include "platform/workspace/Workspace.h"
#include "session/VBDeviceRLMManager.h"
#include "session/VBUserEntity.h"
#include "shell/AppAssembly.h"
#include "shell/ui/AppDelegate.h"
#include "shell/ui/VBM5AllFileWindowController.h"
#include "tests/support/FreePort.h"
#include "tests/support/PlatformFakes.h"
#include "tools/boxsim/BoxSim.h"

namespace {

int inquiryPort() {
    return vbtest::processInquiryPort();
}

std::string lanAddress() {
    return vbtest::processLoopbackAddress(1);
}

// One run of the client: a context on the shared home, the delegate and the login layer's
// start-up.
struct Client {
    plat::testing::VirtualClock clock{plat::testing::VirtualClock::Options{false, true}};
    AppDelegate delegate;
    int resumed = 0;
    int offline = 0;
    plat::ObserverToken resumeToken, offlineToken;

    explicit Client(const VBLoginServices& services) {
        EXPECT_TRUE(AppAssembly::assemble(delegate, {std::make_shared<plat::FakeSystemShutdown>(),
                                                     std::make_shared<plat::FakeWorkspace>()}));
        VBAutoLogin::shared().setServices(services);
        auto& nc = plat::NotificationCenter::defaultCenter();
        resumeToken = nc.addObserver("resumeNetwork", [this](const auto&) { ++resumed; });
        offlineToken = nc.addObserver("kNotiNetworkOffline", [this](const auto&) { ++offline; });
    }
    void launch(const VBLoginServices& services) {
        // The login window's form and scan window use the same services.
        plat::mainQueue().async([this] { delegate.applicationDidFinishLaunching(); });
        clock.runUntilIdle();
        if (auto wc = std::dynamic_pointer_cast<VBIPLoginWindowController>(delegate.mainWindow())) {
            wc->vc()->setServices(services);
        }
    }
    std::shared_ptr<VBIPLoginViewController> form() {
        return std::dynamic_pointer_cast<VBIPLoginWindowController>(delegate.mainWindow())->vc();
    }
    // Moves virtual time, serving real I/O between small steps.
    bool run(double seconds, const std::function<bool()>& done = {}) {
        for (int i = 0; i < int(seconds * 4); ++i) {
            clock.advance(0.25);
            clock.runUntil([] { return false; }, 0.01);  // real I/O: replies, inquiry answers
            if (done && done()) {
                return true;
            }
        }
        return done ? clock.runUntil(done, 10) : true;
    }
    std::shared_ptr<VBM5AllFileWindowController> mainWindow() {
        return std::dynamic_pointer_cast<VBM5AllFileWindowController>(delegate.currentWindowVC());
    }
};

class LoginE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        home = std::filesystem::path(std::getenv("HOME")) / "e2e-login";
        std::filesystem::remove_all(home);
        std::filesystem::create_directories(home);
        ::setenv("HOME", home.c_str(), 1);
        for (auto [var, sub] :
             {std::pair{"XDG_CONFIG_HOME", ".config"}, std::pair{"XDG_DATA_HOME", ".local/share"},
              std::pair{"XDG_CACHE_HOME", ".cache"}, std::pair{"XDG_STATE_HOME", ".local/state"}}) {
            ::setenv(var, (home / sub).c_str(), 1);
        }
        plat::ui::testing::ensureApplication();
        cfg.root = home / "box-root";
        cfg.host = lanAddress();
        cfg.httpsPort = 20443;
        cfg.activated = false;
        cfg.model = "VB-RWQ-M3";
        cfg.inquiryPort = inquiryPort();
        plat::discovery::Settings d;
        d.port = uint16_t(cfg.inquiryPort);
        d.broadcastTargets = {"127.255.255.255"};
        d.bindAddress = "127.0.0.1";
        d.repeatInterval = std::chrono::milliseconds(100);
        plat::discovery::setSettings(d);
        // No Avahi daemon: the Bonjour half of the search runs and finds nothing.
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/velbox-test-bus", 1);
        startBox();
    }
    void startBox() {
        box = std::make_unique<boxsim::BoxSim>(cfg);
        std::string why;
        ASSERT_TRUE(box->start(&why)) << why;
        cfg.httpPort = box->httpPort();  // a restart comes back on the same ports
    }
    // The application's own services: the LAN search is the real inquiry, heard by the box on
    // this process's inquiry port through the loopback broadcast.
    VBLoginServices services() { return VBLoginServices::standard(); }

    std::filesystem::path home;
    boxsim::BoxSim::Config cfg;
    std::unique_ptr<boxsim::BoxSim> box;
    plat::ui::testing::DialogScript dialogs{
        [](const std::string& what) { ADD_FAILURE() << "unexpected dialog: " << what; }};
};

}  // namespace

TEST_F(LoginE2E, ScanActivateAutoLoginAndReconnect) {
    // --- first start: the LAN scan window activates the box ---
    {
        Client c(services());
        c.launch(services());
        ASSERT_EQ(c.delegate.currentWindowVC(), c.delegate.mainWindow());
        EXPECT_TRUE(c.delegate.mainWindow()->window()->isVisible());
        auto form = c.form();
        form->localScanButton->click();
        auto scan = form->localScanViewController;
        ASSERT_TRUE(scan);
        // The box answers the inquiry (real time), then the 4-second search ends.
        ASSERT_TRUE(c.clock.runUntil(
            [&] {
                const auto tasks = VBTrvpSearchBusiness::sharedInstance().taskArray();
                return !scan->searchDeviceDic.empty() && tasks.size() == 1 && tasks[0]->xtimer();
            },
            10));
        EXPECT_GT(box->inquiriesAnswered(), 0u);
        ASSERT_TRUE(c.run(4.5, [&] { return !scan->deviceViewArray.empty(); }));
        ASSERT_EQ(scan->deviceViewArray.size(), 1u);
        EXPECT_EQ(scan->deviceViewArray[0]->activeLabel->text(), QString::fromUtf8("未激活"));
        plat::ui::testing::saveArtifact(scan->view(), "e2e_scan");
        scan->nextStep->click();
        ASSERT_TRUE(c.run(2, [&] { return scan->status() == VBActivationPage::Password; }));
        scan->passWdTextField->setText("Velbox2024");
        scan->passWdSureTextField->setText("Velbox2024");
        scan->nextStepButton->click();
        ASSERT_TRUE(c.run(5, [&] { return scan->diskDataSource.size() == 2; }));
        const auto t = box->lastTimeFields("set_account");
        ASSERT_TRUE(t.present);
        EXPECT_FALSE(t.time.empty());
        EXPECT_EQ(t.timeZone.rfind("UTC", 0), 0u);
        EXPECT_FALSE(t.timeCity.empty());
        EXPECT_EQ(scan->diskDataSource[0].disk_type.value_or(""), "disk_a");
        EXPECT_EQ(scan->diskDataSource[1].disk_type.value_or(""), "disk_b");
        scan->formatNextStep->click();
        scan->startButton->click();  // "马上体验"
        ASSERT_TRUE(c.run(1, [&] { return c.mainWindow() != nullptr; }));
        EXPECT_EQ(c.mainWindow()->userName(), "admin");
        EXPECT_FALSE(c.delegate.mainWindow()->window()->isVisible());
        c.run(6);  // the capabilities and the backup pass
    }
    // --- second start: the login form with "自动登录" ---
    {
        Client c(services());
        c.launch(services());
        ASSERT_EQ(c.delegate.currentWindowVC(), c.delegate.mainWindow());
        auto form = c.form();
        EXPECT_EQ(form->ipComboBox->currentText().toStdString(), cfg.serial);
        EXPECT_EQ(form->userComboBox->currentText(), "admin");
        form->passwordTextField->setText("Velbox2024");
        form->autoLoginButton->click();
        EXPECT_TRUE(form->rememberButton->isChecked());
        form->loginButton->click();
        ASSERT_TRUE(c.run(6, [&] { return c.mainWindow() != nullptr; }));
        EXPECT_EQ(c.mainWindow()->userName(), "admin");
        c.run(6);
    }
    // --- third start: logged in by itself, no login window ---
    Client c(services());
    c.launch(services());
    ASSERT_TRUE(c.run(6, [&] { return c.mainWindow() != nullptr; }));
    EXPECT_FALSE(c.delegate.mainWindow()->window()->isVisible());
    EXPECT_EQ(c.mainWindow()->userName(), "admin");
    auto mainWC = c.delegate.fileMainWC();
    c.run(10);  // the heartbeat beats
    const uint64_t loginsBefore = box->requestCount("login");

    // --- the box restarts on the same address and ports (its tokens are gone) ---
    box->stop();
    box.reset();
    startBox();
    const double start = c.clock.elapsed();
    ASSERT_TRUE(c.run(3 * 30 + 10 + 6, [&] { return box->requestCount("login") > 0; }));
    EXPECT_GT(box->inquiriesAnswered(), 0u) << "found again by the LAN search";
    EXPECT_LE(c.clock.elapsed() - start, 3 * 30 + 10 + 4.5);
    (void)loginsBefore;
    ASSERT_TRUE(c.run(2, [&] { return !c.delegate.reconnect(); }));
    EXPECT_EQ(c.delegate.fileMainWC(), mainWC) << "the same main window";
    EXPECT_EQ(c.resumed, 0);
    ASSERT_TRUE(c.run(16, [&] { return c.resumed > 0; }));
    EXPECT_EQ(c.resumed, 1);
    EXPECT_EQ(c.offline, 0);
    EXPECT_TRUE(dialogs.shown().empty());
}

// The box cannot be reached at launch (not on the LAN, no proxy, both tunnels fail): the login
// window comes to the front with "设备离线，请重新登录" instead of an empty screen.
TEST_F(LoginE2E, AutomaticLoginThatCannotReachTheBoxShowsTheLoginWindow) {
    {
        // A first run leaves a remembered box with automatic login.
        Client c(services());
        c.launch(services());
        box->stop();
        box.reset();
        cfg.activated = true;
        startBox();
        auto& store = VBDeviceRLMManager::defaultManager();
        store.addOrUpdateDeviceInfo(
            VBDeviceRLMObj(cfg.serial, cfg.host, cfg.model, "", 100, cfg.uid, "o"));
        store.addOrUpdateUserInfo(
            VBUserRLMObj("admin" + cfg.serial, "admin", "velbox2024", cfg.serial, true, true));
        store.setCurrentSn(cfg.serial);
        store.setCurrentUser("admin");
        store.waitForWrites();
        VBUserEntity::sharedEntity().setUserName("admin");
        VBUserEntity::sharedEntity().setPassword("velbox2024");
        c.run(6);
    }
    VBLoginServices unreachable = services();
    unreachable.search = [](int64_t seconds, auto, std::function<void()> onEnd) {
        plat::mainQueue().after(double(seconds), onEnd);
    };
    unreachable.fetchProxy = [](const std::string&, auto,
                                std::function<void(const plat::Error&)> f) {
        plat::mainQueue().after(0.5, [f] { f(plat::Error(plat::kURLErrorDomain, -1001)); });
    };
    unreachable.startM2M = [](VBLoginServices::Done d) {
        plat::mainQueue().after(1, [d] { d(false); });
    };
    unreachable.startNetc = [](int64_t, VBLoginServices::Done d) {
        plat::mainQueue().after(1, [d] { d(false); });
    };
    Client c(unreachable);
    dialogs.answer(0);
    c.launch(unreachable);
    EXPECT_FALSE(c.delegate.mainWindow()->window()->isVisible());  // no login window at first
    ASSERT_TRUE(c.run(8, [&] { return !dialogs.shown().empty(); }));
    EXPECT_EQ(dialogs.shown()[0].alert.messageText, "网络请求");
    EXPECT_EQ(dialogs.shown()[0].alert.informativeText, "设备离线，请重新登录");
    EXPECT_EQ(c.delegate.currentWindowVC(), c.delegate.mainWindow());
    EXPECT_TRUE(c.delegate.mainWindow()->window()->isVisible());
    EXPECT_FALSE(c.mainWindow());
}

// The box goes away for 40 seconds while the user works. The user is told at the first failed
// heartbeat (a strip over the main window, no question asked); the reconnect tries again,
// backing off, while the box stays away (no "kNotiNetworkOffline", which would end the
// session); once the box is back the client logs in again within 15 s, by itself, in the same
// main window, and the strip goes.
TEST_F(LoginE2E, ABoxAwayForFortySecondsIsReportedAndLoggedInAgainByItself) {
    box->stop();
    box.reset();
    cfg.activated = true;
    startBox();
    // Off the LAN nothing else answers: no proxy, and both tunnels fail at once.
    VBLoginServices services = this->services();
    services.fetchProxy = [](const std::string&, auto, std::function<void(const plat::Error&)> f) {
        plat::mainQueue().after(0.5, [f] { f(plat::Error(plat::kURLErrorDomain, -1001)); });
    };
    services.startM2M = [](VBLoginServices::Done d) {
        plat::mainQueue().after(1, [d] { d(false); });
    };
    services.startNetc = [](int64_t, VBLoginServices::Done d) {
        plat::mainQueue().after(1, [d] { d(false); });
    };
    Client c(services);
    auto& store = VBDeviceRLMManager::defaultManager();
    store.addOrUpdateDeviceInfo(
        VBDeviceRLMObj(cfg.serial, cfg.host, cfg.model, "", 100, cfg.uid, ""));
    store.addOrUpdateUserInfo(
        VBUserRLMObj("admin" + cfg.serial, "admin", "velbox2024", cfg.serial, true, true));
    store.setCurrentSn(cfg.serial);
    store.setCurrentUser("admin");
    store.waitForWrites();
    VBUserEntity::sharedEntity().setUserName("admin");
    VBUserEntity::sharedEntity().setPassword("velbox2024");
    c.launch(services);
    ASSERT_TRUE(c.run(8, [&] { return c.mainWindow() != nullptr; }));
    auto mainWC = c.delegate.fileMainWC();
    c.run(6);  // the heartbeat beats (5 s after the login)
    auto strip = [&]() -> QLabel* {
        auto wc = c.delegate.currentWindowVC();
        QLabel* l = wc ? wc->window()->findChild<QLabel*>("connectionStatusLabel") : nullptr;
        return l && l->isVisible() ? l : nullptr;
    };
    ASSERT_EQ(strip(), nullptr);

    // When the heartbeat and the reconnect acted, for the messages below.
    std::string events;
    std::vector<plat::ObserverToken> watch;
    for (const char* name : {"connectionLost", "kNotiReconnectAndLogin", "resumeNetwork"}) {
        watch.push_back(plat::NotificationCenter::defaultCenter().addObserver(
            name, [&events, &c, name](const auto&) {
                events += std::string(name) + "@" + std::to_string(c.clock.elapsed()) + " ";
            }));
    }
    box->stop();
    const double gone = c.clock.elapsed();
    events += "gone@" + std::to_string(gone) + " ";
    ASSERT_TRUE(c.run(31, [&] { return strip() != nullptr; })) << "the user is told";
    EXPECT_LE(c.clock.elapsed() - gone, 31);
    plat::ui::testing::saveArtifact(c.delegate.currentWindowVC()->window(), "e2e_box_gone");
    EXPECT_NE(strip()->text().toStdString().find("设备"), std::string::npos);
    {
        // Along the foot of the content, right of the side bar: 自动备份 stays uncovered.
        QWidget* window = c.delegate.currentWindowVC()->window();
        auto* backup = window->findChild<QWidget*>("autoSaveButton");
        ASSERT_TRUE(backup);
        const QRect button(backup->mapTo(window, QPoint(0, 0)), backup->size());
        EXPECT_FALSE(strip()->geometry().intersects(button))
            << "strip at x " << strip()->geometry().x();
        EXPECT_EQ(strip()->geometry().right(), window->width() - 1);
    }
    c.run(40 - (c.clock.elapsed() - gone));
    EXPECT_EQ(c.offline, 0) << "a box away for a while does not end the session";
    ASSERT_NE(strip(), nullptr);
    EXPECT_NE(strip()->text().toStdString().find("重新连接"), std::string::npos);

    startBox();  // the same address and ports; a new box process that knows no session
    const double back = c.clock.elapsed();
    events += "back@" + std::to_string(back) + " ";
    ASSERT_TRUE(c.run(15, [&] { return box->requestCount("login") > 0; })) << events;
    ASSERT_TRUE(c.run(15 - (c.clock.elapsed() - back), [&] { return strip() == nullptr; }))
        << "logged in again within 15 s of the box's return";
    EXPECT_EQ(c.delegate.fileMainWC(), mainWC) << "the same main window";
    EXPECT_EQ(VBAutoLogin::shared().failedTries(), 0);
    EXPECT_EQ(c.offline, 0);
    EXPECT_TRUE(dialogs.shown().empty());
}

// A box that stays away: the tries back off and end; then the session ends as it always did
// ("kNotiNetworkOffline": the main window tells the user and returns to the login window).
TEST(ReconnectTries, BackOffAndEnd) {
    double total = 0;
    int tries = 1;
    double last = 0;
    for (; VBAutoLogin::retryDelay(tries) >= 0 && tries < 1000; ++tries) {
        EXPECT_GE(VBAutoLogin::retryDelay(tries), last) << "never quicker than the try before";
        last = VBAutoLogin::retryDelay(tries);
        total += last;
    }
    EXPECT_EQ(tries, 20) << "a bounded number of tries";
    EXPECT_LE(VBAutoLogin::retryDelay(1), 10) << "the first try again comes soon";
    EXPECT_GE(total, 5 * 60) << "they cover a box restarting slowly";
    EXPECT_LE(total, 20 * 60);
}
