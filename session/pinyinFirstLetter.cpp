/*
 * Maps a UTF-16 unit to a letter through a table indexed from kFirst.
 */
#include "session/pinyinFirstLetter.h"

extern const char kVBPinyinFirstLetters[];

namespace {
constexpr char16_t kFirst = 0x4E00;
constexpr char16_t kLast = 0x9FA5;
}  // namespace

char pinyinFirstLetter(char16_t unit) {
    if (unit >= kFirst && unit <= kLast) {
        // U+4E00 reads entry 0 and U+9FA5 entry 20901.
        return kVBPinyinFirstLetters[unit - kFirst];
    }
    return static_cast<char>(unit & 0xFF);
}
