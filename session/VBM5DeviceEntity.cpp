/*
 * Keeps what the client knows about the box in two places: user defaults for what must survive a
 * restart, and memory fields guarded by mu_ for the rest. Serial, version, the remember flag and
 * the time zone go straight to user defaults on each access. Address, user and password pass
 * through cached() on reading and keep() on writing, which hold a memory copy beside the stored
 * value. featureLevel() uses none of this state and only parses its argument.
 */
#include "session/VBM5DeviceEntity.h"

#include <charconv>
#include <limits>

#include "platform/foundation/AppContext.h"
#include "platform/foundation/UserDefaults.h"

namespace {
// Values already saved are found only under these exact texts, so changing one makes the earlier
// value read as absent.
constexpr const char* kSerialKey = "m5DeviceSerial";
constexpr const char* kVersionKey = "m5DeviceVersion";
constexpr const char* kIPKey = "m5DeviceIPKey";
constexpr const char* kUserNameKey = "m5UserNameKey";
constexpr const char* kPasswordKey = "m5PasswordKey";
constexpr const char* kRememberKey = "m5IsRememberKey";
constexpr const char* kTimeZoneKey = "m5TimeZoneKey";

// Removing the key for an empty value means "cleared" and "never stored" are the same state; the
// getters turn both into "" with value_or.
void storeOrRemove(const char* key, const std::string& value) {
    auto& d = plat::UserDefaults::standard();
    if (value.empty()) {
        d.removeObject(key);
    } else {
        d.setString(key, value);
    }
}
}  // namespace

VBM5DeviceEntity& VBM5DeviceEntity::sharedEntity() {
    return plat::AppContext::current().singleton<VBM5DeviceEntity>();
}

std::string VBM5DeviceEntity::deviceSerialNum() {
    return plat::UserDefaults::standard().string(kSerialKey).value_or("");
}

void VBM5DeviceEntity::setDeviceSerialNum(const std::string& serial) {
    storeOrRemove(kSerialKey, serial);
}

std::string VBM5DeviceEntity::deviceVersion() {
    return plat::UserDefaults::standard().string(kVersionKey).value_or("");
}

void VBM5DeviceEntity::setDeviceVersion(const std::string& version) {
    storeOrRemove(kVersionKey, version);
}

// `memory` is one of this object's own fields, passed by reference, so it is touched only under
// mu_. An empty field counts as not loaded: while nothing is stored either, each call goes back to
// user defaults.
std::string VBM5DeviceEntity::cached(std::string& memory, const char* key) {
    {
        std::lock_guard lock(mu_);
        if (!memory.empty()) {
            return memory;
        }
    }
    std::string stored = plat::UserDefaults::standard().string(key).value_or("");
    std::lock_guard lock(mu_);
    memory = stored;
    return stored;
}

// Both writes happen under one lock, so two setters running at once leave memory and user defaults
// with the same value. Unlike storeOrRemove(), an empty value is stored as empty text and the key
// stays.
void VBM5DeviceEntity::keep(std::string& memory, const char* key, const std::string& value) {
    std::lock_guard lock(mu_);
    memory = value;
    plat::UserDefaults::standard().setString(key, value);
}

std::string VBM5DeviceEntity::deviceIP() {
    return cached(deviceIP_, kIPKey);
}

void VBM5DeviceEntity::setDeviceIP(const std::string& ip) {
    keep(deviceIP_, kIPKey, ip);
}

std::string VBM5DeviceEntity::userName() {
    return cached(userName_, kUserNameKey);
}

void VBM5DeviceEntity::setUserName(const std::string& name) {
    keep(userName_, kUserNameKey, name);
}

std::string VBM5DeviceEntity::password() {
    return cached(password_, kPasswordKey);
}

void VBM5DeviceEntity::setPassword(const std::string& password) {
    keep(password_, kPasswordKey, password);
}

bool VBM5DeviceEntity::isRem() {
    return plat::UserDefaults::standard().boolean(kRememberKey);
}

void VBM5DeviceEntity::setIsRem(bool remember) {
    plat::UserDefaults::standard().setBool(kRememberKey, remember);
}

float VBM5DeviceEntity::timeZone() {
    // User defaults hold a double; fractional zones such as 5.5 survive the narrowing to float
    // exactly.
    return static_cast<float>(plat::UserDefaults::standard().doubleValue(kTimeZoneKey));
}

void VBM5DeviceEntity::setTimeZone(float hours) {
    plat::UserDefaults::standard().setDouble(kTimeZoneKey, hours);
}

// Returned by value, so the caller's copy stays valid when another thread sets a new one.
std::string VBM5DeviceEntity::uid() {
    std::lock_guard lock(mu_);
    return uid_;
}

void VBM5DeviceEntity::setUid(const std::string& uid) {
    std::lock_guard lock(mu_);
    uid_ = uid;
}

std::string VBM5DeviceEntity::uidt() {
    std::lock_guard lock(mu_);
    return uidt_;
}

void VBM5DeviceEntity::setUidt(const std::string& uidt) {
    std::lock_guard lock(mu_);
    uidt_ = uidt;
}

std::string VBM5DeviceEntity::macString() {
    std::lock_guard lock(mu_);
    return macString_;
}

void VBM5DeviceEntity::setMacString(const std::string& mac) {
    std::lock_guard lock(mu_);
    macString_ = mac;
}

std::string VBM5DeviceEntity::modelString() {
    std::lock_guard lock(mu_);
    return modelString_;
}

void VBM5DeviceEntity::setModelString(const std::string& model) {
    std::lock_guard lock(mu_);
    modelString_ = model;
}

std::vector<VBCertainDiskInfoResult> VBM5DeviceEntity::diskList() {
    std::lock_guard lock(mu_);
    return diskList_;
}

// The list and its counter change under one lock, and the counter rises even when the new list
// equals the old. A reader that needs both should take the generation first: a set falling in
// between then causes one extra redraw, not a missed one.
void VBM5DeviceEntity::setDiskList(std::vector<VBCertainDiskInfoResult> disks) {
    std::lock_guard lock(mu_);
    diskList_ = std::move(disks);
    ++diskListGeneration_;
}

uint64_t VBM5DeviceEntity::diskListGeneration() {
    std::lock_guard lock(mu_);
    return diskListGeneration_;
}

// For "1.25.3" the dots are at 1 and 4, the piece is "25" and the result 25. "1.25b" also gives
// 25, "1.x" and "1." give 0, and "2" gives nothing.
std::optional<int> VBM5DeviceEntity::featureLevel(const std::string& version) {
    const size_t dot = version.find('.');
    if (dot == std::string::npos) {
        return std::nullopt;
    }
    // Searching from dot + 1 finds the end of the second piece; without a further dot the piece
    // runs to the end of the text.
    const size_t end = version.find('.', dot + 1);
    const std::string_view piece = std::string_view(version).substr(
        dot + 1, end == std::string::npos ? std::string::npos : end - dot - 1);
    size_t digits = 0;
    while (digits < piece.size() && piece[digits] >= '0' && piece[digits] <= '9') {
        ++digits;
    }
    int n = 0;
    if (digits > 0) {
        auto [p, ec] = std::from_chars(piece.data(), piece.data() + digits, n);
        // from_chars leaves n at 0 on overflow, which would rank a huge number lowest; the largest
        // int keeps it above any threshold.
        if (ec == std::errc::result_out_of_range) {
            n = std::numeric_limits<int>::max();
        }
    }
    return n;
}
