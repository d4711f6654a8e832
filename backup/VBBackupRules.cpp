/*
 * Works out the date texts, box paths, skip rule and daily hours that the backup code shares. The
 * path functions build on one another: a remote path is the box folder plus the relative path, and
 * the box folder ends in the local folder's last component. The one state kept between calls is
 * the per-thread hour in modificationText(); whatever needs the current time goes through
 * wallSeconds().
 */
#include "backup/VBBackupRules.h"

#include <cstdlib>
#include <ctime>
#include <string_view>

#include "platform/foundation/Clock.h"
#include "platform/foundation/UserDefaults.h"
#include "transfer/VBTransferParams.h"

namespace vbbackup {
namespace {

std::tm localTime(int64_t seconds) {
    std::tm t{};
    const std::time_t s = static_cast<std::time_t>(seconds);
    localtime_r(&s, &t);
    return t;
}

std::string format(const std::tm& t, const char* pattern) {
    char buf[64];
    const size_t n = std::strftime(buf, sizeof buf, pattern, &t);
    return std::string(buf, n);
}

int64_t wallSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(plat::wallNow().time_since_epoch())
        .count();
}

}  // namespace

std::string modificationText(int64_t secondsSince1970) {
    // Walks meet many files of one hour: the local hour is worked out once per hour and the
    // minutes and seconds are added to it (kept per thread).
    struct Hour {
        int64_t start = 1;  // first second of the hour; 1: none yet
        char text[20] = {};
        std::string zone;  // the TZ it was worked out in
    };
    thread_local Hour hour;
    const int64_t s = secondsSince1970;
    const char* zone = std::getenv("TZ");
    const std::string_view zoneNow = zone ? zone : "";
    if (!(s >= hour.start && s < hour.start + 3600) || zoneNow != hour.zone) {
        const std::tm t = localTime(s);
        // At 14:25:07 this takes off 25 * 60 + 7 = 1507 seconds and lands on 14:00:00. Counting
        // back from the local minutes also suits zones whose offset is not a whole number of
        // hours, where s % 3600 would not.
        const int64_t start = s - t.tm_min * 60 - t.tm_sec;
        // start + 3599 is the hour's last second. If its offset differs, the minutes cannot simply
        // be added, so this one time is formatted in full and the cached hour is left alone.
        if (localTime(start + 3599).tm_gmtoff != t.tm_gmtoff || t.tm_sec > 59) {
            return format(t, "%Y-%m-%d %H:%M:%S");  // the offset changes within this hour
        }
        hour.start = start;
        hour.zone = zoneNow;
        std::strftime(hour.text, sizeof hour.text, "%Y-%m-%d %H:", &t);
    }
    const int64_t within = s - hour.start;
    std::string out(hour.text);
    const int m = int(within / 60), sec = int(within % 60);
    out += char('0' + m / 10);
    out += char('0' + m % 10);
    out += ':';
    out += char('0' + sec / 10);
    out += char('0' + sec % 10);
    return out;
}

std::string backupTimeNow() {
    return format(localTime(wallSeconds()), "%Y/%m/%d %H:%M");
}

std::string mtimeNow() {
    return std::to_string(wallSeconds());
}

bool skipsFile(std::string_view relativePath) {
    // Tests the path's first character only: ".git/x" is skipped here, "a/.git/x" is not.
    if (!relativePath.empty() && relativePath.front() == '.') {
        return true;
    }
    const auto slash = relativePath.rfind('/');
    const std::string_view name =
        slash == std::string_view::npos ? relativePath : relativePath.substr(slash + 1);
    constexpr std::string_view partial = vbtransfer::kDownloadPartialSuffix;
    const bool downloading =
        name.size() > partial.size() && name.substr(name.size() - partial.size()) == partial;
    return name.substr(0, 3) == "sb-" || (!name.empty() && name.back() == '~') || downloading;
}

std::string lastPathComponent(std::string_view path) {
    // Stops at one character, so "/" and "//" both end as "/" and are returned whole below.
    while (path.size() > 1 && path.back() == '/') {
        path.remove_suffix(1);
    }
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos || path.size() == 1) {
        return std::string(path);
    }
    return std::string(path.substr(slash + 1));
}

std::string boxFolder(const std::string& backupFolder, const std::string& backupPath) {
    return backupFolder + "/" + lastPathComponent(backupPath);
}

std::string remotePath(const std::string& backupFolder, const std::string& backupPath,
                       const std::string& relativePath) {
    return boxFolder(backupFolder, backupPath) + "/" + relativePath;
}

std::string setAsidePath(const std::string& boxPath) {
    return boxPath + "_temp";
}

std::string keptCopyPath(const std::string& boxPath, int attempt) {
    return boxPath + "_旧备份" + (attempt > 1 ? std::to_string(attempt) : std::string());
}

std::string relativePath(const std::string& rootPath, const std::string& filePath) {
    // The slash test keeps siblings out: under root "/a/b", "/a/b/c" gives "c" while "/a/bc/d"
    // gives "". rootPath must come without a trailing slash, or ordinary paths below it give ""
    // too.
    if (filePath.size() <= rootPath.size() + 1 || filePath.compare(0, rootPath.size(), rootPath) ||
        filePath[rootPath.size()] != '/') {
        return {};
    }
    return filePath.substr(rootPath.size() + 1);
}

BackupHours storedHours() {
    auto& d = plat::UserDefaults::standard();
    BackupHours h;
    h.start = d.contains("backupStartTime") ? d.integer("backupStartTime") : 0;
    h.end = d.contains("backupEndTime") ? d.integer("backupEndTime") : 0;
    return h;
}

int currentHour() {
    return localTime(wallSeconds()).tm_hour;
}

bool withinHours(bool endIncluded) {
    const BackupHours h = storedHours();
    const int hour = currentHour();
    // With start 8 and end 12, hour 12 passes only when endIncluded is set. With both at 0, only
    // hour 0 can pass, and only with endIncluded.
    return h.start <= hour && (endIncluded ? hour <= h.end : hour < h.end);
}

}  // namespace vbbackup
