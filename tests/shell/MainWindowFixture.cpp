/*
 * Launches the application delegate against two local simulators, a cloud gateway and a box, with
 * one virtual clock timing what happens. SetUp starts the servers and installs the recording hooks
 * before it signs in and launches, so the launch already runs against them; TearDown drops the
 * delegate before it stops the servers. Tests put records in the transfer database with
 * storeTransfer and open windows with showMainWindow, which waits through pump until the window
 * has loaded.
 */
#include "tests/shell/MainWindowFixture.h"

#include <filesystem>
#include <fstream>

#include "platform/store/Store.h"
#include "session/VBDeviceRLMManager.h"
#include "session/VBDeviceRLMObj.h"
#include "session/VBGatewayHead.h"
#include "session/VBM5DeviceEntity.h"
#include "session/VBRequestAgent.h"
#include "session/VBStringEncodeTool.h"
#include "session/VBURLEntity.h"
#include "session/VBUserEntity.h"
#include "session/ui/KKProgressHUD.h"
#include "transfer/VBTransmittingItem.h"

PostCounter::PostCounter(const std::string& name, const plat::testing::VirtualClock& clock) {
    // The callback holds `this` and a reference to the clock, so the counter must stay at its
    // address and the clock must outlive it. token_ is declared last and so destroyed first,
    // before the vectors the callback fills.
    token_ = plat::NotificationCenter::defaultCenter().addObserver(
        name, [this, &clock](const plat::Notification& n) {
            times_.push_back(clock.elapsed());
            infos_.push_back(n.userInfo);
        });
}

void MainWindowTest::SetUp() {
    ShellTest::SetUp();
    cloud = std::make_unique<cloudsim::Gateway>();
    std::string why;
    ASSERT_TRUE(cloud->start(&why)) << why;
    // The browsers of every main window list the box's disks as they load.
    startBox();
    fakeSystemInfo(clock.home());

    auto& bridge = VBAppDelegateBridge::shared();
    // The hook reads `route` at each call, so a test can switch the route on after SetUp.
    bridge.hasM2MRoute = [this] { return route; };
    bridge.stopDuziva = [this] {
        // A stop is recorded even when `route` is already false; QuitTest counts on that,
        // expecting one stop at 0 when there was no route.
        ++routeStops;
        routeStopTimes.push_back(clock.elapsed());
        route = false;
    };
    prepares = std::make_unique<PostCounter>("prepareForAppExit", clock);
    backToLogins = std::make_unique<PostCounter>("backToLogin", clock);

    signIn(kUser, kSerial);
    app = std::make_unique<RecordingAppDelegate>();
    // Ending only records the time, so the test process lives on and can check what happened
    // before and after.
    app->setProcessEnd([this] { endTimes.push_back(clock.elapsed()); });
    app->applicationDidFinishLaunching();
    clock.runUntilIdle();
}

void MainWindowTest::fakeSystemInfo(const std::string& home) {
    const std::string sys = home + "/sysroot";
    std::filesystem::create_directories(sys + "/etc");
    std::filesystem::create_directories(sys + "/sys/class/dmi/id");
    // Each stream is a temporary that closes at the end of its statement, so the files are
    // complete before the root is switched to them.
    std::ofstream(sys + "/etc/machine-id") << "0f1e2d3c4b5a69788796a5b4c3d2e1f0\n";
    std::ofstream(sys + "/etc/os-release") << "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n";
    std::ofstream(sys + "/sys/class/dmi/id/product_name") << "MacBookPro15,1\n";
    VBGatewayHead::setSystemInfoRoot(sys);
}

void MainWindowTest::TearDown() {
    // Work the delegate left on the main queue runs while both servers are still up. The null
    // checks matter because TearDown also runs after a SetUp that failed before the box was made.
    app.reset();
    clock.runUntilIdle();
    if (box) {
        box->stop();
    }
    if (cloud) {
        cloud->stop();
    }
}

void MainWindowTest::signIn(const std::string& user, const std::string& serial) {
    VBUserEntity::sharedEntity().setUserName(user);
    auto& devices = VBDeviceRLMManager::defaultManager();
    devices.addDeviceInfo(VBDeviceRLMObj(serial, "127.0.0.1"));
    devices.setCurrentSn(serial);
    devices.setCurrentUser(user);
    devices.waitForWrites();
    VBM5DeviceEntity::sharedEntity().setDeviceSerialNum(serial);
}

void MainWindowTest::storeTransfer(const std::string& user, const std::string& serial,
                                   int64_t status, const std::string& boxPath) {
    VBTransmittingItem item;
    item.userName = user;
    item.serialNum = serial;
    item.isUpload = true;
    item.status = status;
    item.lastStatus = status;
    item.originPath = boxPath;
    item.path = VBStringEncodeTool::stringEncode(boxPath);
    item.docName = std::filesystem::path(boxPath).filename().string();
    item.fileName = item.docName;
    // The ID is built from the encoded path, so `path` must be set first.
    item.itemID = VBTransmittingItem::itemIDFor(user, serial, item.path, true);
    auto db = vbtransfer::defaultDatabase();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->write([&] { db->addOrUpdate(item); }));
}

std::shared_ptr<VBM5AllFileWindowController> MainWindowTest::showMainWindow(
    const std::string& user) {
    // Counted before the controller exists, so that requests of earlier windows don't pass for
    // this one's: with 2 already made, the wait below ends at 4, one more for each browser.
    const uint64_t asked = box->requestCount("get_space");
    auto wc =
        std::static_pointer_cast<VBM5AllFileWindowController>(app->makeMainWindowController(user));
    plat::NotificationCenter::defaultCenter().post("hasBeenLogin", {},
                                                   plat::Dict{{"windowVC", wc}});
    app->showWindow(wc);
    clock.runUntilIdle();
    // Until both browsers have their first rows (none asks anything more then); the HUD's
    // fading takes virtual time, so tests that time the window's own timers start theirs here.
    const bool loaded = pump([&] {
        auto* hud = KKProgressHUD::existingInstance();
        return box->requestCount("get_space") >= asked + 2 && !(hud && hud->displaying());
    });
    EXPECT_TRUE(loaded) << "the browsers did not load";
    return wc;
}

void MainWindowTest::startBox() {
    if (box) {
        return;
    }
    boxsim::BoxSim::Config cfg;
    cfg.root = std::filesystem::path(clock.home()) / "box";
    cfg.serial = kSerial;
    box = std::make_unique<boxsim::BoxSim>(cfg);
    std::string why;
    ASSERT_TRUE(box->start(&why)) << why;
    // Comes after the start because the box's ports are chosen only then.
    attach();
}

void MainWindowTest::attach() {
    auto& url = VBURLEntity::sharedInstance();
    url.setServerAddr(cloud->hostPort());
    url.setSecret(cloud->secret());
    if (!box) {
        return;
    }
    VBUserEntity::sharedEntity().setAccessToken(box->issueToken());
    url.setConnectType(VBConnectTypeM2MRelay);
    url.setHttpPort(std::to_string(box->httpPort()));
    url.setHttpsPort(std::to_string(box->httpsPort()));
    VBRequestAgent::sharedAgent().setBaseUrl(box->httpBaseUrl());
    std::filesystem::create_directories(clock.home() + "/Downloads");
    VBUserEntity::sharedEntity().setDownloadPath(clock.home() + "/Downloads");
}

// Each step gives the queue and I/O a turn, then moves the clock; the default 400 steps cover 100
// s of virtual time. The last call of `done` catches a condition that the final advance made true.
bool MainWindowTest::pump(const std::function<bool()>& done, int steps) {
    for (int i = 0; i < steps; ++i) {
        if (clock.runUntil(done, 0.03)) {
            return true;
        }
        clock.advance(0.25);
    }
    return done();
}
