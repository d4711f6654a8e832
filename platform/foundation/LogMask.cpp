/*
 * Rewrites a line of text so that secret values in it read as "***". maskSecrets first has
 * maskConnectionTokens replace tunnel tokens, then scans that result once from left to right,
 * copying what it keeps. At a quoted key or bare word, namesSecret decides whether a value to hide
 * may follow, and valueEnd tells where that value stops. Nothing is kept between calls.
 */
#include "platform/foundation/LogMask.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace plat {

namespace {

// These must be in lower case, since namesSecret looks for them in a lowered copy of the key.
constexpr std::array<std::string_view, 4> kSecretWords = {"token", "password", "passwd", "secret"};

bool isKeyChar(char c) {
    // isalnum is undefined for negative values other than EOF, and a plain char holding a UTF-8
    // byte can be negative.
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || c == '_' || c == '-' || c == '.';
}

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool namesSecret(std::string_view key) {
    const std::string k = lower(key);
    for (std::string_view w : kSecretWords) {
        if (k.find(w) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// The end of a value that starts at `i`: a quoted JSON text ends at its closing quote (escapes
// skipped), any other value at the first separator.
size_t valueEnd(std::string_view s, size_t i, bool quoted) {
    if (quoted) {
        while (i < s.size() && s[i] != '"') {
            // A backslash takes the next character with it, so an escaped quote does not end the
            // value. Without a closing quote the value runs to the end of the text.
            i += (s[i] == '\\' && i + 1 < s.size()) ? 2 : 1;
        }
        return std::min(i, s.size());
    }
    while (i < s.size() && s[i] != '&' && s[i] != ' ' && s[i] != ',' && s[i] != '"' &&
           s[i] != '\'' && s[i] != ';' && s[i] != '}' && s[i] != ')' && s[i] != '\n' &&
           s[i] != '\t') {
        ++i;
    }
    return i;
}

// A tunnel's connection ID carries its connection token: "<session>_ctok_<token>#<nnn>". The
// marker and the token become "_***"; the session and the counter stay.
std::string maskConnectionTokens(std::string_view s) {
    static constexpr std::string_view kMarker = "_ctok_";
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        const size_t at = s.find(kMarker, i);
        if (at == std::string_view::npos) {
            out.append(s.substr(i));
            break;
        }
        out.append(s.substr(i, at - i));
        out += "_***";
        // For "s1_ctok_abc#001" the marker is at 2: "s1" and "_***" are written, i becomes 8, and
        // the loop skips "abc" up to '#', which the next search copies along with the rest.
        i = at + kMarker.size();
        while (i < s.size() && s[i] != '#' && s[i] != ' ' && s[i] != '"' && s[i] != '\'' &&
               s[i] != ',' && s[i] != ')' && s[i] != ']' && s[i] != '}' && s[i] != '\n' &&
               s[i] != '\t' && s[i] != '&') {
            ++i;
        }
    }
    return out;
}

}  // namespace

std::string maskSecrets(std::string_view line) {
    // The view s points into this string, so it must live until the scan ends.
    const std::string unmarked = maskConnectionTokens(line);
    const std::string_view s = unmarked;
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        // A JSON member: "key" then blanks, ':' and blanks, then the value.
        if (s[i] == '"') {
            size_t close = s.find('"', i + 1);
            if (close != std::string_view::npos && namesSecret(s.substr(i + 1, close - i - 1))) {
                size_t j = close + 1;
                while (j < s.size() && s[j] == ' ') {
                    ++j;
                }
                if (j < s.size() && s[j] == ':') {
                    ++j;
                    while (j < s.size() && s[j] == ' ') {
                        ++j;
                    }
                    const bool quoted = j < s.size() && s[j] == '"';
                    const size_t from = quoted ? j + 1 : j;
                    const size_t end = valueEnd(s, from, quoted);
                    out.append(s.substr(i, from - i));
                    if (end > from) {
                        out += "***";
                    }
                    // The closing quote is not consumed; the next turn copies it.
                    i = end;
                    continue;
                }
            }
            // Only the quote itself is copied, so keys inside a quoted text such as "a?token=b"
            // are still found by the turns that follow.
            out += s[i++];
            continue;
        }
        if (!isKeyChar(s[i])) {
            out += s[i++];
            continue;
        }
        // A bare word: a key when '=' or ": " or one blank and a value follows.
        size_t end = i;
        while (end < s.size() && isKeyChar(s[end])) {
            ++end;
        }
        const std::string_view word = s.substr(i, end - i);
        out.append(word);
        i = end;
        if (!namesSecret(word) || i >= s.size()) {
            continue;
        }
        size_t from = i;
        if (s[i] == '=') {
            from = i + 1;
        } else if (s[i] == ':') {
            from = i + 1;
            while (from < s.size() && s[from] == ' ') {
                ++from;
            }
        } else if (s[i] == ' ' && i + 1 < s.size() && isKeyChar(s[i + 1]) &&
                   (lower(word) == "password" || lower(word) == "passwd")) {
            // Other keys do not take this form, so a message like "token expired" stays readable.
            from = i + 1;
        } else {
            continue;
        }
        const bool quoted = from < s.size() && s[from] == '"';
        const size_t vfrom = quoted ? from + 1 : from;
        const size_t vend = valueEnd(s, vfrom, quoted);
        out.append(s.substr(i, vfrom - i));
        // An empty value, as in "token=&a=1", gets no stars.
        if (vend > vfrom) {
            out += "***";
        }
        i = vend;
    }
    return out;
}

}  // namespace plat
