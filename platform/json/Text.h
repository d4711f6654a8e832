#pragma once

#include <json/value.h>

#include <optional>
#include <string>
#include <string_view>

// Reading and writing JSON texts with the rules the application's peers expect.
namespace plat::json {

// One JSON document whose top level is an object or an array, taking the whole text (blanks
// around it allowed): no comments, no trailing data, no special floats. Nothing (with a reason
// in *error) when the text is anything else. The text must be UTF-8.
std::optional<Json::Value> parse(std::string_view text, std::string* error = nullptr);

// The compact text of a value, with non-ASCII characters written as UTF-8 (not escaped) and
// object keys in ascending byte order.
std::string write(const Json::Value& value);

}  // namespace plat::json
