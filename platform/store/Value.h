#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace plat::store {

// One stored value: absent (null), integer, real, text or bytes.
using Null = std::monostate;
using Bytes = std::vector<uint8_t>;
using Value = std::variant<Null, int64_t, double, std::string, Bytes>;

// Kinds of fields a record class may declare.
enum class FieldType {
    Integer,       // any integer or enum type
    Bool,          // bool
    Double,        // double or float
    Text,          // std::string; never absent ("" by default)
    OptionalText,  // std::optional<std::string>; may be absent
    Data,          // Bytes
};

const char* fieldTypeName(FieldType t);

// A stored real read into an integer field, cut toward zero and held to the range of int64
// (NaN gives 0). A file written elsewhere may hold any real in an integer column.
int64_t realToInteger(double d);

// Maps a C++ member type to its field kind and to and from Value.
template <class M, class = void>
struct FieldTraits;  // unsupported member type: declare fields of the types below

template <class M>
struct FieldTraits<M, std::enable_if_t<std::is_integral_v<M> && !std::is_same_v<M, bool>>> {
    static constexpr FieldType type = FieldType::Integer;
    static Value to(const M& m) { return int64_t(m); }
    static void from(M& m, const Value& v) {
        if (auto p = std::get_if<int64_t>(&v))
            m = M(*p);
        else if (auto d = std::get_if<double>(&v))
            m = M(realToInteger(*d));
        else
            m = M{};
    }
};

template <class M>
struct FieldTraits<M, std::enable_if_t<std::is_enum_v<M>>> {
    static constexpr FieldType type = FieldType::Integer;
    static Value to(const M& m) { return int64_t(m); }
    static void from(M& m, const Value& v) {
        auto p = std::get_if<int64_t>(&v);
        m = p ? M(*p) : M{};
    }
};

template <>
struct FieldTraits<bool> {
    static constexpr FieldType type = FieldType::Bool;
    static Value to(const bool& m) { return int64_t(m ? 1 : 0); }
    static void from(bool& m, const Value& v) {
        auto p = std::get_if<int64_t>(&v);
        m = p && *p != 0;
    }
};

template <class M>
struct FieldTraits<M, std::enable_if_t<std::is_floating_point_v<M>>> {
    static constexpr FieldType type = FieldType::Double;
    static Value to(const M& m) { return double(m); }
    static void from(M& m, const Value& v) {
        if (auto p = std::get_if<double>(&v))
            m = M(*p);
        else if (auto i = std::get_if<int64_t>(&v))
            m = M(*i);
        else
            m = M{};
    }
};

template <>
struct FieldTraits<std::string> {
    static constexpr FieldType type = FieldType::Text;
    static Value to(const std::string& m) { return m; }
    static void from(std::string& m, const Value& v) {
        auto p = std::get_if<std::string>(&v);
        m = p ? *p : std::string();
    }
};

template <>
struct FieldTraits<std::optional<std::string>> {
    static constexpr FieldType type = FieldType::OptionalText;
    static Value to(const std::optional<std::string>& m) { return m ? Value(*m) : Value(Null{}); }
    static void from(std::optional<std::string>& m, const Value& v) {
        auto p = std::get_if<std::string>(&v);
        m = p ? std::optional<std::string>(*p) : std::nullopt;
    }
};

template <>
struct FieldTraits<Bytes> {
    static constexpr FieldType type = FieldType::Data;
    static Value to(const Bytes& m) { return m; }
    static void from(Bytes& m, const Value& v) {
        auto p = std::get_if<Bytes>(&v);
        m = p ? *p : Bytes();
    }
};

// A predicate or key operand as a Value: numbers, bools, enums, texts, bytes, std::nullopt.
template <class V>
Value toValue(const V& v) {
    if constexpr (std::is_same_v<V, std::nullopt_t>) {
        return Null{};
    } else if constexpr (std::is_same_v<V, Value>) {
        return v;
    } else if constexpr (std::is_convertible_v<V, std::string_view> && !std::is_arithmetic_v<V>) {
        return std::string(std::string_view(v));
    } else {
        return FieldTraits<std::decay_t<V>>::to(v);
    }
}

// Readable form of a value for messages ("absent", 42, "text", 3 bytes).
std::string describe(const Value& v);

// The SQL parameter "?<n>".
std::string param(size_t n);

}  // namespace plat::store
