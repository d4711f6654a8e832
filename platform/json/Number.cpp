/*
 * Converts between JSON values, texts and a number held as a signed integer, an unsigned integer
 * or a double. fromJson() sends strings to fromText(), which tries the yes/no words, then checks
 * the grammar with isDecimal(), then parses into the narrowest fitting kind: signed, unsigned,
 * double. The conversions out test the alternatives in that same order, so std::get<double> is
 * reached only when a double is held.
 */
#include "platform/json/Number.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace plat::json {
namespace {

std::string_view trim(std::string_view s) {
    const char* blanks = " \t\r\n";
    const size_t a = s.find_first_not_of(blanks);
    // An empty or all-blank text gives an empty view, which isDecimal() later refuses.
    if (a == std::string_view::npos) {
        return {};
    }
    const size_t b = s.find_last_not_of(blanks);
    return s.substr(a, b - a + 1);
}

// Folds only `a`, and only ASCII letters, so `b` must be passed in lower case.
bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        if (x >= 'A' && x <= 'Z') {
            x = char(x - 'A' + 'a');
        }
        if (x != b[i]) {
            return false;
        }
    }
    return true;
}

// A plain decimal number: [+-]digits[.digits][(e|E)[+-]digits], at least one digit before or
// after the point.
bool isDecimal(std::string_view s) {
    // Accepts "5.", ".5" and "-1e3"; refuses ".", "1e" and "1.2.3". It also keeps out "inf" and
    // "nan", which std::from_chars would read as doubles.
    size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        ++i;
    }
    size_t digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        ++i;
        ++digits;
    }
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            ++i;
            ++digits;
        }
    }
    if (digits == 0) {
        return false;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
            ++i;
        }
        size_t exp = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            ++i;
            ++exp;
        }
        if (exp == 0) {
            return false;
        }
    }
    return i == s.size();
}

}  // namespace

std::optional<Number> Number::fromJson(const Json::Value& value) {
    switch (value.type()) {
        case Json::intValue:
            return Number(static_cast<long long>(value.asInt64()));
        case Json::uintValue:
            return Number(static_cast<unsigned long long>(value.asUInt64()));
        case Json::realValue:
            return Number(value.asDouble());
        case Json::booleanValue:
            return Number(value.asBool() ? 1 : 0);
        case Json::stringValue:
            return fromText(value.asString());
        default:
            return std::nullopt;
    }
}

std::optional<Number> Number::fromText(std::string_view text) {
    const std::string_view s = trim(text);
    if (equalsNoCase(s, "yes") || equalsNoCase(s, "true")) {
        return Number(1);
    }
    if (equalsNoCase(s, "no") || equalsNoCase(s, "false")) {
        return Number(0);
    }
    if (!isDecimal(s)) {
        return std::nullopt;
    }
    std::string_view digits = s;
    // std::from_chars does not accept a leading plus sign, so it is cut off; a minus stays.
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1);
    }
    if (digits.find_first_of(".eE") == std::string_view::npos) {
        int64_t i = 0;
        auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), i);
        if (ec == std::errc() && p == digits.data() + digits.size()) {
            return Number(static_cast<long long>(i));
        }
        // Reached when the digits do not fit int64_t: "9223372036854775808" is kept unsigned.
        // "18446744073709551616" and integers below the signed range fail here too and become
        // doubles, losing exactness.
        uint64_t u = 0;
        auto [pu, ecu] = std::from_chars(digits.data(), digits.data() + digits.size(), u);
        if (ecu == std::errc() && pu == digits.data() + digits.size()) {
            return Number(static_cast<unsigned long long>(u));
        }
    }
    double d = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), d);
    // "1e400" passes the grammar check but is reported as out of range here, so it gives no
    // number.
    if (ec != std::errc() || p != digits.data() + digits.size()) {
        return std::nullopt;  // out of the range of a double, too
    }
    if (!std::isfinite(d)) {
        return std::nullopt;
    }
    return Number(d);
}

int64_t Number::toInt64() const {
    if (auto i = std::get_if<int64_t>(&v_)) {
        return *i;
    }
    if (auto u = std::get_if<uint64_t>(&v_)) {
        return *u > uint64_t(std::numeric_limits<int64_t>::max())
                   ? std::numeric_limits<int64_t>::max()
                   : int64_t(*u);
    }
    const double d = std::get<double>(v_);
    if (std::isnan(d)) {
        return 0;
    }
    // The literal rounds to 2^63 as a double, one above the largest int64_t, so the test must be
    // >=. Casting such a value would be undefined behaviour, hence the range checks before the
    // cast.
    if (d >= 9223372036854775807.0) {
        return std::numeric_limits<int64_t>::max();
    }
    if (d <= -9223372036854775808.0) {
        return std::numeric_limits<int64_t>::min();
    }
    return int64_t(d);
}

double Number::toDouble() const {
    if (auto i = std::get_if<int64_t>(&v_)) {
        return double(*i);
    }
    if (auto u = std::get_if<uint64_t>(&v_)) {
        return double(*u);
    }
    return std::get<double>(v_);
}

bool Number::toBool() const {
    // NaN compares unequal to zero, so it counts as true although toInt64() gives 0 for it.
    return toDouble() != 0.0;
}

std::string Number::text() const {
    if (auto i = std::get_if<int64_t>(&v_)) {
        return std::to_string(*i);
    }
    if (auto u = std::get_if<uint64_t>(&v_)) {
        return std::to_string(*u);
    }
    const double d = std::get<double>(v_);
    // Up to 2^53 a whole double converts exactly, so 3.0 gives "3" and -0.0 gives "0". Larger or
    // fractional values go to std::to_chars, which may use an exponent: 1e20 gives "1e+20".
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) <= 9007199254740992.0) {
        return std::to_string(int64_t(d));
    }
    char buf[64];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d);
    if (ec != std::errc()) {
        return "0";
    }
    return std::string(buf, p);
}

Json::Value Number::toJson() const {
    if (auto i = std::get_if<int64_t>(&v_)) {
        return Json::Value(Json::Int64(*i));
    }
    if (auto u = std::get_if<uint64_t>(&v_)) {
        return Json::Value(Json::UInt64(*u));
    }
    return Json::Value(std::get<double>(v_));
}

bool Number::operator==(const Number& o) const {
    // Integers compare exactly, since a value within the signed range is never stored unsigned and
    // equal values therefore share one alternative. Against a real both sides become doubles, so
    // 9007199254740993 equals 9007199254740992.0 after rounding.
    if (isInteger() && o.isInteger()) {
        return v_ == o.v_;
    }
    return toDouble() == o.toDouble();
}

}  // namespace plat::json
