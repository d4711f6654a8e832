#pragma once

#include <cstdint>
#include <string>

#include "platform/store/Store.h"

// One remembered box, in "deviceInfo.realm". Primary key `serialNum`.
class VBDeviceRLMObj : public plat::store::Object {
  public:
    static constexpr int64_t kTimeZoneUnset = 100;

    VBDeviceRLMObj() = default;
    // The values in field order; trailing ones keep their defaults.
    explicit VBDeviceRLMObj(std::string serialNum, std::string ipAddress = {},
                            std::string devDesc = {}, std::string devName = {},
                            int64_t timeZone = kTimeZoneUnset, std::string uid = {},
                            std::string type = {}, bool wifi = true);

    std::string serialNum;  // the box's serial number
    std::string ipAddress;  // its last known address (127.0.0.1 over a tunnel)
    std::string devDesc;    // model description ("VB-RWQ-M5..." for an M5 box)
    std::string devName;
    int64_t timeZone = kTimeZoneUnset;  // time-zone index; 100 means unset
    std::string uid;                    // peer-to-peer id of the tunnel routes
    std::string type;                   // "o" M2M kit, "t" NETC SDK
    bool wifi = true;

    static const plat::store::Schema& schema();
};
