#pragma once

#include <cstdint>

// Status of a queued transfer, in its stored record and in its row model.
enum VBTransmitStatus : int64_t {
    VBTransmitStatusNew = 0,       // just queued; every record is created with it
    VBTransmitStatusRunning = 1,   // transferring now
    VBTransmitStatusWaiting = 2,   // queued behind the running transfer of its direction
    VBTransmitStatusPaused = 3,    // paused by the user or by a lost network
    VBTransmitStatusFailed = 4,    // ended with an error
    VBTransmitStatusFinished = 5,  // transferred completely
};

// "type" of "updateUploadNotification" / "updateDownloadNotification".
enum VBTransferUpdateType : int64_t {
    VBTransferUpdateProgress = 1,
    VBTransferUpdateResult = 2,
    VBTransferUpdateError = 3,
};

// "type" of "controlUploadNotification" / "controlDownloadNotification".
enum VBTransferControlType : int64_t {
    VBTransferControlRestart = 2,
    VBTransferControlPause = 3,
    VBTransferControlStop = 4,
};

// Notification names of the transfer machinery.
inline constexpr const char* kUpdateUploadNotification = "updateUploadNotification";
inline constexpr const char* kUpdateDownloadNotification = "updateDownloadNotification";
inline constexpr const char* kControlUploadNotification = "controlUploadNotification";
inline constexpr const char* kControlDownloadNotification = "controlDownloadNotification";
