#pragma once

#include <any>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace plat {

// A dictionary of values keyed by text, as carried by notifications (userInfo) and errors.
// Values are held as std::any; a string literal is stored as std::string. Objects are passed
// as std::shared_ptr<T>. Reading is typed: get<T>() gives the value only when it has exactly
// type T; string(), integer(), number() and boolean() also convert between number types.
//
//   plat::Dict info{{"path", "/a/b"}, {"status", 1}};
//   std::string p = info.string("path");
class Dict {
  public:
    Dict() = default;
    Dict(std::initializer_list<std::pair<std::string, std::any>> init);

    void set(const std::string& key, std::any value);
    void remove(const std::string& key);
    bool contains(const std::string& key) const;
    bool empty() const { return values_.empty(); }
    size_t size() const { return values_.size(); }

    // Pointer to the value if present with exactly type T, else null.
    template <class T>
    const T* get(const std::string& key) const {
        auto it = values_.find(key);
        return it == values_.end() ? nullptr : std::any_cast<T>(&it->second);
    }
    const std::any* find(const std::string& key) const;

    // Text value, or `fallback` when absent or not text.
    std::string string(const std::string& key, const std::string& fallback = {}) const;
    // Any integer, bool or floating value as int64 (floating values cut toward zero).
    std::optional<int64_t> integer(const std::string& key) const;
    std::optional<double> number(const std::string& key) const;
    std::optional<bool> boolean(const std::string& key) const;

    const std::map<std::string, std::any>& values() const { return values_; }

  private:
    std::map<std::string, std::any> values_;
};

}  // namespace plat
