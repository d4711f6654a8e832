/*
 * Fills a remembered box's record and describes its layout to the object store. The constructor
 * moves its by-value strings into the fields, and schema() pairs each column name with a member
 * pointer, through which the store can reach the fields.
 */
#include "session/VBDeviceRLMObj.h"

VBDeviceRLMObj::VBDeviceRLMObj(std::string serialNum_, std::string ipAddress_, std::string devDesc_,
                               std::string devName_, int64_t timeZone_, std::string uid_,
                               std::string type_, bool wifi_)
    : serialNum(std::move(serialNum_)),
      ipAddress(std::move(ipAddress_)),
      devDesc(std::move(devDesc_)),
      devName(std::move(devName_)),
      timeZone(timeZone_),
      uid(std::move(uid_)),
      type(std::move(type_)),
      wifi(wifi_) {}

const plat::store::Schema& VBDeviceRLMObj::schema() {
    using namespace plat::store;
    // Built on the first call and shared afterwards. serialNum is the sole primary key, so a
    // serial number identifies one stored box; a new member needs its own entry here to become
    // part of the schema.
    static const Schema s =
        SchemaBuilder<VBDeviceRLMObj>("VBDeviceRLMObj")
            .field("serialNum", &VBDeviceRLMObj::serialNum, kPrimaryKey | kIndexed)
            .field("ipAddress", &VBDeviceRLMObj::ipAddress)
            .field("devDesc", &VBDeviceRLMObj::devDesc)
            .field("devName", &VBDeviceRLMObj::devName)
            .field("timeZone", &VBDeviceRLMObj::timeZone)
            .field("uid", &VBDeviceRLMObj::uid)
            .field("type", &VBDeviceRLMObj::type)
            .field("wifi", &VBDeviceRLMObj::wifi)
            .build();
    return s;
}
