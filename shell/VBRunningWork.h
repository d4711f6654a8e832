#pragma once

// The running-work test that every way of leaving asks (quitting, switching device or account,
// 退出, 修改密码): work runs when the default database holds any transfer record of the
// logged-in user and the current box, whatever its state (waiting, paused and failed ones
// too), or when a backup folder of that user and box is being backed up (state 1). Records of
// another user or another box never count. Main thread only.
class VBRunningWork {
  public:
    static bool hasRunningWork();
    static bool hasTransferRecords();
    static bool hasRunningBackup();
};
