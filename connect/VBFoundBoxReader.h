#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Dict.h"

// Turns what the two discovery sources hear into a found-box dictionary (see
// VBTrvpSearchBusiness). Pure functions over bytes: no I/O, any thread.
class VBFoundBoxReader {
  public:
    // From an inquiry record of `length` bytes: nullopt when shorter than the record's last
    // field, without a serial number or without a dotted IPv4 address. Texts end at the first
    // NUL inside their field.
    static std::optional<plat::Dict> fromRecord(const void* record, size_t length);
    // From the value of a Bonjour "TXT" entry (UTF-8 JSON object text, control characters
    // trimmed from both ends) and the service's addresses: nullopt when the value is no valid
    // UTF-8, no JSON object, has no non-empty "DeviceSN", or no address is dotted IPv4.
    static std::optional<plat::Dict> fromTxt(std::string_view txtValue,
                                             const std::vector<std::string>& addresses);
    static bool validUtf8(std::string_view text);
};
