#include "session/VBImageInfoModel.h"

#include <json/value.h>

#include "platform/foundation/Crypto.h"
#include "platform/json/Text.h"
#include "session/VBM5DeviceEntity.h"
#include "session/VBUserEntity.h"

namespace {
std::optional<std::string> nonEmpty(std::string s) {
    if (s.empty()) {
        return std::nullopt;
    }
    return s;
}
}  // namespace

VBImageInfoModel::VBImageInfoModel()
    : userName(nonEmpty(VBUserEntity::sharedEntity().userName())),
      deviceSerialNum(nonEmpty(VBM5DeviceEntity::sharedEntity().deviceSerialNum())) {}

std::string VBImageInfoModel::keyFor(const std::optional<std::string>& path,
                                     const std::optional<std::string>& userName,
                                     const std::optional<std::string>& deviceSerialNum) {
    // A JSON array keeps the three apart whatever they contain (absent is null).
    Json::Value parts(Json::arrayValue);
    for (const auto* p : {&path, &userName, &deviceSerialNum}) {
        parts.append(*p ? Json::Value(**p) : Json::Value());
    }
    return plat::md5Hex(plat::json::write(parts));
}

plat::Status VBImageInfoModel::addTo(plat::store::Database& db) {
    recordKey = keyFor(path, userName, deviceSerialNum);
    return db.addOrUpdate(*this);
}

const plat::store::Schema& VBImageInfoModel::schema() {
    using namespace plat::store;
    static const Schema s = SchemaBuilder<VBImageInfoModel>("VBImageInfoModel")
                                .field("address", &VBImageInfoModel::address)
                                .field("aperture", &VBImageInfoModel::aperture)
                                .field("date", &VBImageInfoModel::date)
                                .field("exposure", &VBImageInfoModel::exposure)
                                .field("iso", &VBImageInfoModel::iso)
                                .field("manufacturer", &VBImageInfoModel::manufacturer)
                                .field("mode", &VBImageInfoModel::mode)
                                .field("mtime", &VBImageInfoModel::mtime)
                                .field("path", &VBImageInfoModel::path, kIndexed)
                                .field("size", &VBImageInfoModel::size)
                                .field("code", &VBImageInfoModel::code)
                                .field("msg", &VBImageInfoModel::msg)
                                .field("length", &VBImageInfoModel::length)
                                .field("width", &VBImageInfoModel::width)
                                .field("userName", &VBImageInfoModel::userName)
                                .field("deviceSerialNum", &VBImageInfoModel::deviceSerialNum)
                                .field("recordKey", &VBImageInfoModel::recordKey, kPrimaryKey)
                                .build();
    return s;
}

const plat::json::Table<VBImageInfoModel>& VBImageInfoModel::jsonTable() {
    static const auto t = plat::json::Table<VBImageInfoModel>()
                              .field("address", &VBImageInfoModel::address)
                              .field("aperture", &VBImageInfoModel::aperture)
                              .field("date", &VBImageInfoModel::date)
                              .field("exposure", &VBImageInfoModel::exposure)
                              .field("iso", &VBImageInfoModel::iso)
                              .field("manufacturer", &VBImageInfoModel::manufacturer)
                              .field("mode", &VBImageInfoModel::mode)
                              .field("mtime", &VBImageInfoModel::mtime)
                              .field("path", &VBImageInfoModel::path)
                              .field("size", &VBImageInfoModel::size)
                              .field("code", &VBImageInfoModel::code)
                              .field("msg", &VBImageInfoModel::msg)
                              .field("length", &VBImageInfoModel::length)
                              .field("width", &VBImageInfoModel::width);
    return t;
}
