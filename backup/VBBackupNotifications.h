#pragma once

// Names of the notifications of the folder backup (the process-wide notification center, no
// object unless said). A folder travels as std::shared_ptr<VBBackupModel> under "item"; a path
// as text under "path".
namespace vbbackupnote {
// The list or the engine itself to the engine: {"item", "operation": "1" pause, "2" restart,
// "3" removal}. Handled on the main queue, only for the folder the engine holds.
inline constexpr const char* kOperationToRequest = "operationToRequest";
// The engine, when the run of a removed folder has ended: {"item"}.
inline constexpr const char* kTransmitStopped = "transmitStopped";
// The engine, at every progress report of an upload while it holds a folder: {"item"}.
inline constexpr const char* kBackupTaskRealStart = "backupTaskRealStart";
// The engine, after it has written the end of a run into the folder record: {"item"} (the
// record as written: backStatus 2 or 3, isBackuped, backupTime).
inline constexpr const char* kBackupTaskFinished = "backupTaskFinished";
// After a run ended done (the engine) or by the backup views: {"path"}: watch the folder.
inline constexpr const char* kAddFileObserver = "addFileObserver";
// The backup list when it deletes a folder that is neither running nor paused: {"path"}.
inline constexpr const char* kRemoveBackupTask = "removeBackupTask";
// The backup hours window after storing new hours (none).
inline constexpr const char* kAutoBackupTimeChanged = "autoBackupTimeChanged";
// The backup list after new hours while it has folders (none): the reminder is rescheduled.
inline constexpr const char* kConfirmBackupTimeChanged = "confirmBackupTimeChanged";
// After every successful login (none): the left-over clean-up.
inline constexpr const char* kClearTempBackupFolder = "clearTempBackupFolder";
// A backup folder row: {"path": the folder's box path}.
inline constexpr const char* kOpenBackupFolder = "openBackupFolder";
// The shell before the session ends (none): every running backup pauses.
inline constexpr const char* kPrepareForAppExit = "prepareForAppExit";
// The heartbeat: the box answers again / still answers (none).
inline constexpr const char* kResumeNetwork = "resumeNetwork";
inline constexpr const char* kHeartBeatAlive = "heartBeatAlive";
}  // namespace vbbackupnote
