/*
 * Supplies the fields common to request records: the token and box serial are looked up in other
 * singletons when a dictionary is written, not stored in the record.
 */
#include "session/VBRequestParam.h"

#include "session/VBDeviceRLMManager.h"
#include "session/VBUserEntity.h"

// An empty token becomes an absent value, so callers need not tell the two apart.
std::optional<std::string> VBRequestParam::access_token() const {
    std::string token = VBUserEntity::sharedEntity().accessToken();
    if (token.empty()) {
        return std::nullopt;
    }
    return token;
}

std::optional<std::string> VBRequestParam::PROXY_TARGET() const {
    std::string sn = VBDeviceRLMManager::defaultManager().currentSn();
    if (sn.empty()) {
        return std::nullopt;
    }
    return sn;
}

Json::Value VBRequestParam::argumentDictionary() const {
    return jsonTable().write(*this);
}

// Built once, on first use, and shared afterwards. The `text` helper is captured by value because
// the table outlives the function that builds it.
const plat::json::Table<VBRequestParam>& VBRequestParam::jsonTable() {
    static const auto table = [] {
        auto text = [](const std::optional<std::string>& v) {
            return v ? Json::Value(*v) : Json::Value();
        };
        plat::json::Table<VBRequestParam> t;
        t.computed("access_token",
                   [text](const VBRequestParam& p) { return text(p.access_token()); })
            .field("action", &VBRequestParam::action)
            .field("urlVersion", &VBRequestParam::urlVersion)
            .computed("PROXY_TARGET",
                      [text](const VBRequestParam& p) { return text(p.PROXY_TARGET()); })
            .ignore({"urlVersion", "PROXY_TARGET"});
        return t;
    }();
    return table;
}
