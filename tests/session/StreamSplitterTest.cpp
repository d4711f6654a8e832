// The streamed-JSON splitter: values found whole and in order, whatever the chunk boundaries.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "session/VBJsonStreamSplitter.h"

namespace {

using Status = VBJsonStreamSplitter::Status;

// The splitter's callback captures this, so a Collect has to stay where it was constructed: a
// copied or moved one would still append to the first object's values. values is declared before
// splitter, so it exists before the callback can run and is destroyed after it.
struct Collect {
    std::vector<std::string> values;
    VBJsonStreamSplitter splitter;
    explicit Collect(size_t max = VBJsonStreamSplitter::kDefaultMaxValueBytes)
        : splitter(
              [this](std::string_view v) {
                  // The view's bytes are copied into an owned string, so the collected values
                  // don't depend on how long the view stays valid.
                  values.emplace_back(v);
                  return true;
              },
              max) {}
};

// Objects that trip a naive splitter: escaped quotes and backslashes, braces and brackets in
// strings, Chinese in UTF-8, \u escapes, nesting, an array at the top, blanks between values.
const std::vector<std::string> kTricky = {
    R"({"code":0,"name":"a\"}b","x":"\\"})",
    R"({"list":[{"n":"{[\"]}"},{"n":"文件夹\\\"}"}],"u":"\u4e2d\u6587\"\\u"})",
    R"([1,{"a":"]"},"}"])",
    R"({"path":"/drives/disk_a/照片 2024/{x}","size":123,"e":{}})",
    "{\"tab\":\"\\t\",\"nl\":\"a\\nb\",\"empty\":\"\"}",
};

// The gap also follows the last value, so a stream with a non-empty gap ends in blanks, and an
// empty gap puts the values directly back to back.
std::string joined(const std::vector<std::string>& values, const std::string& gap) {
    std::string s;
    for (const auto& v : values) {
        s += v + gap;
    }
    return s;
}

TEST(StreamSplitterTest, EveryCutOfASmallStreamGivesTheSameValues) {
    for (const std::string& gap : {std::string(), std::string(" \r\n\t")}) {
        const std::string stream = joined(kTricky, gap);
        for (size_t a = 0; a <= stream.size(); ++a) {
            // Two pieces at every position, and a third cut a few bytes later.
            for (size_t b : {a, std::min(stream.size(), a + 3)}) {
                Collect c;
                ASSERT_EQ(c.splitter.feed(std::string_view(stream).substr(0, a)), Status::Ok);
                ASSERT_EQ(c.splitter.feed(std::string_view(stream).substr(a, b - a)), Status::Ok);
                ASSERT_EQ(c.splitter.feed(std::string_view(stream).substr(b)), Status::Ok);
                ASSERT_EQ(c.splitter.finish(), Status::Ok);
                ASSERT_EQ(c.values, kTricky) << "cut at " << a << "," << b;
                // Nothing may stay buffered after the last value, also when the stream ends in the
                // blanks of the gap.
                EXPECT_EQ(c.splitter.pendingBytes(), 0u);
            }
        }
    }
}

// With one byte per call, the nesting depth, the string state and a started escape all have to
// survive from one feed() to the next.
TEST(StreamSplitterTest, ByteByByteAndAllAtOnce) {
    const std::string stream = joined(kTricky, "\n");
    Collect bytes;
    for (char ch : stream) {
        ASSERT_EQ(bytes.splitter.feed(std::string_view(&ch, 1)), Status::Ok);
    }
    // Compared without a finish(): the feeds alone must have delivered the last value.
    EXPECT_EQ(bytes.values, kTricky);
    Collect whole;
    ASSERT_EQ(whole.splitter.feed(stream), Status::Ok);
    EXPECT_EQ(whole.values, kTricky);  // several values of one chunk are all delivered
}

// If the 0x5C in b were read as an escape, its closing quote would be skipped, the later quotes
// would swap roles, and the brace inside "}" would end the value too early. In c the pair 0xD6
// 0xD0 is complete, so the backslash after it is a real escape and must not be paired with 0xD0.
TEST(StreamSplitterTest, GbkSecondByteBackslashIsNoEscape) {
    // "乗" in GBK is 0x81 0x5C: its second byte is a backslash. In a value that is no UTF-8,
    // the closing quote after it must end the string.
    const std::string gbkName = "\xd6\xd0\xce\xc4\x81\x5c";  // 中文乗
    const std::string a = "{\"name\":\"" + gbkName + "\",\"n\":1}";
    const std::string b = "{\"name\":\"\x81\x5c\",\"n\":\"}\"}";
    // A real escape after a GBK character still escapes.
    const std::string c = "{\"name\":\"\xd6\xd0\\\"}\\\\\",\"n\":3}";
    const std::string stream = a + b + c;
    // Cut 14 falls between 0x81 and 0x5C of the first value, so the splitter must remember across
    // calls that it has seen a first byte.
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        Collect col;
        // The results of both feeds are left unchecked because a failure is kept and shows in
        // finish().
        col.splitter.feed(std::string_view(stream).substr(0, cut));
        col.splitter.feed(std::string_view(stream).substr(cut));
        ASSERT_EQ(col.splitter.finish(), Status::Ok) << cut;
        ASSERT_EQ(col.values, (std::vector<std::string>{a, b, c})) << "cut at " << cut;
    }
}

// The fixed seed repeats the same chunk sizes on every run. Chunks of 1 byte to 64 KiB either
// split an entry or hold many of them.
TEST(StreamSplitterTest, LargeStreamInSeededRandomChunks) {
    std::mt19937 rng(20260312);
    std::string stream;
    std::vector<size_t> ends;
    const int kEntries = 200000;
    for (int i = 0; i < kEntries; ++i) {
        stream += "{\"code\":0,\"name\":\"文件\\\"{" + std::to_string(i) +
                  "}\\\\\",\"list\":[{\"size\":" + std::to_string(i * 7) + "}]}";
        // Each end is the offset just past the entry's closing brace, taken before the optional
        // newline, so it can serve as the expected boundary below.
        ends.push_back(stream.size());
        if (i % 3 == 0) {
            stream += "\n";
        }
    }
    Collect c;
    size_t pos = 0;
    std::uniform_int_distribution<size_t> size(1, 64 * 1024);
    for (int guard = 0; pos < stream.size() && guard < 10000000; ++guard) {
        const size_t n = std::min(size(rng), stream.size() - pos);
        ASSERT_EQ(c.splitter.feed(std::string_view(stream).substr(pos, n)), Status::Ok);
        pos += n;
    }
    ASSERT_EQ(c.splitter.finish(), Status::Ok);
    ASSERT_EQ(c.values.size(), size_t(kEntries));
    size_t begin = 0;
    for (int i = 0; i < kEntries; ++i) {
        // Only every third entry is followed by a newline. It belongs to no value and is skipped
        // before the expected text is cut out of the stream.
        while (stream[begin] == '\n') {
            ++begin;
        }
        ASSERT_EQ(c.values[size_t(i)], stream.substr(begin, ends[size_t(i)] - begin)) << i;
        begin = ends[size_t(i)];
    }
}

TEST(StreamSplitterTest, BadStreamsFail) {
    // atFeed and atFinish differ for a cut stream, since only finish() can know that no more bytes
    // will come. values counts what was delivered before the failure. In the last case {"a":1} has
    // 7 bytes and fits the limit of 12, while the second value would need 18.
    struct Case {
        const char* name;
        std::string stream;
        size_t max;
        Status atFeed;
        Status atFinish;
        size_t values;
    };
    const std::vector<Case> cases = {
        {"blanks only", " \n\r\t ", 1 << 20, Status::Ok, Status::Ok, 0},
        {"an HTML page", "<html>502</html>", 1 << 20, Status::Garbage, Status::Garbage, 0},
        {"garbage after a value", "{\"a\":1} x{\"b\":2}", 1 << 20, Status::Garbage, Status::Garbage,
         1},
        {"a number at the top", "{}42", 1 << 20, Status::Garbage, Status::Garbage, 1},
        {"cut inside a value", "{\"a\":1}{\"b\":\"}", 1 << 20, Status::Ok, Status::Unfinished, 1},
        {"cut inside a string", "{\"a\":\"x\\", 1 << 20, Status::Ok, Status::Unfinished, 0},
        {"longer than allowed", "{\"a\":1}{\"b\":\"0123456789\"}", 12, Status::TooLong,
         Status::TooLong, 1},
    };
    for (const Case& k : cases) {
        Collect c(k.max);
        EXPECT_EQ(c.splitter.feed(k.stream), k.atFeed) << k.name;
        EXPECT_EQ(c.splitter.finish(), k.atFinish) << k.name;
        EXPECT_EQ(c.values.size(), k.values) << k.name;
        // A failed splitter stays failed.
        if (k.atFinish != Status::Ok) {
            // This covers Unfinished too: feed() had returned Ok for those streams, but after
            // finish() has reported the cut even a complete {} is refused and not delivered.
            EXPECT_EQ(c.splitter.feed("{}"), k.atFinish) << k.name;
            EXPECT_EQ(c.values.size(), k.values) << k.name;
        }
    }
}

}  // namespace
