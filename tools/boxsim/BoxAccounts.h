#pragma once

#include <json/value.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace boxsim {

// The "login" module's state: the accounts, the wrong-password lock and the access tokens.
// A login answers the token parts ("access_token code" C, "time" T, "user_id" U); the client
// sends md5(C T) ":" T ":" U as its access_token, which the box then accepts until
// revokeTokens(). Guarded by one mutex; called from any connection thread.
class BoxAccounts {
  public:
    static constexpr int kTries = 5;  // wrong passwords before the user is locked
    static constexpr std::chrono::minutes kLockTime{30};

    // With a `store` file, the accounts are read from it when it exists (it then wins over the
    // configured account) and written to it after every change, so a box restarted on the
    // same root keeps its accounts.
    BoxAccounts(std::string user, std::string password, bool activated,
                std::filesystem::path store = {});

    Json::Value login(std::string_view user, std::string_view password);
    Json::Value setAccount(std::string_view user, std::string_view password);
    Json::Value changeAccount(std::string_view user, std::string_view password,
                              std::string_view newUser, std::string_view newPassword);
    Json::Value deviceStatus() const;

    bool tokenValid(std::string_view token) const;
    // The user a valid token belongs to.
    std::optional<std::string> userOf(std::string_view token) const;
    // A token as the client builds it from a login of this user (which must exist).
    std::string issueToken(const std::string& user);
    void revokeTokens();

    // Password rules of "set_account" and "change_account": 0, kWeakPassword or kRiskyPassword.
    static int passwordCheck(std::string_view password);

  private:
    struct Account {
        std::string password;
        std::string userId;
        int failures = 0;
        std::chrono::steady_clock::time_point lockedUntil{};
    };
    struct Grant {
        std::string code;
        int64_t time = 0;
        std::string userId;
        std::string token;
    };
    Grant grantLocked(const std::string& user);
    void saveLocked() const;

    std::filesystem::path store_;

    mutable std::mutex mu_;
    std::map<std::string, Account> accounts_;
    std::deque<std::pair<std::string, std::string>> tokens_;  // token, user; newest last
    uint64_t counter_ = 0;
};

}  // namespace boxsim
