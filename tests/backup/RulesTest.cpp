// The shared rules of the folder backup: skipped files, texts of dates, box paths, hours, keys
// and the refusal of folders that would share a box folder.

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "backup/VBBackupModel.h"
#include "backup/VBBackupRules.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/foundation/VirtualClock.h"
#include "session/VBM5DeviceEntity.h"
#include "session/VBUserEntity.h"
#include "tests/backup/support/BackupFixture.h"
#include "transfer/VBBackupFIleItem.h"

namespace backuptest {
namespace {

// A leading dot counts only at the top of the relative path: ".cache/inside" is skipped,
// "sub/.profile" is not. The "~" and ".vbpart" endings and the "sb-" beginning also count below a
// subfolder, but only at their own end of the name, so "~a", "sub/notes-sb" and "film.vbpart.mkv"
// are kept.
TEST(BackupRules, SkipsHiddenTopEntriesAndEditorLeftovers) {
    struct Case {
        const char* relative;
        bool skipped;
    } cases[] = {
        {".profile", true},
        {".cache/inside", true},
        {"sub/.profile", false},
        {"a~", true},
        {"sub/x~", true},
        {"sb-notes", true},
        {"sub/sb-notes.txt", true},
        {"sub/notes-sb", false},
        {"~a", false},
        {"photo.jpg", false},
        {"sub/a.b/c", false},
        {"sbnotes", false},
        {"film.mkv.vbpart", true},
        {"sub/film.mkv.vbpart", true},
        {".vbpart", true},
        {"film.vbpart.mkv", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vbbackup::skipsFile(c.relative), c.skipped) << c.relative;
    }
}

TEST(BackupRules, ModificationTextTellsMorningFromEvening) {
    ::setenv("TZ", "Asia/Shanghai", 1);
    ::tzset();
    // 2024-03-05 01:05:09 and 13:05:09 in UTC+8.
    const int64_t morning = 1709571909;
    EXPECT_EQ(vbbackup::modificationText(morning), "2024-03-05 01:05:09");
    // Twelve hours later only the hour field changes. A 12-hour format would give "01:05:09" for
    // both times, so this pair fails if the text stops using 24-hour hours.
    EXPECT_EQ(vbbackup::modificationText(morning + 12 * 3600), "2024-03-05 13:05:09");
    ::unsetenv("TZ");
    ::tzset();
}

TEST(BackupRules, BoxPathsOfAFolderAndItsFiles) {
    // The trailing slash must not yield an empty name, since the last component becomes the
    // folder's name under the box path.
    EXPECT_EQ(vbbackup::lastPathComponent("/home/u/照片/"), "照片");
    EXPECT_EQ(vbbackup::lastPathComponent("/home/u/a b"), "a b");
    EXPECT_EQ(vbbackup::boxFolder("/drives/disk_a/Backup/m", "/home/u/照片"),
              "/drives/disk_a/Backup/m/照片");
    EXPECT_EQ(vbbackup::remotePath("/B", "/home/u/docs", "x/y.txt"), "/B/docs/x/y.txt");
    EXPECT_EQ(vbbackup::setAsidePath("/B/docs"), "/B/docs_temp");
    EXPECT_EQ(vbbackup::relativePath("/home/u/docs", "/home/u/docs/x/y"), "x/y");
    // A shared text prefix is not enough: "docs2" begins with "docs" but is a sibling. An empty
    // result thus covers both a path outside the folder and, on the next line, the folder itself.
    EXPECT_EQ(vbbackup::relativePath("/home/u/docs", "/home/u/docs2/y"), "");
    EXPECT_EQ(vbbackup::relativePath("/home/u/docs", "/home/u/docs"), "");
}

TEST(BackupRules, HoursWithAndWithoutTheEndHour) {
    plat::testing::VirtualClock clock;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // Sets the virtual wall clock to 1 June 2024: tm_year counts from 1900 and tm_mon from 0.
    // timegm reads the fields as UTC, which matches the TZ set above, so the given hour is also
    // the local hour.
    auto at = [&](int hour, int minute) {
        std::tm t{};
        t.tm_year = 124;
        t.tm_mon = 5;
        t.tm_mday = 1;
        t.tm_hour = hour;
        t.tm_min = minute;
        clock.setWallTime(std::chrono::system_clock::from_time_t(timegm(&t)));
    };
    auto& d = plat::UserDefaults::standard();
    struct Case {
        const char* start;
        const char* end;
        int hour;
        // Expected results of withinHours(true) and withinHours(false). For "18" to "20" at 20:30
        // the first still holds, because the whole end hour counts, and the second does not; at
        // 21:30 both are false.
        bool withEnd;
        bool withoutEnd;
    } cases[] = {
        {"18", "24", 17, false, false},      {"18", "24", 18, true, true},
        {"18", "20", 20, true, false},       {"18", "20", 21, false, false},
        {"0", "24", 0, true, true},          {"0", "24", 23, true, true},
        {"9", "10", 9, true, true},          {nullptr, nullptr, 0, true, false},
        {nullptr, nullptr, 1, false, false},
    };
    for (const auto& c : cases) {
        // The defaults are shared and keep the previous row's values, so a row without hours has
        // to remove both keys. Its results match a start and end of 0: only hour 0 passes, and
        // only with the end hour included.
        if (c.start) {
            d.setString("backupStartTime", c.start);
            d.setString("backupEndTime", c.end);
        } else {
            d.removeObject("backupStartTime");
            d.removeObject("backupEndTime");
        }
        // Half past the hour puts the check inside the end hour, not on its boundary.
        at(c.hour, 30);
        EXPECT_EQ(vbbackup::withinHours(true), c.withEnd)
            << c.start << "-" << c.end << " " << c.hour;
        EXPECT_EQ(vbbackup::withinHours(false), c.withoutEnd)
            << c.start << "-" << c.end << " " << c.hour;
    }
    at(9, 41);
    EXPECT_EQ(vbbackup::backupTimeNow(), "2024/06/01 09:41");
    ::unsetenv("TZ");
    ::tzset();
}

TEST(BackupRecords, KeysAreScopedToUserAndBox) {
    plat::testing::VirtualClock clock;
    // The MD5 of "admin_VB5M00001_/Users/a/docs".
    const std::string a = VBBackupModel::modelIDFor("admin", "VB5M00001", "/Users/a/docs");
    EXPECT_EQ(a.size(), 32u);
    // Folder and file records derive their key by the same formula, so equal user, box and path
    // give equal keys in both.
    EXPECT_EQ(a, VBBackupFIleItem::itemIDFor("admin", "VB5M00001", "/Users/a/docs"));
    EXPECT_NE(a, VBBackupModel::modelIDFor("other", "VB5M00001", "/Users/a/docs"));
    EXPECT_NE(a, VBBackupModel::modelIDFor("admin", "VB5M00002", "/Users/a/docs"));
    // Zero gets -1 where 10 gets 0, so the result stays below the argument in both rows; a 0 here
    // would equal it.
    EXPECT_EQ(VBBackupFIleItem::notOnBox(0), -1);
    EXPECT_EQ(VBBackupFIleItem::notOnBox(10), 0);
}

// Adds nothing to the fixture; TEST_F takes its suite name from the class, so this names the
// group.
class BackupFolders : public BackupFixture {};

TEST_F(BackupFolders, ASecondFolderThatWouldShareTheBoxFolderIsRefused) {
    addFolder("/home/u/docs", VBBackupStatusDone, true);
    EXPECT_EQ(vbbackup::refusalToAdd("/home/u/docs"),
              std::optional<std::string>(vbbackup::kDuplicateFolderText));
    // A different path is refused too, because both folders end in "docs" and would map to the
    // same box folder. The text is spelled out here, which pins the wording as well as the
    // constant.
    EXPECT_EQ(vbbackup::refusalToAdd("/mnt/usb/docs"),
              std::optional<std::string>("已添加过该文件夹，请勿重复添加"));
    EXPECT_FALSE(vbbackup::refusalToAdd("/home/u/docs2"));
    // Another user's folders neither show nor count.
    VBUserEntity::sharedEntity().setUserName("other");
    EXPECT_TRUE(vbbackup::foldersOfCurrentUser().empty());
    EXPECT_FALSE(vbbackup::refusalToAdd("/home/u/docs"));
    VBUserEntity::sharedEntity().setUserName("admin");
    // The folder is listed again after switching back, so the other user's empty list came from
    // filtering, not deletion.
    ASSERT_EQ(vbbackup::foldersOfCurrentUser().size(), 1u);
    // One folder yields two targets, its box folder and then the set-aside path; the vector
    // comparison also fixes their order.
    EXPECT_EQ(vbbackup::backupTargets(),
              (std::vector<std::string>{backupFolder() + "/docs", backupFolder() + "/docs_temp"}));
}

}  // namespace
}  // namespace backuptest
