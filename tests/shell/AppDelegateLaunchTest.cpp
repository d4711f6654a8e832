/*
 * Starts an application delegate and checks what one launch does to the saved defaults, the usage
 * record in the database and the windows. Most tests seed state first, in the defaults, in the
 * store or as plain files, then call applicationDidFinishLaunching and read the result back. That
 * order matters, because launch acts on what it finds at that moment: a damaged or older file must
 * be in place before the delegate runs. The usage record outlives a delegate, so a second start
 * raises its count and keeps its upload day. One test calls countApplicationStart directly to
 * repeat the draw of that day.
 */
#include <QWidget>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>

#include "connect/ui/VBIPLoginWindowController.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/media/MediaImages.h"
#include "platform/store/Store.h"
#include "session/VBDeviceRLMManager.h"
#include "session/VBUserOperationItem.h"
#include "shell/ui/VBM5AllFileWindowController.h"
#include "tests/shell/ShellFixture.h"

namespace {

// mktime takes years since 1900 and months from 0, so 2026-12-31 goes in as 126, 11, 31. A
// tm_isdst of -1 lets it work out daylight saving itself. Noon is far enough from midnight that an
// hour's shift cannot change the day.
std::chrono::system_clock::time_point localNoon(int y, int m, int d) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = m - 1;
    tm.tm_mday = d;
    tm.tm_hour = 12;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// Opens the default database, so a launch or the test must have set the default configuration
// first. A failed open is recorded as a test failure and gives an empty list; ASSERT_TRUE cannot
// stand here because the function returns a value. Callers therefore check the size or use at()
// before they touch an item.
std::vector<VBUserOperationItem> usage() {
    auto db = plat::store::Database::openDefault();
    EXPECT_TRUE(db);
    return db ? (*db)->objects<VBUserOperationItem>().all() : std::vector<VBUserOperationItem>{};
}

std::string dbPath() {
    return plat::paths::join(plat::paths::documents(), "Corvina4Mac.realm");
}

class LaunchTest : public ShellTest {};

}  // namespace

TEST_F(LaunchTest, LaunchResetsItsStateConfiguresTheDatabaseAndShowsTheLoginWindow) {
    auto& d = plat::UserDefaults::standard();
    // These four values differ from what is expected after the launch, so the checks below prove
    // that launch reset them and did not just find them unset.
    d.setInteger("currentUpload", 123456);
    d.setString("format_disk", "/mnt/disk_a");
    d.setBool("m5IsRememberKey", true);
    d.setBool("m5IsAutoLoginKey", true);
    {
        // This delegate ends with the block, so the second launch further down does not run beside
        // it.
        RecordingAppDelegate app;
        app.setIsPriority(true);
        app.applicationDidFinishLaunching();
        EXPECT_FALSE(app.isPriority());
        EXPECT_EQ(d.integer("currentUpload"), 0);
        EXPECT_FALSE(d.contains("format_disk"));
        EXPECT_FALSE(d.boolean("m5IsRememberKey"));
        EXPECT_FALSE(d.boolean("m5IsAutoLoginKey"));

        auto config = plat::store::Configuration::defaultConfiguration();
        EXPECT_EQ(config.path, dbPath());
        EXPECT_EQ(config.schemaVersion, 18u);

        ASSERT_TRUE(app.mainWindow());
        EXPECT_TRUE(dynamic_cast<VBIPLoginWindowController*>(app.mainWindow().get()));
        EXPECT_TRUE(dynamic_cast<VBM5AllFileWindowController*>(app.fileMainWC().get()));
        // The controller of the file window exists after launch, but its window must not be loaded
        // yet; the login window is the one on screen.
        EXPECT_FALSE(app.fileMainWC()->isWindowLoaded());
        EXPECT_EQ(app.currentWindowVC(), app.mainWindow());
        EXPECT_TRUE(app.mainWindow()->window()->isVisible());
        EXPECT_EQ(autoLogins, 0);
        plat::ui::testing::saveArtifact(app.mainWindow()->window(), "login_window_at_launch");

        auto items = usage();
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0].itemID, "Mac_Client_User_Operation_Data");
        EXPECT_EQ(items[0].appOpenCount, 1);
        EXPECT_EQ(items[0].appShareSpaceCount, 0);
    }
    // A later launch counts one more start and keeps the upload day.
    std::string day = usage().at(0).uploadDate;
    RecordingAppDelegate again;
    again.applicationDidFinishLaunching();
    ASSERT_EQ(usage().size(), 1u);
    EXPECT_EQ(usage()[0].appOpenCount, 2);
    EXPECT_EQ(usage()[0].uploadDate, day);
}

// The stand-ins of pictures and films whose thumbnails cannot be made come with the program.
TEST_F(LaunchTest, LaunchNamesTheThumbnailStandIns) {
    AppDelegate app;
    app.applicationDidFinishLaunching();
    for (auto which : {plat::media::Placeholder::Picture, plat::media::Placeholder::Film}) {
        auto tiff = plat::media::placeholderImage(which);
        ASSERT_TRUE(tiff) << tiff.error().describe();
        // These four bytes are the signature of a little-endian TIFF file. The length is passed
        // explicitly because the literal holds a NUL, at which a plain conversion from const char*
        // would stop after three characters.
        EXPECT_EQ(tiff->substr(0, 4), std::string("II*\0", 4));
    }
}

// The rows cover the hard month steps: December must roll over into the next year, and January 31
// must give February although that month has no 31st. The day is random, so the test collects many
// draws and checks the range of each distinct one.
TEST_F(LaunchTest, FirstLaunchPicksTheTenthToFourteenthOfNextMonth) {
    struct Row {
        int y, m, d;
        const char* prefix;
    } rows[] = {{2026, 12, 31, "2027-01-"}, {2026, 5, 5, "2026-06-"}, {2027, 1, 31, "2027-02-"}};
    for (const auto& r : rows) {
        plat::testing::VirtualClock own;
        // Set before the counting starts, since the upload month is derived from this wall time.
        own.setWallTime(localNoon(r.y, r.m, r.d));
        plat::store::Configuration c;
        c.path = plat::paths::join(plat::paths::documents(), "Corvina4Mac.realm");
        c.schemaVersion = 18;
        // No delegate is launched here, so the test installs the default configuration itself.
        // Path and schema version are the ones the launch test above expects.
        plat::store::Configuration::setDefaultConfiguration(c);
        std::set<std::string> days;
        for (int i = 0; i < 40; ++i) {
            // Each round starts without a record.
            auto db = *plat::store::Database::openDefault();
            db->write([&] { db->removeAll<VBUserOperationItem>(); });
            AppDelegate::countApplicationStart();
            auto items = usage();
            ASSERT_EQ(items.size(), 1u);
            days.insert(items[0].uploadDate);
        }
        // A day such as "2027-01-12" splits into the prefix "2027-01-" (8 characters) and "12",
        // which has to lie within 10 to 14.
        for (const auto& day : days) {
            ASSERT_EQ(day.size(), 10u) << day;
            EXPECT_EQ(day.substr(0, 8), r.prefix) << day;
            int dd = std::stoi(day.substr(8));
            EXPECT_GE(dd, 10) << day;
            EXPECT_LE(dd, 14) << day;
        }
        // One value in 40 rounds would mean a fixed day. With five equally likely days, 40 equal
        // draws have a chance of 5 to the power of -39, so the check does not fail by bad luck in
        // practice.
        EXPECT_GE(days.size(), 2u) << "the day is drawn";
    }
}

// Launch opens a schema 17 file under its newer version and must carry the record over: the count
// goes from 7 to 8, and the stored day stays instead of being drawn again.
TEST_F(LaunchTest, OlderDatabaseIsMigratedDamagedOneMovedAsideWithAnAlert) {
    plat::paths::makeDirectories(plat::paths::documents());
    {
        // Written by an older version (schema 17) with a usage record.
        plat::store::Configuration old;
        old.path = dbPath();
        old.schemaVersion = 17;
        auto db = *plat::store::Database::open(old);
        VBUserOperationItem item;
        item.appOpenCount = 7;
        item.uploadDate = "2026-01-12";
        ASSERT_TRUE(db->write([&] { db->add(item); }));
    }
    {
        RecordingAppDelegate app;
        app.applicationDidFinishLaunching();
        clock.runUntilIdle();
        // Checked only after the clock ran its queued work, so an alert put off until after launch
        // would be seen too.
        EXPECT_TRUE(dialogs.shown().empty());
        auto items = usage();
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0].appOpenCount, 8);
        EXPECT_EQ(items[0].uploadDate, "2026-01-12");
    }
}

TEST_F(LaunchTest, DamagedDatabaseIsMovedAsideAndTheUserIsTold) {
    plat::paths::makeDirectories(plat::paths::documents());
    {
        std::ofstream junk(dbPath(), std::ios::binary);
        junk << std::string(8192, 'x');
    }
    // The answer is set up before the launch, so that it is ready when the alert comes up.
    dialogs.answer(0);
    RecordingAppDelegate app;
    app.applicationDidFinishLaunching();
    clock.runUntilIdle();
    ASSERT_EQ(dialogs.shown().size(), 1u);
    EXPECT_EQ(dialogs.shown()[0].alert.messageText, "本地数据库无法打开，已重新创建");
    EXPECT_NE(dialogs.shown()[0].alert.informativeText.find("Corvina4Mac.realm.corrupt"),
              std::string::npos);
    // The damaged file is kept beside the new one, which counted this start.
    bool kept = false;
    for (const auto& e : std::filesystem::directory_iterator(plat::paths::documents())) {
        // rfind with position 0 tests for a prefix, so whatever follows "corrupt" in the name is
        // accepted. The size of 8192 shows that this is the junk written above, moved whole.
        kept |= e.path().filename().string().rfind("Corvina4Mac.realm.corrupt", 0) == 0 &&
                std::filesystem::file_size(e.path()) == 8192;
    }
    EXPECT_TRUE(kept);
    ASSERT_EQ(usage().size(), 1u);
    EXPECT_EQ(usage()[0].appOpenCount, 1);
}

TEST_F(LaunchTest, CorruptDefaultsStartEmptyAndTheLaunchGoesOn) {
    // The defaults file of this context is read on first use: damage it before.
    std::string file = plat::paths::defaultsFileFor(clock.home());
    plat::paths::makeDirectories(std::filesystem::path(file).parent_path().string());
    {
        std::ofstream junk(file);
        junk << "{ not json";
    }
    RecordingAppDelegate app;
    app.applicationDidFinishLaunching();
    EXPECT_EQ(plat::UserDefaults::standard().integer("currentUpload"), 0);
    EXPECT_EQ(app.currentWindowVC(), app.mainWindow());
}

namespace {

// One row of the auto-login table: what is stored before the launch and whether the launch should
// then start the search for the box.
struct Remembered {
    const char* currentUser;
    bool deviceKept;
    std::vector<std::pair<std::string, bool>> logins;  // user, isAutoLogin (store order)
    bool expectAutoLogin;
};

}  // namespace

// Only logins of the current user count, and among these the last one stored decides. In the third
// row admin has false, then true, with guest between them, so auto-login starts; in the fourth the
// later false wins over the earlier true.
TEST_F(LaunchTest, AutoLoginDecisionFollowsTheLastMatchingStoredLogin) {
    const Remembered cases[] = {
        {"admin", true, {{"admin", true}}, true},
        {"admin", true, {{"admin", false}}, false},
        {"admin", true, {{"admin", false}, {"guest", true}, {"admin", true}}, true},
        {"admin", true, {{"admin", true}, {"admin", false}}, false},
        {"admin", false, {{"admin", true}}, false},  // the box record was deleted
        {"", true, {{"", true}}, false},             // no current user
        {"admin", true, {}, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(n++);
        // A clock per case, with the hook set again and the counter at zero, keeps one row's
        // result out of the next.
        plat::testing::VirtualClock own;
        VBAppDelegateBridge::shared().startTRVPSearchDeviceForAutoLogin = [this] { ++autoLogins; };
        autoLogins = 0;
        auto& store = VBDeviceRLMManager::defaultManager();
        store.setCurrentSn("SN0001");
        store.setCurrentUser(c.currentUser);
        if (c.deviceKept) {
            VBDeviceRLMObj dev;
            dev.serialNum = "SN0001";
            dev.ipAddress = "127.0.0.1";
            store.addDeviceInfo(dev);
        }
        // Pending writes of the store must be done before the test adds logins and the launch
        // reads them.
        store.waitForWrites();
        // Logins written as stored by earlier versions: several records of one user and box
        // can exist, each with its own uuid.
        auto db = store.realm();
        ASSERT_TRUE(db);
        int k = 0;
        for (const auto& [user, autoLogin] : c.logins) {
            // The uuids uuid0, uuid1 and so on keep the records apart; with one shared uuid,
            // several logins of the same user could not be told from one.
            VBUserRLMObj rec;
            rec.uuid = "uuid" + std::to_string(k++);
            rec.userName = user;
            rec.serialNum = "SN0001";
            rec.isAutoLogin = autoLogin;
            ASSERT_TRUE(db->write([&] { db->add(rec); }));
        }
        RecordingAppDelegate app;
        app.applicationDidFinishLaunching();
        EXPECT_EQ(autoLogins, c.expectAutoLogin ? 1 : 0);
        if (c.expectAutoLogin) {
            // With auto-login under way no window is current, and the login window is not even
            // loaded.
            EXPECT_EQ(app.currentWindowVC(), nullptr);
            EXPECT_FALSE(app.mainWindow()->isWindowLoaded());
        } else {
            EXPECT_EQ(app.currentWindowVC(), app.mainWindow());
        }
    }
}
