/*
 * Keeps box and login records in one database and the current selection in the user defaults. A
 * public write call lands in writeDevice() or writeUser(), which queues a block that opens the
 * database, completes the record and stores it in one transaction; deletions are queued the same
 * way. Reads open the database on the calling thread and do not wait for the queues, so a record
 * just written may not be found until waitForWrites() has returned. mu_ guards the cached
 * configuration and the cached serial number; the other selection values go straight to the
 * defaults.
 */
#include "session/VBDeviceRLMManager.h"

#include "platform/foundation/AppContext.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Crypto.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/UserDefaults.h"
#include "session/VBDateValue.h"
#include "session/VBUserEntity.h"

using plat::store::Database;
using plat::store::field;

namespace {
constexpr const char* kRealmFile = "deviceInfo.realm";
// A change to the stored fields of either record class needs a higher number here and, where old
// rows must be adjusted, a step in the migration block of realmConfig().
constexpr uint64_t kSchemaVersion = 3;
constexpr const char* kRealmKey = "realmKey";
constexpr size_t kRealmKeyBytes = 64;

constexpr const char* kCurrentSnKey = "m5DeviceSNKey";
constexpr const char* kCurrentUserKey = "m5DeviceUserKey";
constexpr const char* kRememberKey = "m5IsRememberKey";
constexpr const char* kExpireDateKey = "m5PasswordExpireDate";
constexpr const char* kAutoLoginKey = "m5IsAutoLoginKey";

// Separates user name and serial number in the key of a login whose plain key is taken by
// another login (a character no name or serial number carries in practice).
constexpr char kKeySeparator = '\x1f';
constexpr int kMaxKeyTries = 100;

// Compares the two fields separately, so user "ab" on box "c1" and user "abc" on box "1" stay
// different logins although both join to "abc1".
std::optional<VBUserRLMObj> loginOf(Database& db, const std::string& user, const std::string& sn) {
    return db.objects<VBUserRLMObj>()
        .where(field("userName") == user && field("serialNum") == sn)
        .first();
}

// A primary key for a new login of (user, sn): the user name followed by the serial number
// when no other login holds that text, else the two with a separator (and a number).
std::optional<std::string> freeKey(Database& db, const std::string& user, const std::string& sn) {
    // If "ab" on "c1" already holds the key "abc1", then "abc" on "1" gets "abc", the separator
    // and "1". Should that be taken too, the next tries append the separator and 2, 3 and so on up
    // to 100.
    std::string key = user + sn;
    if (!db.objectForPrimaryKey<VBUserRLMObj>(key)) {
        return key;
    }
    const std::string separated = user + kKeySeparator + sn;
    for (int n = 1; n <= kMaxKeyTries; ++n) {
        key = n == 1 ? separated : separated + kKeySeparator + std::to_string(n);
        if (!db.objectForPrimaryKey<VBUserRLMObj>(key)) {
            return key;
        }
    }
    // Reached only when the plain key and all the numbered ones are taken; writeUser() then drops
    // the login with a console line.
    return std::nullopt;
}

std::string describeDevices(const std::vector<VBDeviceRLMObj>& list) {
    std::string s = "(";
    for (const auto& d : list) {
        // A size above 1 means an entry already follows the opening bracket, so the comma goes
        // between entries only: "(sn1@ip1, sn2@ip2)". An empty list gives "()".
        s += (s.size() > 1 ? ", " : "") + d.serialNum + "@" + d.ipAddress;
    }
    return s + ")";
}

// Logins without their passwords: the console is no place for them.
std::string describeUsers(const std::vector<VBUserRLMObj>& list) {
    std::string s = "(";
    for (const auto& u : list) {
        s += (s.size() > 1 ? ", " : "") + u.userName + "@" + u.serialNum;
    }
    return s + ")";
}

}  // namespace

VBDeviceRLMManager& VBDeviceRLMManager::defaultManager() {
    return plat::AppContext::current().singleton<VBDeviceRLMManager>();
}

VBDeviceRLMManager::VBDeviceRLMManager()
    : deviceQueue_("com.corvina.gcd.deviceInfoDispathQueue"),
      userQueue_("com.corvina.gcd.userInfoDispathQueue") {}

// Queued blocks hold a plain `this`, so they must have run before the members are destroyed.
VBDeviceRLMManager::~VBDeviceRLMManager() {
    waitForWrites();
}

void VBDeviceRLMManager::waitForWrites() {
    // On a serial queue an empty synchronous block runs after the blocks queued before it, so its
    // return means those are done. Writes requested meanwhile by other threads may still be
    // waiting.
    deviceQueue_.sync([] {});
    userQueue_.sync([] {});
}

// --- database -------------------------------------------------------------------------------

std::string VBDeviceRLMManager::realmPath() {
    return plat::paths::documents();
}

plat::store::Configuration VBDeviceRLMManager::realmConfig() {
    // Callers on any thread and the blocks of both queues come through here. The lock makes sure
    // that one of them builds the configuration and the rest get a copy of it.
    std::lock_guard lock(mu_);
    if (config_) {
        return *config_;
    }
    auto& defaults = plat::UserDefaults::standard();
    if (!defaults.contains(kRealmKey)) {
        // When no random bytes can be had the default stays missing and the configuration is still
        // made, since it does not depend on them.
        if (auto bytes = plat::secureRandomBytes(kRealmKeyBytes)) {
            defaults.setData(kRealmKey, *bytes);
            defaults.synchronize();
        }
    }
    plat::store::Configuration c;
    c.path = plat::paths::join(realmPath(), kRealmFile);
    c.schemaVersion = kSchemaVersion;
    c.classes = {&VBDeviceRLMObj::schema(), &VBUserRLMObj::schema()};
    c.migration = [](plat::store::Migration& m, uint64_t oldVersion) {
        // Only files of exactly version 2 have their rows changed; files of another older version
        // pass through without changes from this block.
        if (oldVersion == 2) {
            // Logins of version 2 lose their remember and auto-login settings; the passwords
            // stay.
            m.enumerateObjects<VBUserRLMObj>([](const plat::store::OldObject&, VBUserRLMObj& u) {
                u.isRem = false;
                u.isAutoLogin = false;
                u.expireDate.reset();
            });
        }
    };
    config_ = c;
    return c;
}

std::shared_ptr<Database> VBDeviceRLMManager::realm() {
    // Opened anew at each call, so every thread and every queued block gets a handle of its own.
    // mu_ is already released here: realmConfig() holds it only while it returns its copy.
    auto opened = Database::open(realmConfig());
    if (!opened) {
        plat::logf("realm error : %s", opened.error().describe().c_str());
        return nullptr;
    }
    return *opened;
}

bool VBDeviceRLMManager::validityCheckWithString(const std::string& text) {
    // Mind the sense of the result: true means there is no text, so in the merges a true result
    // makes the stored value be taken.
    return text.empty();
}

// --- box records ----------------------------------------------------------------------------

void VBDeviceRLMManager::writeDevice(VBDeviceRLMObj info, bool merge) {
    // The record is moved into the block, so the caller may change or drop its own at once. The
    // block is mutable because a merge fills in that copy.
    deviceQueue_.async([this, info = std::move(info), merge]() mutable {
        auto db = realm();
        if (!db) {
            plat::logf("realm error : box record %s not written", info.serialNum.c_str());
            return;
        }
        auto st = db->write([&] {
            if (merge) {
                // The lookup belongs inside the transaction: read earlier, the stored record could
                // be changed by another writer before this one is saved.
                auto stored = db->objects<VBDeviceRLMObj>()
                                  .where(field("serialNum") == info.serialNum)
                                  .first();
                if (stored) {
                    if (validityCheckWithString(info.serialNum))
                        info.serialNum = stored->serialNum;
                    if (validityCheckWithString(info.devDesc))
                        info.devDesc = stored->devDesc;
                    if (validityCheckWithString(info.devName))
                        info.devName = stored->devName;
                    if (validityCheckWithString(info.uid))
                        info.uid = stored->uid;
                    if (validityCheckWithString(info.type))
                        info.type = stored->type;
                    // A number has no empty state, so kTimeZoneUnset plays that part. A new record
                    // with an empty devName and this time zone, merged with a stored "Home" and 8,
                    // is written with "Home" and 8.
                    if (info.timeZone == VBDeviceRLMObj::kTimeZoneUnset) {
                        info.timeZone = stored->timeZone;
                    }
                }
            }
            // `done` tells how storing this record went and `st` below how the whole transaction
            // went, so each is logged by itself. The caller has long returned and learns of
            // neither.
            auto done = db->addOrUpdate(info);
            if (!done) {
                plat::logf("realm error : %s", done.error().describe().c_str());
            }
        });
        if (!st) {
            plat::logf("realm error : %s", st.error().describe().c_str());
        }
    });
}

void VBDeviceRLMManager::addOrUpdateDeviceInfo(const VBDeviceRLMObj& info) {
    writeDevice(info, true);
}

// Takes the same path as updateDeviceInfo(): without the merge, empty values in `info` overwrite
// the stored ones.
void VBDeviceRLMManager::addDeviceInfo(const VBDeviceRLMObj& info) {
    writeDevice(info, false);
}

void VBDeviceRLMManager::updateDeviceInfo(const VBDeviceRLMObj& info) {
    writeDevice(info, false);
}

void VBDeviceRLMManager::deleteDeviceInfo(const VBDeviceRLMObj& info) {
    // Sharing the queue with the writes keeps the order of requests: a record added and then
    // deleted ends up deleted.
    deviceQueue_.async([this, info] {
        if (auto db = realm()) {
            auto st = db->write([&] { db->remove(info); });
            if (!st) {
                plat::logf("realm error : %s", st.error().describe().c_str());
            }
        }
    });
}

std::vector<VBDeviceRLMObj> VBDeviceRLMManager::allDeviceInfos() {
    auto db = realm();
    return db ? db->objects<VBDeviceRLMObj>().all() : std::vector<VBDeviceRLMObj>{};
}

std::optional<VBDeviceRLMObj> VBDeviceRLMManager::deviceInfoWithSn(const std::string& serialNum) {
    auto db = realm();
    if (!db) {
        return std::nullopt;
    }
    auto found = db->objects<VBDeviceRLMObj>().where(field("serialNum") == serialNum).all();
    // The console line lists all matches, though only the first is returned.
    plat::logf("device infos:%s", describeDevices(found).c_str());
    if (found.empty()) {
        return std::nullopt;
    }
    return found.front();
}

std::optional<VBDeviceRLMObj> VBDeviceRLMManager::deviceInfoWithIp(const std::string& ipAddress) {
    auto db = realm();
    if (!db) {
        return std::nullopt;
    }
    auto found = db->objects<VBDeviceRLMObj>().where(field("ipAddress") == ipAddress).all();
    plat::logf("device infos:%s", describeDevices(found).c_str());
    if (found.empty()) {
        return std::nullopt;
    }
    return found.front();
}

std::optional<VBDeviceRLMObj> VBDeviceRLMManager::deviceInfoWithString(const std::string& text) {
    // Serial numbers take precedence: if the text is one box's serial number and another's
    // address, the first box is returned.
    if (auto bySn = deviceInfoWithSn(text)) {
        return bySn;
    }
    return deviceInfoWithIp(text);
}

// --- login records --------------------------------------------------------------------------

void VBDeviceRLMManager::writeUser(VBUserRLMObj info, UserWrite how) {
    // The session's own login: its password stays on disk only while it is to be remembered.
    if (!info.userName.empty() && info.userName == VBUserEntity::sharedEntity().userName()) {
        // Done on the calling thread before the write is queued, so the session follows at once
        // and keeps this setting even if the database write fails later. The user name alone
        // decides here, whatever the box.
        VBUserEntity::sharedEntity().setRemembersPassword(info.isRem);
    }
    userQueue_.async([this, info = std::move(info), how]() mutable {
        auto db = realm();
        if (!db) {
            plat::logf("realm error : login of %s not written", info.serialNum.c_str());
            return;
        }
        auto st = db->write([&] {
            // A merge is settled into Add or Update below, once it is known whether a login is
            // stored; the other two kinds go through unchanged.
            UserWrite step = how;
            if (step == UserWrite::Merge) {
                std::optional<VBUserRLMObj> stored;
                // With either name missing the pair cannot identify a login, so the primary key is
                // used. A record that carries only its uuid is found this way and gets its user
                // name and serial number below, which the lookup by pair further down relies on.
                if (!info.userName.empty() && !info.serialNum.empty()) {
                    stored = loginOf(*db, info.userName, info.serialNum);
                } else {
                    const std::string key =
                        info.uuid.empty() ? info.userName + info.serialNum : info.uuid;
                    stored = db->objectForPrimaryKey<VBUserRLMObj>(key);
                }
                if (!stored) {
                    // Nothing is stored to keep values from, so the whole record is written, its
                    // expireDate included.
                    step = UserWrite::Add;
                } else {
                    if (validityCheckWithString(info.uuid))
                        info.uuid = stored->uuid;
                    if (validityCheckWithString(info.userName))
                        info.userName = stored->userName;
                    if (validityCheckWithString(info.serialNum))
                        info.serialNum = stored->serialNum;
                    step = UserWrite::Update;
                }
            }
            // The login's identity is its user and box; its key is the stored one, or a free
            // one for a new login.
            auto existing = loginOf(*db, info.userName, info.serialNum);
            // The uuid passed in by the caller never becomes the key as it stands: it is replaced
            // by the stored login's key or by a free one. This keeps a second record for the same
            // user and box from appearing, and keeps a new login from overwriting another that
            // holds the same key.
            if (existing) {
                info.uuid = existing->uuid;
            } else if (auto key = freeKey(*db, info.userName, info.serialNum)) {
                info.uuid = *key;
            } else {
                plat::logf("realm error : no free key for the login of %s", info.serialNum.c_str());
                // Leaves only the transaction block, before anything has been written.
                return;
            }
            // An update names the fields it writes, and expireDate is not among them. A field
            // added to VBUserRLMObj has to be added to this list too, or updates and merges will
            // leave its stored value unchanged.
            plat::Status done = step == UserWrite::Update
                                    ? db->addOrUpdate(info, {"uuid", "serialNum", "userName",
                                                             "password", "isRem", "isAutoLogin"})
                                    : db->addOrUpdate(info);
            if (!done) {
                plat::logf("realm error : %s", done.error().describe().c_str());
            }
        });
        if (!st) {
            plat::logf("realm error : %s", st.error().describe().c_str());
        }
    });
}

void VBDeviceRLMManager::addOrUpdateUserInfo(const VBUserRLMObj& info) {
    writeUser(info, UserWrite::Merge);
}

void VBDeviceRLMManager::addUserInfo(const VBUserRLMObj& info) {
    writeUser(info, UserWrite::Add);
}

void VBDeviceRLMManager::updateUserInfo(const VBUserRLMObj& info) {
    writeUser(info, UserWrite::Update);
}

void VBDeviceRLMManager::deleteUserInfo(const VBUserRLMObj& info) {
    // Stricter than the test in writeUser(): the box must be the current one as well, so deleting
    // the same user's login on another box leaves the session's setting alone.
    if (!info.userName.empty() && info.userName == VBUserEntity::sharedEntity().userName() &&
        info.serialNum == currentSn()) {
        VBUserEntity::sharedEntity().setRemembersPassword(false);
    }
    // Queued behind earlier login writes, so a write requested before the deletion cannot bring
    // the record back.
    userQueue_.async([this, info] {
        if (auto db = realm()) {
            auto st = db->write([&] { db->remove(info); });
            if (!st) {
                plat::logf("realm error : %s", st.error().describe().c_str());
            }
        }
    });
}

std::vector<VBUserRLMObj> VBDeviceRLMManager::allUserInfos() {
    auto db = realm();
    return db ? db->objects<VBUserRLMObj>().all() : std::vector<VBUserRLMObj>{};
}

std::vector<VBUserRLMObj> VBDeviceRLMManager::userInfosWithSn(const std::string& serialNum) {
    auto db = realm();
    if (!db) {
        return {};
    }
    auto found = db->objects<VBUserRLMObj>().where(field("serialNum") == serialNum).all();
    plat::logf("user infos:%s", describeUsers(found).c_str());
    return found;
}

std::optional<VBUserRLMObj> VBDeviceRLMManager::userInfoWithUuid(const std::string& uuid) {
    auto db = realm();
    if (!db) {
        return std::nullopt;
    }
    // The uuid is the primary key, so there is at most one match and no list to choose from.
    return db->objectForPrimaryKey<VBUserRLMObj>(uuid);
}

// --- current selection ----------------------------------------------------------------------

std::string VBDeviceRLMManager::currentSn() {
    // The mutex is not recursive, so this must not be called by code that already holds mu_.
    std::lock_guard lock(mu_);
    // An empty cache stands for "not read yet" as well as "none chosen", so the defaults are asked
    // at each call until a serial number is found.
    if (currentSn_.empty()) {
        currentSn_ = plat::UserDefaults::standard().string(kCurrentSnKey).value_or("");
    }
    return currentSn_;
}

void VBDeviceRLMManager::setCurrentSn(const std::string& sn) {
    std::lock_guard lock(mu_);
    if (sn == currentSn_) {
        return;
    }
    currentSn_ = sn;
    auto& d = plat::UserDefaults::standard();
    // The key has to go along with the cached value: currentSn() turns to the defaults while the
    // cache is empty and would otherwise bring the old box back.
    if (sn.empty()) {
        d.removeObject(kCurrentSnKey);
    } else {
        d.setString(kCurrentSnKey, sn);
    }
    d.synchronize();
}

std::string VBDeviceRLMManager::currentUser() {
    return plat::UserDefaults::standard().string(kCurrentUserKey).value_or("");
}

void VBDeviceRLMManager::setCurrentUser(const std::string& user) {
    auto& d = plat::UserDefaults::standard();
    d.setString(kCurrentUserKey, user);
    d.synchronize();
}

bool VBDeviceRLMManager::isRem() {
    const bool stored = plat::UserDefaults::standard().boolean(kRememberKey);
    const auto date = passwordExpireDate();
    // The time left in seconds: an expiry one minute ahead gives about 60 and the stored flag
    // counts, one minute past gives about -60 and the result is false. No date gives 0.0, and then
    // the flag alone decides, without a limit.
    const double seconds =
        date ? std::chrono::duration<double>(*date - plat::wallNow()).count() : 0.0;
    if (seconds == 0.0) {
        return stored;
    }
    return stored && seconds > 0;
}

// Changes the flag only. While a past expiry date is still stored, isRem() stays false even after
// true is set here, until setPasswordExpireDate() stores a later one.
void VBDeviceRLMManager::setIsRem(bool remember) {
    auto& d = plat::UserDefaults::standard();
    d.setBool(kRememberKey, remember);
    d.synchronize();
}

std::optional<std::chrono::system_clock::time_point> VBDeviceRLMManager::passwordExpireDate() {
    // An unusable stored number reads as no date, which isRem() takes as no expiry.
    return VBDateValue::read(kExpireDateKey);
}

void VBDeviceRLMManager::setPasswordExpireDate(std::chrono::system_clock::time_point date) {
    VBDateValue::write(kExpireDateKey, date);
}

bool VBDeviceRLMManager::isAutoLogin() {
    // Once the password has expired auto-login is off as well, though its own stored flag is left
    // as it was and counts again when isRem() is true.
    return plat::UserDefaults::standard().boolean(kAutoLoginKey) && isRem();
}

void VBDeviceRLMManager::setIsAutoLogin(bool autoLogin) {
    auto& d = plat::UserDefaults::standard();
    d.setBool(kAutoLoginKey, autoLogin);
    d.synchronize();
}
