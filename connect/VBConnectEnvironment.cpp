/*
 * Overrides the discovery settings and the LAN ports with values from environment variables. The
 * discovery settings are copied, changed value by value and stored once at the end, so an unusable
 * value leaves the others in force. The two LAN ports are judged and applied as a pair.
 */
#include "connect/VBConnectEnvironment.h"

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "platform/discovery/TrvpProtocol.h"
#include "platform/foundation/Log.h"
#include "session/VBURLEntity.h"

namespace {

// Decimal port 1-65535, or 0.
int portOf(const char* text) {
    if (!text || !*text) {
        return 0;
    }
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    // The whole text has to be a number: "8080" gives 8080, while "8080x", "0" and "65536" give 0.
    return (*end == '\0' && v > 0 && v < 65536) ? static_cast<int>(v) : 0;
}

const char* env(const char* name) {
    const char* v = std::getenv(name);
    // A variable set to an empty text counts as not set.
    return v && *v ? v : nullptr;
}

}  // namespace

void VBConnectEnvironment::apply() {
    plat::discovery::Settings inquiry = plat::discovery::settings();
    bool changed = false;
    if (const char* v = env("VB_INQUIRY_PORT")) {
        if (const int port = portOf(v)) {
            inquiry.port = static_cast<uint16_t>(port);
            changed = true;
        } else {
            plat::logf("VB_INQUIRY_PORT 无效: %s", v);
        }
    }
    if (const char* v = env("VB_INQUIRY_BROADCAST")) {
        std::vector<std::string> targets;
        std::istringstream in(v);
        std::string t;
        bool ok = true;
        while (std::getline(in, t, ',')) {
            // One bad entry rejects the whole list; no partial list is used.
            ok = ok && plat::discovery::isIPv4(t);
            targets.push_back(t);
        }
        if (ok && !targets.empty()) {
            inquiry.broadcastTargets = targets;
            changed = true;
        } else {
            plat::logf("VB_INQUIRY_BROADCAST 无效: %s", v);
        }
    }
    if (const char* v = env("VB_INQUIRY_BIND")) {
        if (plat::discovery::isIPv4(v)) {
            inquiry.bindAddress = v;
            changed = true;
        } else {
            plat::logf("VB_INQUIRY_BIND 无效: %s", v);
        }
    }
    if (changed) {
        plat::discovery::setSettings(inquiry);
    }
    const char* http = env("VB_LAN_HTTP_PORT");
    const char* https = env("VB_LAN_HTTPS_PORT");
    if (http || https) {
        // One bad port discards both. A port that is not set gets its default: 8080 for HTTP alone
        // results in 8080 and 20443.
        if ((!http || portOf(http)) && (!https || portOf(https))) {
            VBURLEntity::sharedInstance().setLanPorts(http ? http : "80", https ? https : "20443");
        } else {
            plat::log("VB_LAN_HTTP_PORT / VB_LAN_HTTPS_PORT 无效");
        }
    }
}
