#pragma once

// Reply records of the box's "login", "config" and "quota" modules.

#include <optional>
#include <string>
#include <vector>

#include "platform/json/Number.h"
#include "session/VBRequestResult.h"

// "get_sys_info": the box's description (model such as "VB-RWQ-M5", serial number, firmware).
class VBDeviceInfoResult : public VBRequestResult {
  public:
    std::optional<std::string> product_model;
    std::optional<std::string> serial_number;
    std::optional<std::string> rcode;
    std::optional<std::string> mac;
    std::optional<std::string> AP_mac;
    std::optional<std::string> version;
    std::optional<std::string> versionID;
    static const plat::json::Table<VBDeviceInfoResult>& jsonTable();
};

// "get_cap_info": the Wi-Fi flag and the remote route kind ("o" M2M kit, "t" NETC SDK).
class VBDeviceCapInfoResult : public VBRequestResult {
  public:
    std::optional<std::string> radoVersion;  // "rado_ver"
    std::optional<plat::json::Number> wifi;
    std::optional<std::string> rconnType;  // "rconn_type"
    static const plat::json::Table<VBDeviceCapInfoResult>& jsonTable();
};

// "get_qrcode_info": the fields of the box's QR code.
class VBDeviceQrcodeInfoResult : public VBRequestResult {
  public:
    std::optional<std::string> vString;      // "v"
    std::optional<std::string> snString;     // "sn"
    std::optional<std::string> vnString;     // "vn"
    std::optional<std::string> macString;    // "mac"
    std::optional<std::string> modelString;  // "model"
    std::optional<std::string> infoString;   // "info"
    static const plat::json::Table<VBDeviceQrcodeInfoResult>& jsonTable();
};

// "get_device_status": the state of a box that is not yet activated.
class VBDeviceStatusResult : public VBRequestResult {
  public:
    std::optional<plat::json::Number> system_status;
    std::optional<plat::json::Number> network_status;
    std::optional<std::string> disk_from;
    static const plat::json::Table<VBDeviceStatusResult>& jsonTable();
};

// "change_account".
class VBModifyAccountResult : public VBRequestResult {
  public:
    std::optional<plat::json::Number> remainingTime;  // "remaining_time"
    static const plat::json::Table<VBModifyAccountResult>& jsonTable();
};

// "login": the session's token is built from `accessTokenCode`, `time` and `userId`.
class VBUserLoginResult : public VBRequestResult {
  public:
    std::optional<std::string> accessTokenCode;  // "access_token code" (with the blank)
    std::optional<std::string> timeZone;         // "time_zone"
    std::optional<std::string> timeCity;         // "time_city"
    std::optional<plat::json::Number> time;
    std::optional<plat::json::Number> remainingTime;  // "remaining_time"
    std::optional<std::string> role;
    std::optional<std::string> userId;    // "user_id"
    std::optional<std::string> nickName;  // "nickname"
    static const plat::json::Table<VBUserLoginResult>& jsonTable();
};

// One disk: state, kind ("disk_a", "disk_b", "share"), file system, name, identifier, box
// path of its root, model, nickname, the external and main-disk flags, capacity and used
// bytes.
class VBCertainDiskInfoResult : public VBRequestResult {
  public:
    std::optional<std::string> status;
    std::optional<std::string> disk_type;
    std::optional<std::string> disk_format;
    std::optional<std::string> disk_name;
    std::optional<std::string> disk_uuid;
    std::optional<std::string> disk_path;
    std::optional<std::string> disk_model;
    std::optional<std::string> disk_nickname;
    std::optional<plat::json::Number> external_disk;
    std::optional<plat::json::Number> major_disk;
    std::optional<plat::json::Number> total_space;
    std::optional<plat::json::Number> used;
    static const plat::json::Table<VBCertainDiskInfoResult>& jsonTable();
};

// "get_space": every disk of the box.
class VBAllDisksInfoResult : public VBRequestResult {
  public:
    std::optional<std::vector<VBCertainDiskInfoResult>> disk_list;
    static const plat::json::Table<VBAllDisksInfoResult>& jsonTable();
};
