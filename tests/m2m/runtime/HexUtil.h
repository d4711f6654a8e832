#pragma once

#include <string>
#include <vector>

inline std::vector<unsigned char> fromHex(const std::string& text) {
    std::vector<unsigned char> out;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    int high = -1;
    for (char c : text) {
        const int n = nibble(c);
        if (n < 0)
            continue;  // spaces between groups are allowed
        if (high < 0) {
            high = n;
        } else {
            out.push_back(static_cast<unsigned char>(high * 16 + n));
            high = -1;
        }
    }
    return out;
}

inline std::string toHex(const unsigned char* data, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

inline std::string toHex(const std::vector<unsigned char>& v) {
    return toHex(v.data(), v.size());
}
