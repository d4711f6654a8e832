/*
 * Reads the text of a box's QR code in either of two forms, a JSON object or a comma-separated
 * list of "key:value" fields. parse() tries JSON first and falls back to the list only when the
 * text does not parse. Both forms need an identity of sufficient length; without one the Result
 * keeps its defaults, which is the only sign of a rejected code.
 */
#include "connect/VBQRCodeDataModel.h"

#include <json/reader.h>
#include <json/value.h>

#include <exception>
#include <memory>
#include <vector>

namespace {

// Counted in bytes, not characters: 20 bytes are refused, 21 are accepted.
constexpr size_t kMinInfo = 21;  // the identity must be longer than 20 characters

// A missing key or a value of another type reads as empty text. The value must be an object, which
// parse() checks first.
std::string textOf(const Json::Value& obj, const char* key) {
    const Json::Value& v = obj[key];
    return v.isString() ? v.asString() : std::string();
}

bool parseObject(const std::string& text, Json::Value& out) {
    Json::CharReaderBuilder b;
    b["collectComments"] = false;
    b["stackLimit"] = 64;
    std::unique_ptr<Json::CharReader> reader(b.newCharReader());
    std::string errors;
    try {
        return reader->parse(text.data(), text.data() + text.size(), &out, &errors);
    } catch (const std::exception&) {
        return false;  // nested deeper than the reader's limit: no JSON we read
    }
}

// Empty parts are kept, so positions stay meaningful: "a,,b" gives three parts, and an empty text
// gives one empty part.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    size_t pos = 0;
    while (true) {
        size_t next = s.find(sep, pos);
        parts.push_back(s.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
        if (next == std::string::npos) {
            return parts;
        }
        pos = next + 1;
    }
}

// The first character of a UTF-8 text (a whole code point).
std::string firstCharacter(const std::string& s) {
    if (s.empty()) {
        return {};
    }
    size_t n = 1;
    // The lead byte tells the length of the code point: 0xE4 is at least 0xE0 and below 0xF0, so
    // three bytes are taken. The min() below shortens this when the text ends early.
    const unsigned char c = static_cast<unsigned char>(s[0]);
    if (c >= 0xF0) {
        n = 4;
    } else if (c >= 0xE0) {
        n = 3;
    } else if (c >= 0xC0) {
        n = 2;
    }
    return s.substr(0, std::min(n, s.size()));
}

}  // namespace

// "sn:123" gives "123" and "sn:" gives an empty text. A field without a colon, or with more than
// one, gives nullopt.
std::optional<std::string> VBQRCodeDataModel::stringFromSpecifiedString(const std::string& field) {
    auto parts = split(field, ':');
    if (parts.size() != 2) {
        return std::nullopt;
    }
    return parts[1];
}

VBQRCodeDataModel::Result VBQRCodeDataModel::parse(const std::string& text) {
    Result r;
    Json::Value obj;
    if (parseObject(text, obj)) {
        if (obj.isObject()) {
            const std::string info = textOf(obj, "info");
            if (info.size() >= kMinInfo) {
                r.serialNum = textOf(obj, "sn");
                r.info = info;
                r.firstChar = firstCharacter(info);
                r.model = textOf(obj, "model");
                // One character each (assigned so; g++ 12 warns (-Wrestrict) on the
                // literal-to-string assignment in Release).
                r.routeKind.assign(1, textOf(obj, "rct") == "o" ? 'o' : 't');
                // Only "n" gives '0'; a missing key or another value gives '1'.
                r.wifi.assign(1, textOf(obj, "w") == "n" ? '0' : '1');
            }
        }
        // Text that parsed as JSON ends here even when it was unusable; it is not tried as a list.
        return r;
    }
    auto fields = split(text, ',');
    // Fields are taken by position and the key before the colon is not compared: 1 is the serial
    // number, 4 the model, 5 the identity and 6, when present, the wifi text.
    if (fields.size() != 6 && fields.size() != 7) {
        return r;
    }
    const std::string info = stringFromSpecifiedString(fields[5]).value_or("");
    if (info.size() < kMinInfo) {
        return r;
    }
    r.serialNum = stringFromSpecifiedString(fields[1]).value_or("");
    r.model = stringFromSpecifiedString(fields[4]).value_or("");
    r.info = info;
    r.firstChar = firstCharacter(info);
    if (fields.size() == 7) {
        r.wifi = stringFromSpecifiedString(fields[6]).value_or("");
    }
    return r;
}

void VBQRCodeDataModel::handleQRCodeString(const std::string& text,
                                           const ResultBlock& result) const {
    if (result) {
        result(parse(text));
    }
}

// Skips white space, then signs, then zeros, and decides by the next character alone. " +01" stops
// at '1' and is true, "no" stops at 'n' and is false.
bool VBQRCodeDataModel::wifiFlag(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' ||
                               text[i] == '\r' || text[i] == '\f' || text[i] == '\v')) {
        ++i;
    }
    while (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        ++i;
    }
    while (i < text.size() && text[i] == '0') {
        ++i;
    }
    // Nothing is left for an empty text or one of zeros only, such as "000".
    if (i >= text.size()) {
        return false;
    }
    const char c = text[i];
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}
