/*
 * Sorts file names by decoding each to UTF-16, trimming it and building an Entry whose group and
 * key decide its place. ordered() does this for all three public methods, which differ only in
 * what they copy out: name and key, name alone, or input position. Groups and pinyin letters are
 * found per UTF-16 code unit, and text goes back to UTF-8 on the way out, so ill-formed input
 * bytes come back as U+FFFD.
 */
#include "session/ChineseString.h"

#include <unicode/uchar.h>
#include <unicode/utf16.h>

#include <algorithm>

#include "session/Utf8.h"
#include "session/pinyinFirstLetter.h"

namespace {

// UTF-8 to UTF-16; anything that is not well-formed UTF-8 (surrogate code points included)
// becomes U+FFFD, one per bad byte.
std::u16string toUtf16(const std::string& s) {
    std::u16string out;
    out.reserve(s.size());
    size_t i = 0;
    const size_t n = s.size();
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    while (i < n) {
        unsigned char c = byte(i);
        char32_t cp = 0xFFFD;
        size_t len = 1;
        if (c < 0x80) {
            cp = c;
        } else if (c >= 0xC2 && c <= 0xF4) {
            // C0 and C1 could only begin overlong forms and F5 upwards would pass U+10FFFF, so the
            // range above excludes them. For E4 B8 AD, need is 2 and v goes 4, 0x138, 0x4E2D.
            size_t need = c < 0xE0 ? 1 : (c < 0xF0 ? 2 : 3);
            char32_t v = c & (c < 0xE0 ? 0x1F : (c < 0xF0 ? 0x0F : 0x07));
            bool ok = true;
            for (size_t k = 1; ok && k <= need; ++k) {
                if (i + k >= n || (byte(i + k) & 0xC0) != 0x80) {
                    ok = false;
                } else {
                    v = (v << 6) | (byte(i + k) & 0x3F);
                }
            }
            if (ok) {
                // Two-byte forms need no test here: a lead of C2 or more already gives at least
                // 0x80.
                bool overlong = (need == 2 && v < 0x800) || (need == 3 && v < 0x10000);
                bool surrogate = v >= 0xD800 && v <= 0xDFFF;
                if (!overlong && !surrogate && v <= 0x10FFFF) {
                    cp = v;
                    len = need + 1;
                }
            }
        }
        if (cp >= 0x10000) {
            // U+1F600 becomes D83D DE00: 0xF600 >> 10 is 0x3D, and its low ten bits are 0x200.
            out.push_back(char16_t(0xD800 + ((cp - 0x10000) >> 10)));
            out.push_back(char16_t(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            out.push_back(char16_t(cp));
        }
        // After a failure len is still 1, so decoding resumes at the very next byte: a name cut
        // after E4 B8 ends in two U+FFFD.
        i += len;
    }
    return out;
}

std::string toUtf8(const std::u16string& s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        char32_t cp;
        U16_NEXT(s.data(), i, s.size(), cp);
        // U16_NEXT joins a proper pair but returns a lone half as it is, which appendUtf8() does
        // not accept.
        if (U_IS_SURROGATE(cp)) {
            cp = 0xFFFD;
        }
        appendUtf8(out, cp);
    }
    return out;
}

bool isSpace(char32_t cp) {
    return u_isUWhiteSpace(UChar32(cp)) || cp == 0x85;
}

// Testing single code units is enough: white space characters all lie below U+10000, so no
// surrogate pair is split. A name of white space alone becomes empty.
std::u16string trimmed(const std::u16string& s) {
    size_t b = 0, e = s.size();
    while (b < e && isSpace(s[b])) {
        ++b;
    }
    while (e > b && isSpace(s[e - 1])) {
        --e;
    }
    return s.substr(b, e - b);
}

// A digit counts as a word's first character, while other marks leave wordStart as it was: "2ND
// my-FILE (OLD)" gives "2nd My-file (Old)".
std::u16string capitalised(const std::u16string& s) {
    std::u16string out;
    out.reserve(s.size());
    bool wordStart = true;
    for (size_t i = 0; i < s.size();) {
        UChar32 cp;
        U16_NEXT(s.data(), i, s.size(), cp);
        UChar32 mapped = cp;
        if (isSpace(char32_t(cp))) {
            wordStart = true;
        } else if (u_isalpha(cp) || u_isdigit(cp)) {
            mapped = wordStart ? u_totitle(cp) : u_tolower(cp);
            wordStart = false;
        }
        if (U_IS_SUPPLEMENTARY(mapped)) {
            out.push_back(U16_LEAD(mapped));
            out.push_back(U16_TRAIL(mapped));
        } else {
            out.push_back(char16_t(mapped));
        }
    }
    return out;
}

// The values are the display order; ordered() compares them directly.
enum Group { kSymbol = 0, kDigit = 1, kLatin = 2, kIdeograph = 3 };

bool isAsciiLetter(char16_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool isDigit(char16_t c) {
    return c >= '0' && c <= '9';
}
bool isIdeograph(char16_t c) {
    return c >= 0x4E00 && c <= 0x9FA5;
}

struct Entry {
    size_t index;
    Group group;
    std::u16string name;
    std::u16string key;
};

// The group starts as kIdeograph, so an empty name stays there and its empty key puts it first in
// that group. A character above U+FFFF shows its lead surrogate as `first` and so counts as a
// symbol.
Entry makeEntry(size_t index, const std::string& text) {
    Entry e{index, kIdeograph, trimmed(toUtf16(text)), {}};
    if (!e.name.empty()) {
        char16_t first = e.name[0];
        if (isDigit(first)) {
            e.group = kDigit;
        } else if (!isIdeograph(first) && !isAsciiLetter(first)) {
            e.group = kSymbol;
        } else if (isAsciiLetter(first)) {
            e.group = kLatin;
        }
    }
    if (e.group == kIdeograph) {
        for (char16_t u : e.name) {
            char c = pinyinFirstLetter(u);
            // Where char is signed, a value above 0x7F would otherwise widen to a code unit of
            // 0xFF80 or more.
            unsigned char b = static_cast<unsigned char>(c);
            e.key.push_back(b >= 'a' && b <= 'z' ? char16_t(b - 'a' + 'A') : char16_t(b));
        }
    } else {
        e.key = capitalised(e.name);
    }
    return e;
}

std::vector<Entry> ordered(const std::vector<std::string>& texts) {
    std::vector<Entry> entries;
    entries.reserve(texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        entries.push_back(makeEntry(i, texts[i]));
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.group != b.group) {
            return a.group < b.group;
        }
        // Digits compare as characters, not as numbers: "10.txt" comes before "2.txt".
        return a.key < b.key;
    });
    return entries;
}

}  // namespace

std::vector<ChineseString> ChineseString::ReturnSortChineseArrar(
    const std::vector<std::string>& texts) {
    std::vector<ChineseString> out;
    for (const auto& e : ordered(texts)) {
        out.push_back({toUtf8(e.name), toUtf8(e.key)});
    }
    return out;
}

std::vector<std::string> ChineseString::SortArray(const std::vector<std::string>& texts) {
    std::vector<std::string> out;
    for (const auto& e : ordered(texts)) {
        out.push_back(toUtf8(e.name));
    }
    return out;
}

std::vector<size_t> ChineseString::nameOrder(const std::vector<std::string>& texts) {
    std::vector<size_t> out;
    for (const auto& e : ordered(texts)) {
        out.push_back(e.index);
    }
    return out;
}
