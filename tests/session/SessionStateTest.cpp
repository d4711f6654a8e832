// The connection settings, the session, the current box and the current selection: what they
// read from and write to the user defaults, and how they change with (virtual) time.

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/foundation/AppContext.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Crypto.h"
#include "platform/foundation/DispatchGroup.h"
#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/foundation/VirtualClock.h"
#include "session/VBDeviceRLMManager.h"
#include "session/VBM5DeviceEntity.h"
#include "session/VBSessionHeartbeat.h"
#include "session/VBURLEntity.h"
#include "session/VBUserEntity.h"

namespace {

using plat::UserDefaults;

// Every file these tests write lies in a private home: the process's HOME is not the user's
// own, and each test's context keeps its defaults and databases below its own folder.
TEST(PrivateHome, NoTestWritesBelowTheRealHome) {
    const char* env = std::getenv("HOME");
    ASSERT_TRUE(env && *env);
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) {
        EXPECT_NE(std::filesystem::weakly_canonical(env),
                  std::filesystem::weakly_canonical(pw->pw_dir));
    }
    plat::testing::VirtualClock clock;
    const std::string home = clock.home() + "/";
    ASSERT_NE(clock.home(), "");
    for (const std::string& path :
         {UserDefaults::standard().filePath(), VBDeviceRLMManager::defaultManager().realmPath(),
          VBUserEntity::sharedEntity().downloadPath()}) {
        EXPECT_EQ(path.rfind(home, 0), 0u) << path << " is not below " << home;
    }
}

TEST(VBURLEntity, RouteCodeAndPortsFollowTheStoredRoute) {
    struct Case {
        const char* name;
        std::optional<int64_t> storedType;  // under "m5ConnectType"; nothing: absent
        std::optional<std::string> storedHttps;
        int64_t type;
        std::string httpPort;
        std::string httpsPort;
        std::string url;  // urlFromIpAddress("192.168.1.20")
    } cases[] = {
        {"nothing stored", std::nullopt, "10001", 1, "", "", "https://192.168.1.20:/rest/"},
        {"0 stored", 0, "10001", 1, "", "", "https://192.168.1.20:/rest/"},
        {"LAN", 2, "10001", 2, "80", "20443", "https://192.168.1.20:20443/rest/"},
        {"NETC", 3, "10081", 3, "10080", "10081", "https://192.168.1.20:10081/rest/"},
        {"M2M relay", 5, "10001", 5, "10080", "10001", "https://192.168.1.20:10001/rest/"},
        {"M2M over UDP, no ports stored", 8, std::nullopt, 8, "", "",
         "https://192.168.1.20:/rest/"},
        {"unknown code", 9, "10001", 9, "", "", "https://192.168.1.20:/rest/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        plat::testing::VirtualClock clock;
        auto& d = UserDefaults::standard();
        if (c.storedType) {
            d.setInteger("m5ConnectType", *c.storedType);
        }
        if (c.storedHttps) {
            d.setString("m5HttpsPort", *c.storedHttps);
            d.setString("m5HttpPort", "10080");
        }
        auto& e = VBURLEntity::sharedInstance();
        EXPECT_EQ(e.connectType(), c.type);
        EXPECT_EQ(e.httpPort(), c.httpPort);
        EXPECT_EQ(e.httpsPort(), c.httpsPort);
        EXPECT_EQ(e.urlFromIpAddress("192.168.1.20"), c.url);
        EXPECT_EQ(e.url(), c.url);
        // A 1 that was only read is not written.
        EXPECT_EQ(d.contains("m5ConnectType"), c.storedType.has_value());
    }
}

TEST(VBURLEntity, SettersKeepTheirValuesAndTheLanRouteKeepsItsPorts) {
    plat::testing::VirtualClock clock;
    auto& e = VBURLEntity::sharedInstance();
    EXPECT_EQ(e.httpUrl(), "http://(null):/rest/");  // no URL built yet

    e.setConnectType(VBConnectTypeLAN);
    EXPECT_EQ(UserDefaults::standard().integer("m5ConnectType"), 2);
    e.setHttpPort("8080");
    EXPECT_EQ(UserDefaults::standard().string("m5HttpPort"), "8080");
    EXPECT_EQ(e.httpPort(), "80");
    e.urlFromIpAddress("192.168.1.20");
    EXPECT_EQ(e.httpUrl(), "http://192.168.1.20:80/rest/");

    // The code is cached: the stored value changing behind it does not change the route.
    UserDefaults::standard().setInteger("m5ConnectType", 5);
    EXPECT_EQ(e.connectType(), 2);

    e.setProxyServer("proxy.example");
    e.setProxyPort(8443);
    EXPECT_EQ(e.proxyServer(), "proxy.example");
    e.setProxyServer(std::nullopt);
    e.setProxyPort(0);
    EXPECT_FALSE(e.proxyServer());
    EXPECT_EQ(e.secret().size(), 32u);

    EXPECT_FALSE(e.uncaughtExceptionStr());
    e.setUncaughtExceptionStr("RangeError: index 3 beyond bounds");
    // Written out at once: the file on disk holds it before anything else happens.
    std::string file = UserDefaults::standard().filePath();
    UserDefaults reread(file);
    EXPECT_EQ(reread.string("m5UncaughtException"), "RangeError: index 3 beyond bounds");
    e.deleteUncaughtException();
    EXPECT_FALSE(e.uncaughtExceptionStr());

    EXPECT_FALSE(e.newestReportDate());
    const auto date = std::chrono::system_clock::time_point(std::chrono::seconds(1735776000)) +
                      std::chrono::milliseconds(250);
    e.setNewestReportDate(date);
    EXPECT_EQ(e.newestReportDate(), date);
}

TEST(VBURLEntity, RouteFieldsWrittenFromQueuesWhileRequestsReadThem) {
    plat::testing::VirtualClock clock;
    auto& e = VBURLEntity::sharedInstance();
    e.setConnectType(VBConnectTypeM2MRelay);
    const std::string shortPort = "1";
    const std::string longPort = std::string(200, '9');
    e.setHttpsPort(shortPort);
    e.urlFromIpAddress("10.0.0.1");
    // The writer runs until the reader has done its reads, so the two overlap throughout.
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop && i < 10000000; ++i) {
            e.setHttpsPort(i % 2 ? shortPort : longPort);
            e.setProxyServer(i % 2 ? std::optional<std::string>(longPort) : std::nullopt);
            e.urlFromIpAddress(i % 2 ? "10.0.0.1" : std::string(100, 'h'));
        }
    });
    bool consistent = true;
    for (int reads = 0; reads < 20000 && consistent; ++reads) {
        const std::string url = e.url();
        const std::string port = e.httpsPort();
        const auto proxy = e.proxyServer();
        consistent = (port == shortPort || port == longPort) && url.rfind("https://", 0) == 0 &&
                     (!proxy || *proxy == longPort);
    }
    stop = true;
    writer.join();
    EXPECT_TRUE(consistent);
}

// Counts what the session asks of its heartbeat.
struct FakeHeartbeat : VBSessionHeartbeat {
    int starts = 0, stops = 0, fetches = 0;
    void startTimer() override { ++starts; }
    void stopTimer() override { ++stops; }
    void fetchBackupPath() override { ++fetches; }
};

TEST(VBUserEntity, TokenUserAndHeartbeat) {
    plat::testing::VirtualClock clock;
    auto& s = VBUserEntity::sharedEntity();
    EXPECT_EQ(s.accessToken(), "");
    s.setTokenWithCode("3f2a", "1700000000", "1000");
    EXPECT_EQ(s.accessToken(), plat::md5Hex("3f2a1700000000") + ":1700000000:1000");
    s.setTokenWithCode("3f2b", "1700000100", "1000");
    EXPECT_EQ(s.accessToken(), plat::md5Hex("3f2b1700000100") + ":1700000100:1000");

    EXPECT_EQ(s.downloadPath(), plat::paths::downloads());
    UserDefaults::standard().setString("downloadPathKey", "/srv/dl");
    EXPECT_EQ(s.downloadPath(), "/srv/dl");

    s.setUserName("admin");
    EXPECT_EQ(UserDefaults::standard().string("userNameKey"), "admin");
    UserDefaults::standard().setString("userNameKey", "guest");  // always read from the defaults
    EXPECT_EQ(s.userName(), "guest");

    // Without a heartbeat nothing happens; with one, it starts 5 s after each password.
    s.setPassword("first");
    clock.advance(10);
    auto hb = std::make_shared<FakeHeartbeat>();
    s.setHeartbeat(hb);
    s.setPassword("velbox2024");
    EXPECT_EQ(s.password(), "velbox2024");
    clock.advance(4.9);
    EXPECT_EQ(hb->starts, 0);
    clock.advance(0.1);
    EXPECT_EQ(hb->starts, 1);
    clock.advance(60);
    EXPECT_EQ(hb->starts, 1);
    s.stopTimer();
    s.fetchBackupPath();
    EXPECT_EQ(hb->stops, 1);
    EXPECT_EQ(hb->fetches, 1);
}

// "记住密码" off: the password serves the session (heartbeat, reconnect) from memory and is
// not on disk; on: it is on disk for the automatic login at the next launch. Turning it off
// later, or deleting the login, takes it off the disk again.
TEST(VBUserEntity, ThePasswordIsOnDiskOnlyWhileItsLoginIsRemembered) {
    plat::testing::VirtualClock clock;
    auto& s = VBUserEntity::sharedEntity();
    auto& store = VBDeviceRLMManager::defaultManager();
    auto onDisk = [] {
        UserDefaults::standard().synchronize();
        return UserDefaults::standard().string("passwordKey");
    };
    UserDefaults::standard().setString("passwordKey", "left by an older version");
    store.setCurrentSn("VB5M0000000001");
    s.setUserName("admin");

    // No stored login, then a login that is not remembered.
    s.setPassword("velbox2024");
    EXPECT_EQ(s.password(), "velbox2024");
    EXPECT_FALSE(onDisk());
    store.addOrUpdateUserInfo(VBUserRLMObj("", "admin", "", "VB5M0000000001", false, false));
    store.waitForWrites();
    s.setPassword("second");
    EXPECT_EQ(s.password(), "second");
    EXPECT_FALSE(onDisk());

    // Remembered: the record's write puts the session's password on disk, and so does the
    // next login's.
    store.addOrUpdateUserInfo(VBUserRLMObj("", "admin", "second", "VB5M0000000001", true, false));
    EXPECT_EQ(onDisk(), "second");
    store.waitForWrites();
    s.setPassword("third");
    EXPECT_EQ(onDisk(), "third");

    // Another user's login changes nothing of the session's.
    store.addOrUpdateUserInfo(VBUserRLMObj("", "guest", "", "VB5M0000000001", false, false));
    EXPECT_EQ(onDisk(), "third");

    // Remembering turned off, then the login deleted: off the disk, still in the session.
    store.addOrUpdateUserInfo(VBUserRLMObj("", "admin", "", "VB5M0000000001", false, false));
    EXPECT_FALSE(onDisk());
    EXPECT_EQ(s.password(), "third");
    store.addOrUpdateUserInfo(VBUserRLMObj("", "admin", "third", "VB5M0000000001", true, false));
    store.waitForWrites();
    EXPECT_EQ(onDisk(), "third");
    auto stored = store.userInfosWithSn("VB5M0000000001");
    ASSERT_FALSE(stored.empty());
    for (const auto& login : stored) {
        if (login.userName == "admin") {
            store.deleteUserInfo(login);
        }
    }
    EXPECT_FALSE(onDisk());
    EXPECT_EQ(s.password(), "third");
    store.waitForWrites();
}

TEST(VBM5DeviceEntity, StoredValuesAndTheFeatureLevel) {
    plat::testing::VirtualClock clock;
    auto& d = VBM5DeviceEntity::sharedEntity();
    EXPECT_EQ(d.deviceSerialNum(), "");
    EXPECT_EQ(d.deviceVersion(), "");
    EXPECT_EQ(d.timeZone(), 0.0f);
    d.setDeviceSerialNum("VB5M0000000001");
    d.setDeviceVersion("1.25.3");
    d.setTimeZone(5.5f);
    EXPECT_EQ(UserDefaults::standard().string("m5DeviceSerial"), "VB5M0000000001");
    EXPECT_EQ(d.timeZone(), 5.5f);
    d.setDeviceSerialNum("");
    EXPECT_FALSE(UserDefaults::standard().contains("m5DeviceSerial"));

    // Address: memory first, the stored value when memory is empty.
    UserDefaults::standard().setString("m5DeviceIPKey", "192.168.1.20");
    EXPECT_EQ(d.deviceIP(), "192.168.1.20");
    UserDefaults::standard().setString("m5DeviceIPKey", "192.168.1.21");
    EXPECT_EQ(d.deviceIP(), "192.168.1.20");

    // One remember flag for the entity and the device store.
    d.setIsRem(true);
    EXPECT_TRUE(VBDeviceRLMManager::defaultManager().isRem());
    VBDeviceRLMManager::defaultManager().setIsRem(false);
    EXPECT_FALSE(d.isRem());

    struct Case {
        const char* version;
        std::optional<int> level;
    } cases[] = {{"2.25.3", 25},
                 {"2.24.9", 24},
                 {"1.25", 25},
                 {"1.3a.7", 3},
                 {"1.x.2", 0},
                 {"1.", 0},
                 {"7", std::nullopt},
                 {"", std::nullopt},
                 {"1.99999999999999999", std::numeric_limits<int>::max()}};
    for (const auto& c : cases) {
        EXPECT_EQ(VBM5DeviceEntity::featureLevel(c.version), c.level) << c.version;
    }
}

TEST(CurrentSelection, SerialNumberAndUser) {
    plat::testing::VirtualClock clock;
    auto& m = VBDeviceRLMManager::defaultManager();
    auto& d = UserDefaults::standard();
    EXPECT_EQ(m.currentSn(), "");

    m.setCurrentSn("VB5M0000000001");
    EXPECT_EQ(d.string("m5DeviceSNKey"), "VB5M0000000001");
    // Setting the kept value again leaves the defaults alone.
    d.setString("m5DeviceSNKey", "changed elsewhere");
    m.setCurrentSn("VB5M0000000001");
    EXPECT_EQ(d.string("m5DeviceSNKey"), "changed elsewhere");
    EXPECT_EQ(m.currentSn(), "VB5M0000000001");
    m.setCurrentSn("");
    EXPECT_FALSE(d.contains("m5DeviceSNKey"));

    // Read from the defaults when nothing is kept.
    d.setString("m5DeviceSNKey", "VB5M0000000002");
    EXPECT_EQ(m.currentSn(), "VB5M0000000002");

    m.setCurrentUser("admin");
    EXPECT_EQ(d.string("m5DeviceUserKey"), "admin");
    d.setString("m5DeviceUserKey", "guest");
    EXPECT_EQ(m.currentUser(), "guest");
}

TEST(CurrentSelection, RememberingEndsWhenItsDateHasPassed) {
    plat::testing::VirtualClock clock;
    clock.setWallTime(std::chrono::system_clock::time_point(std::chrono::seconds(1767225600)));
    auto& m = VBDeviceRLMManager::defaultManager();
    EXPECT_FALSE(m.isRem());
    m.setIsRem(true);
    EXPECT_TRUE(m.isRem());  // no date: as stored
    m.setIsAutoLogin(true);
    EXPECT_TRUE(m.isAutoLogin());

    // 15 days from a login.
    m.setPasswordExpireDate(plat::wallNow() + std::chrono::seconds(1296000));
    clock.advance(1295999);
    EXPECT_TRUE(m.isRem());
    EXPECT_TRUE(m.isAutoLogin());
    clock.advance(2);
    EXPECT_FALSE(m.isRem());
    EXPECT_FALSE(m.isAutoLogin());  // its own flag is still set
    EXPECT_TRUE(UserDefaults::standard().boolean("m5IsAutoLoginKey"));

    // A date ahead again: remembering is back; the flag cleared turns it off whatever the date.
    m.setPasswordExpireDate(plat::wallNow() + std::chrono::seconds(60));
    EXPECT_TRUE(m.isRem());
    m.setIsRem(false);
    EXPECT_FALSE(m.isRem());
    EXPECT_FALSE(m.isAutoLogin());
}

TEST(CurrentSelection, SurvivesARestart) {
    plat::testing::VirtualClock clock;
    VBDeviceRLMManager::defaultManager().setCurrentSn("VB5M0000000003");
    VBURLEntity::sharedInstance().setConnectType(VBConnectTypeRado);
    VBURLEntity::sharedInstance().setHttpsPort("10081");
    UserDefaults::standard().synchronize();
    {
        // A new run: a fresh context over the same home.
        plat::AppContext next({plat::AppContext::Mode::Virtual, clock.home()});
        EXPECT_EQ(VBDeviceRLMManager::defaultManager().currentSn(), "VB5M0000000003");
        EXPECT_EQ(VBURLEntity::sharedInstance().connectType(), VBConnectTypeRado);
        EXPECT_EQ(VBURLEntity::sharedInstance().httpsPort(), "10081");
        EXPECT_EQ(VBURLEntity::sharedInstance().url(), "");  // memory only
    }
}

}  // namespace
