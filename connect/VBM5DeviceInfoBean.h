#pragma once

#include <memory>
#include <string>

#include "platform/foundation/Dict.h"

// A found box as the windows hold it. Made from a found-box dictionary (the find callback's
// argument of VBTrvpSearchBusiness): each key fills the property of the same name; showName is
// not in the dictionary and is set by the windows. Plain value; copy() copies every property.
class VBM5DeviceInfoBean {
  public:
    std::string ipAddress;
    std::string szDevDesc;
    std::string szSerialNO;
    std::string szDeviceSoftwareVersion;
    std::string showName;
    // The box's activation value as reported, as a flag: false when the box said 0
    // (activated), true for any other value.
    bool isActive = false;

    // A bean from a found-box dictionary; missing or mistyped keys leave their defaults.
    static std::shared_ptr<VBM5DeviceInfoBean> beanWithDictionary(const plat::Dict& info);
    std::shared_ptr<VBM5DeviceInfoBean> copy() const;
    // "<VBM5DeviceInfoBean> ipAddress: ..., szDevDesc: ..., ..." listing every property.
    std::string description() const;
};
