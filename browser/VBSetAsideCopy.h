#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/store/Store.h"

// One copy on the box that a browser moved aside ("<path>_temp") before uploading an item of
// the same name again: a record of the default database, written before the move is asked for
// (unconfirmed until the box answers it) and removed once the copy is deleted (its upload
// finished) or moved back (the upload was stopped, cancelled or lost). Kept across restarts, so
// that a copy set aside before the program ended is still deleted or restored afterwards. An
// unconfirmed record is settled by asking the box: the item still under its name means no move
// happened; a "_temp" item of the item's size and modification time is the copy.
// Main thread only.
//
// Key: `itemID` is the lower-case hex MD5 of "<user>_<serial>_<space>_<boxPath>".
class VBSetAsideCopy : public plat::store::Object {
  public:
    std::string itemID;
    std::string userName;
    std::string serialNum;
    int64_t space = 0;    // 0 my space, 1 share space: each browser looks after its own
    std::string boxPath;  // the item's plain box path; the copy is boxPath + "_temp"
    bool isFolder = false;
    bool confirmed = false;  // the box answered the move
    int64_t size = 0;        // the item's size and modification time when it was moved
    int64_t mtime = 0;
    // A folder's files are known once its walk ended; until then it is not finished.
    bool filesKnown = false;
    // Plain box paths of the item's files whose upload has not finished, one per line.
    std::string pendingFiles;

    std::vector<std::string> pending() const;
    void setPending(const std::vector<std::string>& files);
    // Every file of the item has finished uploading.
    bool finished() const { return filesKnown && pendingFiles.empty(); }
    std::string copyPath() const { return boxPath + "_temp"; }

    static std::string itemIDFor(const std::string& userName, const std::string& serial,
                                 int64_t space, const std::string& boxPath);
    static const plat::store::Schema& schema();
};
