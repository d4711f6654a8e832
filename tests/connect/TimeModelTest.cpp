// The client's clock as the box wants it, in zones of every kind, and the time-zone list.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>

#include "connect/VBM5TimeModel.h"
#include "connect/VBM5TimeZoneXMLTool.h"
#include "platform/foundation/VirtualClock.h"

namespace {

// timegm reads the fields as UTC whatever TZ says, so the instants used here don't move when a
// test changes the zone. tm_year counts from 1900 and tm_mon from 0: utc(2026, 7, 1) stores 126
// and 6, and the default hour makes it noon.
std::chrono::system_clock::time_point utc(int y, int mo, int d, int h = 12) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    return std::chrono::system_clock::from_time_t(timegm(&tm));
}

class TimeModelTest : public ::testing::Test {
  protected:
    // The value is copied into a string because a later setenv may invalidate the pointer getenv
    // returned. An unset TZ is kept as nullopt, which is distinct from a TZ set to an empty
    // string.
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        savedTz = tz ? std::optional<std::string>(tz) : std::nullopt;
    }
    // TZ belongs to the whole process, so without this the next test would run in whatever zone
    // the last one chose.
    void TearDown() override {
        if (savedTz) {
            ::setenv("TZ", savedTz->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
    }
    std::optional<std::string> savedTz;
    plat::testing::VirtualClock clock;
};

TEST_F(TimeModelTest, TheComputersZoneInTheBoxNotation) {
    struct Case {
        const char* zone;
        std::chrono::system_clock::time_point when;
        // Hours as a decimal fraction, where the GMT text has hours and minutes: 5 h 45 min is
        // "UTC+5.75" here and "GMT+5:45" there. Zero has no sign here but a plus in the GMT text.
        const char* utcText;
        const char* gmtText;
        const char* localNameStart;  // "" when no entry of the list may match
    };
    // St Johns appears twice because the offset depends on the instant: -3:30 in January, -2:30
    // under summer time in July. The expected list name stays at GMT-03:30 in both rows.
    const Case cases[] = {
        {"Asia/Shanghai", utc(2026, 7, 1), "UTC+8.00", "GMT+8:00", "(GMT+08:00) 北京"},
        {"UTC", utc(2026, 7, 1), "UTC0.00", "GMT+0:00", "(GMT+00:00)"},
        {"America/St_Johns", utc(2026, 1, 15), "UTC-3.50", "GMT-3:30", "(GMT-03:30) St Johns"},
        {"America/St_Johns", utc(2026, 7, 15), "UTC-2.50", "GMT-2:30", "(GMT-03:30) St Johns"},
        {"Asia/Kathmandu", utc(2026, 3, 1), "UTC+5.75", "GMT+5:45", "(GMT+05:45) Kathmandu"},
        {"America/Chicago", utc(2026, 1, 15), "UTC-6.00", "GMT-6:00", "(GMT-06:00) Chicago"},
    };
    for (const auto& c : cases) {
        ::setenv("TZ", c.zone, 1);
        // Zone and wall time must both be set before currentTimeModel is called, since the
        // expected offset follows from the two together.
        clock.setWallTime(c.when);
        VBM5TimeModel m = VBM5TimeModel::currentTimeModel();
        EXPECT_EQ(m.deviceUTCString(), c.utcText) << c.zone;
        EXPECT_EQ(m.systemGMTString(), c.gmtText) << c.zone;
        EXPECT_EQ(m.cityName(), c.zone);
        // rfind with position 0 can only match at the very start, so this is a prefix test; the
        // rest of the name is left open and printed on failure.
        EXPECT_EQ(m.localName().rfind(c.localNameStart, 0), 0u) << c.zone << ": " << m.localName();
        EXPECT_DOUBLE_EQ(m.timeInterval(),
                         std::chrono::duration<double>(c.when.time_since_epoch()).count());
        Json::Value j = m.toJson();
        // The JSON carries the decimal UTC text, not the GMT one.
        EXPECT_EQ(j["time_zone"].asString(), c.utcText);
        EXPECT_EQ(j["time_city"].asString(), c.zone);
        EXPECT_DOUBLE_EQ(j["time"].asDouble(), m.timeInterval());
    }
}

TEST_F(TimeModelTest, TwoModelsASecondApartDifferOnlyInTime) {
    ::setenv("TZ", "Asia/Shanghai", 1);
    clock.setWallTime(utc(2026, 5, 1));
    VBM5TimeModel a = VBM5TimeModel::currentTimeModel();
    clock.advance(1);
    VBM5TimeModel b = VBM5TimeModel::currentTimeModel();
    // Both instants are whole seconds, which a double holds exactly, so the difference is exactly
    // 1.0.
    EXPECT_DOUBLE_EQ(b.timeInterval() - a.timeInterval(), 1.0);
    EXPECT_EQ(a.deviceUTCString(), b.deviceUTCString());
    EXPECT_EQ(a.cityName(), b.cityName());
    EXPECT_EQ(a.localName(), b.localName());
}

// The sign can't be taken from the hour number: in "UTC-0.50" the hours are -0, which as an
// integer equals 0 and loses the minus. The right reading is -30 minutes, so the epoch shows as
// 23:30 on the day before, while "UTC+0.50" gives 00:30.
TEST_F(TimeModelTest, OffsetTextsTakeTheirSignFromTheText) {
    struct Case {
        const char* text;
        const char* gmt;
        int minutes;
        const char* epochShown;  // 1970-01-01 00:00 UTC in that zone
    };
    const Case cases[] = {
        {"UTC+8.00", "GMT+8:00", 480, "1970.01.01 08:00"},
        {"UTC-0.50", "GMT-0:30", -30, "1969.12.31 23:30"},
        {"UTC+0.50", "GMT+0:30", 30, "1970.01.01 00:30"},
        {"UTC-3.50", "GMT-3:30", -210, "1969.12.31 20:30"},
        {"UTC+5.75", "GMT+5:45", 345, "1970.01.01 05:45"},
        {"UTC0.00", "GMT+0:00", 0, "1970.01.01 00:00"},
        {"UTC-12.00", "GMT-12:00", -720, "1969.12.31 12:00"},
    };
    for (const auto& c : cases) {
        VBM5TimeModel m;
        // With the time at the epoch, timeString shows nothing but the offset, and negative
        // offsets also have to cross back over the day, month and year.
        m.setTimeInterval(0);
        m.setDeviceUTCString(c.text);
        EXPECT_EQ(m.systemGMTString(), c.gmt) << c.text;
        // This must be an ASSERT, as the next line dereferences the optional.
        ASSERT_TRUE(m.fixedOffsetMinutes()) << c.text;
        EXPECT_EQ(*m.fixedOffsetMinutes(), c.minutes) << c.text;
        EXPECT_EQ(m.timeString(), c.epochShown) << c.text;
    }
    // A text without a number must give no offset at all, which callers can tell apart from an
    // offset of 0.
    VBM5TimeModel bad;
    bad.setDeviceUTCString("UTCabc");
    EXPECT_FALSE(bad.fixedOffsetMinutes());
}

TEST_F(TimeModelTest, TimeStringsFollowTheFormatAndReadBack) {
    VBM5TimeModel m;
    m.setDeviceUTCString("UTC+8.00");
    m.setTimeInterval(1767225600.75);  // 2026-01-01 00:00:00.75 UTC
    EXPECT_EQ(m.timeString(), "2026.01.01 08:00");
    // Setting a format reads the current text again with it. The .75 proves that the time was left
    // alone, because a time rebuilt from a text in minutes would have lost it.
    m.setFormatterString("yyyy-MM-dd HH:mm:ss");  // the old text does not match: time kept
    EXPECT_DOUBLE_EQ(m.timeInterval(), 1767225600.75);
    m.setTimeString("2026-01-01 08:00:00");
    m.setFormatterString("yyyy-MM-dd HH:mm:ss");  // read again with the same format
    // The text has whole seconds only, so the fraction is gone once it has been read.
    EXPECT_DOUBLE_EQ(m.timeInterval(), 1767225600);
    m.setTimeString("2026-02-03 04:05:06");
    // 04:05:06 on 3 February at UTC+8 is 20:05:06 UTC on 2 February, 32 days and 72306 seconds
    // after 1767225600.
    EXPECT_DOUBLE_EQ(m.timeInterval(), 1770062706);
    m.setTimeString("not a date");  // kept, the time unchanged
    EXPECT_EQ(m.timeString(), "not a date");
    EXPECT_DOUBLE_EQ(m.timeInterval(), 1770062706);
}

TEST(TimeZoneListTest, DocumentsOfEveryShape) {
    struct Case {
        const char* name;
        std::string xml;
        std::vector<std::pair<std::string, std::string>> entries;  // zone, name
    };
    // Shanghai and Chicago are both abbreviated CST, so the second case fails if zones are told
    // apart by abbreviation. The cases also fix that an unknown identifier empties the zone but
    // keeps the entry, and that broken input keeps the entries completed before the break.
    const std::vector<Case> cases{
        {"only the root", "<resources/>", {}},
        {"two zones sharing an abbreviation, in document order",
         R"(<resources><tz id="Asia/Shanghai" name="A"/><tz id="America/Chicago" name="B"/></resources>)",
         {{"Asia/Shanghai", "A"}, {"America/Chicago", "B"}}},
        {"another root is an entry too",
         R"(<zones id="UTC" name="root"><z id="UTC"/></zones>)",
         {{"UTC", "root"}, {"UTC", ""}}},
        {"unknown and hostile identifiers keep the entry without a zone",
         R"(<resources><a id="Mars/Olympus" name="m"/><b id="../../etc/passwd" name="p"/></resources>)",
         {{"", "m"}, {"", "p"}}},
        {"a parse error keeps what was read before it",
         R"(<resources><a id="UTC" name="u"/><b id="Asia/Tokyo" name="t"/><c id=>)",
         {{"UTC", "u"}, {"Asia/Tokyo", "t"}}},
        {"cut in the middle",
         R"(<resources><a id="UTC" name="u"/><b id="Asia/Tok)",
         {{"UTC", "u"}}},
        {"not XML at all", "\xff\xfe garbage", {}},
        {"an entity declaration is refused",
         "<!DOCTYPE r [<!ENTITY x \"xx\">]><resources><a id=\"UTC\" name=\"&x;\"/></resources>",
         {}},
    };
    for (const auto& c : cases) {
        auto tool = VBM5TimeZoneXMLTool::fromData(c.xml);
        // ASSERT leaves the whole test on a wrong count, so the loop below never indexes past the
        // end of the list.
        ASSERT_EQ(tool.timeZones().size(), c.entries.size()) << c.name;
        for (size_t i = 0; i < c.entries.size(); ++i) {
            EXPECT_EQ(tool.timeZones()[i].timeZone, c.entries[i].first) << c.name;
            // value_or makes a missing name and an empty one compare equal; the inner element of
            // the "another root" case has no name attribute.
            EXPECT_EQ(tool.timeZones()[i].localName.value_or(""), c.entries[i].second) << c.name;
        }
    }
}

TEST(TimeZoneListTest, TheShippedListIsReadableAndNamesChinaFirst) {
    VBM5TimeZoneXMLTool tool;
    // Besides checking the size, this guards the front() call below against an empty list, and it
    // prints the path to look at when loading failed.
    ASSERT_GT(tool.timeZones().size(), 200u) << VBM5TimeZoneXMLTool::resourcePath();
    EXPECT_EQ(tool.timeZones().front().timeZone, "Asia/Shanghai");
    for (const auto& z : tool.timeZones()) {
        EXPECT_FALSE(z.timeZone.empty()) << z.localName.value_or("?");
        EXPECT_TRUE(z.localName && !z.localName->empty());
    }
}

}  // namespace
