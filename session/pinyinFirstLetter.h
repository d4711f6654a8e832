#pragma once

// The lower-case first letter of the pinyin reading of a CJK unified ideograph from U+4E00 to
// U+9FA5 (one letter per character, from resources/pinyinFirstLetter.table, which
// scripts/make-pinyin-table makes); for any other UTF-16 code unit its low 8 bits, so an ASCII
// character gives itself.
char pinyinFirstLetter(char16_t unit);
