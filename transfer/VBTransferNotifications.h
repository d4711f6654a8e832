#pragma once

// Names of the notifications between the transfer list, its rows and the managers (the
// process-wide notification center, no object).
namespace vbnote {
inline constexpr const char* kAddTransmitTask = "addTransmitTask";
// The key of "addTransmitTask"'s one payload, a VBTransferTask (no other shape is taken).
inline constexpr const char* kTransferTaskKey = "param";
inline constexpr const char* kItemTransmitFinish = "itemTransmitFinish";
inline constexpr const char* kShiftUpPriority = "shiftUpPriority";
inline constexpr const char* kPauseCertainTask = "pauseCertainTask";
inline constexpr const char* kStopCertainTask = "stopCertainTask";
inline constexpr const char* kCancelAllTransmit = "cancelAllTransmit";
inline constexpr const char* kClearAllRecords = "clearAllRecords";
inline constexpr const char* kAllStartOrPause = "allStartOrPause";
inline constexpr const char* kIsAutoShutDown = "isAutoShutDown";
inline constexpr const char* kPauseToRestart = "pauseToRestart";
inline constexpr const char* kWaitToResume = "waitToResume";
inline constexpr const char* kTaskChangeToWait = "taskChangeToWait";
inline constexpr const char* kConfirmCancelAllTransmit = "confirmCancelAllTransmit";
inline constexpr const char* kAllUploadFinished = "allUploadFinished";
inline constexpr const char* kResumeNetwork = "resumeNetwork";
inline constexpr const char* kDiskFormatStart = "diskFormatStart";
inline constexpr const char* kUpdateUploadAll = "updateUploadAll";
inline constexpr const char* kItemUploadFinish = "itemUploadFinish";
inline constexpr const char* kReloginForTimeout = "reloginForTimeout";
inline constexpr const char* kOpenFileLocation = "openFileLocation";
inline constexpr const char* kPrepareForAppExit = "prepareForAppExit";
}  // namespace vbnote
