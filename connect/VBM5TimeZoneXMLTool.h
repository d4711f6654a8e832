#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One entry of the application's time-zone list: the zone named by the entry's "id" attribute
// (empty when missing or unknown to the system's zone database) and its display name.
class VBM5TimeZone {
  public:
    std::string timeZone;  // IANA identifier, checked against the system's zone database
    std::optional<std::string> localName;
};

// Reads the application's time-zone list, the resource "timezones.xml": the root element
// "resources" and one entry per other element (attributes "id" and "name"), in document order.
// Reads at construction, on the caller's thread. A parse error ends the reading; the entries
// read before it stay.
class VBM5TimeZoneXMLTool {
  public:
    // Reads the resource found by resourcePath().
    VBM5TimeZoneXMLTool();
    // Reads the given document instead (tests).
    static VBM5TimeZoneXMLTool fromData(std::string_view xml);

    const std::vector<VBM5TimeZone>& timeZones() const { return timeZones_; }
    void setTimeZones(std::vector<VBM5TimeZone> zones) { timeZones_ = std::move(zones); }

    // Where the resource is looked for: $VB_RESOURCES_DIR/timezones.xml, else
    // <executable folder>/resources/timezones.xml, then <executable folder>/../resources/, then
    // the source tree's resources/ folder. Empty when none exists.
    static std::string resourcePath();
    // The folder where the program's resources live (the folder resourcePath() found).
    static void setResourceDirectory(const std::string& dir);

  private:
    struct FromData {};
    VBM5TimeZoneXMLTool(FromData, std::string_view xml);
    void parse(std::string_view xml);

    std::vector<VBM5TimeZone> timeZones_;
};
