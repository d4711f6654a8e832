#pragma once
// Fields of the kit's fixed-layout records at byte offsets: texts NUL-terminated and
// zero-padded within their field, integers in host order (little-endian on every target) with
// their width named at each use.

#include <cstddef>
#include <cstring>
#include <string>
#include <type_traits>

#include "ConnUtils.h"

namespace RecordFields {

// Writes text into the field of a record built in a zero-filled string, cut to leave the NUL.
inline void putText(std::string& out, size_t offset, size_t field, const std::string& text) {
    CConnUtils::SetIPString(&out[offset], field, text);
}

// The text of a field of received bytes, up to its first NUL, never beyond the field.
inline std::string getText(const char* data, size_t offset, size_t field) {
    return CConnUtils::GetFieldString(data + offset, field);
}

template <class T>
void putInt(std::string& out, size_t offset, std::type_identity_t<T> value) {
    static_assert(std::is_integral_v<T>);
    std::memcpy(&out[offset], &value, sizeof value);
}

template <class T>
T getInt(const char* data, size_t offset) {
    static_assert(std::is_integral_v<T>);
    T value{};
    std::memcpy(&value, data + offset, sizeof value);
    return value;
}

}  // namespace RecordFields
