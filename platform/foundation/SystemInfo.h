#pragma once

#include <string>

namespace plat {

// Facts about this computer that the application reports to the maker's cloud. Reads the
// files anew at each call; `root` prefixes every path read (tests use a fake tree).
class SystemInfo {
  public:
    // Used when /etc/machine-id (and /var/lib/dbus/machine-id) is missing or malformed.
    static constexpr const char* kFallbackPlatformUUID = "00000000-0000-0000-0000-000000000000";

    explicit SystemInfo(std::string root = "");

    // The machine id (32 hexadecimal digits) written 8-4-4-4-12 in upper case, e.g.
    // "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"; kFallbackPlatformUUID when there is none.
    std::string platformUUID() const;
    // The computer's model: the DMI product name with surrounding blanks removed; "" when the
    // system reports none (callers apply their own text for that case).
    std::string model() const;
    // NAME and VERSION_ID of /etc/os-release (falling back to /usr/lib/os-release), e.g.
    // "Debian GNU/Linux" and "12"; "" when absent.
    std::string osName() const;
    std::string osVersion() const;

  private:
    std::string osReleaseValue(const std::string& key) const;
    std::string root_;
};

}  // namespace plat
