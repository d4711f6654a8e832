#pragma once

#include <string>
#include <string_view>

// Makes values safe for a query string: box paths, time-zone texts, city names.
class VBStringEncodeTool {
  public:
    // Every byte except ASCII letters, digits and ! ' ( ) * - . / _ becomes "%" and two
    // upper-case hexadecimal digits (non-ASCII characters as their UTF-8 bytes). The slash
    // stays, so a box path keeps its separators.
    static std::string stringEncode(std::string_view text);
    // As stringEncode, and "/" as "%2F".
    static std::string stringWithSlashEncode(std::string_view text);
    // Turns "%24", "%26", "%2B", "%2C", "%3A", "%3B", "%3D", "%3F", "%40", "%7E" and "%2F" back
    // into $ & + , : ; = ? @ ~ / (in that order) and changes nothing else.
    static std::string decodeWithString(std::string_view text);
};
