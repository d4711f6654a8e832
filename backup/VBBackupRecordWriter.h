#pragma once

#include <functional>
#include <string>

#include "transfer/VBBackupFIleItem.h"
#include "transfer/VBRecordWriteQueue.h"

namespace plat {
class AppContext;
}

// Writes the backup engines' changes of file records off the main thread. Changes queued
// close together are written in one transaction (each commit waits for the disk, so a backup
// of many small files commits a few times a second instead of twice a file). Changes of one
// record are written in the order they were queued (VBRecordWriteQueue, shared with the
// transfer records' writer). One per application context (shared()); its destructor waits for
// what is queued.
class VBBackupRecordWriter {
  public:
    static VBBackupRecordWriter& shared();
    ~VBBackupRecordWriter();
    VBBackupRecordWriter(const VBBackupRecordWriter&) = delete;
    VBBackupRecordWriter& operator=(const VBBackupRecordWriter&) = delete;

    using Change = std::function<void(VBBackupFIleItem&)>;
    // Applies `change` to the stored record `itemID` (nothing when it is gone); `written` runs
    // on the main queue once the transaction holding it has been committed (or has failed,
    // logged).
    void update(std::string itemID, Change change, std::function<void()> written = {});
    // Waits until everything queued so far is written (not on the main thread in the program).
    void flush();

  private:
    friend class plat::AppContext;
    VBBackupRecordWriter();

    VBRecordWriteQueue queue_;
};
