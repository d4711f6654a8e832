#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/DispatchQueue.h"
#include "platform/store/Store.h"
#include "session/VBDeviceRLMObj.h"
#include "session/VBUserRLMObj.h"

namespace plat {
class AppContext;
}

// The store of remembered boxes (VBDeviceRLMObj) and logins (VBUserRLMObj) in their own
// database file "deviceInfo.realm" (Documents, schema version 3), and the current selection
// kept in user defaults: the current box, the current user, remember-password and auto-login.
// One instance per application context (defaultManager()).
//
// Reads run at once on the calling thread and return copies. Writes return at once and run
// later, in order, on the store's serial queues: "com.corvina.gcd.deviceInfoDispathQueue" for
// box records and "com.corvina.gcd.userInfoDispathQueue" for login records, each in its own
// write transaction. The merges (addOrUpdate...) look up the stored record inside that
// transaction, so merges requested one after another never lose each other's values.
// waitForWrites() waits until the writes requested so far have run; the destructor does too.
//
// Queries bind their values (a serial number or address is never spliced into query text).
// A login is identified by its user name and serial number together, never by their
// concatenation alone (see VBUserRLMObj).
//
// A database file that cannot be opened is moved aside and a new empty one is made by the
// store (it posts plat::store::kStoreFileMovedAsideNotification); while no database can be
// opened at all, reads find nothing and writes are dropped with a console line.
class VBDeviceRLMManager {
  public:
    static VBDeviceRLMManager& defaultManager();
    ~VBDeviceRLMManager();

    // --- box records ---
    // Merges with the stored record of the same serial number: empty serialNum, devDesc,
    // devName, uid and type and a timeZone of 100 take the stored values; ipAddress and wifi
    // are always the new record's.
    void addOrUpdateDeviceInfo(const VBDeviceRLMObj& info);
    // Adds the record, or replaces the stored one with the same serial number.
    void addDeviceInfo(const VBDeviceRLMObj& info);
    // Creates or replaces, by serial number, the record with all eight values of `info`.
    void updateDeviceInfo(const VBDeviceRLMObj& info);
    void deleteDeviceInfo(const VBDeviceRLMObj& info);
    std::vector<VBDeviceRLMObj> allDeviceInfos();
    // The first record whose serialNum (ipAddress) equals the text.
    std::optional<VBDeviceRLMObj> deviceInfoWithSn(const std::string& serialNum);
    std::optional<VBDeviceRLMObj> deviceInfoWithIp(const std::string& ipAddress);
    // By serial number, else by address.
    std::optional<VBDeviceRLMObj> deviceInfoWithString(const std::string& text);

    // --- login records ---
    // Merges with the stored login of the same user and box (for a record without a user
    // name or serial number: the stored record of its uuid, else of the user name followed by
    // the serial number): empty uuid, userName and serialNum take the stored values; the
    // password (also an empty one, which forgets it), isRem and isAutoLogin are the new
    // record's; the stored expireDate stays.
    void addOrUpdateUserInfo(const VBUserRLMObj& info);
    // Adds the login, or replaces the stored login of the same user and box.
    void addUserInfo(const VBUserRLMObj& info);
    // Creates or updates the login of the same user and box with uuid, serialNum, userName,
    // password, isRem and isAutoLogin; its expireDate stays as stored.
    void updateUserInfo(const VBUserRLMObj& info);
    void deleteUserInfo(const VBUserRLMObj& info);
    std::vector<VBUserRLMObj> allUserInfos();
    // The logins of a box, in store order.
    std::vector<VBUserRLMObj> userInfosWithSn(const std::string& serialNum);
    std::optional<VBUserRLMObj> userInfoWithUuid(const std::string& uuid);

    // True when the text is empty (the emptiness test of the merges).
    static bool validityCheckWithString(const std::string& text);

    // The database opened on the calling thread, or null (after a console line) when it cannot
    // be opened. Use it on this thread only.
    std::shared_ptr<plat::store::Database> realm();
    // Made on first use; the first use also creates the user default "realmKey" (64 random
    // bytes, used by no database) when it is missing.
    plat::store::Configuration realmConfig();
    std::string realmPath();

    void waitForWrites();

    // --- current selection (user defaults) ---
    // The serial number of the current box ("m5DeviceSNKey"); empty when none was chosen.
    std::string currentSn();
    // Does nothing when `sn` equals the kept value; else keeps it and writes it (the empty
    // text removes the key) and synchronises the defaults.
    void setCurrentSn(const std::string& sn);
    // The current user ("m5DeviceUserKey"), read at every call.
    std::string currentUser();
    void setCurrentUser(const std::string& user);
    // "m5IsRememberKey", turned off once "m5PasswordExpireDate" has passed.
    bool isRem();
    void setIsRem(bool remember);
    std::optional<std::chrono::system_clock::time_point> passwordExpireDate();
    void setPasswordExpireDate(std::chrono::system_clock::time_point date);
    // "m5IsAutoLoginKey" and isRem().
    bool isAutoLogin();
    void setIsAutoLogin(bool autoLogin);

  private:
    friend class plat::AppContext;
    VBDeviceRLMManager();

    enum class UserWrite { Add, Update, Merge };
    void writeUser(VBUserRLMObj info, UserWrite how);
    void writeDevice(VBDeviceRLMObj info, bool merge);

    plat::DispatchQueue deviceQueue_;
    plat::DispatchQueue userQueue_;

    std::mutex mu_;
    std::optional<plat::store::Configuration> config_;
    std::string currentSn_;
};
