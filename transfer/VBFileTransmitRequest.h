#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/foundation/Error.h"
#include "platform/foundation/TaskHandle.h"
#include "session/VBFileParams.h"
#include "transfer/VBTransferParams.h"

namespace plat {
class HttpSession;
class HttpTask;
}  // namespace plat
class VBRequestResult;
class VBUploadFileRequest;
class VBUploadFileResult;
class VBSocketManager;

// Carries out one upload or one download between this computer and the box; can be paused,
// stopped and restarted. The managers make one per transfer they start; it is not reused.
//
// Upload: the local file from the parameter's offset into the box's partial file (through
// VBUploadFileRequest); a pause cancels it and, 0.5 s later, reads the partial's (or the final
// file's) size from the box into the transfer record's offset. Download: a GET from the offset,
// appended to the local file (the download folder followed by relativePath, created when
// missing), written only for a 2xx reply.
//
// Callbacks run on the main queue, never inside the call that started the transfer. Progress:
// (bytes of this step, bytes now in the destination, size of the whole file). Exactly one of
// success and failure ends a transfer, except that a pause or a stop ends it silently.
//   - upload: a failure after success, during a pause or after stop is not reported; -233 of
//     the raw-socket path restarts from the box's partial size (at most kMaxRestarts times);
//     a finished upload whose reply (over HTTP or the raw socket) names a size other than the
//     local file's, or a restart that finds the final file at another size, is not a success:
//     the whole file goes again (at most kMaxRestarts times, then it fails);
//   - download: a non-2xx reply fails with -1011 and writes nothing; a reply ending short of
//     fileSize fails with -1005; a resumed reply that would make the file longer than fileSize
//     (a box that ignores "offset") is cut off and the local file fetched again from its start
//     (at most kMaxRestarts times, then it fails with -1011; from the start, a longer reply is
//     the box's file as it is now); a lost network first stores the bytes
//     written in the record (offset, bytesTransmitted); a relativePath leaving the download
//     folder fails with -3000 and creates nothing.
class VBFileTransmitRequest : public std::enable_shared_from_this<VBFileTransmitRequest> {
  public:
    using Progress =
        std::function<void(int64_t bytesItem, int64_t bytesTransmitted, int64_t totalBytes)>;
    using Success = std::function<void(std::shared_ptr<VBRequestResult>)>;
    using Failure = std::function<void(const plat::Error&)>;

    static std::shared_ptr<VBFileTransmitRequest> create();
    // The upload as the HTTP request takes it.
    static VBFileUploadParam httpParamOf(const VBUploadFileParam& param);
    // The request target of the raw-socket upload: "/rest/1.0/file?" and the upload's query
    // (vbtransfer::UploadQuery), the same query the HTTP request sends.
    static std::string socketTarget(const VBUploadFileParam& param);
    ~VBFileTransmitRequest();

    void uploadFileWithParam(const VBUploadFileParam& param, Progress progress, Success success,
                             Failure failure);
    void downloadFileWithParam(const VBDownloadFileParam& param, Progress progress, Success success,
                               Failure failure);
    void pause();
    void stop();
    void restart();
    // Runs `then` on the main queue once no body of this upload is on a connection any more
    // (its request completed, or was cancelled and its connection closed); at once (on the
    // main queue) for a download or an upload with nothing sent.
    void whenIdle(std::function<void()> then);

    bool isUpload() const { return isUpload_; }
    bool isPause() const { return isPause_; }
    bool isUploadSuccess() const { return isUploadSuccess_; }
    int64_t realOffset() const { return realOffset_; }
    int64_t totalBytesWritten() const { return totalBytesWritten_; }
    // Whether a paused upload's size check has been scheduled (its cancellation arrived).
    bool sizeCheckScheduled() const { return sizeCheck_.valid(); }
    const VBUploadFileParam& uploadParam() const { return uploadParam_; }
    const VBDownloadFileParam& downloadParam() const { return downloadParam_; }

    static constexpr int kMaxRestarts = 5;

    VBFileTransmitRequest(const VBFileTransmitRequest&) = delete;
    VBFileTransmitRequest& operator=(const VBFileTransmitRequest&) = delete;

  private:
    VBFileTransmitRequest() = default;
    void startUploadRequest();
    void fetchUploadTempFileSize(std::function<void()> then = nullptr);
    void fetchOriginFile(std::function<void()> then);
    void deleteTempFile();
    void socketUpload();
    void startDownload();
    void downloadEnded(const plat::Error* error, long status);
    void saveDownloadOffset();
    // Whether a resumed download has grown beyond its expected size.
    bool overran() const;
    // Empties the local file: nothing of it is known to be the box's file.
    void discardDownload();
    // After a reply that overran: the file again from its start (or a failure after too many).
    void downloadOverran();
    void reportFailure(const plat::Error& e);
    // A finished upload whose reply names a size other than the local file's: starts the whole
    // file again (at most kMaxRestarts times, then fails) and returns true.
    bool finishedShort(const std::shared_ptr<VBUploadFileResult>& result);

    bool isUpload_ = false;
    bool isPause_ = false;
    bool isStopped_ = false;
    bool isUploadSuccess_ = false;
    bool ended_ = false;
    bool overrun_ = false;  // the running download's reply was cut off for overrunning
    int restarts_ = 0;
    int sizeRestarts_ = 0;
    VBUploadFileParam uploadParam_;
    VBDownloadFileParam downloadParam_;
    Progress progress_;
    Success success_;
    Failure failure_;
    std::shared_ptr<VBUploadFileRequest> uploadRequest_;
    std::shared_ptr<VBSocketManager> socket_;
    std::unique_ptr<plat::HttpSession> session_;
    std::unique_ptr<plat::HttpTask> sessionTask_;
    plat::TaskHandle sizeCheck_;
    std::string localPath_;
    int64_t totalBytesWritten_ = 0;
    int64_t totalBytesExpectedToWrite_ = 0;
    int64_t downloadStart_ = 0;  // the offset the running download asked for
    int64_t realOffset_ = 0;
    int64_t previousOffset_ = 0;
};
