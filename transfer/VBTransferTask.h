#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "transfer/VBTransferParams.h"

namespace plat {
struct Notification;
}
class VBM5TransmitModel;
class VBTransmittingItem;

// What "addTransmitTask" carries, under "param" (vbnote::kTransferTaskKey): one transfer for the
// transfer list, an upload or a download, with its plain box path (the list encodes it when it
// stores the record). Every sender posts this one shape through post(); the list takes no other.
struct VBTransferTask {
    std::variant<VBUploadFileParam, VBDownloadFileParam> param;
    // An upload: the local file's size as the sender read it, so that the list need not read
    // it again; -1 when the sender did not read it.
    int64_t localSize = -1;
    // What the list works out from an upload's plain path, when the sender worked it out ahead
    // (off the main thread, for a large batch): the encoded path and the record key for the
    // user and box named here. The list takes them only where they match its own session and
    // the task's path; otherwise it works them out itself.
    struct Keyed {
        std::string userName;
        std::string serial;
        std::string plainPath;
        std::string encodedPath;  // plainPath, encoded as the list encodes it
        std::string itemID;
        // The row's model, made ahead by prepare() from the upload the task carries but for
        // its time stamp, which the list copies in as it takes it. A list that takes the key
        // above and finds the upload the same takes the model too, once (main thread); finding
        // it gone, it makes its own.
        mutable std::shared_ptr<VBM5TransmitModel> model;
        // Its record for the user and box named here, made ahead with the model, but for its
        // place in the queue and the time stamp. Taken with the model, by a list of that user
        // and box.
        mutable std::shared_ptr<VBTransmittingItem> record;
        // Makes `model` and `record` from `upload` (of `localSize` bytes), as the list makes
        // them; the fields above are set before. Any thread.
        void prepare(VBUploadFileParam upload, int64_t localSize);
    };
    std::shared_ptr<const Keyed> keyed;

    static VBTransferTask upload(VBUploadFileParam param, int64_t localSize = -1);
    static VBTransferTask download(VBDownloadFileParam param);

    bool isUpload() const { return std::holds_alternative<VBUploadFileParam>(param); }
    const VBUploadFileParam* uploadParam() const { return std::get_if<VBUploadFileParam>(&param); }
    const VBDownloadFileParam* downloadParam() const {
        return std::get_if<VBDownloadFileParam>(&param);
    }
    // The plain box path.
    const std::string& path() const;

    // Posts "addTransmitTask" with this task (main thread); a temporary task is moved into the
    // notification, not copied.
    void post() const&;
    void post() &&;
    // The task an "addTransmitTask" carries, and its upload or download; null when it carries
    // none (or not that one).
    static const VBTransferTask* in(const plat::Notification& n);
    static const VBUploadFileParam* uploadIn(const plat::Notification& n);
    static const VBDownloadFileParam* downloadIn(const plat::Notification& n);
};

namespace vbtransfer {
// The row model of a task, as the transfer list makes it: the task's parameter with the box
// path `encodedPath` (the task's path, encoded).
std::shared_ptr<VBM5TransmitModel> modelOf(const VBTransferTask& task, std::string encodedPath);
// The same of an upload task with this parameter and local size.
std::shared_ptr<VBM5TransmitModel> uploadModelOf(VBUploadFileParam upload, int64_t localSize,
                                                 std::string encodedPath);
// The transfer of a row model in `record` (whose owner is set): all but its key and its place in
// the queue.
void fillRecord(VBTransmittingItem& record, const VBM5TransmitModel& m);
// `a` and `b` upload the same local file the same way, whatever their box paths' encoding and
// their time stamps.
bool sameUploadButStamp(const VBUploadFileParam& a, const VBUploadFileParam& b);
}  // namespace vbtransfer
