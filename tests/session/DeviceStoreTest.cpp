// The store of remembered boxes and logins ("deviceInfo.realm"): merge rules, keys, queries,
// its migration from schema version 2, a damaged file, and the picture-information and
// thumbnail-key records of the default database.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "platform/foundation/AppContext.h"
#include "platform/foundation/Crypto.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/foundation/VirtualClock.h"
#include "platform/json/Text.h"
#include "platform/store/Store.h"
#include "session/VBDeviceRLMManager.h"
#include "session/VBImageInfoModel.h"
#include "session/VBM5DeviceEntity.h"
#include "session/VBThumbnailKeyObject.h"
#include "session/VBUserEntity.h"

namespace {

namespace fs = std::filesystem;
using plat::store::field;

// Puts box and login records through VBDeviceRLMManager and reads them back, then checks picture
// and thumbnail-key records directly on the default database. The manager queues its writes, so a
// test calls waitForWrites() before it looks at what a merge left behind. A VirtualClock supplies
// the home folder in which a test's defaults and database files live, and a second AppContext on
// the same home plays an earlier or a later run. Picture and thumbnail records take their user or
// box from shared entities at the moment they are made.
std::string realmFile() {
    return plat::paths::join(plat::paths::documents(), "deviceInfo.realm");
}

class DeviceStoreTest : public ::testing::Test {
  protected:
    // Asks for the manager on each call instead of keeping a reference, so nothing opens the store
    // until a test first uses it. The damaged-file and key tests need that delay to prepare or
    // inspect the disk beforehand.
    VBDeviceRLMManager& store() { return VBDeviceRLMManager::defaultManager(); }
    plat::testing::VirtualClock clock;
};

// The merge rule differs by field. Address and Wi-Fi flag are taken as given, empty texts leave
// the stored text alone, and a time zone of 100 counts as not known.
TEST_F(DeviceStoreTest, ABoxRecordKeepsStoredValuesWhereTheNewOneHasNone) {
    store().addOrUpdateDeviceInfo(
        VBDeviceRLMObj("SN1", "192.168.1.20", "VB-RWQ-M5", "Living room", 8, "UID1", "o", true));
    store().waitForWrites();
    // A record from discovery: a new address and no Wi-Fi, nothing else known.
    store().addOrUpdateDeviceInfo(
        VBDeviceRLMObj("SN1", "192.168.1.77", "", "", 100, "", "", false));
    store().waitForWrites();
    auto d = store().deviceInfoWithSn("SN1");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->ipAddress, "192.168.1.77");
    EXPECT_FALSE(d->wifi);
    EXPECT_EQ(d->devDesc, "VB-RWQ-M5");
    EXPECT_EQ(d->devName, "Living room");
    // The second record passed 100 and the stored 8 survived. The third passes 0, which is a real
    // zone and does replace it, so zero must not be treated as missing.
    EXPECT_EQ(d->timeZone, 8);
    EXPECT_EQ(d->uid, "UID1");
    EXPECT_EQ(d->type, "o");
    // Values that are there replace the stored ones.
    store().addOrUpdateDeviceInfo(VBDeviceRLMObj("SN1", "127.0.0.1", "", "Office", 0, "", "t"));
    store().waitForWrites();
    d = store().deviceInfoWithSn("SN1");
    EXPECT_EQ(d->devName, "Office");
    EXPECT_EQ(d->timeZone, 0);
    EXPECT_EQ(d->type, "t");
    // The third record leaves the Wi-Fi argument out. The flag goes from false back to true, so
    // the constructor's default is true and the merge takes it like a given value.
    EXPECT_TRUE(d->wifi);
    EXPECT_EQ(store().allDeviceInfos().size(), 1u);
}

// A merge has to read the stored record inside the queued write, or at least after the writes
// before it. If it read at call time, the second merge would find no SN2 and the name "Den" would
// be lost.
TEST_F(DeviceStoreTest, MergesRequestedBackToBackDoNotLoseEachOther) {
    // Neither waits for the other's write: the second merge still sees the first.
    store().addOrUpdateDeviceInfo(
        VBDeviceRLMObj("SN2", "10.0.0.2", "VB-RWQ-M3", "Den", 8, "U2", "t"));
    store().addOrUpdateDeviceInfo(VBDeviceRLMObj("SN2", "10.0.0.3"));
    store().addOrUpdateUserInfo(VBUserRLMObj("", "admin", "pw", "SN2", true, true));
    store().addOrUpdateUserInfo(VBUserRLMObj("", "admin", "", "SN2", false, false));
    store().waitForWrites();
    auto d = store().deviceInfoWithSn("SN2");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->ipAddress, "10.0.0.3");
    EXPECT_EQ(d->devName, "Den");
    EXPECT_EQ(d->uid, "U2");
    auto users = store().userInfosWithSn("SN2");
    ASSERT_EQ(users.size(), 1u);
    // Both logins were passed with an empty uuid. The key is then built from user name and serial
    // number, "admin" + "SN2", which is why the two calls end in one record.
    EXPECT_EQ(users[0].uuid, "adminSN2");
    EXPECT_EQ(users[0].password, "");
    EXPECT_FALSE(users[0].isRem);
}

// Empty texts are not treated alike here: an empty password overwrites the stored one, while an
// empty user name keeps it. The expiry date is not among the values these records are given, so
// the merge has to carry it over.
TEST_F(DeviceStoreTest, ALoginRecordTakesThePasswordAndFlagsAsGiven) {
    store().addOrUpdateUserInfo(VBUserRLMObj("adminX1", "admin", "secret", "X1", true, true));
    store().waitForWrites();
    // An expiry date that only the store itself holds.
    {
        // Goes round the manager and edits the record in the database itself, because the
        // constructor used in these tests has no argument for the expiry date.
        auto db = store().realm();
        ASSERT_TRUE(db);
        auto u = db->objectForPrimaryKey<VBUserRLMObj>(std::string("adminX1"));
        ASSERT_TRUE(u);
        u->expireDate = "2031-01-01";
        ASSERT_TRUE(db->write([&] { db->addOrUpdate(*u); }));
    }
    // The login window without "remember": an empty password forgets the stored one.
    store().addOrUpdateUserInfo(VBUserRLMObj("adminX1", "admin", "", "X1", false, false));
    store().waitForWrites();
    auto u = store().userInfoWithUuid("adminX1");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->password, "");
    EXPECT_FALSE(u->isRem);
    EXPECT_FALSE(u->isAutoLogin);
    EXPECT_EQ(u->expireDate, "2031-01-01");  // kept

    // A record without a user name keeps the stored user name.
    store().addOrUpdateUserInfo(VBUserRLMObj("adminX1", "", "again", "X1", true, false));
    store().waitForWrites();
    u = store().userInfoWithUuid("adminX1");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->userName, "admin");
    EXPECT_EQ(u->password, "again");
    EXPECT_EQ(store().allUserInfos().size(), 1u);
}

// The plain key joins name and serial number without a separator, so "ab" + "c1" and "a" + "bc1"
// both give "abc1". The store must compare name and serial number too before it takes an equal key
// for the same login.
TEST_F(DeviceStoreTest, LoginsWhoseNamesRunTogetherStayApart) {
    store().addOrUpdateUserInfo(VBUserRLMObj("", "ab", "pw-ab", "c1", true, false));
    store().addOrUpdateUserInfo(VBUserRLMObj("", "a", "pw-a", "bc1", true, true));
    store().waitForWrites();
    ASSERT_EQ(store().allUserInfos().size(), 2u);
    // The first keeps the plain key; the second gets one of its own.
    auto first = store().userInfoWithUuid("abc1");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->userName, "ab");
    EXPECT_EQ(first->password, "pw-ab");

    // Each later merge changes only its own login.
    store().addOrUpdateUserInfo(VBUserRLMObj("", "a", "", "bc1", false, false));
    // Adding a login that is already there updates it instead of failing. The merge before it
    // names the other login with an empty uuid, so that one has to be found by its name and serial
    // number, not by "abc1".
    store().addUserInfo(VBUserRLMObj("abc1", "ab", "pw-ab2", "c1", true, true));
    store().waitForWrites();
    auto c1 = store().userInfosWithSn("c1");
    auto bc1 = store().userInfosWithSn("bc1");
    ASSERT_EQ(c1.size(), 1u);
    ASSERT_EQ(bc1.size(), 1u);
    EXPECT_EQ(c1[0].userName, "ab");
    EXPECT_EQ(c1[0].password, "pw-ab2");
    EXPECT_TRUE(c1[0].isAutoLogin);
    EXPECT_EQ(bc1[0].userName, "a");
    EXPECT_EQ(bc1[0].password, "");
    EXPECT_NE(bc1[0].uuid, "abc1");
}

TEST_F(DeviceStoreTest, QueriesMatchTheirTextLiterally) {
    // The quote marks would end the text early if a query were put together as a string, and the
    // OR part would then match other boxes.
    const std::string odd = "X\"1' OR serialNum != \"";
    store().addDeviceInfo(VBDeviceRLMObj(odd, "10.0.0.9"));
    store().addDeviceInfo(VBDeviceRLMObj("SN3", "10.0.0.3"));
    store().addUserInfo(VBUserRLMObj("", "o'neil", "pw", odd));
    store().waitForWrites();
    auto d = store().deviceInfoWithSn(odd);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->ipAddress, "10.0.0.9");
    // Neither a leading part of the serial number nor a wildcard sign may match, so the lookup is
    // for equality.
    EXPECT_FALSE(store().deviceInfoWithSn("X"));
    EXPECT_FALSE(store().deviceInfoWithSn("%"));
    EXPECT_EQ(store().deviceInfoWithString("10.0.0.3")->serialNum, "SN3");  // by address
    EXPECT_EQ(store().deviceInfoWithString("SN3")->serialNum, "SN3");
    EXPECT_FALSE(store().deviceInfoWithString("10.0.0.4"));
    ASSERT_EQ(store().userInfosWithSn(odd).size(), 1u);
    EXPECT_EQ(store().userInfosWithSn(odd)[0].userName, "o'neil");

    // Takes the record read earlier, and is queued like the other writes. SN3 must remain, which
    // the count of one shows.
    store().deleteDeviceInfo(*d);
    store().waitForWrites();
    EXPECT_FALSE(store().deviceInfoWithSn(odd));
    EXPECT_EQ(store().allDeviceInfos().size(), 1u);
}

TEST_F(DeviceStoreTest, TheRealmKeyIsMadeOnceAndTheFileIsPrivate) {
    EXPECT_FALSE(plat::UserDefaults::standard().contains("realmKey"));
    // A mere read is enough to open the store and so to make the key; the line before shows that
    // it did not exist until then.
    EXPECT_TRUE(store().allDeviceInfos().empty());
    auto key = plat::UserDefaults::standard().data("realmKey");
    ASSERT_TRUE(key);
    EXPECT_EQ(key->size(), 64u);
    store().allUserInfos();
    EXPECT_EQ(plat::UserDefaults::standard().data("realmKey"), key);
    // Writes the defaults out, so that the next context on this home finds the key instead of
    // making another.
    plat::UserDefaults::standard().synchronize();
    {
        plat::AppContext next({plat::AppContext::Mode::Virtual, clock.home()});
        VBDeviceRLMManager::defaultManager().allDeviceInfos();
        EXPECT_EQ(plat::UserDefaults::standard().data("realmKey"), key);
    }
    // The mask keeps the nine read, write and execute bits and drops special ones such as set-uid.
    // What is left must be exactly read and write for the owner.
    EXPECT_EQ(fs::status(realmFile()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

// The login record as version 2 (and earlier) files hold it.
struct OldUser : plat::store::Object {
    std::string uuid, userName, password, serialNum;
    bool isRem = false, isAutoLogin = false;
    std::optional<std::string> expireDate;
    static const plat::store::Schema& schema() {
        using namespace plat::store;
        // Registered under the class name "VBUserRLMObj", not OldUser, so that the manager takes
        // these rows for its own login records when it opens the file.
        static const Schema s = SchemaBuilder<OldUser>("VBUserRLMObj")
                                    .field("uuid", &OldUser::uuid, kPrimaryKey)
                                    .field("userName", &OldUser::userName, kIndexed)
                                    .field("password", &OldUser::password)
                                    .field("serialNum", &OldUser::serialNum)
                                    .field("isRem", &OldUser::isRem)
                                    .field("isAutoLogin", &OldUser::isAutoLogin)
                                    .field("expireDate", &OldUser::expireDate)
                                    .build();
        return s;
    }
};

// Uses no fixture, because each version needs a clock and home of its own within one test.
TEST(DeviceStoreMigration, VersionTwoLoginsLoseTheirRememberSettingsButNotTheirPasswords) {
    for (uint64_t version : {1u, 2u}) {
        SCOPED_TRACE(version);
        plat::testing::VirtualClock clock;
        {
            // An earlier run wrote the file with that schema version.
            plat::AppContext earlier({plat::AppContext::Mode::Virtual, clock.home()});
            plat::store::Configuration c;
            // The path is worked out while the earlier context is current, and has to lead to the
            // same file that the manager opens later under the clock's own context.
            c.path = realmFile();
            c.schemaVersion = version;
            // Only the login class is registered. The file therefore has no box records, and the
            // manager has to add that class when it opens it.
            c.classes = {&OldUser::schema()};
            auto db = plat::store::Database::open(c);
            ASSERT_TRUE(db) << db.error().describe();
            ASSERT_TRUE((*db)->write([&] {
                for (const char* user : {"admin", "guest"}) {
                    OldUser u;
                    u.userName = user;
                    u.serialNum = "SN9";
                    u.uuid = u.userName + u.serialNum;
                    u.password = std::string("pw-") + user;
                    u.isRem = true;
                    u.isAutoLogin = true;
                    u.expireDate = "2030-01-01";
                    (*db)->add(u);
                }
            }));
        }
        // First use of the manager in this pass, and so the moment of migration. The block above
        // has ended by now, which released the earlier run's database before the file is opened
        // again.
        auto users = VBDeviceRLMManager::defaultManager().userInfosWithSn("SN9");
        ASSERT_EQ(users.size(), 2u);
        for (const auto& u : users) {
            EXPECT_EQ(u.password, "pw-" + u.userName);
            // Version 2 is migrated; version 1 has no step of its own.
            EXPECT_EQ(u.isRem, version != 2);
            EXPECT_EQ(u.isAutoLogin, version != 2);
            EXPECT_EQ(u.expireDate.has_value(), version != 2);
        }
        // The box records came with the new schema.
        VBDeviceRLMManager::defaultManager().addDeviceInfo(VBDeviceRLMObj("SN9", "10.0.0.9"));
        VBDeviceRLMManager::defaultManager().waitForWrites();
        EXPECT_TRUE(VBDeviceRLMManager::defaultManager().deviceInfoWithSn("SN9"));
    }
}

TEST_F(DeviceStoreTest, ADamagedFileIsSetAsideAndTheStoreStartsEmpty) {
    // The store has not been opened yet, so its folder may not exist, and an ofstream does not
    // create folders.
    fs::create_directories(plat::paths::documents());
    {
        std::ofstream f(realmFile(), std::ios::binary);
        f << std::string(4096, '\x5a') << "not a database";
    }
    int movedAside = 0;
    // Must be registered before the first query, since the file is moved aside while the store
    // opens. The token is held in a variable to the end of the test.
    auto token = plat::NotificationCenter::defaultCenter().addObserver(
        plat::store::kStoreFileMovedAsideNotification,
        [&](const plat::Notification&) { ++movedAside; });
    EXPECT_TRUE(store().allDeviceInfos().empty());
    EXPECT_EQ(movedAside, 1);
    // The damaged file is kept beside the new one, not deleted.
    int kept = 0;
    for (const auto& e : fs::directory_iterator(plat::paths::documents())) {
        // rfind with position 0 can match at the start only, which makes this a prefix test.
        if (e.path().filename().string().rfind("deviceInfo.realm.corrupt-", 0) == 0) {
            ++kept;
            // 4096 filler bytes plus the 14 characters of "not a database": the file was kept at
            // its full length.
            EXPECT_EQ(fs::file_size(e.path()), 4096u + 14u);
        }
    }
    EXPECT_EQ(kept, 1);
    store().addOrUpdateDeviceInfo(VBDeviceRLMObj("SN4", "10.0.0.4"));
    store().waitForWrites();
    EXPECT_TRUE(store().deviceInfoWithSn("SN4"));
}

// --- records of the default database -------------------------------------------------------

TEST(PictureInformation, BelongsToTheUserAndBoxOfItsMaking) {
    plat::testing::VirtualClock clock;
    // Made before a user or box is set, so both owner fields stay without a value instead of
    // holding an empty text.
    VBImageInfoModel nobody;
    EXPECT_FALSE(nobody.userName);
    EXPECT_FALSE(nobody.deviceSerialNum);

    VBUserEntity::sharedEntity().setUserName("alice");
    VBM5DeviceEntity::sharedEntity().setDeviceSerialNum("BOX1");
    // The types are mixed on purpose: "size" is a number but the record holds text, "mtime" is
    // text but the record holds a number, and "extra" has no field and must not stop the record
    // from being made.
    auto reply = plat::json::parse(R"({"code":0,"path":"/photos/a.jpg","size":123456,
        "mtime":"1700000000","width":4032,"length":"3024","iso":100,"extra":1})");
    auto a = plat::json::makeRecord<VBImageInfoModel>(*reply);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->userName, "alice");
    EXPECT_EQ(a->deviceSerialNum, "BOX1");
    EXPECT_EQ(a->size, "123456");
    EXPECT_EQ(a->mtime, 1700000000);
    EXPECT_EQ(a->width, "4032");
    EXPECT_EQ(a->iso, "100");

    auto db = *plat::store::Database::openDefault();
    // An ASSERT inside the lambda leaves just the lambda. The outer one is needed to stop the test
    // when the write itself fails.
    ASSERT_TRUE(db->write([&] { ASSERT_TRUE(a->addTo(*db)); }));

    // The same path for another user on another box: stored too, nothing fails.
    VBUserEntity::sharedEntity().setUserName("bob");
    VBM5DeviceEntity::sharedEntity().setDeviceSerialNum("BOX2");
    auto b = plat::json::makeRecord<VBImageInfoModel>(*reply);
    b->width = "1";
    ASSERT_TRUE(db->write([&] { ASSERT_TRUE(b->addTo(*db)); }));
    // And again for the same user and box: replaced, not failed.
    b->width = "2";
    ASSERT_TRUE(db->write([&] { ASSERT_TRUE(b->addTo(*db)); }));

    auto find = [&](const char* user, const char* box) {
        return db->objects<VBImageInfoModel>()
            .where(field("path") == std::string("/photos/a.jpg") &&
                   field("userName") == std::string(user) &&
                   field("deviceSerialNum") == std::string(box))
            .all();
    };
    ASSERT_EQ(find("alice", "BOX1").size(), 1u);
    EXPECT_EQ(find("alice", "BOX1")[0].width, "4032");
    ASSERT_EQ(find("bob", "BOX2").size(), 1u);
    EXPECT_EQ(find("bob", "BOX2")[0].width, "2");
    EXPECT_TRUE(find("bob", "BOX1").empty());
    // Three adds, two records. Path, user and box together tell records apart, so Alice's width
    // stays "4032" although Bob stored the same path.
    EXPECT_EQ(db->objects<VBImageInfoModel>().count(), 2);
}

TEST(ThumbnailKeys, OneRecordPerBoxAndPath) {
    plat::testing::VirtualClock clock;
    VBM5DeviceEntity::sharedEntity().setDeviceSerialNum("BOX1");
    EXPECT_EQ(VBThumbnailKeyObject().deviceSerial, "BOX1");
    VBThumbnailKeyObject one("/photos/a.jpg", "BOX1");
    VBThumbnailKeyObject two("/photos/a.jpg", "BOX2");
    // The key is the MD5 of path, underscore and box serial number, written as 32 hex digits. The
    // same path on two boxes therefore gives two keys.
    EXPECT_EQ(one.itemID, plat::md5Hex("/photos/a.jpg_BOX1"));
    EXPECT_EQ(one.itemID.size(), 32u);
    EXPECT_NE(one.itemID, two.itemID);
    auto db = *plat::store::Database::openDefault();
    ASSERT_TRUE(db->write([&] {
        db->addOrUpdate(one);
        db->addOrUpdate(two);
        // Writing the first key again updates its record, so three writes leave two records.
        db->addOrUpdate(one);
    }));
    EXPECT_EQ(db->objects<VBThumbnailKeyObject>().count(), 2);
    EXPECT_EQ(db->objects<VBThumbnailKeyObject>()
                  .where(field("deviceSerial") == std::string("BOX2"))
                  .count(),
              1);
}

}  // namespace
