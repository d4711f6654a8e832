/*
 * Scripts the replies to the gateway's type-111 messages by box serial. Callers fill two maps, one
 * of fixed replies and one of reply functions; answer(), called by the gateway, records the serial
 * and looks in the fixed replies first, so a fixed reply hides a function set for the same serial.
 * One mutex guards both maps and the list of serials.
 */
#include "tools/cloudsim/CloudProxyLookup.h"

namespace cloudsim {

ProxyLookup::ProxyLookup(Gateway& gateway) {
    gateway.setTypeHandler(111, [this](const Json::Value& message) { return answer(message); });
}

void ProxyLookup::setAnswer(const std::string& serial, Gateway::Reply reply) {
    std::lock_guard lock(mu_);
    answers_[serial] = std::move(reply);
}

void ProxyLookup::allocate(const std::string& serial, const std::string& host, int64_t port) {
    Gateway::Reply r;
    r.body["code"] = 0;
    r.body["msg"] = "ok";
    r.body["data"]["allocateStatus"] = 0;
    r.body["data"]["proxyServerHost"] = host;
    r.body["data"]["proxyPort"] = static_cast<Json::Int64>(port);
    setAnswer(serial, std::move(r));
}

void ProxyLookup::setAnswerFn(const std::string& serial, std::function<Gateway::Reply()> fn) {
    std::lock_guard lock(mu_);
    answerFns_[serial] = std::move(fn);
}

std::vector<std::string> ProxyLookup::asked() const {
    std::lock_guard lock(mu_);
    return asked_;
}

Gateway::Reply ProxyLookup::answer(const Json::Value& message) {
    const Json::Value& body = message["body"];
    Gateway::Reply r;
    if (!body.isObject() || !body["deviceSn"].isString()) {
        r.body["code"] = 400;
        r.body["msg"] = "deviceSn missing";
        return r;
    }
    const std::string serial = body["deviceSn"].asString();
    std::function<Gateway::Reply()> fn;
    {
        std::lock_guard lock(mu_);
        asked_.push_back(serial);
        auto it = answers_.find(serial);
        if (it != answers_.end()) {
            return it->second;
        }
        if (auto f = answerFns_.find(serial); f != answerFns_.end()) {
            fn = f->second;
        }
    }
    // Runs on a copy after the lock is released: a slow function holds up no other lookup, and it
    // may itself call setAnswer() or asked() without deadlocking on the mutex.
    if (fn) {
        return fn();
    }
    r.body["code"] = 0;
    r.body["msg"] = "ok";
    r.body["data"]["allocateStatus"] = 1;
    return r;
}

}  // namespace cloudsim
