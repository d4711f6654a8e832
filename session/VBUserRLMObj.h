#pragma once

#include <optional>
#include <string>

#include "platform/store/Store.h"

// One remembered login, in "deviceInfo.realm". Primary key `uuid`: the user name immediately
// followed by the serial number ("admin" on box "X1" gives "adminX1"). Two logins whose names
// run together into the same text ("ab" on "c1", "a" on "bc1") are still two logins: the
// device store tells them apart by `userName` and `serialNum` and gives the later one a key
// with a separator ("a\x1f" "bc1").
class VBUserRLMObj : public plat::store::Object {
  public:
    VBUserRLMObj() = default;
    // The values in field order; trailing ones keep their defaults.
    explicit VBUserRLMObj(std::string uuid, std::string userName = {}, std::string password = {},
                          std::string serialNum = {}, bool isRem = false, bool isAutoLogin = false,
                          std::optional<std::string> expireDate = std::nullopt);

    std::string uuid;
    std::string userName;
    std::string password;  // in clear text; empty when not remembered
    std::string serialNum;
    bool isRem = false;        // remember the password
    bool isAutoLogin = false;  // log in automatically at launch
    std::optional<std::string> expireDate;

    static const plat::store::Schema& schema();
};
