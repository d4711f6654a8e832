/*
 * Builds a running simulated box and a proxy in front of it, then hands the login chain callbacks
 * that stand in for search, proxy lookup and tunnels. The constructor starts both servers and
 * subscribes to notifications; services() and host() return closures that read the world's public
 * settings and bump its counters. Those closures capture the world by pointer, so it must outlive
 * the chain that uses them. Fake answers arrive through the main queue after a delay, so a test
 * sets the fakes, starts the chain, then calls settle() to let time pass and ended() to see the
 * outcome.
 */
#include "tests/connect/support/LoginWorld.h"

#include "platform/discovery/TrvpProtocol.h"
#include "platform/foundation/DispatchQueue.h"
#include "platform/json/Table.h"
#include "session/VBDeviceParams.h"
#include "session/VBDeviceRLMManager.h"
#include "session/VBDeviceResults.h"
#include "session/VBHttpRequest.h"
#include "session/VBURLEntity.h"
#include "session/VBUserEntity.h"
#include "tests/support/FreePort.h"

namespace logintest {

std::string lanAddress(int n) {
    return vbtest::processLoopbackAddress(0, n);
}

// The clock comes first because its home directory holds the box's files. The box must be started
// before the proxy gets its target, as the target URL is read from the running box.
LoginWorld::LoginWorld(Options o) {
    clock = std::make_unique<plat::testing::VirtualClock>();
    boxsim::BoxSim::Config cfg;
    cfg.root = std::filesystem::path(clock->home()) / "box";
    cfg.model = o.model;
    cfg.activated = o.activated;
    cfg.timeZone = o.timeZone;
    cfg.routeKind = o.routeKind;
    cfg.systemStatus = o.systemStatus;
    if (o.lan) {
        cfg.host = lanAddress();
        cfg.httpsPort = 20443;
    }
    realSearch_ = o.realSearch;
    // The box and the search settings share one inquiry port, so the search's loopback broadcast
    // reaches this box.
    if (o.realSearch) {
        cfg.inquiryPort = inquiryPort();
        plat::discovery::Settings d;
        d.port = uint16_t(cfg.inquiryPort);
        d.broadcastTargets = {"127.255.255.255"};
        d.bindAddress = "127.0.0.1";
        d.repeatInterval = std::chrono::milliseconds(100);
        plat::discovery::setSettings(d);
        // No Avahi daemon: the Bonjour half of the search runs and finds nothing.
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/velbox-test-bus", 1);
    }
    box = std::make_unique<boxsim::BoxSim>(cfg);
    std::string why;
    EXPECT_TRUE(box->start(&why)) << why;
    serial = cfg.serial;
    address = cfg.host;
    proxyRole = std::make_unique<cloudsim::ProxyRole>();
    EXPECT_TRUE(proxyRole->start("127.0.0.1", 0, &why)) << why;
    proxyRole->addTarget(serial, box->httpsBaseUrl());
    VBDeviceRLMManager::defaultManager().setCurrentSn(serial);

    auto& nc = plat::NotificationCenter::defaultCenter();
    // A notification without "enable" is recorded as false.
    tokens_.push_back(nc.addObserver("loginCancelButton", [this](const plat::Notification& n) {
        cancelButton.push_back(n.userInfo.boolean("enable").value_or(false));
    }));
    tokens_.push_back(
        nc.addObserver("kNotiNetworkOffline", [this](const plat::Notification&) { ++offline; }));
    tokens_.push_back(
        nc.addObserver("resumeNetwork", [this](const plat::Notification&) { ++resumed; }));
    tokens_.push_back(nc.addObserver("clearTempBackupFolder",
                                     [this](const plat::Notification&) { ++clearTemp; }));
}

// Pending store writes finish before anything is torn down, and the observers go next because they
// capture this. The explicit resets end the clock before the box object; plain member destruction
// would do the reverse.
LoginWorld::~LoginWorld() {
    VBDeviceRLMManager::defaultManager().waitForWrites();
    tokens_.clear();
    proxyRole.reset();
    box->stop();
    clock.reset();
    box.reset();
}

plat::Dict LoginWorld::boxReport() const {
    return plat::Dict{{"ipAddress", address},
                      {"isActive", 0},
                      {"szSerialNO", serial},
                      {"szDevDesc", box->config().model},
                      {"szDeviceSoftwareVersion", box->config().version}};
}

int LoginWorld::inquiryPort() {
    return vbtest::processInquiryPort();
}

VBLoginServices LoginWorld::services() {
    VBLoginServices s;
    if (realSearch_) {
        s.search = VBLoginServices::standard().search;
    } else {
        // The reports are copied when the search starts, so later changes to lanReports don't
        // affect it. Finds are delivered in one queued job, and onEnd follows after the full
        // requested time even when nothing was found.
        s.search = [this](int64_t seconds, std::function<void(const plat::Dict&)> onFind,
                          std::function<void()> onEnd) {
            auto reports = lanReports;
            if (reportTheBox) {
                reports.push_back(boxReport());
            }
            plat::mainQueue().async([reports, onFind] {
                for (const auto& r : reports) {
                    onFind(r);
                }
            });
            plat::mainQueue().after(double(seconds), onEnd);
        };
    }
    s.fetchProxy = [this](const std::string&, std::function<void(const VBProxyAnswer&)> reply,
                          std::function<void(const plat::Error&)> failure) {
        ++proxyLookups;
        // The setting and port are fixed at the time of the lookup; changing proxy during the
        // half-second wait affects only the next one.
        const Proxy p = proxy;
        const int port = proxyRole->port();
        plat::mainQueue().after(0.5, [p, port, reply, failure] {
            VBProxyAnswer a;
            switch (p) {
                case Proxy::Fails:
                    failure(plat::Error(plat::kURLErrorDomain, plat::urlerror::kTimedOut));
                    return;
                case Proxy::NotAllocated:
                    a.hasData = true;
                    a.allocateStatus = 1;
                    break;
                case Proxy::Allocated:
                    a = VBProxyAnswer{true, 0, "127.0.0.1", port};
                    break;
                // NoData replies with an untouched answer, while NoHost sets only hasData; both go
                // through reply, and only Fails uses failure.
                case Proxy::NoData:
                    break;
                case Proxy::NoHost:
                    a.hasData = true;
                    break;
            }
            reply(a);
        });
    };
    // Shared by both tunnel fakes. Ports and type are written to the URL entity before done runs,
    // so the next step already finds the route there; a failed route leaves the entity as it was.
    auto route = [this](bool ok, int64_t type, VBLoginServices::Done done) {
        const std::string http = std::to_string(box->httpPort());
        const std::string https = std::to_string(box->httpsPort());
        plat::mainQueue().after(1, [ok, type, http, https, done] {
            if (ok) {
                auto& url = VBURLEntity::sharedInstance();
                url.setHttpPort(http);
                url.setHttpsPort(https);
                url.setConnectType(type);
            }
            done(ok);
        });
    };
    s.startM2M = [this, route](VBLoginServices::Done done) {
        ++m2mStarts;
        route(m2mOk, VBConnectTypeM2MDirect, done);
    };
    // The first argument is ignored: the outcome depends on netcOk alone.
    s.startNetc = [this, route](int64_t, VBLoginServices::Done done) {
        ++netcStarts;
        route(netcOk, VBConnectTypeRado, done);
    };
    s.stopNetc = [this] { ++netcStops; };
    s.login = VBLoginServices::standard().login;  // the REST layer's login operations
    s.timeFields = [] { return VBLoginTimeFields{1700000000.25, "UTC+8.00", "Asia/Shanghai"}; };
    return s;
}

VBLoginHost LoginWorld::host() {
    VBLoginHost h;
    h.presentSheet = [this](const std::string&) { ++sheets; };
    h.closeSheet = [this] { ++closes; };
    h.bringLoginWindowToFront = [this] { ++fronts; };
    h.alert = [this](const std::string& m, const std::string& i, const std::string& b) {
        alerts.push_back(m + "/" + i + "/" + b);
    };
    h.showMainWindow = [this](const std::string& user) { mainWindows.push_back(user); };
    return h;
}

// An empty addr means the box's own address. Waiting for the writes lets a chain started right
// afterwards find the record.
void LoginWorld::rememberBox(const std::string& letter, const std::string& addr) {
    auto& store = VBDeviceRLMManager::defaultManager();
    store.addOrUpdateDeviceInfo(VBDeviceRLMObj(serial, addr.empty() ? address : addr,
                                               box->config().model, "", 100, box->config().uid,
                                               letter));
    store.setCurrentSn(serial);
    store.waitForWrites();
}

// With rem false the stored record gets an empty password, yet the in-memory user entity still
// receives pw.
void LoginWorld::rememberLogin(const std::string& user, const std::string& pw, bool rem,
                               bool autoLogin) {
    auto& store = VBDeviceRLMManager::defaultManager();
    store.addOrUpdateUserInfo(
        VBUserRLMObj(user + serial, user, rem ? pw : "", serial, rem, autoLogin));
    store.setCurrentUser(user);
    store.waitForWrites();
    VBUserEntity::sharedEntity().setUserName(user);
    VBUserEntity::sharedEntity().setPassword(pw);
}

// Each step advances 0.25 virtual seconds, then polls I/O for about 2 ms since its predicate never
// holds. For example, 4 seconds takes 16 steps, and 1.6 is cut to 6 steps, or 1.5 seconds. An
// empty done returns true after the steps.
bool LoginWorld::settle(double seconds, const std::function<bool()>& done, double realSeconds) {
    // Virtual time moves in small steps, with real I/O handled between them.
    const int steps = static_cast<int>(seconds * 4);
    for (int i = 0; i < steps; ++i) {
        clock->advance(0.25);
        clock->runUntil([] { return false; }, 0.002);
    }
    return done ? clock->runUntil(done, realSeconds) : true;
}

// Counters are never reset here, so a second attempt in the same world counts as ended from the
// start unless the test clears them.
bool LoginWorld::ended() const {
    return !mainWindows.empty() || !alerts.empty() || closes > 0 || offline > 0;
}

}  // namespace logintest
