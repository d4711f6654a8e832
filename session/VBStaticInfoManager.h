#pragma once

#include <string>

namespace plat {
class AppContext;
}

// Sends each finished day's connection statistics once to the cloud gateway (usage-statistics
// message, type 113). One instance per application context (sharedManager()); main thread.
class VBStaticInfoManager {
  public:
    static VBStaticInfoManager& sharedManager();

    // Sends the record of the latest day before today that has one, unless it was sent
    // already; nothing when today has no record or no earlier day has one ("刚安装，还没有统计
    // 信息"). On any reply the gateway gives (whatever its code) the record is marked as sent
    // ("==="); on a failure ("----") it stays unsent and goes out at a later call. The values
    // are the ten counters, "responseTime" being the mean disk-list time (0 for a day without
    // measurement); "collectTime" is now as "yyyy-MM-dd HH:mm:ss" (24-hour clock).
    void checkAndUploadStaticInfo();

    // Adds one disk-list response time to today's record (the file browser measures it); a
    // day without record is not created by it.
    void addResponseTime(double seconds);

  private:
    friend class plat::AppContext;
    VBStaticInfoManager() = default;
};
