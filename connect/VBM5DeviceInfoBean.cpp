/*
 * Turns a found-box dictionary into a shared bean, and copies or prints such a bean.
 */
#include "connect/VBM5DeviceInfoBean.h"

std::shared_ptr<VBM5DeviceInfoBean> VBM5DeviceInfoBean::beanWithDictionary(const plat::Dict& info) {
    auto bean = std::make_shared<VBM5DeviceInfoBean>();
    bean->ipAddress = info.string("ipAddress");
    bean->szDevDesc = info.string("szDevDesc");
    bean->szSerialNO = info.string("szSerialNO");
    bean->szDeviceSoftwareVersion = info.string("szDeviceSoftwareVersion");
    // A dictionary that does carry this key fills the name as well.
    bean->showName = info.string("showName");
    // The text form is tried only when no integer can be had. There "" and "0" give false and "1"
    // gives true; with neither form the flag stays false.
    if (auto v = info.integer("isActive")) {
        bean->isActive = *v != 0;
    } else if (const auto* s = info.get<std::string>("isActive")) {
        bean->isActive = !s->empty() && *s != "0";
    }
    return bean;
}

std::shared_ptr<VBM5DeviceInfoBean> VBM5DeviceInfoBean::copy() const {
    return std::make_shared<VBM5DeviceInfoBean>(*this);
}

std::string VBM5DeviceInfoBean::description() const {
    return "<VBM5DeviceInfoBean> ipAddress: " + ipAddress + ", szDevDesc: " + szDevDesc +
           ", szSerialNO: " + szSerialNO + ", szDeviceSoftwareVersion: " + szDeviceSoftwareVersion +
           ", showName: " + showName + ", isActive: " + (isActive ? "1" : "0");
}
