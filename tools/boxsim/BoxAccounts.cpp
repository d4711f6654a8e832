/*
 * Answers login, activation and password-change requests from a map of accounts keyed by user
 * name. An empty map means the device is not activated: login refuses, and setAccount is the
 * request that can fill it. A successful login or an issueToken call goes through grantLocked,
 * which makes a token and appends it to a bounded list that userOf searches. Public methods take
 * mu_, which is not recursive, so the helpers ending in Locked rely on the caller holding it.
 * Account changes go to the store file; tokens, failure counts and locks live in memory.
 */
#include "tools/boxsim/BoxAccounts.h"

#include <openssl/rand.h>

#include <json/reader.h>
#include <json/writer.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <sstream>

#include "tools/boxsim/BoxJson.h"

namespace boxsim {
namespace {

// When grantLocked goes over this number it drops the oldest token, so the 257th grant ends the
// first one.
constexpr size_t kMaxTokens = 256;

// Each byte gives two digits, high half first, so 16 bytes become 32 characters.
std::string randomHex(size_t bytes) {
    std::string raw(bytes, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
    return out;
}

}  // namespace

// A store holding a JSON object wins even when that object has no members, and the box then starts
// unactivated whatever `activated` says. A missing or unparsable file falls through to the
// configured account. No lock is needed, as no other thread can know the object yet.
BoxAccounts::BoxAccounts(std::string user, std::string password, bool activated,
                         std::filesystem::path store)
    : store_(std::move(store)) {
    if (!store_.empty()) {
        std::ifstream in(store_);
        Json::Value saved;
        Json::CharReaderBuilder rb;
        std::string errs;
        if (in && Json::parseFromStream(rb, in, &saved, &errs) && saved.isObject()) {
            for (const auto& name : saved.getMemberNames()) {
                const Json::Value& a = saved[name];
                // Failure count and lock time start fresh, because they are not saved. A missing
                // member reads as an empty string.
                accounts_[name] = Account{a["password"].asString(), a["user_id"].asString()};
            }
            return;
        }
    }
    if (activated) {
        accounts_[std::move(user)] = Account{std::move(password), "1000"};
    }
}

// The new content goes to a sibling file that is then renamed over the store, so the old file
// stays in place while the new one is being written.
void BoxAccounts::saveLocked() const {
    if (store_.empty()) {
        return;
    }
    Json::Value v(Json::objectValue);
    for (const auto& [name, acc] : accounts_) {
        v[name]["password"] = acc.password;
        v[name]["user_id"] = acc.userId;
    }
    const auto tmp = store_.string() + ".tmp";
    {
        // The end of this block closes the stream, which flushes it before the rename.
        std::ofstream out(tmp, std::ios::trunc);
        out << Json::writeString(Json::StreamWriterBuilder(), v);
        if (!out) {
            return;
        }
    }
    // With an error_code a failed rename does not throw; the store then keeps its former content.
    std::error_code ec;
    std::filesystem::rename(tmp, store_, ec);
}

// The list comes before the general rules, so "12345678" is reported as risky, not as weak for
// having one class. "password1" would pass those rules and is stopped by the list alone.
int BoxAccounts::passwordCheck(std::string_view password) {
    static const char* risky[] = {"12345678", "123456789", "87654321", "11111111",
                                  "88888888", "00000000",  "password", "password1",
                                  "qwertyui", "abcdefgh",  "admin123", "iloveyou"};
    for (const char* r : risky) {
        if (password == r) {
            return kRiskyPassword;
        }
    }
    bool digit = false;
    bool letter = false;
    bool other = false;
    for (char c : password) {
        if (c >= '0' && c <= '9') {
            digit = true;
        } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
            letter = true;
        } else {
            other = true;
        }
    }
    // Upper and lower case are one class: "Abcdefgh" has 1 and is weak, "abcdefg1" has 2 and
    // passes. The length counts bytes, so a UTF-8 character outside ASCII counts more than once.
    const int classes = int(digit) + int(letter) + int(other);
    if (password.size() < 8 || password.size() > 16 || classes < 2) {
        return kWeakPassword;
    }
    return kOk;
}

BoxAccounts::Grant BoxAccounts::grantLocked(const std::string& user) {
    Grant g;
    // The counter follows a fixed 32 hex digits, so two codes from one object differ even if their
    // random parts match.
    g.code = randomHex(16) + std::to_string(++counter_);
    g.time = static_cast<int64_t>(std::time(nullptr));
    auto it = accounts_.find(user);
    g.userId = it == accounts_.end() ? std::string("1000") : it->second.userId;
    // userOf compares the whole string, so this layout must match byte for byte what the client
    // builds from the login reply.
    g.token = boxjson::md5Hex(g.code + std::to_string(g.time)) + ":" + std::to_string(g.time) +
              ":" + g.userId;
    tokens_.emplace_back(g.token, user);
    while (tokens_.size() > kMaxTokens) {
        tokens_.pop_front();
    }
    return g;
}

Json::Value BoxAccounts::login(std::string_view userView, std::string_view password) {
    std::lock_guard lock(mu_);
    if (accounts_.empty()) {
        return boxjson::reply(kNotActivated, "device not activated");
    }
    const std::string user(userView);
    auto it = accounts_.find(user);
    if (it == accounts_.end()) {
        return boxjson::reply(kNoSuchUser, "no such user");
    }
    Account& acc = it->second;
    // The steady clock keeps a change of the system time from shortening or stretching the lock.
    // During a lock even the right password is refused, and wrong ones are not counted.
    const auto now = std::chrono::steady_clock::now();
    if (now < acc.lockedUntil) {
        return boxjson::reply(kUserLocked, "user locked");
    }
    if (acc.password != password) {
        ++acc.failures;
        Json::Value v = boxjson::reply(kWrongPassword, "wrong password");
        // Filled in before the count is reset: the first wrong try reports 5 - 1 = 4, the fifth
        // reports 0 and starts the lock. With the count back at 0, five tries are open again
        // afterwards.
        v["remaining_time"] = std::max(0, kTries - acc.failures);
        if (acc.failures >= kTries) {
            acc.failures = 0;
            acc.lockedUntil = now + kLockTime;
        }
        return v;
    }
    acc.failures = 0;
    Grant g = grantLocked(user);
    Json::Value v = boxjson::reply(kOk, "success");
    v["access_token code"] = g.code;
    v["time"] = Json::Int64(g.time);
    v["user_id"] = g.userId;
    v["role"] = user == "admin" ? "admin" : "user";
    v["nickname"] = user;
    v["time_zone"] = "UTC+8.00";
    v["time_city"] = "Shanghai";
    v["remaining_time"] = kTries;
    return v;
}

Json::Value BoxAccounts::setAccount(std::string_view user, std::string_view password) {
    std::lock_guard lock(mu_);
    if (!accounts_.empty()) {
        return boxjson::reply(kAlreadyActivated, "device already activated");
    }
    if (user.empty()) {
        return boxjson::reply(kFailed, "no user name");
    }
    if (int check = passwordCheck(password); check != kOk) {
        return boxjson::reply(check, check == kRiskyPassword ? "risky password" : "weak password");
    }
    accounts_[std::string(user)] = Account{std::string(password), "1000"};
    saveLocked();
    return boxjson::reply(kOk);
}

Json::Value BoxAccounts::changeAccount(std::string_view user, std::string_view password,
                                       std::string_view newUser, std::string_view newPassword) {
    std::lock_guard lock(mu_);
    auto it = accounts_.find(std::string(user));
    if (it == accounts_.end()) {
        return boxjson::reply(kNoSuchUser, "no such user");
    }
    if (it->second.password != password) {
        Json::Value v = boxjson::reply(kWrongPassword, "wrong password");
        v["remaining_time"] = kTries;
        return v;
    }
    if (int check = passwordCheck(newPassword); check != kOk) {
        return boxjson::reply(check, check == kRiskyPassword ? "risky password" : "weak password");
    }
    // A copy, because a change of name erases the entry that `it` points to. It carries the user
    // id over to the new name.
    Account acc = it->second;
    acc.password = std::string(newPassword);
    acc.failures = 0;
    const std::string target = newUser.empty() ? std::string(user) : std::string(newUser);
    if (target != user) {
        // The clash is found before the erase, so a refused change leaves the old entry as it was.
        if (accounts_.count(target)) {
            return boxjson::reply(kNameTaken, "user name taken");
        }
        accounts_.erase(it);
    }
    accounts_[target] = acc;
    saveLocked();
    Json::Value v = boxjson::reply(kOk);
    v["remaining_time"] = kTries;
    return v;
}

Json::Value BoxAccounts::deviceStatus() const {
    std::lock_guard lock(mu_);
    Json::Value v = boxjson::reply(kOk);
    // 0: waiting for its first password; 1: in use.
    v["system_status"] = accounts_.empty() ? 0 : 1;
    v["network_status"] = 1;
    v["disk_from"] = "disk_a";
    return v;
}

bool BoxAccounts::tokenValid(std::string_view token) const {
    return userOf(token).has_value();
}

// Age is not checked: a token holds until revokeTokens() or until newer grants push it out. The
// name is returned as a copy, so it stays usable after the lock is released.
std::optional<std::string> BoxAccounts::userOf(std::string_view token) const {
    std::lock_guard lock(mu_);
    for (auto it = tokens_.rbegin(); it != tokens_.rend(); ++it) {
        if (it->first == token) {
            return it->second;
        }
    }
    return std::nullopt;
}

std::string BoxAccounts::issueToken(const std::string& user) {
    std::lock_guard lock(mu_);
    return grantLocked(user).token;
}

void BoxAccounts::revokeTokens() {
    std::lock_guard lock(mu_);
    tokens_.clear();
}

}  // namespace boxsim
