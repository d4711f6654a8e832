#pragma once

#include <json/value.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools/cloudsim/CloudGateway.h"

namespace cloudsim {

// The gateway's proxy-server lookup (message type 111), scripted per box serial number. Attached
// to a Gateway it handles every valid type-111 message (the gateway has checked head and token):
// the body must be an object with a text "deviceSn"; the answer scripted for that serial goes
// back, and a serial without a script gets {"code": 0, "msg": "ok", "data": {"allocateStatus":
// 1}} (no proxy). A body without "deviceSn" gets {"code": 400}. Thread-safe.
class ProxyLookup {
  public:
    // Installs the handler on the gateway; the lookup must outlive the gateway's running.
    explicit ProxyLookup(Gateway& gateway);

    // The reply for a serial (any status and JSON body).
    void setAnswer(const std::string& serial, Gateway::Reply reply);
    // An allocation of `host`:`port` (allocateStatus 0).
    void allocate(const std::string& serial, const std::string& host, int64_t port);
    // The reply for a serial, made when the question comes (for a proxy whose port is known
    // only once it runs).
    void setAnswerFn(const std::string& serial, std::function<Gateway::Reply()> fn);
    // The serials asked for so far, in order.
    std::vector<std::string> asked() const;

  private:
    Gateway::Reply answer(const Json::Value& message);

    mutable std::mutex mu_;
    std::map<std::string, Gateway::Reply> answers_;
    std::map<std::string, std::function<Gateway::Reply()>> answerFns_;
    std::vector<std::string> asked_;
};

}  // namespace cloudsim
