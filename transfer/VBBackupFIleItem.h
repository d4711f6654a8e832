#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/store/Store.h"

// One file or sub-folder of a backup folder that a backup run has met: a record of the default
// database. It lives here, below the folder backup, because the backup upload request
// (VBFileTransmitRequest2) writes its resume offset.
//
// Key: `itemID` is the lower-case hex MD5 of "<user>_<serial>_<filePath>"; it is also the
// temp suffix of the file's upload, so the box keeps the partial upload under
// "<remote path>.temptd_<itemID>".
//
// A file record is finished when `currentOffset` equals `fileSize`; every other file record is
// pending and is uploaded again. `isCurrent` is set while an upload of the content that the
// record describes (`modifiedDate`, `fileSize`) has been started and has not succeeded: only
// then may a partial file on the box be taken as the beginning of this content.
class VBBackupFIleItem : public plat::store::Object {
  public:
    // A record of the logged-in user and the current box (defaults taken now).
    VBBackupFIleItem();
    // A record of this user and box.
    VBBackupFIleItem(std::string user, std::string serial)
        : userName(std::move(user)), deviceSerialNum(std::move(serial)) {}

    std::string itemID;
    std::string filePath;  // absolute local path
    bool isDir = false;
    std::string modifiedDate;  // "yyyy-MM-dd HH:mm:ss", local time
    std::string rootPath;      // the backup folder's local path
    int64_t fileSize = 0;
    int64_t currentOffset = 0;
    std::string userName;
    std::string deviceSerialNum;
    std::string mtime;  // whole seconds since 1970 when the record was made (files only)
    bool isCurrent = false;

    bool isFinished() const { return !isDir && currentOffset == fileSize; }
    // The offset of a file none of whose bytes are known to be on the box: 0, and -1 for an
    // empty file, so that an empty file counts as finished only once its upload succeeded.
    static int64_t notOnBox(int64_t fileSize) { return fileSize == 0 ? -1 : 0; }

    static std::string itemIDFor(const std::string& userName, const std::string& serial,
                                 const std::string& filePath);
    // The key from the live session: the logged-in user and the current box.
    static std::string currentItemID(const std::string& filePath);
    static const plat::store::Schema& schema();
};

namespace vbbackup {
// The default database of this thread, or nothing (the failure is logged).
std::shared_ptr<plat::store::Database> defaultDatabase();
// Looks the file record up by key and, if it is still stored, applies `change` and writes it
// back in one write transaction. False when there is no such record or the write failed
// (logged).
bool updateFileItem(const std::string& itemID,
                    const std::function<void(VBBackupFIleItem&)>& change);
}  // namespace vbbackup
