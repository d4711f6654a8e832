// Numbers as JSON gives them, strict JSON texts, and the field table that maps records to and
// from JSON objects.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/Number.h"
#include "platform/json/Table.h"
#include "platform/json/Text.h"

namespace {

using plat::json::Number;
using plat::json::Table;

// Tests three layers that build on each other: numbers read from text or JSON, strict parsing and
// writing of JSON texts, and tables that tie struct members to JSON keys. The table tests use the
// layers below them: parse() makes their input, and write() turns results into text that is
// compared character by character. Item and Base each carry their own static table, while Record's
// table comes from recordTable(), so that the same struct can be tried with two ignore lists.
TEST(JsonNumber, ReadsNumbersNumericTextsAndYesNoWords) {
    struct Case {
        const char* text;
        std::optional<std::string> number;  // its text(), or nothing
        // Tells how the number is held, not whether its value is whole: "2.0" and "1e3" print as 2
        // and 1000 but do not count as integers. 18446744073709551615 is 2^64 - 1, beyond int64_t,
        // and still counts as one.
        bool integer;
    } cases[] = {
        {"12", "12", true},
        {" -7 ", "-7", true},
        {"+3", "3", true},
        {"1700000000.25", "1700000000.25", false},
        {"2.0", "2", false},
        {"1e3", "1000", false},
        {"18446744073709551615", "18446744073709551615", true},
        {"YES", "1", true},
        {"true", "1", true},
        {"No", "0", true},
        {"FALSE", "0", true},
        {"", std::nullopt, false},
        {"12abc", std::nullopt, false},
        {"0x10", std::nullopt, false},
        {"1e", std::nullopt, false},
        {".", std::nullopt, false},
        {"nan", std::nullopt, false},
        {"1e999", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto n = Number::fromText(c.text);
        // Stops the case on a mismatch, so that `*c.number` below has a value whenever `n` does.
        ASSERT_EQ(n.has_value(), c.number.has_value());
        if (n) {
            EXPECT_EQ(n->text(), *c.number);
            EXPECT_EQ(n->isInteger(), c.integer);
        }
    }
}

TEST(JsonNumber, ConvertsWithoutLosingOrWrapping) {
    // The value is 2^63, one more than int64_t can hold. It is held at the maximum, where a plain
    // cast would typically turn it negative.
    EXPECT_EQ(Number(uint64_t(9223372036854775808ull)).toInt64(),
              std::numeric_limits<int64_t>::max());
    EXPECT_EQ(Number(-1e300).toInt64(), std::numeric_limits<int64_t>::min());
    EXPECT_EQ(Number(2.9).toInt64(), 2);
    // Fractions are cut toward zero; rounding down would give -3.
    EXPECT_EQ(Number(-2.9).toInt64(), -2);
    EXPECT_EQ(Number(int64_t(2000398934016)).text(), "2000398934016");
    EXPECT_EQ(Number(0.1).text(), "0.1");
    EXPECT_TRUE(Number(5) == Number(uint64_t(5)));
    // Equality goes by value across signed, unsigned and floating-point numbers.
    EXPECT_TRUE(Number(5) == Number(5.0));
    EXPECT_EQ(Number::fromJson(Json::Value(true))->toInt64(), 1);
    EXPECT_FALSE(Number::fromJson(Json::Value(Json::arrayValue)));
    // A JSON null is no number, rather than 0.
    EXPECT_FALSE(Number::fromJson(Json::Value()));
    // A big unsigned value goes out as it came in.
    Json::Value big(Json::UInt64(18446744073709551615ull));
    EXPECT_EQ(plat::json::write(Number::fromJson(big)->toJson()), "18446744073709551615");
}

// The whole text must be a single object or array. Blank space around it is allowed, but trailing
// text, a bare number or string, comments, NaN and single quotes are refused.
TEST(JsonText, ParsesOneObjectOrArrayOnly) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {R"({"a":1})", true},
        {"  [1,2]\n", true},
        {R"({"a":"照片"})", true},
        {R"({"a":1}{"b":2})", false},  // two documents
        {R"({"a":1} x)", false},
        {"42", false},
        {R"("text")", false},
        {"// c\n{}", false},
        {R"({"a":NaN})", false},
        {R"({'a':1})", false},
        {"", false},
        {R"({"a":)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string why;
        EXPECT_EQ(plat::json::parse(c.text, &why).has_value(), c.ok);
        // The reason is filled in exactly when parsing fails, so a caller can show it without a
        // further check.
        EXPECT_EQ(why.empty(), c.ok);
    }
    Json::Value v(Json::objectValue);
    v["b"] = "照片/a b";
    v["A"] = 1;
    v["a"] = Json::Value();
    // Keys come out in byte order, so "A" precedes "a". No spaces are added, and neither the slash
    // nor the non-ASCII text is escaped.
    EXPECT_EQ(plat::json::write(v), R"({"A":1,"a":null,"b":"照片/a b"})");
}

// The third argument of field() sets the JSON key, so `size` is read and written as "item_size";
// without it the first name is the key. The static table is built on the first call and shared
// afterwards.
struct Item {
    std::optional<std::string> name;
    std::optional<Number> size;
    static const Table<Item>& jsonTable() {
        static const auto t =
            Table<Item>().field("name", &Item::name).field("size", &Item::size, "item_size");
        return t;
    }
};

// "live" has no member behind it: its value comes from the function when a record is written.
// Being on the ignore list, it stays out of the output unless a derived table sets a list of its
// own.
struct Base {
    std::optional<std::string> action;
    std::optional<std::string> version;
    static const Table<Base>& jsonTable() {
        static const auto t = Table<Base>()
                                  .field("action", &Base::action)
                                  .field("version", &Base::version)
                                  .computed("live", [](const Base&) { return Json::Value("now"); })
                                  .ignore({"version", "live"});
        return t;
    }
};

// The optional members can be absent and are then left out of the output. `mode` has no such state
// and is written even when 0; for `raw`, a null value counts as absent.
struct Record : Base {
    std::optional<std::string> userName;
    std::optional<bool> flag;
    int64_t mode = 0;
    Json::Value raw;
    std::optional<std::vector<Item>> items;
    std::optional<Item> first;
};

// Returns a new table on each call, with Base's fields and ignore list taken over first. ignore()
// replaces that list instead of adding to it: with `true`, "action" disappears from the output
// while "version" and "live" appear.
Table<Record> recordTable(bool ownIgnoreList) {
    Table<Record> t;
    t.inherit(Base::jsonTable())
        .field("userName", &Record::userName, "user_name")
        .field("flag", &Record::flag)
        .field("mode", &Record::mode)
        .field("raw", &Record::raw)
        .field("items", &Record::items)
        .field("first", &Record::first);
    if (ownIgnoreList) {
        t.ignore({"action"});
    }
    return t;
}

TEST(JsonTable, WritesDeclaredFieldsUnderTheirKeys) {
    Record r;
    r.action = "login";
    r.version = "1.1";
    r.userName = "admin";
    // The second item has no values at all, yet it is written as {} so that the list keeps its
    // length.
    r.items = std::vector<Item>{Item{"a", Number(1)}, Item{std::nullopt, std::nullopt}};
    // The base's ignore list: "version" and the computed "live" stay out; absent values too;
    // integers are always written.
    EXPECT_EQ(plat::json::write(recordTable(false).write(r)),
              R"({"action":"login","items":[{"item_size":1,"name":"a"},{}],"mode":0,)"
              R"("user_name":"admin"})");
    // An own ignore list replaces the base's: "version" and "live" are written now.
    r.flag = true;
    r.raw = Json::Value(Json::arrayValue);
    r.raw.append("x");
    // The boolean goes out as 1, not as true.
    EXPECT_EQ(plat::json::write(recordTable(true).write(r)),
              R"({"flag":1,"items":[{"item_size":1,"name":"a"},{}],"live":"now","mode":0,)"
              R"("raw":["x"],"user_name":"admin","version":"1.1"})");
}

TEST(JsonTable, ReadsWhatItCanAndLeavesTheRestAbsent) {
    const auto t = recordTable(false);
    auto in = *plat::json::parse(R"({
        "user_name": 12345, "flag": "Yes", "mode": "7", "unknown": 1, "action": null,
        "items": [{"name": true, "item_size": "2048"}, 3, {"item_size": "big"}],
        "first": {"name": "n"}, "raw": {"k": [1]}, "live": "ignored"})");
    Record r;
    // Set beforehand, so the test can tell a null that clears the field from a null that is passed
    // over.
    r.action = "was set";
    ASSERT_TRUE(t.read(in, r));
    EXPECT_EQ(r.userName, "12345");  // a number for a text field
    EXPECT_EQ(r.flag, true);
    EXPECT_EQ(r.mode, 7);     // a numeric text for an integer
    EXPECT_FALSE(r.action);   // null makes it absent
    EXPECT_FALSE(r.version);  // absent key
    ASSERT_TRUE(r.items);
    ASSERT_EQ(r.items->size(), 2u);  // the element that is no object is skipped
    // A JSON true read into a text field becomes "1".
    EXPECT_EQ((*r.items)[0].name, "1");
    EXPECT_EQ((*r.items)[0].size->toInt64(), 2048);
    // An unreadable member costs only itself: the item stays in the list with its size absent.
    EXPECT_FALSE((*r.items)[1].size);  // "big" is no number
    ASSERT_TRUE(r.first);
    EXPECT_EQ(r.first->name, "n");
    EXPECT_EQ(plat::json::write(r.raw), R"({"k":[1]})");

    // A value of the wrong shape leaves lists and records absent, integers as they were.
    Record s;
    // Not 0, so that a value left alone can be told from one reset to its default.
    s.mode = 3;
    // read() still reports success, because a field of the wrong shape does not fail the whole
    // record.
    ASSERT_TRUE(t.read(*plat::json::parse(R"({"items":{},"first":[],"mode":"x"})"), s));
    EXPECT_FALSE(s.items);
    EXPECT_FALSE(s.first);
    EXPECT_EQ(s.mode, 3);

    // Only an object is read.
    Record u;
    u.userName = "kept";
    // Refused before any field is touched, so the earlier user name stays.
    EXPECT_FALSE(t.read(*plat::json::parse("[1]"), u));
    EXPECT_EQ(u.userName, "kept");
    EXPECT_FALSE(plat::json::makeRecord<Item>(Json::Value("x")));
    // An empty object is enough to make a record, with its fields absent; a JSON value that is no
    // object, like the text above, gives none.
    EXPECT_TRUE(plat::json::makeRecord<Item>(Json::Value(Json::objectValue)));
}

}  // namespace
