#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/ScopedReading.h"
#include "platform/store/Store.h"
#include "transfer/VBTransmitStatus.h"

// One queued, unfinished transfer: a record of the default database, kept from the moment the
// transfer is queued until it finishes or is removed. The transfer list adds, changes and
// removes it through VBTransferRecordWriter (off the main thread, in the writer's order); the
// managers and the engine change it on the main thread once its transfer has started, which is
// only after its record was written.
//
// Key: `itemID` is the lower-case hex MD5 of "<user>_<serial>_<path>" (path: the percent-encoded
// box path) for an upload, and of "<user>_<serial>_<path>_download" for a download, so that an
// upload and a download of the same box path never overwrite each other's record.
class VBTransmittingItem : public plat::store::Object {
  public:
    // A record of the logged-in user and the current box (defaults taken now, or from the
    // OwnerReading living on this thread).
    VBTransmittingItem();

    // The box and the user a record belongs to.
    struct Owner {
        std::string serial;
        std::string user;
    };
    // While one lives on the thread, new records take the user and the box read when it was
    // made instead of reading the settings for each record (a burst of thousands of records,
    // posted in one turn of the main queue, reads them once).
    class OwnerReading : public plat::ScopedReading<OwnerReading, Owner> {
      public:
        OwnerReading();
        // This owner rather than the live session's.
        explicit OwnerReading(Owner owner) : ScopedReading(std::move(owner)) {}
    };

    std::string itemID;
    int64_t currentIndex = 0;
    std::string serialNum;
    std::string userName;
    int64_t lastStatus = 0;
    int64_t status = 0;
    bool isUpload = false;
    std::string docName;
    int64_t bytesTransmitted = 0;
    int64_t bytesTotal = 0;
    bool isFinish = false;
    std::string fileName;
    int64_t fileSize = 0;
    double fileTime = 0;
    std::string fileLocation;
    bool isCancelled = false;
    bool isfalseWait = false;
    std::string path;  // percent-encoded box path
    std::string append;
    std::string mtime;
    std::string enable_md5;
    std::string temp_suffix;
    std::string localPath;
    std::string originPath;  // plain box path (uploads)
    int64_t offset = 0;
    std::string relativePath;  // downloads: below the download folder, beginning with "/"

    // The user and box named are those a record made now would take.
    static bool isCurrentOwner(const std::string& userName, const std::string& serial);
    static std::string itemIDFor(const std::string& userName, const std::string& serial,
                                 const std::string& encodedPath, bool isUpload);
    // The key from the live session: the logged-in user and the current box.
    static std::string currentItemID(const std::string& encodedPath, bool isUpload);
    static const plat::store::Schema& schema();
};

// A partial upload on the box whose clean-up failed, to be retried after the next login.
enum VBTrashTransmitType : int64_t {
    VBTrashTransmitTypeRenameBack = 2,  // the set-aside "<path>_temp" still to be moved back
    VBTrashTransmitTypeDeleteTemp = 3,  // the partial file still to be deleted (then move back)
};

class VBTrashTransmitTask : public plat::store::Object {
  public:
    VBTrashTransmitTask();  // deviceSerialNum of the current box (VBM5DeviceEntity)
    int64_t type = 0;
    std::string path;        // percent-encoded box path
    std::string originPath;  // plain box path
    std::string tempSuffix;
    // The box the partial is on: its clean-up is tried only while that box is the current one
    // (on another box it would find nothing and be dropped). Empty in records stored before the
    // field existed: those are tried on whichever box is current.
    std::string deviceSerialNum;
    static const plat::store::Schema& schema();
};

// One finished transfer, shown in the completed sections. Never changed once stored.
class VBM5FileObject : public plat::store::Object {
  public:
    VBM5FileObject();  // userName and deviceSerialNum of the live session
    bool isUpload = false;
    std::optional<std::string> fileName;
    double fileSize = 0;
    double fileTime = 0;
    std::optional<std::string> fileLocation;
    std::optional<std::string> userName;
    std::optional<std::string> deviceSerialNum;
    static const plat::store::Schema& schema();
};

namespace vbtransfer {
// The default database of this thread, or nothing (the failure is logged).
std::shared_ptr<plat::store::Database> defaultDatabase();
// A write transaction of the main thread, ahead of the record writers' batches (see
// VBRecordWriteQueue::Ahead): it waits for the change a batch is running, not for the batch.
plat::Status writeAhead(plat::store::Database& db, const std::function<void()>& block);
// Looks a record up by key and, if it is still stored, applies `change` and writes it back
// with add-or-update in one write transaction (ahead of the record writers' batches). False when
// there is no such record or the write failed (logged with `what`).
bool updateItem(const std::string& itemID, const std::function<void(VBTransmittingItem&)>& change,
                const char* what = "transmit record");
}  // namespace vbtransfer
