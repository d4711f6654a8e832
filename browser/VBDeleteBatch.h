#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "browser/VBFileInfoBean.h"
#include "platform/foundation/Error.h"

class VBSpaceControlModel;

// The delete of selected rows of a browser: one "delete" per row, all sent at once. Each row
// the box deleted leaves the shown list and the cache list, the shown list is stored in the
// list model under the folder, and the cached lists of every folder whose path holds the
// deleted path are dropped; a refused or failed delete leaves its row. When every answer is in,
// `finished` gets the counts. When the shown list no longer holds the row (another folder is
// shown by now), only the folder's cached list loses it, so that list is never replaced by the
// rows of the other folder. The batch belongs to a browser controller, which owns the two
// lists it is given; answers that arrive after the batch is gone change nothing. Several
// batches may run at once. Main thread.
class VBDeleteBatch {
  public:
    struct Handler {
        // After a row was deleted and the lists updated (the place to purge its thumbnails).
        std::function<void(const VBFileRow& row, const std::string& boxPath)> deleted;
        // A request failed (the common failure hook).
        std::function<void(const plat::Error& error)> requestFailed;
        // Every answer is in.
        std::function<void(int64_t succeeded, int64_t failed)> finished;
    };

    VBDeleteBatch(VBSpaceControlModel& model, VBRowList& shown, VBRowList& cached);
    ~VBDeleteBatch();
    VBDeleteBatch(const VBDeleteBatch&) = delete;
    VBDeleteBatch& operator=(const VBDeleteBatch&) = delete;

    // Deletes the shown file rows at `rows` (numbers past the shown list, and disk rows, are
    // left out) of the box folder `folderBoxPath`. Returns the number of requests sent; with
    // none sent nothing is called back.
    size_t start(const std::set<size_t>& rows, const std::string& folderBoxPath, Handler handler);

    // "删除成功2个，失败1个".
    static std::string resultMessage(int64_t succeeded, int64_t failed);

  private:
    struct State;
    VBSpaceControlModel& model_;
    VBRowList& shown_;
    VBRowList& cached_;
    // Answers hold their batch's state; they act only while this object lives.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};
