/*
 * Feeds one incremental backup engine from three sources: folder watchers, a repeating timer and a
 * daily notification. A registered path ends up in watchers_, or in timedFolders_ when the system
 * grants no more watches, and one shared timer then covers all the timed folders. The reminder
 * exists both as a scheduled notification and as text in the user defaults, from which it can be
 * scheduled again. Callbacks that use the object later keep a weak reference to alive_ and test it
 * before they touch a member.
 */
#include "backup/VBBackupAppDelegate.h"

#include <cerrno>
#include <chrono>
#include <ctime>

#include "backup/VBBackupManager.h"
#include "backup/VBBackupModel.h"
#include "backup/VBBackupRules.h"
#include "backup/VBBackupScanner.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/net/FileWatcher.h"
#include "platform/notify/UserNotificationCenter.h"
#include "session/VBM5DeviceEntity.h"
#include "session/VBUserEntity.h"
#include "transfer/VBBackupFIleItem.h"
#include "transfer/VBTransmitTrash.h"

namespace {

// Whether a watch failed because the system's limits on watches are reached.
bool isWatchLimit(const plat::Error& e) {
    return e.domain == plat::kPOSIXErrorDomain && (e.code == ENOSPC || e.code == EMFILE);
}

// The default factory. It watches for entry changes only and hands on just the change bits. A
// start that fails fills `error` and gives null, the pair that registerFileObserverWithPath relies
// on.
std::unique_ptr<plat::FileWatcher> realWatcher(const std::string& path,
                                               std::function<void(unsigned)> handler,
                                               plat::Error* error) {
    auto w = std::make_unique<plat::FileWatcher>();
    auto st = w->start(path, plat::FileWatcher::kEntries,
                       [handler](const plat::FileWatcher::Event& e) { handler(e.changes); });
    if (!st) {
        *error = st.error();
        return nullptr;
    }
    return w;
}

// Today at hour `hour`, 0 minutes, 0 seconds, in the local time zone.
std::chrono::system_clock::time_point todayAt(int64_t hour) {
    const std::time_t now = std::chrono::system_clock::to_time_t(plat::wallNow());
    std::tm t{};
    localtime_r(&now, &t);
    t.tm_hour = static_cast<int>(hour);
    t.tm_min = 0;
    t.tm_sec = 0;
    // With -1, mktime works out itself whether daylight saving time applies at the new hour. The
    // flag set by localtime_r belongs to the present moment and could shift the result by an hour
    // on a day the clocks change.
    t.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&t));
}

}  // namespace

VBBackupAppDelegate::VBBackupAppDelegate() : factory_(realWatcher) {}

// The flag goes down before the watchers are cancelled, so a callback that still gets hold of it
// meanwhile reads false and leaves the object alone.
VBBackupAppDelegate::~VBBackupAppDelegate() {
    *alive_ = false;
    for (auto& [path, w] : watchers_) {
        w->cancel();
    }
}

void VBBackupAppDelegate::autoBackup() {
    incremental_.autoBackup();
}

// --- watchers ---

void VBBackupAppDelegate::registerFileObserverWithPath(const std::string& path) {
    // From here until the factory succeeds the path has no entry, so isWatching answers false
    // after a registration that failed.
    if (auto old = watchers_.find(path); old != watchers_.end()) {
        old->second->cancel();  // a replaced watcher must not go on starting passes
        watchers_.erase(old);
    }
    std::weak_ptr<bool> alive = alive_;
    plat::Error error;
    auto watcher = factory_(
        path,
        [this, alive, path](unsigned changes) {
            if (auto a = alive.lock(); a && *a) {
                folderChanged(path, changes);
            }
        },
        &error);
    if (!watcher) {
        // Only a reached limit moves the folder to timed passes. Any other error, such as a path
        // that can't be opened, is logged and nothing else is tried.
        if (isWatchLimit(error)) {
            watchLimitReached(path);
            return;
        }
        plat::log("unable to open the path:---" + path + " (" + error.describe() + ")");
        return;
    }
    // Together with the removal of the old watcher above, this keeps a path from being watched and
    // timed at once.
    timedFolders_.erase(path);
    watchers_[path] = std::move(watcher);
}

// The bits are tested one by one, as an event can carry several: a folder that is gone loses its
// watcher, and a pass still follows when kEntries or kOverflow is set too.
void VBBackupAppDelegate::folderChanged(const std::string& path, unsigned changes) {
    if (changes & plat::FileWatcher::kFolderGone) {
        plat::log("backup folder gone, no longer watched: " + path);
        if (auto it = watchers_.find(path); it != watchers_.end()) {
            it->second->cancel();
            watchers_.erase(it);
        }
    }
    // Entries added, removed or moved, or events lost by the kernel (any change may hide there).
    if (!(changes & (plat::FileWatcher::kEntries | plat::FileWatcher::kOverflow))) {
        return;
    }
    plat::log("backup folder changed: " + path);
    std::weak_ptr<bool> alive = alive_;
    // Every event has its own test and pass; the engine runs passes one after another.
    plat::mainQueue().after(kWatcherDelay, [this, alive] {
        // The hour is tested after the delay, not at the event. With a start hour of 8, a change
        // at 07:59:58 is tested at 08:00:03 and gets its pass.
        if (auto a = alive.lock(); a && *a && vbbackup::withinHours(true)) {
            autoBackup();
        }
    });
}

void VBBackupAppDelegate::watchLimitReached(const std::string& path) {
    plat::log("the system's limit of folder watches is reached; timed passes for " + path);
    timedFolders_.insert(path);
    armTimedPasses();
    if (toldWatchLimit_) {
        return;
    }
    toldWatchLimit_ = true;
    plat::UserNotification n;
    n.identifier = kWatchLimitIdentifier;
    n.title = "自动备份";
    n.subtitle = "系统的文件夹监视数量已达上限";
    // The ten minutes in this text are kTimedPassInterval (600 s), so the two have to change
    // together.
    n.informativeText = "部分备份文件夹的变化将每10分钟检查一次并自动备份";
    plat::UserNotificationCenter::defaultCenter().deliverNotification(n);
}

// Brings the timer in line with timedFolders_: none for an empty set, otherwise one for all
// folders. Call it after the set has changed.
void VBBackupAppDelegate::armTimedPasses() {
    if (timedFolders_.empty()) {
        timedPasses_.reset();
        return;
    }
    // A running timer keeps its rhythm: a folder added nine minutes into an interval is covered
    // one minute later.
    if (timedPasses_ && timedPasses_->isValid()) {
        return;
    }
    std::weak_ptr<bool> alive = alive_;
    timedPasses_ = std::make_unique<plat::Timer>(kTimedPassInterval, true, [this, alive] {
        if (auto a = alive.lock(); a && *a && vbbackup::withinHours(true)) {
            autoBackup();
        }
    });
}

void VBBackupAppDelegate::addObserverPath(const plat::Notification& note) {
    const std::string path = note.userInfo.string("path");
    if (!path.empty()) {
        registerFileObserverWithPath(path);
    }
}

// A path that isn't registered changes nothing. Taking out the last timed folder also stops the
// timer.
void VBBackupAppDelegate::removeObserverForBackupPath(const plat::Notification& note) {
    const std::string path = note.userInfo.string("path");
    if (auto it = watchers_.find(path); it != watchers_.end()) {
        it->second->cancel();
        watchers_.erase(it);
    }
    timedFolders_.erase(path);
    armTimedPasses();
}

void VBBackupAppDelegate::addFileObserverForAllBackupPath() {
    std::weak_ptr<bool> alive = alive_;
    plat::mainQueue().async([this, alive] {
        if (auto a = alive.lock(); !a || !*a) {
            return;
        }
        for (const auto& m : vbbackup::foldersOfCurrentUser()) {
            registerFileObserverWithPath(m.backupPath);
        }
    });
}

// --- the reminder ---

void VBBackupAppDelegate::configNewBackupTime() {
    plat::log("new backup hours: the reminder is scheduled again");
    auto& center = plat::UserNotificationCenter::defaultCenter();
    center.removeAllDeliveredNotifications();
    for (const auto& n : center.scheduledNotifications()) {
        center.removeScheduledNotification(n.identifier);
    }
    // The start hour is read now, while the folder names are collected when the queued block runs.
    const int64_t start = vbbackup::storedHours().start;
    std::weak_ptr<bool> alive = alive_;
    plat::mainQueue().async([this, alive, start] {
        if (auto a = alive.lock(); !a || !*a) {
            return;
        }
        std::string text;
        for (const auto& m : vbbackup::foldersOfCurrentUser()) {
            text += m.folderName + "\n";
        }
        scheduleReminder(text, start);
        // The text is kept because restoreReminder has no other source for the folder names.
        auto& defaults = plat::UserDefaults::standard();
        defaults.setString(kReminderKey, text);
        defaults.synchronize();
        if (vbbackup::withinHours(false)) {
            autoBackup();
        }
    });
}

void VBBackupAppDelegate::scheduleReminder(const std::string& informativeText, int64_t startHour) {
    plat::UserNotification n;
    n.identifier = kReminderIdentifier;
    n.title = "开始自动备份";
    n.subtitle = "将自动备份如下文件夹：";
    n.informativeText = informativeText;
    n.deliveryDate = todayAt(startHour);
    n.repeatInterval = std::chrono::minutes(1440);
    auto& center = plat::UserNotificationCenter::defaultCenter();
    center.scheduleNotification(n);
    plat::logf("每日备份提醒: 每天%lld点", static_cast<long long>(startHour));
    std::weak_ptr<bool> alive = alive_;
    // The delegate is what ties a delivery to a pass; without it the reminder would appear and
    // start nothing. It is told of other notifications as well, hence the identifier test in the
    // handler.
    center.setDelegate([this, alive](const plat::UserNotification& delivered) {
        if (auto a = alive.lock(); a && *a) {
            userNotificationCenterDidDeliverNotification(delivered);
        }
    });
}

void VBBackupAppDelegate::restoreReminder() {
    // Only an absent key means that no reminder is wanted. An empty text, stored when there were
    // no folders, is still scheduled.
    const auto text = plat::UserDefaults::standard().string(kReminderKey);
    if (!text) {
        return;
    }
    plat::log("每日备份提醒: 启动时重新安排");
    scheduleReminder(*text, vbbackup::storedHours().start);
}

void VBBackupAppDelegate::removeAllUserNotifications() {
    auto& center = plat::UserNotificationCenter::defaultCenter();
    center.removeAllDeliveredNotifications();
    for (const auto& n : center.scheduledNotifications()) {
        center.removeScheduledNotification(n.identifier);
    }
    auto& defaults = plat::UserDefaults::standard();
    if (defaults.contains(kReminderKey)) {
        defaults.removeObject(kReminderKey);
        defaults.synchronize();
    }
}

void VBBackupAppDelegate::userNotificationCenterDidDeliverNotification(
    const plat::UserNotification& note) {
    if (note.identifier == kReminderIdentifier) {
        autoBackup();  // whatever the hour
    }
}

// --- after a login ---

void VBBackupAppDelegate::deleteTempBackupFolder() {
    addFileObserverForAllBackupPath();
    vbtransfer::handleTransmitTrash();
    // A full run that was under way when the program ended goes on where it stopped. Its
    // set-aside copy stays until the run has finished done.
    for (const auto& m : vbbackup::foldersOfCurrentUser()) {
        if (m.backStatus == VBBackupStatusRunning) {
            VBBackupManager::sharedInstance().resumeRunningFolder(m);
            // One folder is enough: the manager holds a single one, and a second call with another
            // path would drop the run just resumed.
            break;
        }
    }
}

void VBBackupAppDelegate::manualBackupTaskFinished(const plat::Notification& note) {
    std::optional<VBBackupModel> item;
    if (auto* p = note.userInfo.get<std::shared_ptr<VBBackupModel>>("item"); p && *p) {
        item = **p;
    }
    if (!item) {
        return;
    }
    const std::string root = item->backupPath;
    const std::string user = VBUserEntity::sharedEntity().userName();
    const std::string serial = VBM5DeviceEntity::sharedEntity().deviceSerialNum();
    // Works on copies alone, so it needs no alive_ test, and the records carry the user and device
    // of the moment of the call.
    plat::mainQueue().async([root, user, serial] {
        auto scan = vbbackup::scanFolder(root);
        auto db = vbbackup::defaultDatabase();
        if (!db) {
            return;
        }
        // The ID is formed from user, device and full path, so scanning the folder again updates
        // its records instead of adding more. For root "/data/a" and entry "b/c.txt" the path is
        // "/data/a/b/c.txt".
        auto store = [&](const vbbackup::ScanEntry& e) {
            VBBackupFIleItem r;
            r.filePath = root + "/" + e.relativePath;
            r.itemID = VBBackupFIleItem::itemIDFor(user, serial, r.filePath);
            r.userName = user;
            r.deviceSerialNum = serial;
            r.rootPath = root;
            r.isDir = e.isDir;
            r.modifiedDate = vbbackup::modificationText(e.mtimeSeconds);
            db->write([&] { db->addOrUpdate(r); });
        };
        for (const auto& d : scan.dirs) {
            store(d);
        }
        for (const auto& f : scan.files) {
            store(f);
        }
    });
}
