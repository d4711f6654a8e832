/*
 * Stores values under text keys as std::any and reads them back with conversion between number
 * types. The initializer list and set() both pass values through normalised(), so C strings are
 * held as std::string and string() needs to look for that one type. The number readers share
 * numeric(), which tries one held type after another.
 */
#include "platform/foundation/Dict.h"

namespace plat {

namespace {

// any_cast matches exact types, so const char* and char* need separate tests. The text is copied,
// which ends any dependence on the caller's buffer; a null pointer becomes an empty string.
std::any normalised(std::any v) {
    if (auto p = std::any_cast<const char*>(&v)) {
        return std::string(*p ? *p : "");
    }
    if (auto p = std::any_cast<char*>(&v)) {
        return std::string(*p ? *p : "");
    }
    return v;
}

// A held type outside this list, such as text or char, gives nothing rather than an error.
template <class Out>
std::optional<Out> numeric(const std::any& v) {
    if (auto p = std::any_cast<int>(&v))
        return Out(*p);
    if (auto p = std::any_cast<long>(&v))
        return Out(*p);
    if (auto p = std::any_cast<long long>(&v))
        return Out(*p);
    if (auto p = std::any_cast<unsigned>(&v))
        return Out(*p);
    if (auto p = std::any_cast<unsigned long>(&v))
        return Out(*p);
    if (auto p = std::any_cast<unsigned long long>(&v))
        return Out(*p);
    if (auto p = std::any_cast<short>(&v))
        return Out(*p);
    if (auto p = std::any_cast<bool>(&v))
        return Out(*p ? 1 : 0);
    if (auto p = std::any_cast<double>(&v))
        return Out(*p);
    if (auto p = std::any_cast<float>(&v))
        return Out(*p);
    return std::nullopt;
}

}  // namespace

Dict::Dict(std::initializer_list<std::pair<std::string, std::any>> init) {
    for (const auto& [k, v] : init) {
        // With a repeated key in the list, the later pair replaces the earlier one.
        values_[k] = normalised(v);
    }
}

void Dict::set(const std::string& key, std::any value) {
    values_[key] = normalised(std::move(value));
}

void Dict::remove(const std::string& key) {
    values_.erase(key);
}

bool Dict::contains(const std::string& key) const {
    return values_.count(key) != 0;
}

const std::any* Dict::find(const std::string& key) const {
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : &it->second;
}

std::string Dict::string(const std::string& key, const std::string& fallback) const {
    const std::string* s = get<std::string>(key);
    return s ? *s : fallback;
}

std::optional<int64_t> Dict::integer(const std::string& key) const {
    const std::any* v = find(key);
    if (!v) {
        return std::nullopt;
    }
    if (v->type() == typeid(double) || v->type() == typeid(float)) {
        double d = *numeric<double>(*v);
        // Converting an out-of-range double to an integer is undefined, hence the check first. It
        // is written as a negation because comparisons with NaN are false. 2.9 gives 2, -2.9 gives
        // -2, 1e19 gives nothing.
        if (!(d > -9.2e18 && d < 9.2e18)) {
            return std::nullopt;  // NaN or beyond the range of int64
        }
        return int64_t(d);
    }
    return numeric<int64_t>(*v);
}

std::optional<double> Dict::number(const std::string& key) const {
    const std::any* v = find(key);
    return v ? numeric<double>(*v) : std::nullopt;
}

std::optional<bool> Dict::boolean(const std::string& key) const {
    const std::any* v = find(key);
    if (!v) {
        return std::nullopt;
    }
    // Tested as a double, so 0.5 is true although integer() would cut it to 0.
    auto n = numeric<double>(*v);
    if (!n) {
        return std::nullopt;
    }
    return *n != 0;
}

}  // namespace plat
