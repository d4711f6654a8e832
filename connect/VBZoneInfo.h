#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// One zone of the system's time-zone database (the compiled TZif files under /usr/share/zoneinfo,
// or $TZDIR): its UTC offset and abbreviation at any moment. Read once per identifier and kept;
// thread-safe. Moments after the file's last transition use that transition's type (the
// database's files carry transitions up to 2037).
class VBZoneInfo {
  public:
    struct Local {
        int offsetSeconds = 0;
        std::string abbreviation;
        bool dst = false;
    };

    // The zone of an identifier ("Asia/Shanghai", "UTC"); null when the identifier is malformed
    // or the database has no readable file for it.
    static std::shared_ptr<const VBZoneInfo> load(const std::string& id);
    // Reads a TZif image (tests and the loader); null when it is no valid TZif data.
    static std::shared_ptr<const VBZoneInfo> parse(const std::string& id, const std::string& bytes);
    static std::string databaseFolder();

    Local at(int64_t unixSeconds) const;
    const std::string& id() const { return id_; }

  private:
    struct Type {
        int32_t offset = 0;
        bool dst = false;
        std::string abbreviation;
    };
    std::string id_;
    std::vector<int64_t> transitions_;
    std::vector<uint8_t> transitionTypes_;
    std::vector<Type> types_;
};
