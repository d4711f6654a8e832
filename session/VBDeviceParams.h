#pragma once

// Parameter records of the box's "login", "config" and "quota" modules. The account and login
// records declare ignore lists of their own, which replace the base's: they send "urlVersion"
// and "PROXY_TARGET" in their JSON bodies.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/json/Number.h"
#include "session/VBRequestParam.h"

// "get_device_status": `mode` (callers leave 0, which is sent).
class VBDeviceStatusParam : public VBParamRecord<VBDeviceStatusParam> {
  public:
    int64_t mode = 0;
    static const plat::json::Table<VBDeviceStatusParam>& jsonTable();
};

// "set_account": the first account. The time fields go into the request path, not the body.
// Sends "user_name", "password", "urlVersion", "PROXY_TARGET".
class VBCreateAccountParam : public VBParamRecord<VBCreateAccountParam> {
  public:
    std::optional<std::string> time;
    std::optional<std::string> timeZone;  // "time_zone"
    std::optional<std::string> timeCity;  // "time_city"
    std::optional<std::string> userName;  // "user_name"
    std::optional<std::string> password;
    static const plat::json::Table<VBCreateAccountParam>& jsonTable();
};

// "change_account". Sends "access_token", "user_name", "password", "new_user_name",
// "new_password", "urlVersion", "PROXY_TARGET".
class VBModifyAccountParam : public VBParamRecord<VBModifyAccountParam> {
  public:
    std::optional<std::string> userName;  // "user_name"
    std::optional<std::string> password;
    std::optional<std::string> freshUserName;  // "new_user_name"
    std::optional<std::string> freshPassword;  // "new_password"
    static const plat::json::Table<VBModifyAccountParam>& jsonTable();
};

// "login" of M5 boxes. Sends "access_token", "user_name", "password", "urlVersion",
// "PROXY_TARGET".
class VBUserLoginParam : public VBParamRecord<VBUserLoginParam> {
  public:
    std::optional<std::string> userName;  // "user_name"
    std::optional<std::string> password;
    static const plat::json::Table<VBUserLoginParam>& jsonTable();
};

// "login" with the time fields. Sends "access_token", "time", "time_zone", "time_city",
// "user_name", "password", "urlVersion", "PROXY_TARGET".
class VBM3UserLoginParam : public VBParamRecord<VBM3UserLoginParam> {
  public:
    std::optional<plat::json::Number> time;
    std::optional<std::string> timeZone;  // "time_zone"
    std::optional<std::string> timeCity;  // "time_city"
    std::optional<std::string> userName;  // "user_name"
    std::optional<std::string> password;
    static const plat::json::Table<VBM3UserLoginParam>& jsonTable();
};

// "format": the disk's kind and identifier.
class VBFormatDiskParam : public VBParamRecord<VBFormatDiskParam> {
  public:
    std::optional<std::string> disk_type;
    std::optional<std::string> disk_uuid;
    static const plat::json::Table<VBFormatDiskParam>& jsonTable();
};

// One disk's space: its box path.
class VBCertainDiskInfoParam : public VBParamRecord<VBCertainDiskInfoParam> {
  public:
    std::optional<std::string> path;
    static const plat::json::Table<VBCertainDiskInfoParam>& jsonTable();
};

// One device task's state by the client's task id.
class VBQueryTaskStatusParam : public VBParamRecord<VBQueryTaskStatusParam> {
  public:
    std::optional<std::string> atid;
    static const plat::json::Table<VBQueryTaskStatusParam>& jsonTable();
};
