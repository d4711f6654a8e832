#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/store/Store.h"

// One day's connection statistics, a record of the default database (primary key `currentID`,
// the MD5 of the day text, so there is one record per day): login attempts and successes per
// route and the disk-list response times of the day. Made by the first login attempt of the
// day; sent once to the cloud gateway as the day before a later one (VBStaticInfoManager).
class VBStaticInfoItem : public plat::store::Object {
  public:
    // A record of the current local day (uploadTime today, currentID its MD5).
    VBStaticInfoItem();

    int64_t loginCount = 0;   // attempts that did not end with a reply code other than 0
    int64_t radoCount = 0;    // of those over the NETC SDK (routes 3 and 4)
    int64_t duzivaCount = 0;  // over the M2M kit (routes 5 to 8)
    int64_t tarnelCount = 0;  // through a proxy server
    int64_t localCount = 0;   // on the LAN (route 2)
    int64_t radoSuccessCount = 0;
    int64_t duzivaSuccessCount = 0;
    int64_t tarnelSuccessCount = 0;
    int64_t localSuccessCount = 0;
    double responseTotalTime = 0;  // seconds, sum of the day's disk-list response times
    int64_t responseCount = 0;
    std::string uploadTime;  // the day, "yyyy-MM-dd" (local)
    std::string currentID;   // MD5 of uploadTime, 32 lower-case hex digits
    bool isUploaded = false;

    // The local day of `t` as "yyyy-MM-dd"; today (the context's wall clock) without argument.
    static std::string dayText(std::chrono::system_clock::time_point t);
    static std::string today();

    static const plat::store::Schema& schema();
};
