#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "transfer/VBTransferParams.h"
#include "transfer/VBTransmitStatus.h"

// The model of one row of the transfer list, shared by the row, the list controller and the
// list's view. Not stored: the list writes what it needs into the transfer record. Rows are
// compared by identity (the same shared object). Main thread only.
class VBM5TransmitModel {
  public:
    int64_t lastStatus = 0;
    int64_t status = 0;  // VBTransmitStatus
    bool isUpload = false;
    VBUploadFileParam uploadParam;      // isUpload
    VBDownloadFileParam downloadParam;  // !isUpload
    std::string docName;
    int64_t bytesTransmitted = 0;
    int64_t bytesTotal = 0;
    bool isFinish = false;
    std::string fileName;
    double fileSize = 0;
    double fileTime = 0;
    std::string fileLocation;
    bool isCancelled = false;
    bool isFalseWait = false;
    // An upload's local file size when known (as its sender read it), else -1.
    int64_t localSize = -1;

    // The encoded box path of its parameter: how rows, managers and records know the transfer.
    const std::string& path() const { return isUpload ? uploadParam.path : downloadParam.path; }
    // The size of the whole transfer: the local file's for an upload (the size known, else read
    // now; 0 when it is gone), the expected size for a download.
    int64_t totalLength() const;
};
using VBM5TransmitModelPtr = std::shared_ptr<VBM5TransmitModel>;

// Status of a sub-list (VBTransmitSectionStatus).
enum VBTransmitSectionStatus : int64_t {
    VBTransmitSectionUploading = 0,
    VBTransmitSectionDownloading = 1,
    VBTransmitSectionEmpty = 2,
    VBTransmitSectionCompleted = 3,
    VBTransmitSectionCompletedEmpty = 4,
};

class VBM5TransmitSubHeaderModel {
  public:
    int64_t status = 0;
    std::string subHeaderName;
    std::vector<VBM5TransmitModelPtr> transmitItems;
};

class VBM5TransmitHeaderModel {
  public:
    std::string headerName;
    std::vector<std::shared_ptr<VBM5TransmitSubHeaderModel>> subModels;
    VBM5TransmitSubHeaderModel& list() { return *subModels.back(); }
};
using VBM5TransmitDataSource = std::vector<std::shared_ptr<VBM5TransmitHeaderModel>>;

// The speed sample of one row: bytes are added per report and turned into a rate once at least
// a second has passed since the last sample.
class VBTransmitTask {
  public:
    int64_t totalTransmit = 0;
    std::string speed;
    std::chrono::steady_clock::time_point date;
    // Adds the bytes and, when a second or more has passed, takes a sample. `now` is the
    // caller's clock (the main queue's virtual time in tests).
    void add(int64_t bytes, std::chrono::steady_clock::time_point now);
    // Decimal units, as in "1.5 MB".
    static std::string formatByteCount(int64_t bytes);
};
