#include "session/VBImageInfoModel.h"

#include <json/value.h>

#include <type_traits>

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

namespace {

// Whether the "get_picture_information" reply carries a field (a type, so that a member the
// reply lacks is never given to the reply's table).
constexpr std::true_type kInReply;
constexpr std::false_type kNotInReply;

// Every field once: its name (the same in the store and in the reply), the member, its store
// flags, and whether the reply carries it.
template <class Visit>
void eachField(Visit&& visit) {
    using M = VBImageInfoModel;
    using plat::store::kIndexed;
    using plat::store::kNoFlags;
    using plat::store::kPrimaryKey;
    visit("address", &M::address, kNoFlags, kInReply);
    visit("aperture", &M::aperture, kNoFlags, kInReply);
    visit("date", &M::date, kNoFlags, kInReply);
    visit("exposure", &M::exposure, kNoFlags, kInReply);
    visit("iso", &M::iso, kNoFlags, kInReply);
    visit("manufacturer", &M::manufacturer, kNoFlags, kInReply);
    visit("mode", &M::mode, kNoFlags, kInReply);
    visit("mtime", &M::mtime, kNoFlags, kInReply);
    visit("path", &M::path, kIndexed, kInReply);
    visit("size", &M::size, kNoFlags, kInReply);
    visit("code", &M::code, kNoFlags, kInReply);
    visit("msg", &M::msg, kNoFlags, kInReply);
    visit("length", &M::length, kNoFlags, kInReply);
    visit("width", &M::width, kNoFlags, kInReply);
    visit("userName", &M::userName, kNoFlags, kNotInReply);
    visit("deviceSerialNum", &M::deviceSerialNum, kNoFlags, kNotInReply);
    visit("recordKey", &M::recordKey, kPrimaryKey, kNotInReply);
}

}  // namespace

const plat::store::Schema& VBImageInfoModel::schema() {
    static const plat::store::Schema s = [] {
        plat::store::SchemaBuilder<VBImageInfoModel> b("VBImageInfoModel");
        eachField([&b](const char* name, auto member, unsigned flags, auto) {
            b.field(name, member, flags);
        });
        return b.build();
    }();
    return s;
}

const plat::json::Table<VBImageInfoModel>& VBImageInfoModel::jsonTable() {
    static const auto t = [] {
        plat::json::Table<VBImageInfoModel> table;
        eachField([&table](const char* name, auto member, unsigned, auto inReply) {
            if constexpr (decltype(inReply)::value) {
                table.field(name, member);
            }
        });
        return table;
    }();
    return t;
}
