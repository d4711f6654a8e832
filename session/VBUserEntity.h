#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace plat {
class AppContext;
}
class VBSessionHeartbeat;

// The session: who is logged in, the access token every REST call carries, the local download
// folder and the box folder for this computer's backups. One instance per application context
// (sharedEntity()).
//
// The user name survives a restart in the user default "userNameKey". The password of the
// session is kept in memory, for the heartbeat's and the reconnect's logins; it is written to
// "passwordKey" (in clear text, as the automatic login at the next launch sends it) only while
// the session's login is to be remembered (its stored login record's isRem, "记住密码"), and
// removed from there otherwise. The token and the backup folder live in memory only.
//
// The heartbeat belongs to the connection layer above; it installs itself with setHeartbeat()
// and the session starts it 5 seconds (main queue) after every setPassword().
//
// Threads: the login flows write on the main thread; the token is read by every REST request,
// also from other queues, so the in-memory fields are guarded by a lock.
class VBUserEntity {
  public:
    static VBUserEntity& sharedEntity();

    // The user of the last successful login: always read from "userNameKey".
    std::string userName();
    // Keeps the name and writes "userNameKey".
    void setUserName(const std::string& name);

    // The password of this session's login; before any login in this run, "passwordKey".
    std::string password();
    // Keeps the password in memory; writes "passwordKey" when the stored login record of the
    // session's user on the current box remembers the password, else removes it. Asks the
    // heartbeat (when installed) to start 5 seconds later on the main queue.
    void setPassword(const std::string& password);
    // The session user's login now is (or no longer is) to be remembered: writes the password
    // kept in memory to "passwordKey", or removes it. The device store calls this when it
    // stores a login record of the session's user.
    void setRemembersPassword(bool remember);

    // Folder that receives downloads: "downloadPathKey", else the user's Downloads folder.
    std::string downloadPath();
    void setDownloadPath(const std::string& path);

    // Builds the access token from the login reply's token code C, time T and user id U
    // (their texts; an absent value counts as the empty text): the MD5 of C followed by T as
    // 32 lower-case hexadecimal digits, ":", T, ":", U. Replaces the previous token.
    void setTokenWithCode(const std::optional<std::string>& code,
                          const std::optional<std::string>& time,
                          const std::optional<std::string>& userId);
    // The token of the current login; empty before the first login.
    std::string accessToken();
    void setAccessToken(const std::string& token);

    // The box folder for this computer's backups; empty until fetchBackupPath() found it.
    std::string backupFolder();
    void setBackupFolder(const std::string& folder);

    // The heartbeat (installed by the connection layer at start-up; none before).
    void setHeartbeat(std::shared_ptr<VBSessionHeartbeat> heartbeat);
    std::shared_ptr<VBSessionHeartbeat> heartbeat();
    // Forwarded to the heartbeat; nothing happens while none is installed.
    void startTimer();
    void stopTimer();
    void fetchBackupPath();

  private:
    friend class plat::AppContext;
    VBUserEntity() = default;

    std::mutex mu_;
    std::string userName_;
    std::string password_;
    bool passwordSet_ = false;  // a login of this run gave password_
    std::string accessToken_;
    std::string backupFolder_;
    std::shared_ptr<VBSessionHeartbeat> heartbeat_;
};
