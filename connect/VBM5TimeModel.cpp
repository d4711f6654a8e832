/*
 * Converts between a moment, a zone and the texts that describe them. currentTimeModel() finds the
 * computer's zone, reads the clock once and calls setTimezone(), which writes the offset text;
 * setDeviceUTCString() parses that text back into a fixed offset in minutes. setTimeInterval() and
 * setTimeString() then convert between seconds since 1970 and formatted text through
 * shownOffsetSeconds(). timeSet_ records whether a time exists, so a change of offset rewrites the
 * text only when there is one.
 */
#include "connect/VBM5TimeModel.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "connect/VBM5TimeZoneXMLTool.h"
#include "connect/VBZoneInfo.h"
#include "platform/foundation/Clock.h"

namespace {

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    // The year is counted from March, which puts the leap day last; January and February therefore
    // belong to the year before.
    y -= m <= 2;
    // An era is 400 years or 146097 days. The adjustment makes the division round down for
    // negative years: -1 falls in era -1 as year 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // March becomes month 0, and the formula gives the days before each month: 0, 31, 61, 92. The
    // -3 wraps in unsigned arithmetic and the sum still comes out right.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the day number of 1970-01-01 counted from 0000-03-01. For 2024-03-01: era 5, year
    // 24, day 0 give 730485 + 8766 - 719468 = 19783.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes the leap days out before dividing by 365. Day 19783 gives doe 8766, and (8766 - 6) /
    // 365 = 24, so the year is 2024 again.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

int64_t floorSeconds(double t) {
    // Converting a double outside the integer's range is undefined, so such values and NaN become
    // 0. Floor puts -0.5 in second -1, where a plain cast would give 0.
    if (!std::isfinite(t) || t > 9.0e15 || t < -9.0e15)
        return 0;
    return static_cast<int64_t>(std::floor(t));
}

std::string format(const std::string& fmt, int64_t local) {
    // Rounds down for times before 1970: -1 is day -1 with 86399 seconds, shown as 23:59:59.
    const int64_t days = (local >= 0 ? local : local - 86399) / 86400;
    const int64_t secs = local - days * 86400;
    int64_t y;
    unsigned mo, d;
    civilFromDays(days, y, mo, d);
    const int hh = static_cast<int>(secs / 3600), mi = static_cast<int>(secs / 60 % 60),
              ss = static_cast<int>(secs % 60);
    std::string out;
    char buf[32];
    for (size_t i = 0; i < fmt.size();) {
        auto is = [&](const char* tok) { return fmt.compare(i, std::strlen(tok), tok) == 0; };
        if (is("yyyy")) {
            std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(y));
            i += 4;
        } else if (is("MM")) {
            std::snprintf(buf, sizeof buf, "%02u", mo);
            i += 2;
        } else if (is("dd")) {
            std::snprintf(buf, sizeof buf, "%02u", d);
            i += 2;
        } else if (is("HH")) {
            std::snprintf(buf, sizeof buf, "%02d", hh);
            i += 2;
        } else if (is("mm")) {
            std::snprintf(buf, sizeof buf, "%02d", mi);
            i += 2;
        } else if (is("ss")) {
            std::snprintf(buf, sizeof buf, "%02d", ss);
            i += 2;
        } else {
            // A character that starts no token is copied as it stands, byte by byte, so separators
            // and UTF-8 text pass through.
            buf[0] = fmt[i];
            buf[1] = '\0';
            ++i;
        }
        out += buf;
    }
    return out;
}

// Reads a text written with `fmt`; the local seconds, or false when it does not match.
bool parseLocal(const std::string& fmt, const std::string& text, int64_t& local) {
    // Parts the format does not name keep these values: "08:30" read with "HH:mm" gives 30600, on
    // 1970-01-01.
    int64_t y = 1970, mo = 1, d = 1, hh = 0, mi = 0, ss = 0;
    size_t t = 0;
    auto number = [&](size_t digits, int64_t& out) {
        // The digit count is exact, so "8:30" does not match "HH:mm".
        if (t + digits > text.size())
            return false;
        int64_t v = 0;
        for (size_t k = 0; k < digits; ++k) {
            char c = text[t + k];
            if (c < '0' || c > '9')
                return false;
            v = v * 10 + (c - '0');
        }
        out = v;
        t += digits;
        return true;
    };
    for (size_t i = 0; i < fmt.size();) {
        auto is = [&](const char* tok) { return fmt.compare(i, std::strlen(tok), tok) == 0; };
        bool ok;
        if (is("yyyy")) {
            ok = number(4, y), i += 4;
        } else if (is("MM")) {
            ok = number(2, mo), i += 2;
        } else if (is("dd")) {
            ok = number(2, d), i += 2;
        } else if (is("HH")) {
            ok = number(2, hh), i += 2;
        } else if (is("mm")) {
            ok = number(2, mi), i += 2;
        } else if (is("ss")) {
            ok = number(2, ss), i += 2;
        } else {
            ok = t < text.size() && text[t] == fmt[i];
            ++t, ++i;
        }
        if (!ok)
            return false;
    }
    // Text left over after the format is refused. Second 60 is accepted and counts as the first
    // second of the next minute.
    if (t != text.size() || mo < 1 || mo > 12 || d < 1 || d > 31 || hh > 23 || mi > 59 || ss > 60) {
        return false;
    }
    local = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
            hh * 3600 + mi * 60 + ss;
    return true;
}

}  // namespace

std::string VBM5TimeModel::systemZoneId() {
    // The sources are tried in order: TZ, the /etc/localtime link, /etc/timezone. A candidate
    // counts only if its zone data loads; otherwise the next one is tried, and "UTC" ends the
    // list.
    if (const char* tz = std::getenv("TZ"); tz && *tz) {
        std::string id = tz[0] == ':' ? tz + 1 : tz;
        if (knownZone(id))
            return id;
    }
    std::error_code ec;
    auto target = std::filesystem::read_symlink("/etc/localtime", ec);
    if (!ec) {
        std::string s = target.string();
        // The zone is the path after "zoneinfo/" (9 characters): /usr/share/zoneinfo/Asia/Shanghai
        // gives "Asia/Shanghai". Where /etc/localtime is a plain file, read_symlink reports an
        // error and this step is skipped.
        auto pos = s.find("zoneinfo/");
        if (pos != std::string::npos && knownZone(s.substr(pos + 9)))
            return s.substr(pos + 9);
    }
    std::ifstream in("/etc/timezone");
    std::string id;
    if (std::getline(in, id) && knownZone(id))
        return id;
    return "UTC";
}

bool VBM5TimeModel::knownZone(const std::string& zoneId) {
    return VBZoneInfo::load(zoneId) != nullptr;
}

int VBM5TimeModel::offsetSeconds(const std::string& zoneId, double at) {
    auto z = VBZoneInfo::load(zoneId);
    // An unknown zone counts as offset 0, the same as UTC.
    return z ? z->at(floorSeconds(at)).offsetSeconds : 0;
}

std::string VBM5TimeModel::abbreviation(const std::string& zoneId, double at) {
    auto z = VBZoneInfo::load(zoneId);
    return z ? z->at(floorSeconds(at)).abbreviation : std::string();
}

VBM5TimeModel VBM5TimeModel::currentTimeModel() {
    VBM5TimeModel m;
    const std::string zone = systemZoneId();
    const double now = plat::wallSecondsSince1970();
    // Set before setTimezone(), which would otherwise read the clock again for its offset.
    m.timeInterval_ = now;
    m.timeSet_ = true;
    m.setTimezone(zone);
    m.setTimeInterval(now);
    // The display name: the entry of the computer's own zone, else the first entry whose zone
    // has the same abbreviation now.
    const std::string abbr = abbreviation(zone, now);
    VBM5TimeZoneXMLTool tool;
    const VBM5TimeZone* byAbbr = nullptr;
    for (const auto& e : tool.timeZones()) {
        if (e.timeZone.empty() || !e.localName)
            continue;
        // An exact match replaces an abbreviation match found earlier, so the loop goes on after
        // the latter. Abbreviations are not unique: "CST" is used in both Shanghai and Chicago.
        if (e.timeZone == zone) {
            byAbbr = &e;
            break;
        }
        if (!byAbbr && !abbr.empty() && abbreviation(e.timeZone, now) == abbr)
            byAbbr = &e;
    }
    if (byAbbr)
        m.localName_ = *byAbbr->localName;
    // The identifier is kept here because setTimezone() has left the GMT text in timezone_.
    m.cityName_ = zone;
    return m;
}

void VBM5TimeModel::setTimezone(const std::string& zoneId) {
    // The offset depends on the date where summer time applies, so the model's own time is used
    // once it has one.
    const double at = timeSet_ ? timeInterval_ : plat::wallSecondsSince1970();
    const float hours = static_cast<float>(offsetSeconds(zoneId, at)) / 3600.0f;
    char buf[64];
    // Only positive offsets need a written plus sign: 28800 seconds give "UTC+8.00", -12600 give
    // "UTC-3.50" and 0 gives "UTC0.00".
    if (hours > 0) {
        std::snprintf(buf, sizeof buf, "UTC+%.2f", static_cast<double>(hours));
    } else {
        std::snprintf(buf, sizeof buf, "UTC%.2f", static_cast<double>(hours == 0 ? 0.0f : hours));
    }
    timezone_ = zoneId;
    fixedOffset_.reset();
    // Parsing the text replaces timezone_ with its GMT form and sets fixedOffset_. From then on
    // the offset stays put, even for a time on the other side of a summer time change.
    setDeviceUTCString(buf);
}

void VBM5TimeModel::setDeviceUTCString(const std::string& text) {
    deviceUTCString_ = text;
    std::string u = text;
    if (auto pos = u.find("UTC"); pos != std::string::npos)
        u.erase(pos, 3);
    size_t start = u.find_first_not_of(' ');
    u = start == std::string::npos ? std::string() : u.substr(start);
    const bool negative = !u.empty() && u[0] == '-';
    char* end = nullptr;
    const float f = std::strtof(u.c_str(), &end);
    // Text without a usable number, or beyond 24 hours, drops the fixed offset. With timezone_
    // empty, shownOffsetSeconds() falls back to the computer's zone, and an existing time is
    // written anew with it.
    if (end == u.c_str() || !std::isfinite(f) || std::fabs(f) > 24) {
        systemGMTString_.clear();
        fixedOffset_.reset();
        timezone_.clear();
        if (timeSet_)
            setTimeInterval(timeInterval_);
        return;
    }
    // Whole hours from the part before the first "."; minutes from the fraction of the value,
    // rounded up; the sign from the text itself (so "-0.50" stays west of UTC).
    long h = std::labs(std::strtol(u.substr(0, u.find('.')).c_str(), nullptr, 10));
    // "UTC+5.75" has h = 5 and 0.75 * 60 = 45, which gives "GMT+5:45" and a fixed offset of 345
    // minutes.
    long m = static_cast<long>(std::ceil(std::fabs(std::fabs(f) - static_cast<float>(h)) * 60.0f));
    // Rounding up can reach a full hour: 5.99 gives 60 minutes, carried over to 6:00.
    if (m >= 60) {
        h += m / 60;
        m %= 60;
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "GMT%s%ld:%02ld", negative ? "-" : "+", h, m);
    systemGMTString_ = buf;
    fixedOffset_ = static_cast<int>((negative ? -1 : 1) * (h * 60 + m));
    timezone_ = systemGMTString_;
    if (timeSet_)
        setTimeInterval(timeInterval_);
}

int VBM5TimeModel::shownOffsetSeconds(double t) const {
    // A fixed offset, kept in minutes, wins over the zone's rules; without one the offset is
    // looked up for the moment t.
    if (fixedOffset_)
        return *fixedOffset_ * 60;
    return offsetSeconds(timezone_.empty() ? systemZoneId() : timezone_, t);
}

void VBM5TimeModel::setTimeInterval(double t) {
    timeInterval_ = t;
    timeSet_ = true;
    // format() knows no zones, so the offset is added first: time 0 at GMT+8:00 is formatted as
    // 28800, which is 08:00 on 1970-01-01.
    timeString_ = format(formatterString_, floorSeconds(t) + shownOffsetSeconds(t));
}

void VBM5TimeModel::setTimeString(const std::string& text) {
    timeString_ = text;
    int64_t local = 0;
    // A text that does not fit the format is still kept in timeString_, while the time stays as it
    // was.
    if (!parseLocal(formatterString_, text, local))
        return;
    // The offset at the moment itself: one correction step around a transition.
    int64_t t = local - shownOffsetSeconds(static_cast<double>(local));
    // With a fixed offset both passes agree: 08:00 on 1970-01-01 at GMT+8:00 gives 28800 - 28800 =
    // 0.
    t = local - shownOffsetSeconds(static_cast<double>(t));
    timeInterval_ = static_cast<double>(t);
    timeSet_ = true;
}

void VBM5TimeModel::setFormatterString(const std::string& format) {
    formatterString_ = format;
    // The stored text is read again under the new format; it is not rewritten from the time.
    if (!timeString_.empty())
        setTimeString(timeString_);
}

std::string VBM5TimeModel::systemGMTString() {
    if (systemGMTString_.empty()) {
        // Filling the missing text goes through setTimezone(), so this getter also changes the
        // zone, the UTC text and, if a time is set, the time text.
        setTimezone(systemZoneId());
    }
    return systemGMTString_;
}

Json::Value VBM5TimeModel::toJson() const {
    Json::Value v;
    v["time"] = timeInterval_;
    // "time_zone" carries the UTC text, such as "UTC+8.00"; "timezone" below carries the GMT form
    // once an offset has been parsed.
    v["time_zone"] = deviceUTCString_;
    v["time_city"] = cityName_;
    v["timezone"] = timezone_;
    // The field is read directly, so it stays empty here if nothing has filled it yet.
    v["systemGMTString"] = systemGMTString_;
    v["localName"] = localName_;
    v["timeString"] = timeString_;
    v["formatterString"] = formatterString_;
    return v;
}
