#pragma once

#include <string>

#include "platform/store/Store.h"

// Names one thumbnail put into the image cache, so that thumbnails can be found and removed
// per box. Record of the default database; primary key `itemID`, the MD5 (32 lower-case hex
// digits) of "<key>_<deviceSerial>": one record per box and path, and adding a record with an
// existing itemID updates it.
class VBThumbnailKeyObject : public plat::store::Object {
  public:
    // A record of the current box (VBM5DeviceEntity), without key yet.
    VBThumbnailKeyObject();
    // The record of `key` (the box path) on box `deviceSerial`, with its itemID.
    VBThumbnailKeyObject(std::string key, std::string deviceSerial);

    std::string itemID;
    std::string deviceSerial;
    std::string key;

    static std::string itemIDFor(const std::string& key, const std::string& deviceSerial);
    static const plat::store::Schema& schema();
};
