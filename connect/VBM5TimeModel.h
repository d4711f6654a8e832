#pragma once

#include <memory>
#include <optional>
#include <string>

#include <json/value.h>

// The client's clock as some box models want it at login and activation: the time, the zone's
// offset in the box's notation ("UTC+8.00", "UTC0.00", "UTC-3.50") and the zone's identifier.
//
// Zones are IANA identifiers of the system's zone database (read through the C++ time-zone
// library); a fixed offset set through setDeviceUTCString() is held as minutes east of UTC.
// Plain value; copy freely. Not thread-safe (main thread).
class VBM5TimeModel {
  public:
    // The model of this moment in the computer's zone (a new model at each call).
    static VBM5TimeModel currentTimeModel();

    // Takes the zone's offset (IANA identifier; an unknown one counts as UTC) at timeInterval
    // (now when none is set) and sets deviceUTCString from it, which (as setDeviceUTCString)
    // makes the model's zone the fixed offset of that text.
    void setTimezone(const std::string& zoneId);
    // The name of the zone used for timeString: "GMT+8:00" for a fixed offset, else the IANA
    // identifier; empty until a zone is set (timeString then uses the computer's zone).
    const std::string& timezone() const { return timezone_; }
    // Minutes east of UTC of the fixed zone set by setDeviceUTCString(); nullopt while the zone
    // is an identifier.
    std::optional<int> fixedOffsetMinutes() const { return fixedOffset_; }

    // Keeps the text and derives systemGMTString and a fixed zone of that offset from it (its
    // sign taken from the text: "UTC-0.50" gives GMT-0:30, a zone 30 minutes west). A text
    // without a number leaves the zone unset.
    void setDeviceUTCString(const std::string& text);
    const std::string& deviceUTCString() const { return deviceUTCString_; }

    // Seconds since 1970 with their fraction; sets timeString.
    void setTimeInterval(double t);
    double timeInterval() const { return timeInterval_; }
    double timeDate() const { return timeInterval_; }

    // Reads timeDate back from a text in formatterString and the model's zone (nothing changes
    // when the text does not match the format).
    void setTimeString(const std::string& text);
    const std::string& timeString() const { return timeString_; }

    // Date format ("yyyy.MM.dd HH:mm" until set): yyyy MM dd HH mm ss; other letters are
    // copied as they are.
    void setFormatterString(const std::string& format);
    const std::string& formatterString() const { return formatterString_; }

    // "GMT+8:00", "GMT-3:30"; derived from the computer's zone when nothing was derived yet.
    std::string systemGMTString();
    void setSystemGMTString(const std::string& s) { systemGMTString_ = s; }

    const std::string& cityName() const { return cityName_; }
    void setCityName(const std::string& name) { cityName_ = name; }
    const std::string& localName() const { return localName_; }
    void setLocalName(const std::string& name) { localName_ = name; }

    // {"time": timeInterval, "time_zone": deviceUTCString, "time_city": cityName, ...}
    Json::Value toJson() const;

    // The computer's zone: $TZ when it names a zone, else /etc/localtime's link target, else
    // /etc/timezone, else "UTC".
    static std::string systemZoneId();
    // Offset of a zone from UTC in seconds at a moment, and its abbreviation ("CST").
    static int offsetSeconds(const std::string& zoneId, double at);
    static std::string abbreviation(const std::string& zoneId, double at);
    // True when the system's zone database knows the identifier.
    static bool knownZone(const std::string& zoneId);

  private:
    // The offset used to show timeString at t.
    int shownOffsetSeconds(double t) const;

    double timeInterval_ = 0;
    bool timeSet_ = false;
    std::string deviceUTCString_;
    std::string cityName_;
    std::string timezone_;
    std::optional<int> fixedOffset_;
    std::string systemGMTString_;
    std::string localName_;
    std::string timeString_;
    std::string formatterString_ = "yyyy.MM.dd HH:mm";
};
