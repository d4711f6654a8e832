#pragma once

#include <string>
#include <string_view>

namespace plat {

// Percent-encodes text byte by byte: ASCII letters and digits and the characters listed in keep
// stay as they are; every other byte (UTF-8 included) becomes "%XX" with upper-case hex digits.
std::string percentEncode(std::string_view text, std::string_view keep);

}  // namespace plat
