#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/foundation/NotificationCenter.h"
#include "transfer/VBTransferParams.h"
#include "transfer/VBTransmittingItem.h"

namespace plat {
class AppContext;
}
class VBFileTransmitRequest;

// Runs the uploads of the transfer list, one at a time: a row hands it the stored record, the
// manager asks the box where the upload resumes (the size of the partial file), starts a
// VBFileTransmitRequest and posts "updateUploadNotification" for the row:
//   {"type" 1, "path", "bytesItem", "bytesTransmitted", "totalBytes"} progress,
//   {"type" 2, "path", "result" (shared_ptr<VBRequestResult>)} the box's reply,
//   {"type" 3, "path", "error" (plat::Error)} a failure.
// It obeys "controlUploadNotification" {"path", "type" 2 restart, 3 pause, 4 stop} for the
// upload it runs. Everything runs and posts on the main thread. One per application context.
//
// Start rules: a missing local file posts one type 3 with code 2345 and sends nothing; the
// offset is asked for only once the connection of an earlier run of the same upload (paused
// just now) is closed; a failed offset query posts type 3 with its error; a partial larger than
// the local file is deleted and the upload starts at 0. A pause or stop that arrives while the
// offset query is out cancels the start (a stop also deletes the partial). Only a reply without
// "code" marks the record finished; a reply with one (0 included) leaves it unfinished.
class VBUploadManager {
  public:
    static VBUploadManager& defaultUploadManager();
    ~VBUploadManager();

    void startUploadWithItem(const VBTransmittingItem& item);
    void uploadControl(const plat::Notification& n);

    const std::optional<VBTransmittingItem>& item() const { return item_; }
    const std::shared_ptr<VBFileTransmitRequest>& request() const { return request_; }
    const VBUploadFileParam& uploadParam() const { return uploadParam_; }

    static constexpr long kErrorUploadFileMissing = 2345;

  private:
    friend class plat::AppContext;
    VBUploadManager() = default;
    void queryOffset(uint64_t generation, int64_t localBytes);
    void startRequest(uint64_t generation, int64_t offset);
    void post(plat::Dict info);

    std::optional<VBTransmittingItem> item_;
    std::shared_ptr<VBFileTransmitRequest> request_;
    std::shared_ptr<VBFileTransmitRequest> closing_;  // an earlier run whose close is awaited
    VBUploadFileParam uploadParam_;
    plat::ObserverToken control_;
    uint64_t generation_ = 0;  // one per start; a stale offset reply is dropped
    bool pendingStart_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Runs the downloads of the transfer list, one at a time; posts "updateDownloadNotification"
// in the same shapes and obeys "controlDownloadNotification". The local file (the download
// folder followed by the record's relativePath) is written under the partial's name
// (vbtransfer::downloadPartial) from that partial's size on, and given its own name only once
// it holds the whole file; the result names the file under its own name. A file an earlier
// version left under the final name, no longer than the box's, becomes the partial; a partial
// of our own longer than the box's file is discarded; a partial already whole is named without
// asking the box. A relativePath that leaves the download folder, or a file under the final
// name longer than the expected size, posts type 3 and touches nothing.
class VBDownloadManager {
  public:
    static VBDownloadManager& defaultDownloadManager();
    ~VBDownloadManager();

    void startDownloadWithItem(const VBTransmittingItem& item);
    void downloadControl(const plat::Notification& n);

    const std::optional<VBTransmittingItem>& item() const { return item_; }
    const std::shared_ptr<VBFileTransmitRequest>& request() const { return request_; }
    const VBDownloadFileParam& downloadParam() const { return downloadParam_; }

  private:
    friend class plat::AppContext;
    VBDownloadManager() = default;
    void post(plat::Dict info);

    std::optional<VBTransmittingItem> item_;
    std::shared_ptr<VBFileTransmitRequest> request_;
    VBDownloadFileParam downloadParam_;
    plat::ObserverToken control_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
