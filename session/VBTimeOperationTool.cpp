/*
 * Gives the wall clock's moment as a number or as local text; the text names no time zone, so it
 * depends on the device's setting.
 */
#include "session/VBTimeOperationTool.h"

#include <ctime>

#include "platform/foundation/Clock.h"

double VBTimeOperationTool::currentTimeStamp() {
    return plat::wallSecondsSince1970();
}

std::string VBTimeOperationTool::currentTimeText() {
    const std::time_t secs = std::chrono::system_clock::to_time_t(plat::wallNow());
    std::tm tm{};
    localtime_r(&secs, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}
