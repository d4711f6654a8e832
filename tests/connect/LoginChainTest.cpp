// The login chain of the login window and of the automatic login, end to end against boxsim
// (REST), the cloud's proxy role, and fakes of the LAN search and the two tunnel routes.

#include <gtest/gtest.h>

#include "connect/VBLoginChain.h"
#include "session/VBDeviceRLMManager.h"
#include "session/VBM5DeviceEntity.h"
#include "session/VBURLEntity.h"
#include "tests/connect/support/LoginWorld.h"

using logintest::LoginWorld;

namespace {

const std::string kFailedText = "网络请求/登录失败，请重试/确定";
const std::string kRouteFailedAlert =
    std::string("网络请求/") + VBLoginChain::kRouteFailedText + "/确定";

VBLoginChain::Credentials form(const std::string& password, bool rem = false,
                               bool autoLogin = false) {
    VBLoginChain::Credentials c;
    c.userName = "admin";
    c.password = password;
    c.isRem = rem;
    c.isAutoLogin = autoLogin;
    return c;
}

std::unique_ptr<VBLoginChain> windowChain(LoginWorld& w) {
    return std::make_unique<VBLoginChain>(VBLoginChain::Mode::Window, w.services(), w.host());
}
std::unique_ptr<VBLoginChain> autoChain(LoginWorld& w) {
    return std::make_unique<VBLoginChain>(VBLoginChain::Mode::Automatic, w.services(), w.host());
}

std::optional<VBDeviceRLMObj> storedBox(const std::string& sn) {
    auto& store = VBDeviceRLMManager::defaultManager();
    store.waitForWrites();
    return store.deviceInfoWithSn(sn);
}

}  // namespace

// A box heard on the LAN is logged in to over the LAN; the records a login teaches are stored.
TEST(LoginWindow, LanHitLogsInAndStoresWhatTheLoginTaught) {
    for (bool remember : {false, true}) {
        SCOPED_TRACE(remember);
        LoginWorld w(LoginWorld::Options{.lan = true});
        w.lanReports.push_back(w.boxReport());
        w.lanReports.push_back(plat::Dict{{"ipAddress", "127.0.0.9"},
                                          {"szSerialNO", w.serial},
                                          {"szDevDesc", "VB-RWQ-M5"}});  // later find: ignored
        auto chain = windowChain(w);
        chain->connectToDeviceAndLogin(form(w.password, remember, remember));
        ASSERT_TRUE(w.settle(4.5, [&] { return w.ended() && w.clearTemp > 0; }));
        EXPECT_EQ(w.mainWindows, std::vector<std::string>{"admin"});
        EXPECT_TRUE(w.alerts.empty());
        EXPECT_EQ(w.sheets, 1);
        EXPECT_EQ(w.closes, 1);
        EXPECT_EQ(w.cancelButton, (std::vector<bool>{false, true}));
        EXPECT_EQ(VBURLEntity::sharedInstance().connectType(), VBConnectTypeLAN);
        EXPECT_EQ(w.proxyLookups, 0);
        // Capabilities arrive after the main window: wait for the route letter.
        ASSERT_TRUE(w.clock->runUntil([&] {
            auto b = storedBox(w.serial);
            return b && b->type == "o";
        }));
        auto b = storedBox(w.serial);
        EXPECT_EQ(b->ipAddress, w.address);
        EXPECT_EQ(b->devDesc, "VB-RWQ-M5");
        EXPECT_EQ(b->timeZone, 8);
        EXPECT_EQ(b->uid, w.box->config().uid);
        EXPECT_TRUE(b->wifi);
        auto& store = VBDeviceRLMManager::defaultManager();
        auto u = store.userInfoWithUuid("admin" + w.serial);
        ASSERT_TRUE(u);
        EXPECT_EQ(u->password, remember ? w.password : "");
        EXPECT_EQ(u->isRem, remember);
        EXPECT_EQ(u->isAutoLogin, remember);
        EXPECT_EQ(store.currentUser(), "admin");
        EXPECT_EQ(VBM5DeviceEntity::sharedEntity().deviceSerialNum(), w.serial);
        EXPECT_EQ(VBM5DeviceEntity::sharedEntity().deviceVersion(), w.box->config().version);
        EXPECT_EQ(w.box->requestCount("login"), 1u);
    }
}

// Models other than the M5 log in with the box time fields in the query; the login path is
// chosen by containment, as the search filters.
TEST(LoginWindow, TimeFieldsAndModelContainment) {
    struct Case {
        std::string model;
        bool timeFields;
    };
    for (const Case& c : {Case{"VB-RWQ-M3", true}, Case{"VB-RWQ-M2", true},
                          Case{"NAS VB-RWQ-M6 rev2", true}, Case{"X-VB-RWQ-M5", false}}) {
        SCOPED_TRACE(c.model);
        LoginWorld w(LoginWorld::Options{.lan = true, .model = c.model});
        w.reportTheBox = true;
        auto chain = windowChain(w);
        chain->connectToDeviceAndLogin(form(w.password));
        ASSERT_TRUE(w.settle(4.5, [&] { return w.ended(); }));
        EXPECT_EQ(w.mainWindows.size(), 1u);
        auto t = w.box->lastTimeFields("login");
        EXPECT_EQ(t.present, c.timeFields);
        if (c.timeFields) {
            EXPECT_EQ(t.time, "1700000000.250000");
            EXPECT_EQ(t.timeZone, "UTC+8.00");
            EXPECT_EQ(t.timeCity, "Asia/Shanghai");
        }
    }
}

// A stored description that names no model sends no login and says so (the sheet would
// otherwise stay open for ever).
TEST(LoginWindow, NoModelNoLoginButAMessage) {
    LoginWorld w;
    w.rememberBox("o");
    auto& store = VBDeviceRLMManager::defaultManager();
    store.updateDeviceInfo(
        VBDeviceRLMObj(w.serial, w.address, "Unknown-NAS", "", 100, w.box->config().uid, "o"));
    store.waitForWrites();
    w.m2mOk = true;
    auto chain = windowChain(w);
    chain->connectToDeviceAndLogin(form(w.password));
    ASSERT_TRUE(w.settle(6, [&] { return w.ended(); }));
    EXPECT_EQ(w.alerts, std::vector<std::string>{kFailedText});
    EXPECT_EQ(w.box->requestCount("login"), 0u);
    EXPECT_FALSE(chain->running());
}

// The reply codes and their exact texts.
TEST(LoginWindow, ReplyCodes) {
    struct Case {
        std::optional<int> code;  // boxsim answers this code; none: a real wrong password
        int wrongTries;
        std::string alert;
    };
    const Case cases[] = {
        {-1104, 0, "网络请求/用户已被锁定，请30分钟后重试/确定"},
        {-1103, 0, "网络请求/用户已被锁定，请30分钟后重试/确定"},  // no remaining_time
        {std::nullopt, 3, "网络请求/密码错误，还有2次机会/确定"},
        {std::nullopt, 5, "网络请求/用户已被锁定，请30分钟后重试/确定"},  // remaining_time 0
        {-1100, 0, "网络请求/设备未激活/确定"},
        {-1111, 0, "网络请求/不存在此用户/确定"},
        {-7, 0, kFailedText},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.alert);
        LoginWorld w(LoginWorld::Options{.lan = true});
        w.reportTheBox = true;
        if (c.code) {
            w.box->addFault(boxsim::BoxSim::Fault::code("login", *c.code));
        }
        auto chain = windowChain(w);
        const int tries = c.wrongTries ? c.wrongTries : 1;
        for (int i = 0; i < tries; ++i) {
            w.alerts.clear();
            chain->connectToDeviceAndLogin(form(c.code ? w.password : "wrong-one"));
            ASSERT_TRUE(w.settle(4.5, [&] { return !w.alerts.empty(); }));
        }
        EXPECT_EQ(w.alerts, std::vector<std::string>{c.alert});
        EXPECT_TRUE(w.mainWindows.empty());
        EXPECT_EQ(w.closes, tries);
    }
}

// Remote paths: the proxy login with a stand-by tunnel, 604 and a lost proxy connection
// retried through the tunnel, the gateway's reply without data.
TEST(LoginWindow, ProxyLoginWithStandbyTunnel) {
    LoginWorld w;
    w.rememberBox("o");
    w.proxy = LoginWorld::Proxy::Allocated;
    w.m2mOk = true;
    auto chain = windowChain(w);
    chain->connectToDeviceAndLogin(form(w.password));
    ASSERT_TRUE(w.settle(6, [&] { return w.ended() && w.m2mStarts == 1; }));
    EXPECT_EQ(w.mainWindows.size(), 1u);
    EXPECT_GE(w.proxyRole->forwarded(), 1);
    EXPECT_EQ(w.box->requestCount("login"), 1u);  // no second login through the tunnel
    w.settle(2, [] { return true; });
    EXPECT_EQ(w.box->requestCount("login"), 1u);
    EXPECT_EQ(w.mainWindows.size(), 1u);
}

TEST(LoginWindow, Proxy604And1005RetryThroughTheTunnel) {
    struct Case {
        bool cut;
        double wait;
    };
    for (const Case& c : {Case{false, 6}, Case{true, 3}}) {
        SCOPED_TRACE(c.cut ? "cut" : "604");
        LoginWorld w;
        w.rememberBox("o");
        w.proxy = LoginWorld::Proxy::Allocated;
        w.m2mOk = true;
        if (c.cut) {
            w.proxyRole->cut(1);
        } else {
            w.proxyRole->answer604(1);
        }
        auto chain = windowChain(w);
        chain->connectToDeviceAndLogin(form(w.password));
        w.clock->advance(4.5);  // search, proxy lookup: the login goes to the proxy
        ASSERT_TRUE(w.clock->runUntil([&] { return w.proxyRole->requests() == 1; }));
        w.clock->runUntil([] { return false; }, 0.3);  // its reply is handled
        w.clock->advance(c.wait - 0.5);
        w.clock->runUntil([] { return false; }, 0.2);
        EXPECT_EQ(w.box->requestCount("login"), 0u) << "retried too early";
        EXPECT_TRUE(w.mainWindows.empty());
        ASSERT_TRUE(w.settle(1, [&] { return w.ended(); }));
        EXPECT_EQ(w.mainWindows.size(), 1u);
        EXPECT_EQ(w.box->requestCount("login"), 1u);
        EXPECT_FALSE(VBURLEntity::sharedInstance().proxyServer().has_value());
        EXPECT_EQ(w.closes, 1);
    }
}

// A gateway answer without data, host or port is no allocation: nothing goes to 127.0.0.1
// before a tunnel stands.
TEST(LoginWindow, GatewayAnswerWithoutProxyIsNoAllocation) {
    for (auto p : {LoginWorld::Proxy::NoData, LoginWorld::Proxy::NoHost}) {
        LoginWorld w;
        w.rememberBox("o");
        w.proxy = p;
        w.m2mOk = false;
        auto chain = windowChain(w);
        chain->connectToDeviceAndLogin(form(w.password));
        ASSERT_TRUE(w.settle(6, [&] { return w.ended(); }));
        EXPECT_EQ(w.box->requestCount("login"), 0u);
        EXPECT_EQ(w.m2mStarts, 1);
        // A failed route says what failed and what to do.
        EXPECT_EQ(w.alerts, std::vector<std::string>{kRouteFailedAlert});
        EXPECT_EQ(w.closes, 1);
        EXPECT_FALSE(VBURLEntity::sharedInstance().proxyServer().has_value());
    }
}

// Route letters with M2M failing: "o" tries only M2M, "t" only NETC, "" M2M then NETC.
TEST(LoginWindow, RouteLetters) {
    struct Case {
        std::string letter;
        bool netcOk;
        int m2m, netc;
        bool loggedIn;
    };
    const Case cases[] = {{"o", true, 1, 0, false},
                          {"t", true, 0, 1, true},
                          {"t", false, 0, 1, false},
                          {"", true, 1, 1, true},
                          {"", false, 1, 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE("letter '" + c.letter + "' netc " + std::to_string(c.netcOk));
        LoginWorld w;
        w.rememberBox(c.letter);
        w.netcOk = c.netcOk;
        auto chain = windowChain(w);
        chain->connectToDeviceAndLogin(form(w.password));
        ASSERT_TRUE(w.settle(8, [&] { return w.ended(); }));
        EXPECT_EQ(w.m2mStarts, c.m2m);
        EXPECT_EQ(w.netcStarts, c.netc);
        EXPECT_EQ(w.mainWindows.size(), c.loggedIn ? 1u : 0u);
        EXPECT_EQ(w.alerts, c.loggedIn ? std::vector<std::string>{}
                                       : std::vector<std::string>{kRouteFailedAlert});
        if (c.loggedIn) {
            EXPECT_EQ(VBURLEntity::sharedInstance().connectType(), VBConnectTypeRado);
        }
    }
}

// The route letter a tunnel proved by carrying the login is kept over a capability reply
// that names another route (or one the client does not know); without a tunnel (the LAN),
// the box's reply decides. A returning user is never sent down a route that did not work.
TEST(LoginWindow, ATunnelThatCarriedTheLoginKeepsItsLetter) {
    struct Case {
        const char* name;
        bool lan;
        std::string stored;
        std::string boxKind;  // the capability reply's "rconn_type"
        bool m2mOk, netcOk;
        std::string after;
    };
    const Case cases[] = {
        {"NETC login, box names M2M", false, "t", "DUZIVA", false, true, "t"},
        {"M2M login, box names NETC", false, "o", "RADO", true, false, "o"},
        {"fallback to NETC, box names M2M", false, "", "DUZIVA", false, true, "t"},
        {"LAN login, box names NETC", true, "o", "RADO", false, false, "t"},
        {"LAN login, unknown route", true, "t", "SOMETHING", false, false, "t"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoginWorld w(LoginWorld::Options{.lan = c.lan, .routeKind = c.boxKind});
        w.rememberBox(c.stored);
        w.proxy = LoginWorld::Proxy::NotAllocated;
        w.m2mOk = c.m2mOk;
        w.netcOk = c.netcOk;
        if (c.lan) {
            w.reportTheBox = true;
        }
        auto chain = windowChain(w);
        chain->connectToDeviceAndLogin(form(w.password));
        ASSERT_TRUE(w.settle(8, [&] { return w.ended() && w.clearTemp > 0; }));
        ASSERT_EQ(w.mainWindows.size(), 1u);
        // The QR information is the capability fetch's last step: its record is written then.
        ASSERT_TRUE(w.clock->runUntil([&] { return w.box->requestCount("get_qrcode_info") > 0; }));
        w.settle(
            0.1, [] { return false; }, 0.3);
        auto b = storedBox(w.serial);
        ASSERT_TRUE(b);
        EXPECT_EQ(b->type, c.after);
    }
}

// Without a stored record the remote path cannot choose a tunnel: the user is told that the
// box was not found on the LAN (not that it does not exist), and the gateway is not asked.
TEST(LoginWindow, NoStoredRecordSaysTheBoxWasNotFound) {
    LoginWorld w;
    w.proxy = LoginWorld::Proxy::Allocated;
    auto chain = windowChain(w);
    chain->connectToDeviceAndLogin(form(w.password));
    ASSERT_TRUE(w.settle(6, [&] { return w.ended(); }));
    EXPECT_EQ(w.alerts, std::vector<std::string>{std::string("登录/") +
                                                 VBLoginChain::kNotFoundText + "/确定"});
    EXPECT_EQ(w.closes, 1);
    EXPECT_EQ(w.proxyLookups, 0);
    EXPECT_EQ(w.box->requestCount("login"), 0u);
    EXPECT_FALSE(chain->running());
}

// The device field's number on a store that remembers no box under the current number (a first
// run): the box heard on the LAN under that number is logged in to and becomes the current box;
// not heard, the user learns it was not found. With a remembered current box, a typed number
// that names no remembered box still leaves the login to the current one.
TEST(LoginWindow, TypedNumberOnAFreshStore) {
    struct Case {
        const char* name;
        bool heard;
        const char* current;  // the store's current number; remembered when not empty
        bool loggedIn;
    };
    const Case cases[] = {
        {"fresh store, box heard", true, "", true},
        {"fresh store, box not heard", false, "", false},
        {"current number without a record, box heard", true, "VB5M09999", true},
        {"another box remembered and current", true, "VB5M00777", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoginWorld w(LoginWorld::Options{.lan = true});
        auto& store = VBDeviceRLMManager::defaultManager();
        store.setCurrentSn(c.current);
        const bool remembered = std::string(c.current) == "VB5M00777";
        if (remembered) {
            store.addOrUpdateDeviceInfo(
                VBDeviceRLMObj(c.current, "127.0.0.1", "VB-RWQ-M5", "", 100, "", "o"));
        }
        store.waitForWrites();
        w.reportTheBox = c.heard;
        w.proxy = LoginWorld::Proxy::NotAllocated;
        auto chain = windowChain(w);
        VBLoginChain::Credentials f = form(w.password);
        f.deviceText = w.serial;
        chain->connectToDeviceAndLogin(f);
        ASSERT_TRUE(w.settle(7, [&] { return w.ended() && (!c.loggedIn || w.clearTemp > 0); }));
        if (c.loggedIn) {
            EXPECT_EQ(w.mainWindows, std::vector<std::string>{"admin"});
            EXPECT_TRUE(w.alerts.empty());
            EXPECT_EQ(w.box->requestCount("login"), 1u);
            store.waitForWrites();
            EXPECT_EQ(store.currentSn(), w.serial);
            auto b = storedBox(w.serial);
            ASSERT_TRUE(b);
            EXPECT_EQ(b->ipAddress, w.address);
            EXPECT_EQ(VBURLEntity::sharedInstance().connectType(), VBConnectTypeLAN);
            continue;
        }
        EXPECT_TRUE(w.mainWindows.empty());
        EXPECT_EQ(w.box->requestCount("login"), 0u);
        ASSERT_EQ(w.alerts.size(), 1u);
        EXPECT_EQ(w.alerts[0].find("设备不存在"), std::string::npos) << w.alerts[0];
        if (!remembered) {
            EXPECT_EQ(w.alerts[0], std::string("登录/") + VBLoginChain::kNotFoundText + "/确定");
            EXPECT_EQ(w.proxyLookups, 0);
        } else {
            // The remembered box's own remote path ran (its route failed).
            EXPECT_EQ(w.proxyLookups, 1);
            EXPECT_EQ(w.m2mStarts, 1);
            EXPECT_EQ(store.currentSn(), c.current);
        }
    }
}

// After cancel nothing of the attempt sends a login or opens a window, in every state.
TEST(LoginWindow, CancelInEachState) {
    enum class At { Searching, AskingProxy, OpeningTunnel, LoggingIn, WaitingToRetry };
    for (At at :
         {At::Searching, At::AskingProxy, At::OpeningTunnel, At::LoggingIn, At::WaitingToRetry}) {
        SCOPED_TRACE(static_cast<int>(at));
        LoginWorld w;
        w.rememberBox("o");
        w.m2mOk = true;
        w.proxy = at == At::WaitingToRetry ? LoginWorld::Proxy::Allocated
                                           : LoginWorld::Proxy::NotAllocated;
        if (at == At::WaitingToRetry) {
            w.proxyRole->answer604(1);
        }
        if (at == At::LoggingIn) {
            w.box->addFault(boxsim::BoxSim::Fault::stalled("login"));
        }
        auto chain = windowChain(w);
        chain->connectToDeviceAndLogin(form(w.password));
        switch (at) {
            case At::Searching:
                w.clock->advance(2);
                break;
            case At::AskingProxy:
                w.clock->advance(4.2);
                break;
            case At::OpeningTunnel:
                w.clock->advance(4.7);
                EXPECT_EQ(w.m2mStarts, 1);
                break;
            case At::LoggingIn:
                w.clock->advance(5.6);
                ASSERT_TRUE(w.clock->runUntil([&] { return w.box->stalledRequests() == 1; }));
                break;
            case At::WaitingToRetry:
                w.clock->advance(4.6);
                ASSERT_TRUE(w.clock->runUntil([&] { return w.proxyRole->requests() == 1; }));
                w.clock->runUntil([] { return false; }, 0.3);
                break;
        }
        chain->cancel();
        EXPECT_EQ(w.netcStops, 1);
        w.box->releaseStalls();
        w.settle(
            10, [] { return false; }, 0.3);
        EXPECT_TRUE(w.mainWindows.empty());
        EXPECT_TRUE(w.alerts.empty());
        EXPECT_EQ(w.box->requestCount("login"), at == At::LoggingIn ? 1u : 0u);
        if (at == At::Searching) {
            EXPECT_EQ(w.proxyLookups, 0);
        }
        if (at == At::AskingProxy) {
            EXPECT_EQ(w.m2mStarts, 0);
        }
    }
}

// --- the automatic login and the reconnect ---

TEST(AutoLogin, AtLaunchOverTheLanOpensTheMainWindowForTheRememberedUser) {
    LoginWorld w(LoginWorld::Options{.lan = true});
    w.rememberBox("o", "127.0.0.9");
    w.rememberLogin("admin", w.password, true, true);
    w.reportTheBox = true;
    auto chain = autoChain(w);
    chain->startTRVPSearchDeviceForAutoLogin();
    ASSERT_TRUE(w.settle(4.5, [&] { return w.ended() && w.clearTemp > 0; }));
    EXPECT_EQ(w.mainWindows, std::vector<std::string>{"admin"});
    EXPECT_EQ(w.sheets, 0);
    EXPECT_TRUE(w.cancelButton.empty());
    auto& store = VBDeviceRLMManager::defaultManager();
    store.waitForWrites();
    auto u = store.userInfoWithUuid("admin" + w.serial);
    ASSERT_TRUE(u);
    EXPECT_TRUE(u->isAutoLogin);
    EXPECT_EQ(u->password, w.password);
    EXPECT_EQ(storedBox(w.serial)->ipAddress, w.address);  // the LAN address replaces 127.0.0.9
}

TEST(AutoLogin, ReconnectOverTheLanResumesFifteenSecondsLater) {
    LoginWorld w(LoginWorld::Options{.lan = true});
    w.rememberBox("o");
    w.rememberLogin("admin", w.password, true, true);
    w.reportTheBox = true;
    auto chain = autoChain(w);
    chain->startTRVPSearchDeviceForAutoLoginForReconnect();
    ASSERT_TRUE(w.settle(4, [&] { return w.clearTemp > 0; }));
    EXPECT_FALSE(chain->reconnect());
    EXPECT_TRUE(w.mainWindows.empty());
    w.clock->advance(14);
    EXPECT_EQ(w.resumed, 0);
    w.clock->advance(1.5);
    EXPECT_EQ(w.resumed, 1);
    EXPECT_TRUE(w.alerts.empty());
    EXPECT_EQ(w.offline, 0);
}

// Route failures: the window says the route failed (above); the automatic login tells the user; a
// reconnect posts "kNotiNetworkOffline" once; with a proxy the proxy login decides.
TEST(AutoLogin, RouteFailures) {
    struct Case {
        bool reconnect;
        std::string letter;
        LoginWorld::Proxy proxy;
        int offline;
        std::vector<std::string> alerts;
        size_t mainWindows;
    };
    const std::string offlineText = "网络请求/设备离线，请重新登录/确定";
    const Case cases[] = {
        {false, "o", LoginWorld::Proxy::Fails, 0, {offlineText}, 0},
        {true, "o", LoginWorld::Proxy::Fails, 1, {}, 0},
        {true, "t", LoginWorld::Proxy::NotAllocated, 1, {}, 0},
        {true, "", LoginWorld::Proxy::Fails, 1, {}, 0},  // a fallback failure acts as rule A
        {false, "", LoginWorld::Proxy::Fails, 0, {offlineText}, 0},
        {false, "o", LoginWorld::Proxy::Allocated, 0, {}, 1},
        {true, "o", LoginWorld::Proxy::Allocated, 0, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.reconnect ? "reconnect" : "launch") + " '" + c.letter +
                     "' proxy " + std::to_string(static_cast<int>(c.proxy)));
        LoginWorld w;
        w.rememberBox(c.letter);
        w.rememberLogin("admin", w.password, true, true);
        w.proxy = c.proxy;
        auto chain = autoChain(w);
        if (c.reconnect) {
            chain->startTRVPSearchDeviceForAutoLoginForReconnect();
        } else {
            chain->startTRVPSearchDeviceForAutoLogin();
        }
        w.settle(8, [&] { return w.ended() || w.clearTemp > 0; });
        w.settle(
            1, [] { return false; }, 0.2);
        EXPECT_EQ(w.offline, c.offline);
        EXPECT_EQ(w.alerts, c.alerts);
        EXPECT_EQ(w.fronts, c.alerts.empty() ? 0 : 1);
        EXPECT_EQ(w.mainWindows.size(), c.mainWindows);
        if (c.proxy == LoginWorld::Proxy::Allocated && c.reconnect) {
            EXPECT_EQ(w.clearTemp, 1);  // logged in through the proxy
            w.clock->advance(16);
            EXPECT_EQ(w.resumed, 1);
        }
    }
}

// Reply codes of the automatic login: named codes bring the login window to the front with
// their text and leave the reconnect flag; any other code (604 included) while reconnecting
// posts "kNotiNetworkOffline" without an alert.
TEST(AutoLogin, ReplyCodes) {
    struct Case {
        bool reconnect;
        int code;
        std::string alert;
        int offline;
        bool reconnectAfter;
    };
    const Case cases[] = {
        {true, -1103, "网络请求/用户已被锁定，请30分钟后重试/确定", 0, true},
        {true, -1100, "网络请求/设备未激活/确定", 0, true},
        {true, 604, "", 1, false},
        {false, 604, kFailedText, 0, false},
        {true, -1111, "网络请求/不存在此用户/确定", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        LoginWorld w(LoginWorld::Options{.lan = true});
        w.rememberBox("o");
        w.rememberLogin("admin", w.password, true, true);
        w.reportTheBox = true;
        w.box->addFault(boxsim::BoxSim::Fault::code("login", c.code));
        auto chain = autoChain(w);
        if (c.reconnect) {
            chain->startTRVPSearchDeviceForAutoLoginForReconnect();
        } else {
            chain->startTRVPSearchDeviceForAutoLogin();
        }
        ASSERT_TRUE(w.settle(4.5, [&] { return w.ended(); }));
        EXPECT_EQ(w.offline, c.offline);
        EXPECT_EQ(w.alerts,
                  c.alert.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.alert});
        EXPECT_EQ(chain->reconnect(), c.reconnectAfter);
        EXPECT_TRUE(w.mainWindows.empty());
    }
}

// "reloginForTimeout": a login with the stored record, no search and no new route.
TEST(AutoLogin, ReloginUsesTheStoredRecord) {
    LoginWorld w(LoginWorld::Options{.lan = true});
    w.rememberBox("o");
    w.rememberLogin("admin", w.password, false, false);
    VBURLEntity::sharedInstance().setConnectType(VBConnectTypeLAN);
    auto chain = autoChain(w);
    chain->reLogin();
    ASSERT_TRUE(w.settle(0, [&] { return w.clearTemp > 0; }));
    EXPECT_EQ(w.m2mStarts + w.netcStarts + w.proxyLookups, 0);
    EXPECT_TRUE(w.mainWindows.empty());
    w.clock->advance(15.5);
    EXPECT_EQ(w.resumed, 1);
    // Without remember the stored login keeps no password.
    auto u = VBDeviceRLMManager::defaultManager().userInfoWithUuid("admin" + w.serial);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->password, "");
}

// A garbage "get_sys_info" after a good login stores nothing, though the main window opens.
TEST(LoginWindow, GarbageSystemInformationStoresNothing) {
    LoginWorld w(LoginWorld::Options{.lan = true});
    w.reportTheBox = true;
    w.box->addFault(boxsim::BoxSim::Fault::garbage("get_sys_info", 2));
    auto chain = windowChain(w);
    chain->connectToDeviceAndLogin(form(w.password, true));
    ASSERT_TRUE(w.settle(4.5, [&] { return w.ended(); }));
    EXPECT_EQ(w.mainWindows.size(), 1u);
    w.settle(1, {}, 0.3);
    auto& store = VBDeviceRLMManager::defaultManager();
    store.waitForWrites();
    EXPECT_FALSE(store.userInfoWithUuid("admin" + w.serial));
    EXPECT_EQ(w.clearTemp, 0);
}

// A stored description that names no model: at launch the login window comes to the front with
// the failure text; while reconnecting "kNotiNetworkOffline" is posted; no login goes out.
TEST(AutoLogin, NoModelEndsVisibly) {
    for (bool reconnect : {false, true}) {
        SCOPED_TRACE(reconnect);
        LoginWorld w;
        w.rememberBox("o");
        w.rememberLogin("admin", w.password, true, true);
        auto& store = VBDeviceRLMManager::defaultManager();
        store.updateDeviceInfo(
            VBDeviceRLMObj(w.serial, w.address, "Unknown-NAS", "", 100, w.box->config().uid, "o"));
        store.waitForWrites();
        w.m2mOk = true;
        auto chain = autoChain(w);
        if (reconnect) {
            chain->startTRVPSearchDeviceForAutoLoginForReconnect();
        } else {
            chain->startTRVPSearchDeviceForAutoLogin();
        }
        ASSERT_TRUE(w.settle(6, [&] { return w.ended(); }));
        EXPECT_EQ(w.box->requestCount("login"), 0u);
        EXPECT_EQ(w.offline, reconnect ? 1 : 0);
        EXPECT_EQ(w.fronts, reconnect ? 0 : 1);
        EXPECT_EQ(w.alerts,
                  reconnect ? std::vector<std::string>{} : std::vector<std::string>{kFailedText});
        EXPECT_FALSE(chain->reconnect());
    }
}
