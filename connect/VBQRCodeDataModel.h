#pragma once

#include <functional>
#include <optional>
#include <string>

// Reads the text of a box's QR code. Two forms are understood:
// - JSON: an object with text values "sn", "info" (the peer-to-peer identity, more than 20
//   characters), "model", "rct" (route kind: "o" stays "o", anything else or none gives "t")
//   and "w" (wifi: "n" gives "0", anything else or none "1"); other keys are not used.
// - Comma form: 6 or 7 fields "key:value", the position deciding (2 serial number, 5 model,
//   6 identity, 7 wifi text as written); a field that does not split at ":" into exactly two
//   pieces gives no value. It carries no route kind.
// A text that fits neither gives six empty values. Plain C++, no state; any thread.
class VBQRCodeDataModel {
  public:
    struct Result {
        std::string serialNum;
        std::string info;       // the identity ("uid")
        std::string firstChar;  // the identity's first character
        std::string model;
        std::string routeKind;  // "o", "t" or empty (comma form)
        std::string wifi;       // wifi text
        bool empty() const { return serialNum.empty() && info.empty(); }
    };
    using ResultBlock = std::function<void(const Result&)>;

    // Calls `result` exactly once, synchronously.
    void handleQRCodeString(const std::string& text, const ResultBlock& result) const;
    static Result parse(const std::string& text);
    // The value of one "key:value" field; nothing unless it splits into exactly two pieces.
    static std::optional<std::string> stringFromSpecifiedString(const std::string& field);
    // The wifi flag a wifi text stands for: true when, after leading blanks, signs and zeros,
    // it begins with "Y", "y", "T", "t" or a digit 1 to 9.
    static bool wifiFlag(const std::string& text);
};
