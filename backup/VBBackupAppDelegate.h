#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "backup/VBIncrementalBackup.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Timer.h"

namespace plat {
class FileWatcher;
struct Notification;
struct UserNotification;
}  // namespace plat

// The application delegate's backup operations: the incremental passes, one folder watcher per
// backup folder, the daily backup reminder and the clean-up after each login. The shell's
// AppDelegate owns one and forwards its notifications to it ("confirmBackupTimeChanged",
// "clearTempBackupFolder", "addFileObserver", "removeBackupTask", the reminder's delivery, the
// passes after a login). Main thread only.
//
// Watchers: a change of a watched folder's own entries (or a kernel queue overflow, which may
// hide any change) starts a pass 5 s later when the hour then lies within the backup hours
// (end hour included). A second registration of a path replaces and cancels the first. When
// the system's watch limit is reached the user is told once, and such folders are backed up
// by a timed pass every kTimedPassInterval seconds (within the hours) instead.
//
// Reminder: new hours reschedule one daily notification "开始自动备份" at the start hour
// (first date today, even when it has passed: the next delivery is then tomorrow); its
// delivery starts a pass whatever the hour. It lives until new hours replace it or the backup
// list removes every notification (removeAllUserNotifications), across restarts too: its text
// is kept in the user defaults (kReminderKey), and the launch arms it again (restoreReminder)
// at the stored start hour.
//
// Clean-up after a login: watchers for every folder of the user and box, the clean-up of
// interrupted transfer uploads, and a folder whose full run was interrupted (state 1) goes on
// by the backup manager's restart. Set-aside copies on the box are never deleted here: only a
// run that finished done deletes its own.
class VBBackupAppDelegate {
  public:
    VBBackupAppDelegate();
    ~VBBackupAppDelegate();
    VBBackupAppDelegate(const VBBackupAppDelegate&) = delete;
    VBBackupAppDelegate& operator=(const VBBackupAppDelegate&) = delete;

    // --- the incremental engine ---
    void autoBackup();
    VBIncrementalBackup& incrementalBackup() { return incremental_; }

    // --- watchers ---
    void registerFileObserverWithPath(const std::string& path);
    void addObserverPath(const plat::Notification& note);
    void removeObserverForBackupPath(const plat::Notification& note);
    void addFileObserverForAllBackupPath();
    // A watcher's event for `path` with the plat::FileWatcher change bits.
    void folderChanged(const std::string& path, unsigned changes);
    bool isWatching(const std::string& path) const { return watchers_.count(path) > 0; }
    bool isTimed(const std::string& path) const { return timedFolders_.count(path) > 0; }

    // --- the reminder ---
    void configNewBackupTime();
    void userNotificationCenterDidDeliverNotification(const plat::UserNotification& note);
    // At launch: the reminder scheduled before the program last ended is scheduled again, at
    // the stored start hour, with the folders it named. No pass starts here.
    void restoreReminder();
    // Removes every delivered and scheduled notification of the application, the reminder
    // included, which then stays off after a restart too.
    static void removeAllUserNotifications();

    // --- after a login ---
    void deleteTempBackupFolder();
    // Stores one record per entry below the folder of userInfo "item" (nothing posts it).
    void manualBackupTaskFinished(const plat::Notification& note);

    static constexpr double kWatcherDelay = 5;
    static constexpr double kTimedPassInterval = 600;
    static constexpr const char* kReminderIdentifier = "autoBackupReminder";
    // User default: the informative text of the scheduled reminder; absent while none is.
    static constexpr const char* kReminderKey = "backupReminderText";
    static constexpr const char* kWatchLimitIdentifier = "backupWatchLimit";

    // How watchers are made (tests replace it to reach the system's limits). Returns the
    // started watcher, or the error of the start.
    using WatcherFactory = std::function<std::unique_ptr<plat::FileWatcher>(
        const std::string& path, std::function<void(unsigned changes)> handler,
        plat::Error* error)>;
    void setWatcherFactory(WatcherFactory factory) { factory_ = std::move(factory); }

  private:
    void scheduleReminder(const std::string& informativeText, int64_t startHour);
    void watchLimitReached(const std::string& path);
    void armTimedPasses();

    VBIncrementalBackup incremental_;
    std::map<std::string, std::unique_ptr<plat::FileWatcher>> watchers_;
    std::set<std::string> timedFolders_;
    std::unique_ptr<plat::Timer> timedPasses_;
    bool toldWatchLimit_ = false;
    WatcherFactory factory_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
