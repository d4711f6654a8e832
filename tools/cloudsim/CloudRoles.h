#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace cloudsim {

// A running role of the simulated cloud (the gateway, the M2M servers, the NETC masters...).
// Destroying it stops it and returns when its threads ended.
class RunningRole {
  public:
    virtual ~RunningRole() = default;
    // Lines the program prints once the role listens ("gateway https://127.0.0.1:1234").
    virtual std::vector<std::string> describe() const = 0;
};

// Options given to a role on the command line: "--<role>-<key> value" or "--<role>-<key>" alone
// (value "1"), plus the shared "--host" (default "127.0.0.1").
struct RoleOptions {
    std::string host = "127.0.0.1";
    std::map<std::string, std::string> values;  // key without the "--<role>-" prefix

    std::string get(const std::string& key, const std::string& fallback = {}) const;
    int getInt(const std::string& key, int fallback) const;
    bool has(const std::string& key) const { return values.count(key) != 0; }
};

// Starts a role; nullptr with *error set when it cannot listen.
using RoleFactory =
    std::function<std::unique_ptr<RunningRole>(const RoleOptions&, std::string* error)>;

struct RoleInfo {
    std::string name;   // "gateway", "m2m", "netc"
    std::string usage;  // one line per option, for --help
    RoleFactory start;
};

// Every role registers itself once at static-initialisation time (see CLOUDSIM_REGISTER_ROLE).
bool registerRole(RoleInfo info);
const std::vector<RoleInfo>& roles();
const RoleInfo* findRole(const std::string& name);

}  // namespace cloudsim

#define CLOUDSIM_CONCAT2(a, b) a##b
#define CLOUDSIM_CONCAT(a, b) CLOUDSIM_CONCAT2(a, b)
// CLOUDSIM_REGISTER_ROLE(cloudsim::RoleInfo{"gateway", "...", factory});
#define CLOUDSIM_REGISTER_ROLE(...)                                        \
    static const bool CLOUDSIM_CONCAT(cloudsimRoleRegistered_, __LINE__) = \
        ::cloudsim::registerRole(__VA_ARGS__)
