/*
 * Decides from the last stored usage record whether its counters are due, sends them, and on an
 * accepted reply writes the record back with zero counters and a new upload day. The day text in
 * the record drives everything: dayStart() turns it into the moment it falls due and periodOf()
 * into the month reported. Both go through parseDay(), so a malformed day means no upload.
 */
#include "shell/VBUserOperationUpload.h"

#include <cstdio>
#include <ctime>
#include <random>

#include "platform/foundation/Clock.h"
#include "platform/foundation/Log.h"
#include "platform/store/Store.h"
#include "session/VBTimeOperationTool.h"
#include "session/VBUserOperationDataRequest.h"
#include "session/VBUserOperationItem.h"

namespace {

constexpr int64_t kAccepted = 200;

struct Day {
    int year = 0;
    int month = 0;
    int day = 0;
};

// "yyyy-MM-dd" exactly: four digits, two, two, and a date that exists.
std::optional<Day> parseDay(const std::string& text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') {
        return std::nullopt;
    }
    // Checked before std::stoi, which would take a sign or a leading blank and throws on text
    // without a number.
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
        if (text[i] < '0' || text[i] > '9') {
            return std::nullopt;
        }
    }
    Day d;
    d.year = std::stoi(text.substr(0, 4));
    d.month = std::stoi(text.substr(5, 2));
    d.day = std::stoi(text.substr(8, 2));
    if (d.month < 1 || d.month > 12 || d.day < 1 || d.day > 31) {
        return std::nullopt;
    }
    std::tm tm{};
    tm.tm_year = d.year - 1900;
    tm.tm_mon = d.month - 1;
    tm.tm_mday = d.day;
    // Noon keeps a clock change around midnight from moving the date, which would make a real day
    // look rolled over.
    tm.tm_hour = 12;
    tm.tm_isdst = -1;
    std::mktime(&tm);
    // A day past the month's end (2024-02-30) rolls over: not a date.
    if (tm.tm_mday != d.day || tm.tm_mon != d.month - 1) {
        return std::nullopt;
    }
    return d;
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> VBUserOperationUpload::dayStart(
    const std::string& day) {
    auto d = parseDay(day);
    if (!d) {
        return std::nullopt;
    }
    std::tm tm{};
    tm.tm_year = d->year - 1900;
    tm.tm_mon = d->month - 1;
    tm.tm_mday = d->day;
    // Lets mktime work out whether summer time applies on that day.
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

std::optional<std::string> VBUserOperationUpload::periodOf(const std::string& day) {
    auto d = parseDay(day);
    if (!d) {
        return std::nullopt;
    }
    // "2024-01-12" gives "2023-12-01"; "2024-03-10" gives "2024-02-01".
    long year = d->month == 1 ? d->year - 1 : d->year;
    long month = d->month == 1 ? 12 : d->month - 1;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%ld-%02ld-01", year, month);
    return std::string(buf);
}

std::string VBUserOperationUpload::nextUploadDate(std::chrono::system_clock::time_point now) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&secs, &local);
    const long year = local.tm_year + 1900;
    const long month = local.tm_mon + 1;
    std::random_device rd;
    std::uniform_int_distribution<int> pick(0, 4);
    // With `now` on 2024-12-05 and 3 drawn, the day is 13 and the result "2025-01-13". No month is
    // too short for these days, so no clamping is needed.
    const long day = 10 + pick(rd);
    char date[64];
    std::snprintf(date, sizeof date, "%ld-%02ld-%02ld", month == 12 ? year + 1 : year,
                  month == 12 ? 1L : month + 1, day);
    return date;
}

void VBUserOperationUpload::uploadIfDue() {
    auto opened = plat::store::Database::openDefault();
    if (!opened) {
        plat::logf("realm error : %s", opened.error().describe().c_str());
        return;
    }
    auto items = (*opened)->objects<VBUserOperationItem>().all();
    if (items.empty()) {
        return;
    }
    const VBUserOperationItem item = items.back();
    const auto now = plat::wallNow();
    auto due = dayStart(item.uploadDate);
    // A record dated 2024-05-12 is due from just after local midnight of that day and stays due on
    // later days until a reply is accepted.
    if (!due || !(*due < now)) {
        return;
    }
    VBUserOperationBodyParam body;
    body.collectTime = VBTimeOperationTool::currentTimeText();
    // Safe to dereference: dayStart() has already parsed the same text.
    const std::string period = *periodOf(item.uploadDate);
    for (auto [key, value] : {std::pair{"pcOpenTimes", item.appOpenCount},
                              std::pair{"pcShareSpaceClickTimes", item.appShareSpaceCount}}) {
        VBUserOperationBodyItem entry;
        entry.key = key;
        entry.value = double(value);
        entry.date = period;
        body.index.push_back(entry);
    }
    const std::string itemID = item.itemID;
    // The reply comes after this method may have returned, so it captures the record's id alone
    // and opens the database again.
    VBUserOperationDataRequest::uploadUserOperationDataWithBody(
        body,
        [itemID](const std::optional<VBUserOperationResult>& result) {
            // A reply that gave no result is logged as -1.
            if (!result || result->code != kAccepted) {
                plat::logf("usage upload answered %lld: nothing changed",
                           static_cast<long long>(result ? result->code : -1));
                return;
            }
            auto db = plat::store::Database::openDefault();
            if (!db) {
                plat::logf("realm error : %s", db.error().describe().c_str());
                return;
            }
            // The record as stored now (a launch may have counted meanwhile).
            auto stored = (*db)
                              ->objects<VBUserOperationItem>()
                              .where(plat::store::field("itemID") == itemID)
                              .all();
            if (stored.empty()) {
                return;
            }
            // Starts from the stored record so that the fields not set here keep their values.
            VBUserOperationItem next = stored.back();
            next.appOpenCount = 0;
            next.appShareSpaceCount = 0;
            next.uploadDate = nextUploadDate(plat::wallNow());
            plat::Status st = (*db)->write([&] { (*db)->addOrUpdate(next); });
            if (!st) {
                plat::logf("realm error : %s", st.error().describe().c_str());
            }
        },
        [](const plat::Error& error) {
            plat::logf("usage upload failed: %s", error.describe().c_str());
        });
}
