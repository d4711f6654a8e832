#pragma once

#include <json/value.h>

#include <string>
#include <string_view>

namespace boxsim {

// Small helpers around jsoncpp and digests shared by the box's modules.
namespace boxjson {

// Compact JSON text, UTF-8 kept as is (names in Chinese stay readable on the wire).
std::string write(const Json::Value& value);
// Parses one JSON document; false when the text is not JSON.
bool parse(std::string_view text, Json::Value& out);
// {"code": code, "msg": msg}
Json::Value reply(int code, std::string_view msg = {});
// 32 lower-case hexadecimal digits of the MD5 of the bytes.
std::string md5Hex(std::string_view bytes);

}  // namespace boxjson

// The box's reply codes.
enum BoxCode : int {
    kOk = 0,
    kFailed = -1,  // a request the box cannot carry out (bad parameter, I/O error)
    kTokenInvalid = -1004,
    kNotActivated = -1100,
    kAlreadyActivated = -1102,
    kWrongPassword = -1103,
    kUserLocked = -1104,
    kRiskyPassword = -1105,
    kWeakPassword = -1106,
    kNoPermission = -1110,
    kNoSuchUser = -1111,
    kNoSuchPath = -2009,
    kNameTaken = -2041,
};

}  // namespace boxsim
