// Path encoding, file kinds, size and progress texts, time stamps.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "platform/foundation/VirtualClock.h"
#include "session/VBDetailTypeTool.h"
#include "session/VBFileOperation.h"
#include "session/VBRandomTool.h"
#include "session/VBSizeOperationTool.h"
#include "session/VBStringEncodeTool.h"
#include "session/VBTimeOperationTool.h"

namespace {

// The two encoders differ only in the slash, which stringEncode keeps and stringWithSlashEncode
// turns into %2F. Other text is encoded byte by byte in upper-case hex, so 照 becomes %E7%85%A7. A
// space becomes %20 rather than a plus sign, and ~ is encoded although !'()*-._ are not.
TEST(VBStringEncodeTool, EncodesForAQueryString) {
    struct Case {
        const char* in;
        const char* encoded;
        const char* slashEncoded;
    } cases[] = {
        {"/a b/c&d.txt", "/a%20b/c%26d.txt", "%2Fa%20b%2Fc%26d.txt"},
        {"照片/1+1=2.jpg", "%E7%85%A7%E7%89%87/1%2B1%3D2.jpg",
         "%E7%85%A7%E7%89%87%2F1%2B1%3D2.jpg"},
        {"GMT+08:00", "GMT%2B08%3A00", "GMT%2B08%3A00"},
        {"/x~y/(1).txt", "/x%7Ey/(1).txt", "%2Fx%7Ey%2F(1).txt"},
        {"100%", "100%25", "100%25"},
        {"/", "/", "%2F"},
        {"", "", ""},
        {"a#b?c", "a%23b%3Fc", "a%23b%3Fc"},
        {"$&+,:;=?@~", "%24%26%2B%2C%3A%3B%3D%3F%40%7E", "%24%26%2B%2C%3A%3B%3D%3F%40%7E"},
        {"!'()*-._", "!'()*-._", "!'()*-._"},
        {"\"<>\\^`{|}", "%22%3C%3E%5C%5E%60%7B%7C%7D", "%22%3C%3E%5C%5E%60%7B%7C%7D"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(VBStringEncodeTool::stringEncode(c.in), c.encoded);
        EXPECT_EQ(VBStringEncodeTool::stringWithSlashEncode(c.in), c.slashEncoded);
    }
    // The length is passed explicitly because a string built from the bare literal would end at
    // the zero byte.
    EXPECT_EQ(VBStringEncodeTool::stringEncode(std::string("a\0b", 3)), "a%00b");
}

// Decoding is not the full inverse of encoding: a name with a space, a percent sign or Chinese
// characters does not come back as it was.
TEST(VBStringEncodeTool, DecodesOnlyTheElevenCodes) {
    EXPECT_EQ(VBStringEncodeTool::decodeWithString("%24%26%2B%2C%3A%3B%3D%3F%40%7E%2F"),
              "$&+,:;=?@~/");
    // Spaces, percent signs and non-ASCII stay encoded; lower-case codes are not decoded.
    EXPECT_EQ(VBStringEncodeTool::decodeWithString("a%20b%25%E7%85%A7%2f"), "a%20b%25%E7%85%A7%2f");
    // The round trip works here because the encoder changes only slash, plus, colon and tilde in
    // this text, and all four are among the decoded codes.
    EXPECT_EQ(VBStringEncodeTool::decodeWithString(
                  VBStringEncodeTool::stringWithSlashEncode("/GMT+08:00/x~y")),
              "/GMT+08:00/x~y");
}

// Only the last extension of the last path component counts, in any letter case: backup.tar.gz is
// judged by gz, dir.jpg/file has no extension, and a trailing slash is ignored. A name that is
// only .jpg still counts as a picture. The document type is 5 whenever the kind is not 1.
TEST(VBDetailTypeTool, KindFromTheExtension) {
    struct Case {
        const char* name;
        unsigned long kind;
        unsigned long docType;
    } cases[] = {
        {"Photo.JPG", 0, 5},
        {"photo.jpeg", 0, 5},
        {"/a/b/icon.Ico", 0, 5},
        {"Report.DOCX", 1, 0},
        {"a.pdf", 1, 1},
        {"slides.PPT", 1, 2},
        {"readme.txt", 1, 3},
        {"sheet.xlsx", 1, 4},
        {"film.mkv", 2, 5},
        {"x.QSV", 2, 5},
        {"song.mp3", 3, 5},
        {"song.flac", 5, 5},
        {"a.zip", 4, 5},
        {"backup.tar.gz", 5, 5},
        {"README", 5, 5},
        {"dir.jpg/file", 5, 5},
        {"/folder/pic.png/", 0, 5},
        {"name.", 5, 5},
        {".jpg", 0, 5},
        {"", 5, 5},
        {"照片.JPEG", 0, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VBDetailTypeTool::fileTypeWithFileName(c.name), c.kind);
        EXPECT_EQ(VBDetailTypeTool::documentSubTypeWithFileName(c.name), c.docType);
    }
    // Both sides are compared without regard to case, but as whole extensions: jp does not match
    // jpg, and an empty list matches nothing, not even an empty extension.
    EXPECT_TRUE(VBDetailTypeTool::judgeFileType({"jpg", "PNG"}, "png"));
    EXPECT_FALSE(VBDetailTypeTool::judgeFileType({"jpg"}, "jp"));
    EXPECT_FALSE(VBDetailTypeTool::judgeFileType({}, ""));
}

// The unit is chosen before rounding: 1048575 / 1024 is 1023.999, still KB, and prints as 1024.0.
// The largest uint64_t becomes 2^64 as a double, which is 16 times 2^60. YB is the last unit, so
// larger values just get a larger number.
TEST(VBSizeOperationTool, OneDecimalWithTheUnit) {
    struct Case {
        double value;
        const char* text;
    } cases[] = {
        {0, "0.0 B"},
        {500, "500.0 B"},
        {1023, "1023.0 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {1048575, "1024.0 KB"},  // the format's rounding, not a change of unit
        {1048576, "1.0 MB"},
        {1099511627776.0, "1.0 TB"},
        {double(std::numeric_limits<uint64_t>::max()), "16.0 EB"},
        {1.2089258196146292e24 * 2048, "2048.0 YB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(VBSizeOperationTool::transformedValue(c.value), c.text);
    }
}

// Unlike VBSizeOperationTool, this text has no space before the unit and shows plain bytes without
// decimals. Here too the unit is chosen before rounding, so 1073741823 stays in MB.
TEST(VBFileOperation, TwoDecimalSizeAndProgressTexts) {
    VBFileOperation op;
    struct Size {
        int64_t n;
        const char* text;
    } sizes[] = {
        {0, "0B"},
        {1023, "1023B"},
        {1024, "1.00KB"},
        {1048575, "1024.00KB"},
        {1048576, "1.00MB"},
        {1073741823, "1024.00MB"},
        {1073741824, "1.00GB"},
        {5000000000, "4.66GB"},
    };
    for (const auto& c : sizes) {
        SCOPED_TRACE(c.n);
        EXPECT_EQ(op.fileShowSizeFromInt64Size(c.n), c.text);
    }
    // The total picks the unit for both halves: 512000 of 2097152 is shown as 0.49MB, not
    // 500.00KB. Rounding can make an unfinished transfer look further on, as 1023 / 1024 = 0.999
    // prints as 1.00KB.
    struct Progress {
        int64_t done, total;
        const char* text;
    } progress[] = {
        {0, 0, "0B/0B"},
        {100, 500, "100B/500B"},
        {512000, 2097152, "0.49MB/2.00MB"},
        {int64_t(3) << 30, int64_t(4) << 30, "3.00GB/4.00GB"},
        {1023, 2048, "1.00KB/2.00KB"},
    };
    for (const auto& c : progress) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(op.progressStrWithTransmitted(c.done, c.total), c.text);
    }
}

// The fractions are quarters of a second, which a double holds exactly at this size. advance()
// moves the wall time along with the virtual clock.
TEST(TimeStamps, SecondsSince1970WithTheFraction) {
    plat::testing::VirtualClock clock;
    clock.setWallTime(
        std::chrono::system_clock::time_point(std::chrono::milliseconds(1715000000250)));
    EXPECT_DOUBLE_EQ(VBTimeOperationTool::currentTimeStamp(), 1715000000.25);
    clock.advance(0.5);
    EXPECT_DOUBLE_EQ(VBTimeOperationTool::currentTimeStamp(), 1715000000.75);
    // The task id is the same clock reading, fraction included.
    EXPECT_DOUBLE_EQ(VBRandomTool::taskIdFromCurrentTimeStamp(), 1715000000.75);
}

}  // namespace
