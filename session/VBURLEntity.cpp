/*
 * Holds how the box is reached and builds its REST addresses from that. The route code decides
 * which ports count, urlFromIpAddress joins an address with the HTTPS port and keeps the result,
 * and httpUrl takes the host back out of that result and adds the HTTP port. Route and tunnel
 * ports are also written to user defaults, while the crash-report values exist only there. The
 * mutex is not recursive, so a method that calls another locking method does so before it takes
 * the lock itself.
 */
#include "session/VBURLEntity.h"

#include "platform/foundation/AppContext.h"
#include "platform/foundation/UserDefaults.h"
#include "session/VBDateValue.h"

namespace {
constexpr const char* kConnectTypeKey = "m5ConnectType";
constexpr const char* kHttpPortKey = "m5HttpPort";
constexpr const char* kHttpsPortKey = "m5HttpsPort";
constexpr const char* kUncaughtExceptionKey = "m5UncaughtException";
constexpr const char* kNewestReportDateKey = "m5NewestReportDate";
constexpr const char* kUncaughtResetKey = "m5UncaughtExceptionReset";
constexpr const char* kWipedReportDateKey = "m5WipedReportDate";

// The host of "scheme://host[:port]/...", or nothing when the text has no host.
std::optional<std::string> hostOf(const std::string& url) {
    // Without "://" there is no telling where a host would start, so such text, the empty one
    // included, gives nothing.
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) {
        return std::nullopt;
    }
    const size_t start = scheme + 3;
    // The host part ends at the first slash, question mark or hash, or at the end of the text.
    size_t end = url.find_first_of("/?#", start);
    if (end == std::string::npos) {
        end = url.size();
    }
    std::string authority = url.substr(start, end - start);
    // Drops user information before the host. The last "@" counts, so an earlier one in that part
    // does no harm.
    if (const size_t at = authority.rfind('@'); at != std::string::npos) {
        authority.erase(0, at + 1);
    }
    // An IPv6 address stands in brackets and contains colons itself, so it is cut at the closing
    // bracket before the port search below could split it.
    if (!authority.empty() && authority.front() == '[') {
        const size_t close = authority.find(']');
        return close == std::string::npos ? authority : authority.substr(0, close + 1);
    }
    if (const size_t colon = authority.find(':'); colon != std::string::npos) {
        authority.erase(colon);
    }
    if (authority.empty()) {
        return std::nullopt;
    }
    return authority;
}
}  // namespace

VBURLEntity& VBURLEntity::sharedInstance() {
    return plat::AppContext::current().singleton<VBURLEntity>();
}

int64_t VBURLEntity::connectType() {
    std::lock_guard lock(mu_);
    // 0 stands for "not loaded yet". After setConnectType(0) the next call therefore reads the
    // defaults, finds 0 there too and settles on VBConnectTypeNone.
    if (connectType_ != 0) {
        return connectType_;
    }
    const int64_t stored = plat::UserDefaults::standard().integer(kConnectTypeKey);
    connectType_ = stored != 0 ? stored : VBConnectTypeNone;
    return connectType_;
}

void VBURLEntity::setConnectType(int64_t type) {
    // Cache and stored value change under one lock, so two callers cannot leave them with
    // different codes.
    std::lock_guard lock(mu_);
    connectType_ = type;
    plat::UserDefaults::standard().setInteger(kConnectTypeKey, type);
}

void VBURLEntity::setLanPorts(const std::string& http, const std::string& https) {
    std::lock_guard lock(mu_);
    lanHttpPort_ = http;
    lanHttpsPort_ = https;
}

// `key` must be one of the two port constants itself, because it is compared below as a pointer,
// not as text. `https` picks the LAN port and has to match the key.
std::string VBURLEntity::portFor(const char* key, bool https) {
    // connectType() takes mu_ itself; calling it with the lock held would deadlock.
    const int64_t type = connectType();
    if (type == VBConnectTypeLAN) {
        std::lock_guard lock(mu_);
        return https ? lanHttpsPort_ : lanHttpPort_;
    }
    // Relies on the tunnel routes being numbered without a gap from 3 to 8; a new route outside
    // that range gets the empty port text.
    if (type >= VBConnectTypeRado && type <= VBConnectTypeM2MStunUDP) {
        // Read from the defaults each time and not from the member; a port never stored gives the
        // empty text.
        std::string port = plat::UserDefaults::standard().string(key).value_or("");
        std::lock_guard lock(mu_);
        (key == kHttpPortKey ? httpPort_ : httpsPort_) = port;
        return port;
    }
    return "";
}

std::string VBURLEntity::httpPort() {
    return portFor(kHttpPortKey, false);
}

std::string VBURLEntity::httpsPort() {
    return portFor(kHttpsPortKey, true);
}

void VBURLEntity::setHttpPort(const std::string& port) {
    std::lock_guard lock(mu_);
    httpPort_ = port;
    plat::UserDefaults::standard().setString(kHttpPortKey, port);
}

void VBURLEntity::setHttpsPort(const std::string& port) {
    std::lock_guard lock(mu_);
    httpsPort_ = port;
    plat::UserDefaults::standard().setString(kHttpsPortKey, port);
}

std::string VBURLEntity::urlFromIpAddress(const std::string& address) {
    std::string built = "https://" + address + ":" + httpsPort() + "/rest/";
    std::lock_guard lock(mu_);
    url_ = built;
    return built;
}

std::string VBURLEntity::httpUrl() {
    // Works on a copy of the base URL, since url() and httpPort() each take the lock in turn. A
    // route change between the two calls can pair the old host with the new port.
    const std::string base = url();
    return "http://" + hostOf(base).value_or("(null)") + ":" + httpPort() + "/rest/";
}

std::string VBURLEntity::url() {
    std::lock_guard lock(mu_);
    return url_;
}

void VBURLEntity::setUrl(const std::string& url) {
    std::lock_guard lock(mu_);
    url_ = url;
}

std::shared_ptr<VBDeviceInfoResult> VBURLEntity::deviceInfo() {
    std::lock_guard lock(mu_);
    return deviceInfo_;
}

// A reader that already holds the previous object keeps it alive through its own shared_ptr; the
// swap affects later calls only.
void VBURLEntity::setDeviceInfo(std::shared_ptr<VBDeviceInfoResult> info) {
    std::lock_guard lock(mu_);
    deviceInfo_ = std::move(info);
}

std::optional<std::string> VBURLEntity::proxyServer() {
    std::lock_guard lock(mu_);
    return proxyServer_;
}

void VBURLEntity::setProxyServer(std::optional<std::string> host) {
    std::lock_guard lock(mu_);
    proxyServer_ = std::move(host);
}

int64_t VBURLEntity::proxyPort() {
    std::lock_guard lock(mu_);
    return proxyPort_;
}

void VBURLEntity::setProxyPort(int64_t port) {
    std::lock_guard lock(mu_);
    proxyPort_ = port;
}

std::string VBURLEntity::serverAddr() {
    std::lock_guard lock(mu_);
    return serverAddr_;
}

void VBURLEntity::setServerAddr(const std::string& host) {
    std::lock_guard lock(mu_);
    serverAddr_ = host;
}

std::string VBURLEntity::secret() {
    std::lock_guard lock(mu_);
    return secret_;
}

void VBURLEntity::setSecret(const std::string& secret) {
    std::lock_guard lock(mu_);
    secret_ = secret;
}

// The crash-report values have no member behind them, so these methods go to the defaults without
// mu_. Clearing the mark along with the new text makes the reset due again for this exception, and
// synchronize comes last so that it covers both changes.
void VBURLEntity::setUncaughtExceptionStr(const std::string& text) {
    auto& defaults = plat::UserDefaults::standard();
    defaults.setString(kUncaughtExceptionKey, text);
    defaults.removeObject(kUncaughtResetKey);
    defaults.synchronize();
}

std::optional<std::string> VBURLEntity::uncaughtExceptionStr() {
    return plat::UserDefaults::standard().string(kUncaughtExceptionKey);
}

// The mark goes with the text, otherwise it would outlive the exception it belongs to.
void VBURLEntity::deleteUncaughtException() {
    auto& defaults = plat::UserDefaults::standard();
    defaults.removeObject(kUncaughtExceptionKey);
    defaults.removeObject(kUncaughtResetKey);
}

bool VBURLEntity::uncaughtExceptionResetDone() {
    return plat::UserDefaults::standard().boolean(kUncaughtResetKey);
}

// Synchronized at once, so a run that ends soon afterwards does not lose the mark and repeat the
// reset.
void VBURLEntity::setUncaughtExceptionResetDone() {
    auto& defaults = plat::UserDefaults::standard();
    defaults.setBool(kUncaughtResetKey, true);
    defaults.synchronize();
}

void VBURLEntity::setNewestReportDate(std::chrono::system_clock::time_point date) {
    VBDateValue::write(kNewestReportDateKey, date);
}

std::optional<std::chrono::system_clock::time_point> VBURLEntity::newestReportDate() {
    return VBDateValue::read(kNewestReportDateKey);
}

// Has its own key beside the newest report date, because a report can have had its wipe and still
// be unsent.
void VBURLEntity::setWipedReportDate(std::chrono::system_clock::time_point date) {
    VBDateValue::write(kWipedReportDateKey, date);
}

std::optional<std::chrono::system_clock::time_point> VBURLEntity::wipedReportDate() {
    return VBDateValue::read(kWipedReportDateKey);
}
