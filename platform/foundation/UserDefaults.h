#pragma once

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Error.h"

namespace plat {

inline constexpr const char* kUserDefaultsErrorDomain = "plat.userdefaults";

// Settings that survive a restart, kept in one JSON file (by default
// ~/.config/velbox/defaults.json, mode 0600).
//
// Every change is in memory at once and is written out soon after on a background queue
// (changes made together are written together); synchronize() writes at once and waits.
// Writes replace the file atomically, so a crash at any moment leaves the old or the new file,
// never a half-written one. Thread-safe.
//
// A file that cannot be read or parsed is never overwritten: it is moved aside (to
// "<file>.corrupt-<date>" or "<file>.unreadable-<date>"), the settings start empty, the event
// is logged and loadError() reports it. If it cannot even be moved aside, the object keeps
// working in memory but never writes (isWritable() is false).
class UserDefaults {
  public:
    // The current application context's defaults.
    static UserDefaults& standard();

    explicit UserDefaults(std::string filePath);
    ~UserDefaults();  // writes out pending changes
    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    bool contains(const std::string& key) const;
    // Text; a number is given as its decimal text; nothing when absent or of another type.
    std::optional<std::string> string(const std::string& key) const;
    // Number (floating values cut toward zero), bool (0/1) or numeric text; else 0.
    int64_t integer(const std::string& key) const;
    double doubleValue(const std::string& key) const;
    // true for true, a non-zero number, or the texts "YES", "yes", "true", "1"; else false.
    bool boolean(const std::string& key) const;
    std::optional<std::vector<uint8_t>> data(const std::string& key) const;
    // The stored JSON value (arrays and dictionaries); null when absent.
    Json::Value object(const std::string& key) const;

    void setString(const std::string& key, std::string_view value);
    void setInteger(const std::string& key, int64_t value);
    void setDouble(const std::string& key, double value);
    void setBool(const std::string& key, bool value);
    void setData(const std::string& key, const std::vector<uint8_t>& value);
    void setObject(const std::string& key, const Json::Value& value);
    void removeObject(const std::string& key);

    // Writes pending changes now; false when the file could not be written (the changes stay
    // pending and are tried again with the next write).
    bool synchronize();

    const std::string& filePath() const;
    std::optional<Error> loadError() const;
    bool isWritable() const;

    struct State;

  private:
    void changed();
    std::shared_ptr<State> state_;
};

}  // namespace plat
