#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/store/Store.h"
#include "transfer/VBBackupFIleItem.h"

// States of a backup folder (`backStatus`).
enum VBBackupStatus : int64_t {
    VBBackupStatusRunning = 1,  // "正在备份…"
    VBBackupStatusDone = 2,     // "完成"
    VBBackupStatusFailed = 3,   // "失败"
    VBBackupStatusPaused = 4,   // "暂停"
    VBBackupStatusWaiting = 5,  // "等待备份…"
};

// One local folder the user chose for backup: a record of the default database, scoped to the
// user and the box that were current when it was made. Its box folder is the session's backup
// folder followed by the last component of `backupPath`.
//
// Key: `modelID` is the lower-case hex MD5 of "<userName>_<deviceSerialNum>_<backupPath>".
// Records are plain values: a change is stored by writing the record again (see
// vbbackup::updateFolder). Notifications carry a folder as std::shared_ptr<VBBackupModel> under
// "item".
class VBBackupModel : public plat::store::Object {
  public:
    // A record of the logged-in user and the current box (defaults taken now).
    VBBackupModel();

    std::string modelID;
    std::string folderName;
    std::string backupTime;    // "--:--", later "yyyy/MM/dd HH:mm"
    std::string backupStatus;  // kept in the schema; unused
    int64_t backStatus = 0;    // VBBackupStatus
    std::string backupPath;    // absolute local path
    bool isActive = true;      // kept in the schema; unused
    std::string userName;
    std::string deviceSerialNum;
    bool isBackuped = false;  // a full run of the folder has finished (done or failed) once

    static std::string modelIDFor(const std::string& userName, const std::string& serial,
                                  const std::string& backupPath);
    // A new folder record of the current user and box for `backupPath`: key, folder name,
    // backupTime "--:--"; state not set (0).
    static VBBackupModel folderWithPath(const std::string& backupPath);
    static const plat::store::Schema& schema();
};

// A backup-task list reply (not stored; nothing requests one).
class VBBackupTaskListItem {
  public:
    int64_t task_id = 0;
    int64_t task_status = 0;
    std::string user, action, disk_uuid, from, to;
};
class VBBackupTaskListModel {
  public:
    std::vector<VBBackupTaskListItem> list_cm;
};

namespace vbbackup {

// The refusal when the same local folder, or another folder with the same last component (it
// would share the box folder), is already stored for this user and box.
inline constexpr const char* kDuplicateFolderText = "已添加过该文件夹，请勿重复添加";
inline constexpr size_t kMaxFolders = 10;

// Every folder record of the current user and box, in store order.
std::vector<VBBackupModel> foldersOfCurrentUser();
// The first folder record of the current user and box with this backupPath.
std::optional<VBBackupModel> folderWithPath(const std::string& backupPath);
// Why `backupPath` cannot be added for the current user and box: kDuplicateFolderText when it,
// or a folder with the same last component, is stored; nothing when it can be added.
std::optional<std::string> refusalToAdd(const std::string& backupPath);
// The current user's and box's stored folder paths (what must not be renamed on the box's
// side is derived from them by the browsers: see backupTargets()).
std::vector<std::string> backupPaths();
// The box folders of the current user's and box's backup folders ("<backupFolder>/<name>"),
// with their set-aside copies; empty while the session has no backup folder.
std::vector<std::string> backupTargets();

// Writes the record (add or update) in one write transaction; false when the store refused
// (logged).
bool writeFolder(VBBackupModel& model);
// Re-reads the folder record by key and, if it is still stored, applies `change` and writes it
// back in one write transaction. False when it is gone or the write failed (logged).
bool updateFolder(const std::string& modelID, const std::function<void(VBBackupModel&)>& change);
// Deletes the folder record by key (no file record is touched).
bool deleteFolder(const std::string& modelID);
// Deletes every file record of the current user and box whose rootPath is `backupPath`.
bool deleteFileItemsOfFolder(const std::string& backupPath);
// Every file record of one folder of the given user and box, in store order.
std::vector<VBBackupFIleItem> fileItemsOfFolder(plat::store::Database& db, const std::string& user,
                                                const std::string& serial,
                                                const std::string& backupPath);

}  // namespace vbbackup
