#pragma once

#include <json/value.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace plat::json {

// A number as a JSON document gives it: an integer or a real, kept as given, so that its text
// is the one the sender wrote ("1700000000", "0.25") and a 64-bit size loses no digit.
class Number {
  public:
    Number() : v_(int64_t(0)) {}
    Number(int v) : v_(int64_t(v)) {}
    Number(long v) : v_(int64_t(v)) {}
    Number(long long v) : v_(int64_t(v)) {}
    Number(unsigned v) : v_(int64_t(v)) {}
    Number(unsigned long v) : v_(fromUnsigned(v)) {}
    Number(unsigned long long v) : v_(fromUnsigned(v)) {}
    Number(double v) : v_(v) {}

    // The number a JSON value stands for: a number; a boolean (1 or 0); a text that is a whole
    // decimal number, optionally signed, with an optional fraction and exponent, and nothing
    // else but surrounding blanks; or one of the words "yes", "true" (1), "no", "false" (0) in
    // any case. Nothing for null, other texts, arrays and objects.
    static std::optional<Number> fromJson(const Json::Value& value);
    // The same rules for a text.
    static std::optional<Number> fromText(std::string_view text);

    bool isInteger() const { return !std::holds_alternative<double>(v_); }
    // The value as a signed 64-bit integer: a real is cut toward zero and saturates at the
    // ends of the range (NaN gives 0); an unsigned value above the range saturates.
    int64_t toInt64() const;
    double toDouble() const;
    // Non-zero.
    bool toBool() const;
    // Decimal text: integers as their digits, reals in the shortest form that reads back to
    // the same value, without exponent for whole values up to 2^53 ("1700000000", "0.25").
    std::string text() const;
    Json::Value toJson() const;

    bool operator==(const Number& o) const;

  private:
    // Integers are kept signed; only those above the signed range are kept unsigned.
    using Value = std::variant<int64_t, uint64_t, double>;
    static Value fromUnsigned(uint64_t v) {
        return v <= uint64_t(INT64_MAX) ? Value(int64_t(v)) : Value(v);
    }
    Value v_;
};

}  // namespace plat::json
