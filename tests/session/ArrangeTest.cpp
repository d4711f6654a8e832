/*
 * Checks the first-letter table for Chinese characters, the name order that uses those letters,
 * and the sorting of file rows by name, size and time. ChineseString sorts plain strings or
 * returns their order as indexes; the VBArrange templates sort rows held by value or by shared
 * pointer. Name sorting compares keys made from trimmed names, while ties in size or time fall
 * back to a case-sensitive comparison of the names.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "session/ChineseString.h"
#include "session/VBArrange.h"
#include "session/pinyinFirstLetter.h"

namespace {

// The VBArrange templates read these members by name, so the names must stay. The defaults let
// rowsNamed fill in the name alone.
struct Row {
    std::string fileName;
    uint64_t fileSize = 0;
    uint64_t mTimestamp = 0;
};

std::vector<std::string> names(const std::vector<Row>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) {
        out.push_back(r.fileName);
    }
    return out;
}

std::vector<Row> rowsNamed(const std::vector<std::string>& n) {
    std::vector<Row> out;
    for (const auto& s : n) {
        out.push_back({s});
    }
    return out;
}

char16_t unit(const char* utf8) {
    // One BMP character given in UTF-8.
    const auto* b = reinterpret_cast<const unsigned char*>(utf8);
    // Joins the 4 + 6 + 6 payload bits of a three-byte sequence: 中 is E4 B8 AD, giving 0x4000 |
    // 0xE00 | 0x2D = 0x4E2D. Sequences of another length would decode wrongly.
    return char16_t(((b[0] & 0x0F) << 12) | ((b[1] & 0x3F) << 6) | (b[2] & 0x3F));
}

}  // namespace

TEST(PinyinTable, StatedRowsAndOtherUnits) {
    const char* letters = "ydkqsxnwzs";
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(pinyinFirstLetter(char16_t(0x4E00 + i)), letters[i]) << i;
    }
    // 长, 重 and 行 have more than one reading, and the table keeps one letter for each; 龥 is U+9FA5,
    // the last entry.
    struct {
        const char* ch;
        char letter;
    } rows[] = {{"中", 'z'}, {"国", 'g'}, {"文", 'w'}, {"件", 'j'}, {"我", 'w'}, {"的", 'd'},
                {"照", 'z'}, {"片", 'p'}, {"音", 'y'}, {"乐", 'l'}, {"视", 's'}, {"频", 'p'},
                {"长", 'z'}, {"重", 'z'}, {"行", 'x'}, {"龥", 'y'}};
    for (const auto& r : rows) {
        EXPECT_EQ(pinyinFirstLetter(unit(r.ch)), r.letter) << r.ch;
    }
    // Every entry is one of 23 letters (no i, u, v).
    for (char16_t c = 0x4E00; c <= 0x9FA5; ++c) {
        char l = pinyinFirstLetter(c);
        ASSERT_TRUE(l >= 'a' && l <= 'z' && l != 'i' && l != 'u' && l != 'v') << int(c);
    }
    EXPECT_EQ(pinyinFirstLetter(u'a'), 'a');
    EXPECT_EQ(pinyinFirstLetter(u'.'), '.');
    EXPECT_EQ(pinyinFirstLetter(char16_t(0xFF08)), char(0x08));  // full-width parenthesis
    // One unit before the table and, next, one after it: outside the range the low byte is
    // returned, so 0x4DFF gives 0xFF.
    EXPECT_EQ(pinyinFirstLetter(char16_t(0x4DFF)), char(0xFF));
    EXPECT_EQ(pinyinFirstLetter(char16_t(0x9FA6)), char(0xA6));
}

TEST(NameOrder, GroupsKeysAndTheExampleList) {
    std::vector<std::string> in = {"张三.doc", "apple.txt", "Banana.txt", "10.txt", "2.txt",
                                   "_readme",  "#tag",      "中国.doc",   "ábc"};
    // Symbols and the accented name lead, then digits, Latin and ideographs. 10 precedes 2 because
    // digits compare as characters, case does not put Banana before apple, and 中国 (ZG) precedes 张三
    // (ZS).
    std::vector<std::string> expected = {"#tag",      "_readme",    "ábc",      "10.txt",  "2.txt",
                                         "apple.txt", "Banana.txt", "中国.doc", "张三.doc"};
    EXPECT_EQ(ChineseString::SortArray(in), expected);
    auto entries = ChineseString::ReturnSortChineseArrar({"中国2024.txt", "hello world", "ábc"});
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].string, "ábc");
    EXPECT_EQ(entries[0].pinYin, "Ábc");
    EXPECT_EQ(entries[1].pinYin, "Hello World");
    EXPECT_EQ(entries[2].pinYin, "ZG2024.TXT");
    // Blank names have the empty key and come first among the ideographs, after Latin names.
    EXPECT_EQ(ChineseString::SortArray({"中", " \t\n", "zz", ""}),
              (std::vector<std::string>{"zz", "", "", "中"}));
    EXPECT_TRUE(ChineseString::SortArray({}).empty());
}

TEST(NameOrder, BadTextNeverBreaksTheOrder) {
    // A lone surrogate encoded in UTF-8, a cut sequence, a stray continuation byte, an emoji.
    std::vector<std::string> in = {"\xED\xA0\x80x", "ab\xE4\xB8", "\x80", "😀 smile", "中\xFF"};
    auto out = ChineseString::SortArray(in);
    ASSERT_EQ(out.size(), in.size());
    for (const auto& s : out) {
        EXPECT_FALSE(s.empty());
    }
    auto order = ChineseString::nameOrder(in);
    // nameOrder returns indexes into the input; sorted, they must be 0 to 4, so no name is lost or
    // listed twice.
    std::vector<size_t> sorted(order);
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<size_t>{0, 1, 2, 3, 4}));
}

TEST(Arrange, EveryRowOnceEvenWithDuplicateAndTrimEqualNames) {
    auto rows = rowsNamed({"b", " a", "a", "a ", "b", "中", "中"});
    for (size_t i = 0; i < rows.size(); ++i) {
        rows[i].fileSize = i;  // tells the rows apart
    }
    auto out = VBArrange::filesNameFirstStrArrayWithCommonFileArray(rows);
    ASSERT_EQ(out.size(), rows.size());
    std::vector<uint64_t> ids;
    for (const auto& r : out) {
        ids.push_back(r.fileSize);
    }
    // Equal keys keep their input order.
    EXPECT_EQ(ids, (std::vector<uint64_t>{1, 2, 3, 0, 4, 5, 6}));
    // The three names that trim to "a" differ in their spaces, so comparing names shows that ties
    // are turned round as well.
    auto rev = VBArrange::filesNameFirstStrArrayWithCommonFileArrayReverse(rows);
    std::reverse(rev.begin(), rev.end());
    EXPECT_EQ(names(rev), names(out));
}

TEST(Arrange, SizeAndTimeOrdersBreakTiesByNameAndReverseExactly) {
    // Three rows share size 10 and three share time 100. 1 << 40 does not fit in 32 bits: cut to
    // its low half it would be 0 and sort first.
    std::vector<Row> rows = {{"apple", 10, 300},
                             {"Zebra", 10, 100},
                             {"big", 1ull << 40, 100},
                             {"small", 1, 200},
                             {"中", 10, 100}};
    // Zebra precedes apple because the tie-break puts capitals first; the name sort further down
    // gives apple first.
    EXPECT_EQ(names(VBArrange::filesSizeSortWithCommonFileArray(rows)),
              (std::vector<std::string>{"small", "Zebra", "apple", "中", "big"}));
    EXPECT_EQ(names(VBArrange::filesSizeSortWithCommonFileArrayReverse(rows)),
              (std::vector<std::string>{"big", "中", "apple", "Zebra", "small"}));
    EXPECT_EQ(names(VBArrange::filesModifyTimeSortWithCommonFileArray(rows)),
              (std::vector<std::string>{"Zebra", "big", "中", "small", "apple"}));
    EXPECT_EQ(names(VBArrange::filesModifyTimeSortWithCommonFileArrayReverse(rows)),
              (std::vector<std::string>{"apple", "small", "中", "big", "Zebra"}));
    // The reversed name order puts the ideographs first and the symbols last.
    EXPECT_EQ(names(VBArrange::filesNameFirstStrArrayWithCommonFileArrayReverse(
                  rowsNamed({"#a", "1", "b", "中"}))),
              (std::vector<std::string>{"中", "b", "1", "#a"}));
    // Rows held by pointer are ordered the same way, and nothing is copied but the pointers.
    std::vector<std::shared_ptr<Row>> ptrs;
    for (const auto& r : rows) {
        ptrs.push_back(std::make_shared<Row>(r));
    }
    auto byName = VBArrange::filesNameFirstStrArrayWithCommonFileArray(ptrs);
    EXPECT_EQ(byName.front()->fileName, "apple");
    EXPECT_EQ(byName.back()->fileName, "中");
    EXPECT_EQ(byName.back().get(), ptrs[4].get());
    // The braced list needs one common function type, so each template is named with Row
    // explicitly.
    for (auto* f : {&VBArrange::filesSizeSortWithCommonFileArray<Row>,
                    &VBArrange::filesModifyTimeSortWithCommonFileArrayReverse<Row>,
                    &VBArrange::filesNameFirstStrArrayWithCommonFileArray<Row>}) {
        EXPECT_TRUE(f({}).empty());
    }
}
