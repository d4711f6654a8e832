/*
 * Holds the login session's state behind one mutex and mirrors part of it in the user defaults.
 * setUserName() has to come before setPassword(), because setPassword() looks up the stored login
 * of the name saved last to decide whether the password goes to disk. The same call schedules
 * startTimer() on the main queue. Token, backup folder and heartbeat are plain guarded fields, and
 * the timer methods pass on to whichever heartbeat is installed when they run.
 */
#include "session/VBUserEntity.h"

#include "platform/foundation/AppContext.h"
#include "platform/foundation/Crypto.h"
#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/UserDefaults.h"
#include "session/VBDeviceRLMManager.h"
#include "session/VBSessionHeartbeat.h"

namespace {
constexpr const char* kUserNameKey = "userNameKey";
constexpr const char* kPasswordKey = "passwordKey";
constexpr const char* kDownloadPathKey = "downloadPathKey";
constexpr double kHeartbeatDelaySeconds = 5;
}  // namespace

VBUserEntity& VBUserEntity::sharedEntity() {
    return plat::AppContext::current().singleton<VBUserEntity>();
}

// The user default decides the answer; the copy in userName_ is only refreshed from it on each
// read.
std::string VBUserEntity::userName() {
    std::string name = plat::UserDefaults::standard().string(kUserNameKey).value_or("");
    std::lock_guard lock(mu_);
    userName_ = name;
    return name;
}

void VBUserEntity::setUserName(const std::string& name) {
    std::lock_guard lock(mu_);
    userName_ = name;
    plat::UserDefaults::standard().setString(kUserNameKey, name);
}

std::string VBUserEntity::password() {
    {
        std::lock_guard lock(mu_);
        // The flag decides, not the text: an empty password set in this run is returned as empty
        // and does not fall back to the stored one.
        if (passwordSet_) {
            return password_;
        }
    }
    return plat::UserDefaults::standard().string(kPasswordKey).value_or("");
}

namespace {

// Whether the stored login of `user` on the current box remembers its password.
bool loginRemembered(const std::string& user) {
    if (user.empty()) {
        return false;
    }
    auto& store = VBDeviceRLMManager::defaultManager();
    // Pending writes finish first, so a login record queued just before counts in the lookup.
    store.waitForWrites();
    for (const auto& login : store.userInfosWithSn(store.currentSn())) {
        if (login.userName == user) {
            return login.isRem;
        }
    }
    return false;
}

// Flushes only after touching the key: with nothing to keep and no stored key it returns before
// synchronize().
void keepOnDisk(bool keep, const std::string& password) {
    auto& d = plat::UserDefaults::standard();
    if (keep) {
        d.setString(kPasswordKey, password);
    } else if (d.contains(kPasswordKey)) {
        d.removeObject(kPasswordKey);
    } else {
        return;
    }
    d.synchronize();
}

}  // namespace

void VBUserEntity::setPassword(const std::string& password) {
    // Runs before the lock is taken, since userName() locks mu_ itself and std::mutex must not be
    // locked twice by one thread.
    const bool remember = loginRemembered(userName());
    {
        std::lock_guard lock(mu_);
        password_ = password;
        passwordSet_ = true;
    }
    keepOnDisk(remember, password);
    // Every successful login sets the password; the heartbeat begins 5 seconds later. The
    // delayed work looks the entity up again (the context drops it when it goes away).
    plat::mainQueue().after(kHeartbeatDelaySeconds,
                            [] { VBUserEntity::sharedEntity().startTimer(); });
}

void VBUserEntity::setRemembersPassword(bool remember) {
    std::string pw;
    {
        std::lock_guard lock(mu_);
        if (remember && !passwordSet_) {
            return;  // no login of this run to remember; what is stored stays
        }
        pw = password_;
    }
    // Forgetting needs no password from this run: with remember false, pw is ignored and the
    // stored key is removed.
    keepOnDisk(remember, pw);
}

std::string VBUserEntity::downloadPath() {
    auto stored = plat::UserDefaults::standard().string(kDownloadPathKey);
    return stored ? *stored : plat::paths::downloads();
}

void VBUserEntity::setDownloadPath(const std::string& path) {
    plat::UserDefaults::standard().setString(kDownloadPathKey, path);
}

void VBUserEntity::setTokenWithCode(const std::optional<std::string>& code,
                                    const std::optional<std::string>& time,
                                    const std::optional<std::string>& userId) {
    const std::string c = code.value_or("");
    const std::string t = time.value_or("");
    const std::string u = userId.value_or("");
    // For code "a", time "1" and user "7" this gives the MD5 of "a1" followed by ":1:7". The token
    // is built before locking, so the lock covers only the move.
    std::string token = plat::md5Hex(c + t) + ":" + t + ":" + u;
    std::lock_guard lock(mu_);
    accessToken_ = std::move(token);
}

std::string VBUserEntity::accessToken() {
    std::lock_guard lock(mu_);
    return accessToken_;
}

void VBUserEntity::setAccessToken(const std::string& token) {
    std::lock_guard lock(mu_);
    accessToken_ = token;
}

std::string VBUserEntity::backupFolder() {
    std::lock_guard lock(mu_);
    return backupFolder_;
}

void VBUserEntity::setBackupFolder(const std::string& folder) {
    std::lock_guard lock(mu_);
    backupFolder_ = folder;
}

void VBUserEntity::setHeartbeat(std::shared_ptr<VBSessionHeartbeat> heartbeat) {
    std::lock_guard lock(mu_);
    heartbeat_ = std::move(heartbeat);
}

std::shared_ptr<VBSessionHeartbeat> VBUserEntity::heartbeat() {
    std::lock_guard lock(mu_);
    return heartbeat_;
}

void VBUserEntity::startTimer() {
    // heartbeat() returns a copied shared_ptr and releases mu_, so the object stays alive through
    // the call and can call back into this entity without a deadlock.
    if (auto h = heartbeat()) {
        h->startTimer();
    }
}

void VBUserEntity::stopTimer() {
    if (auto h = heartbeat()) {
        h->stopTimer();
    }
}

void VBUserEntity::fetchBackupPath() {
    if (auto h = heartbeat()) {
        h->fetchBackupPath();
    }
}
