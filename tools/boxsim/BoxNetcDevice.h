#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace boxsim {

// The box's NETC device role (the tunnel SDK's device side): logs its UID in at the NETC masters
// (cloudsim's "netc" role), accepts tunnel sessions, checks the agent's 128-byte login block
// against the box's user and password, and connects tunnel connections to 127.0.0.1. One per
// process; the program starts it with --netc-uid.
struct NetcDeviceConfig {
    std::string uid;                   // empty: the role is off
    std::vector<std::string> masters;  // one or two master hosts
    uint16_t masterPort = 0;           // UDP and TCP port of the masters
    std::string user;                  // the login block must carry these
    std::string password;
    std::string probeAddress;  // the LAN probe listener's address (default 0.0.0.0)
    int sessions = 8;
    bool checkLogin = true;    // false: no login check registered (every login accepted)
    bool forceResult = false;  // answer every login with loginResult
    int loginResult = 0;
    bool ignoreLogins = false;  // never answer a login
    bool breakProbe = false;    // answer LAN probes with a wrong token
    // Tunnel connections to the first port go to the second (the box's services listen on
    // other ports than the real box's 80 and 20443).
    std::vector<std::pair<uint16_t, uint16_t>> portMap;
};

// Consumes one program option of the device role (value from next()); false when `arg` is none.
// Sets *bad when the option's value is missing or wrong.
bool parseNetcDeviceOption(const std::string& arg, const char* (*next)(void*), void* ctx,
                           NetcDeviceConfig& config, bool* bad);
const char* netcDeviceUsage();

// Starts the role: the result of the device login (0 when logged in), or a negative code.
int startNetcDevice(const NetcDeviceConfig& config);
void stopNetcDevice();

}  // namespace boxsim
