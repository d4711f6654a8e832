#pragma once

#include <cstddef>
#include <string>
#include <vector>

// The name order of the file browsers. Names fall into four groups by their first character,
// shown in this order: symbols (anything but an ideograph U+4E00..U+9FA5, an ASCII letter or a
// digit), digits, Latin letters, ideographs (the empty name included). Within a group names
// sort by their key, compared by UTF-16 code unit: the capitalised name for the first three
// groups (each word's first letter upper case, the rest lower case; a word starts after white
// space), the pinyin first letters of every code unit, in upper case, for ideographs
// ("中国2024.txt" -> "ZG2024.TXT"). Names are trimmed of white space and line ends first.
// Entries with equal keys keep their input order.
//
// Texts are UTF-8; bytes that are not UTF-8 (a lone surrogate, a cut sequence) read as U+FFFD.
class ChineseString {
  public:
    std::string string;  // the trimmed name
    std::string pinYin;  // its key (UTF-8)

    // Sort entries of the texts in name order.
    static std::vector<ChineseString> ReturnSortChineseArrar(const std::vector<std::string>& texts);
    // The trimmed texts in name order.
    static std::vector<std::string> SortArray(const std::vector<std::string>& texts);
    // The positions of the texts in name order (each position once).
    static std::vector<size_t> nameOrder(const std::vector<std::string>& texts);
};
