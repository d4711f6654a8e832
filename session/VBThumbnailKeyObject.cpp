/*
 * Builds the records that tie a cached thumbnail to its box, with an ID hashed from key and serial
 * number.
 */
#include "session/VBThumbnailKeyObject.h"

#include "platform/foundation/Crypto.h"
#include "session/VBM5DeviceEntity.h"

// itemID stays empty here; it has to be set along with key before the record can be told from
// others.
VBThumbnailKeyObject::VBThumbnailKeyObject()
    : deviceSerial(VBM5DeviceEntity::sharedEntity().deviceSerialNum()) {}

// Members are initialised in their declared order, itemID first, so the hash reads both parameters
// before they are moved from. Declaring itemID later would break this.
VBThumbnailKeyObject::VBThumbnailKeyObject(std::string key_, std::string deviceSerial_)
    : itemID(itemIDFor(key_, deviceSerial_)),
      deviceSerial(std::move(deviceSerial_)),
      key(std::move(key_)) {}

std::string VBThumbnailKeyObject::itemIDFor(const std::string& key,
                                            const std::string& deviceSerial) {
    // Key "/a" on box "S1" hashes "/a_S1".
    return plat::md5Hex(key + "_" + deviceSerial);
}

const plat::store::Schema& VBThumbnailKeyObject::schema() {
    using namespace plat::store;
    static const Schema s =
        SchemaBuilder<VBThumbnailKeyObject>("VBThumbnailKeyObject")
            .field("itemID", &VBThumbnailKeyObject::itemID, kPrimaryKey)
            .field("deviceSerial", &VBThumbnailKeyObject::deviceSerial, kIndexed)
            .field("key", &VBThumbnailKeyObject::key)
            .build();
    return s;
}
