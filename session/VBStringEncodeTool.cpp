#include "session/VBStringEncodeTool.h"

#include <utility>

namespace {

// The characters left as they are: what the query character set keeps, less the ten that are
// encoded afterwards ($ & + , : ; = ? @ ~).
bool keeps(unsigned char c, bool keepSlash) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
        return true;
    }
    switch (c) {
        case '!':
        case '\'':
        case '(':
        case ')':
        case '*':
        case '-':
        case '.':
        case '_':
            return true;
        case '/':
            return keepSlash;
        default:
            return false;
    }
}

std::string encode(std::string_view text, bool keepSlash) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (unsigned char c : text) {
        if (keeps(c, keepSlash)) {
            out.push_back(char(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
    size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
        s.replace(pos, from.size(), to);
        pos += to.size();
    }
}

}  // namespace

std::string VBStringEncodeTool::stringEncode(std::string_view text) {
    return encode(text, true);
}

std::string VBStringEncodeTool::stringWithSlashEncode(std::string_view text) {
    return encode(text, false);
}

std::string VBStringEncodeTool::decodeWithString(std::string_view text) {
    static const std::pair<const char*, const char*> codes[] = {
        {"%24", "$"}, {"%26", "&"}, {"%2B", "+"}, {"%2C", ","}, {"%3A", ":"}, {"%3B", ";"},
        {"%3D", "="}, {"%3F", "?"}, {"%40", "@"}, {"%7E", "~"}, {"%2F", "/"},
    };
    std::string out(text);
    for (const auto& [code, ch] : codes) {
        replaceAll(out, code, ch);
    }
    return out;
}
