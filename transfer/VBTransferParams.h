#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/foundation/Error.h"
#include "session/VBRequestParam.h"

// The payload of an upload in "addTransmitTask" and the parameter the upload engines take.
// `path` is the percent-encoded box path (the transfer list encodes it when it queues the
// upload); `originPath` the plain one, for calls through the REST client. The local file is read
// by the engines themselves, from `offset` on, so no file data is carried here.
class VBUploadFileParam : public VBRequestParam {
  public:
    VBUploadFileParam();  // action "upload", version "1.0"
    std::string path;
    std::string append;
    std::string mtime;
    std::string enable_md5;
    std::string temp_suffix;
    std::string localPath;
    std::string originPath;
    int64_t offset = 0;
    // access_token, action, path, append, mtime, enable_md5 and temp_suffix.
    Json::Value argumentDictionary() const override;
};

// The payload of a download in "addTransmitTask". `relativePath` is the local path below the
// download folder, beginning with "/"; `fileSize` the expected size.
class VBDownloadFileParam : public VBRequestParam {
  public:
    VBDownloadFileParam();  // action "download", version "1.0"
    std::string path;
    int64_t offset = 0;
    std::string relativePath;
    int64_t fileSize = 0;
    // access_token, action, path and offset.
    Json::Value argumentDictionary() const override;
};

namespace vbtransfer {
// The local file of a download: the download folder followed by `relativePath`, when that
// stays inside the folder; nothing for a path that would leave it ("..", an absolute path
// elsewhere) or is empty.
std::optional<std::string> downloadTarget(const std::string& downloadFolder,
                                          const std::string& relativePath);
// "<plain path>.temptd_<suffix>": the box's partial file of an upload.
std::string partialPath(const std::string& originPath, const std::string& tempSuffix);
// A box reply code saying that the path does not exist: -2009, or -2005 as some boxes say it.
bool isNoSuchPath(int64_t code);

// Where the transfer list writes a download until it is whole: "<local file>.vbpart", beside
// the local file, renamed to the local file's name once it holds the whole file. A file under
// the final name is therefore always complete.
inline constexpr const char* kDownloadPartialSuffix = ".vbpart";
std::string downloadPartial(const std::string& target);
// The bytes of a download already on this computer: the size of its partial, or, when there is
// none, of a file under the final name that an earlier version of the client left while it
// wrote downloads under their final name (a resume goes on from it); 0 when neither exists or
// the file is longer than `fileSize` (> 0).
int64_t downloadedBytes(const std::string& target, int64_t fileSize);

// Whether a transfer's error means the box could not be reached, or the connection to it
// broke or went wrong (time-outs, refused or lost connections, a failed name look-up, a TLS
// failure, a transport error without a code of its own, the system's EPIPE and EIO): the
// transfer pauses and keeps what it has, to go on later.
bool isNetworkLoss(const plat::Error& error);
}  // namespace vbtransfer
