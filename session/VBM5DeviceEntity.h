#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "session/VBDeviceResults.h"

namespace plat {
class AppContext;
}

// The box the client is logged in to. One instance per application context (sharedEntity()).
//
// Serial number and firmware version live in user defaults ("m5DeviceSerial",
// "m5DeviceVersion") and are read afresh at every access; address, user and password are user
// defaults cached in memory ("m5DeviceIPKey", "m5UserNameKey", "m5PasswordKey"); the remember
// flag is "m5IsRememberKey" (the same value as the device store's remember flag); the time
// zone is "m5TimeZoneKey" (hours east of GMT, 0 when absent). The disk list of the last
// "get_space" reply and the peer-to-peer texts live in memory only.
//
// Threads: written on the main thread; read also by the transfer layer on its queues, so the
// memory fields are guarded by a lock.
class VBM5DeviceEntity {
  public:
    static VBM5DeviceEntity& sharedEntity();

    // Empty when never stored. Setting the empty text removes the key.
    std::string deviceSerialNum();
    void setDeviceSerialNum(const std::string& serial);
    std::string deviceVersion();
    void setDeviceVersion(const std::string& version);

    // The memory value when not empty, else the stored one (then kept).
    std::string deviceIP();
    void setDeviceIP(const std::string& ip);
    std::string userName();
    void setUserName(const std::string& name);
    std::string password();
    void setPassword(const std::string& password);

    bool isRem();
    void setIsRem(bool remember);

    float timeZone();
    void setTimeZone(float hours);

    std::string uid();
    void setUid(const std::string& uid);
    std::string uidt();
    void setUidt(const std::string& uidt);
    std::string macString();
    void setMacString(const std::string& mac);
    std::string modelString();
    void setModelString(const std::string& model);

    // The disks of the last "get_space" reply (empty before one arrived).
    std::vector<VBCertainDiskInfoResult> diskList();
    void setDiskList(std::vector<VBCertainDiskInfoResult> disks);
    // Counts the disk lists set so far: what was drawn from an older list is drawn again.
    uint64_t diskListGeneration();

    // The feature level N of a firmware version: the integer value of the leading digits of
    // its second dot-separated piece (0 when it has none). Nothing for a version with fewer
    // than two pieces. N >= 25 means device tasks carry "mode" and "type" and a paste asks
    // about same-name conflicts first.
    static std::optional<int> featureLevel(const std::string& version);

  private:
    friend class plat::AppContext;
    VBM5DeviceEntity() = default;

    std::string cached(std::string& memory, const char* key);
    void keep(std::string& memory, const char* key, const std::string& value);

    std::mutex mu_;
    std::string deviceIP_;
    std::string userName_;
    std::string password_;
    std::string uid_;
    std::string uidt_;
    std::string macString_;
    std::string modelString_;
    std::vector<VBCertainDiskInfoResult> diskList_;
    uint64_t diskListGeneration_ = 0;
};
