#pragma once

// What the session entity asks of the heartbeat of the connection layer. The session lives
// below that layer, so the heartbeat installs itself into the session at start-up
// (VBUserEntity::setHeartbeat) and the session calls it through this interface. Every call
// comes on the main thread.
class VBSessionHeartbeat {
  public:
    virtual ~VBSessionHeartbeat() = default;
    // Reset the failure count and send a heartbeat now, then every 30 seconds.
    virtual void startTimer() = 0;
    // Reset the failure count and send no more heartbeats until startTimer().
    virtual void stopTimer() = 0;
    // Ask the box for this computer's backup folder and set VBUserEntity::backupFolder.
    virtual void fetchBackupPath() = 0;
};
