/*
 * Helpers for stored values: narrowing a real to an integer, numbering SQL parameters and wording
 * messages. The cases in describe() follow the order of the alternatives in Value, so the two must
 * change together.
 */
#include "platform/store/Value.h"

#include <limits>

namespace plat::store {

const char* fieldTypeName(FieldType t) {
    switch (t) {
        case FieldType::Integer:
            return "integer";
        case FieldType::Bool:
            return "bool";
        case FieldType::Double:
            return "double";
        case FieldType::Text:
            return "text";
        case FieldType::OptionalText:
            return "optional text";
        case FieldType::Data:
            return "data";
    }
    return "?";
}

int64_t realToInteger(double d) {
    // NaN is the only double unequal to itself. It would slip past both range checks below and
    // make the final cast undefined.
    if (!(d == d)) {
        return 0;
    }
    // 2^63 is exactly representable; every double below it converts without overflow.
    if (d >= 9223372036854775808.0) {
        return std::numeric_limits<int64_t>::max();
    }
    if (d <= -9223372036854775808.0) {
        return std::numeric_limits<int64_t>::min();
    }
    // In range by now, so the cast just drops the fraction: 2.9 gives 2 and -2.9 gives -2.
    return int64_t(d);
}

std::string param(size_t n) {
    std::string p(1, '?');
    p += std::to_string(n);
    return p;
}

std::string describe(const Value& v) {
    switch (v.index()) {
        case 0:
            return "absent";
        case 1:
            return std::to_string(std::get<int64_t>(v));
        case 2:
            return std::to_string(std::get<double>(v));
        case 3:
            return "\"" + std::get<std::string>(v) + "\"";
        default:
            return std::to_string(std::get<Bytes>(v).size()) + " bytes";
    }
}

}  // namespace plat::store
