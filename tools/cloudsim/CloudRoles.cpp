/*
 * Keeps the list of roles that register themselves at start-up and reads the options given to
 * them.
 */
#include "tools/cloudsim/CloudRoles.h"

#include <cstdlib>

namespace cloudsim {

namespace {
std::vector<RoleInfo>& registry() {
    // A function-local static is built on first use, so static initialisers in other source files
    // find it ready whatever order they run in.
    static std::vector<RoleInfo> all;
    return all;
}
}  // namespace

std::string RoleOptions::get(const std::string& key, const std::string& fallback) const {
    auto it = values.find(key);
    return it == values.end() ? fallback : it->second;
}

int RoleOptions::getInt(const std::string& key, int fallback) const {
    auto it = values.find(key);
    if (it == values.end()) {
        return fallback;
    }
    char* end = nullptr;
    long v = std::strtol(it->second.c_str(), &end, 10);
    // The whole text must be a number: "80x" or an empty value gives the fallback.
    return (end && *end == '\0' && !it->second.empty()) ? static_cast<int>(v) : fallback;
}

bool registerRole(RoleInfo info) {
    registry().push_back(std::move(info));
    return true;
}

const std::vector<RoleInfo>& roles() {
    return registry();
}

const RoleInfo* findRole(const std::string& name) {
    for (const auto& r : registry()) {
        if (r.name == name) {
            return &r;
        }
    }
    return nullptr;
}

}  // namespace cloudsim
