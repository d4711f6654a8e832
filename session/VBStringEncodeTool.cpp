/*
 * Percent-encodes text for a query string and turns a fixed set of codes back into characters. The
 * two encoders differ only in whether "/" is kept. Decoding is narrower than encoding: "%20", for
 * one, stays as it is.
 */
#include "session/VBStringEncodeTool.h"

#include <utility>

#include "platform/net/PercentEncoding.h"

namespace {

// The characters left as they are: what the query character set keeps, less the ten that are
// encoded afterwards ($ & + , : ; = ? @ ~).
constexpr std::string_view kKept = "!'()*-._";
// Used by stringEncode; stringWithSlashEncode takes the set without the slash and so encodes it.
constexpr std::string_view kKeptWithSlash = "!'()*-._/";

// The search resumes behind the inserted text, so a replacement is not scanned again. `from` must
// not be empty, since an empty text is found at every position.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
    size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
        s.replace(pos, from.size(), to);
        pos += to.size();
    }
}

}  // namespace

std::string VBStringEncodeTool::stringEncode(std::string_view text) {
    return plat::percentEncode(text, kKeptWithSlash);
}

std::string VBStringEncodeTool::stringWithSlashEncode(std::string_view text) {
    return plat::percentEncode(text, kKept);
}

std::string VBStringEncodeTool::decodeWithString(std::string_view text) {
    // No replacement is "%" or a hex digit, so one pass cannot create a code for a later one.
    // Matching is case-sensitive: "%2f" stays.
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
