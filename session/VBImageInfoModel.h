#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/json/Table.h"
#include "platform/store/Store.h"

// The information of one picture on the box, as "get_picture_information" returns it, kept in
// the default database as a cache for the picture preview. Also the reply record of that call
// (VBHttpRequest::imageInfoWithParam maps the reply onto it); it is no VBRequestResult, so a
// -1004 in it raises no token notification.
//
// A new record belongs to the session's user and the current box: `userName` and
// `deviceSerialNum` take their values when the record is made (absent when there is none).
// Callers find records by path, user name and serial number together.
//
// The stored key is `recordKey`, made from the path, the user and the box by addTo(): the same
// path kept for two users or two boxes gives two records, and storing one never fails because
// of the other. Store records with addTo(), inside a write transaction.
class VBImageInfoModel : public plat::store::Object {
  public:
    VBImageInfoModel();

    std::optional<std::string> address;
    std::optional<std::string> aperture;
    std::optional<std::string> date;
    std::optional<std::string> exposure;
    std::optional<std::string> iso;
    std::optional<std::string> manufacturer;
    std::optional<std::string> mode;
    int64_t mtime = 0;
    std::optional<std::string> path;
    std::optional<std::string> size;
    int64_t code = 0;
    std::optional<std::string> msg;
    std::optional<std::string> length;
    std::optional<std::string> width;
    std::optional<std::string> userName;
    std::optional<std::string> deviceSerialNum;
    std::string recordKey;

    // The stored key of a record of this path, user and box.
    static std::string keyFor(const std::optional<std::string>& path,
                              const std::optional<std::string>& userName,
                              const std::optional<std::string>& deviceSerialNum);
    // Sets recordKey and adds the record, or replaces the stored record of the same path, user
    // and box. Call inside a write transaction of `db`.
    plat::Status addTo(plat::store::Database& db);

    static const plat::store::Schema& schema();
    static const plat::json::Table<VBImageInfoModel>& jsonTable();
};
