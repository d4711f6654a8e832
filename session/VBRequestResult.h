#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/json/Number.h"
#include "platform/json/Table.h"

// Base of every reply record: the reply's "code" (0 success, see VBResultCode) and "msg".
// Reply records are made from the reply's JSON object by their field table; keys without a
// field are dropped, absent keys and null leave a field absent.
class VBRequestResult {
  public:
    VBRequestResult() = default;
    virtual ~VBRequestResult() = default;
    VBRequestResult(const VBRequestResult&) = default;
    VBRequestResult& operator=(const VBRequestResult&) = default;

    std::optional<plat::json::Number> code;
    std::optional<std::string> msg;

    // The code as an integer; `absent` when the reply had none.
    int64_t codeValue(int64_t absent = 0) const { return code ? code->toInt64() : absent; }

    static const plat::json::Table<VBRequestResult>& jsonTable();
};

// A table for a reply record class derived from VBRequestResult, starting with the base's
// fields.
template <class T>
plat::json::Table<T> VBResultTable() {
    plat::json::Table<T> t;
    t.inherit(VBRequestResult::jsonTable());
    return t;
}

// The "code" of every reply.
enum VBResultCode : int64_t {
    VBResultCodeSuccess = 0,
    VBResultCodeTokenInvalid = -1004,      // access token invalid
    VBResultCodeNotActivated = -1100,      // box not activated
    VBResultCodeAlreadyActivated = -1102,  // box already activated
    VBResultCodeWrongPassword = -1103,     // "remaining_time" gives the tries left
    VBResultCodeUserLocked = -1104,        // locked for 30 minutes
    VBResultCodeRiskyPassword = -1105,
    VBResultCodeWeakPassword = -1106,
    VBResultCodeNoPermission = -1110,
    VBResultCodeNoSuchUser = -1111,
    VBResultCodeProxyNotReady = 604,  // clear the proxy, log in again after 6 seconds
};
