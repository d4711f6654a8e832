/*
 * Builds the same five-key dictionary from either a binary inquiry record or a Bonjour JSON text,
 * so users of a found box need not know its source. Both paths refuse a box without a serial
 * number or an IPv4 address. The JSON path checks the encoding, trims, parses and then converts
 * each field through textOf() or integerOf(), which tolerate numbers sent as text and the reverse.
 */
#include "connect/VBFoundBoxReader.h"

#include <json/reader.h>
#include <json/value.h>

#include <cstdlib>
#include <exception>
#include <memory>

#include "platform/discovery/TrvpProtocol.h"

namespace {

std::string textOf(const Json::Value& v) {
    // The number 12345 becomes "12345". A missing field, a boolean or a fraction such as 1.5 gives
    // an empty text.
    if (v.isString())
        return v.asString();
    if (v.isInt64())
        return std::to_string(v.asInt64());
    if (v.isUInt64())
        return std::to_string(v.asUInt64());
    return {};
}

// The integer value of a number or of the leading digits of a text (0 when none).
int64_t integerOf(const Json::Value& v) {
    if (v.isBool())
        return v.asBool() ? 1 : 0;
    if (v.isInt64())
        return v.asInt64();
    if (v.isUInt64())
        return static_cast<int64_t>(v.asUInt64());
    if (v.isDouble()) {
        double d = v.asDouble();
        // Casting a double outside the int64_t range is undefined, so NaN (the one value unequal
        // to itself) and values near or beyond 2^63, about 9.22e18, become 0.
        if (d != d || d > 9.2e18 || d < -9.2e18)
            return 0;
        return static_cast<int64_t>(d);
    }
    if (v.isString()) {
        std::string s = v.asString();
        // "12abc" gives 12 and "abc" gives 0.
        return std::strtoll(s.c_str(), nullptr, 10);
    }
    return 0;
}

}  // namespace

std::optional<plat::Dict> VBFoundBoxReader::fromRecord(const void* record, size_t length) {
    auto r = plat::discovery::readRecord(record, length);
    if (!r || r->serial.empty() || !plat::discovery::isIPv4(r->address) || !validUtf8(r->serial)) {
        return std::nullopt;
    }
    return plat::Dict{{"ipAddress", r->address},
                      {"isActive", static_cast<int64_t>(r->activation)},
                      {"szSerialNO", r->serial},
                      {"szDevDesc", r->description},
                      {"szDeviceSoftwareVersion", r->version}};
}

bool VBFoundBoxReader::validUtf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        size_t n;
        uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // The last continuation byte is at i + n and must lie inside the text. A lone lead byte at
        // the end (i = 0, n = 1, size 1) is refused here.
        if (i + n >= s.size())
            return false;
        for (size_t k = 1; k <= n; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Refuses overlong forms, values above the Unicode range and surrogates. C3 A9 decodes to
        // 0xE9 and passes; C0 80 decodes to 0, which needs only one byte, and fails.
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
            cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += n + 1;
    }
    return true;
}

std::optional<plat::Dict> VBFoundBoxReader::fromTxt(std::string_view txt,
                                                    const std::vector<std::string>& addresses) {
    if (!validUtf8(txt)) {
        return std::nullopt;
    }
    auto control = [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
    };
    while (!txt.empty() && control(txt.front()))
        txt.remove_prefix(1);
    while (!txt.empty() && control(txt.back()))
        txt.remove_suffix(1);
    if (txt.empty()) {
        return std::nullopt;
    }
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["stackLimit"] = 64;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    try {
        // The object check has to precede the get() calls below, which throw on an array and are
        // outside this try block.
        if (!reader->parse(txt.data(), txt.data() + txt.size(), &root, &errors) ||
            !root.isObject()) {
            return std::nullopt;
        }
    } catch (const std::exception&) {  // nesting beyond the stack limit
        return std::nullopt;
    }
    std::string serial = textOf(root.get("DeviceSN", Json::Value()));
    if (serial.empty()) {
        return std::nullopt;
    }
    std::string address;
    for (const auto& a : addresses) {
        if (plat::discovery::isIPv4(a)) {
            address = a;
            break;
        }
    }
    if (address.empty()) {
        return std::nullopt;
    }
    return plat::Dict{
        {"ipAddress", address},
        {"isActive", integerOf(root.get("Activated", Json::Value()))},
        {"szSerialNO", serial},
        {"szDevDesc", textOf(root.get("DeviceDescription", Json::Value()))},
        {"szDeviceSoftwareVersion", textOf(root.get("SoftwareVersion", Json::Value()))}};
}
