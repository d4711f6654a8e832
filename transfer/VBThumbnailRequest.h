#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/foundation/Error.h"
#include "session/VBRequestParam.h"

namespace plat {
class HttpSession;
class HttpTask;
}  // namespace plat
class VBRequestResult;

// "upload_thumbnail": the small image of an uploaded picture or film, for the box's browsers.
// `path` is the upload's percent-encoded box path (sent as it is); `fileData` the encoded image
// (TIFF from the callers; empty when none could be made).
class VBUploadThumbnailParam : public VBRequestParam {
  public:
    VBUploadThumbnailParam();  // action "upload_thumbnail", version "1.1", quality 3
    std::string path;
    int64_t quality = 3;
    std::string fileData;
    std::string originPath;  // carried, never sent
};

// One POST of a thumbnail to the box (plain HTTP on the LAN route, HTTPS with any certificate
// otherwise), the image bytes as the body. Exactly one callback runs, on the main queue, never
// inside the call: success with the box's reply (whatever its code), or failure with the
// transport error, or -1011 when the reply's status is not 2xx or its body is no JSON object.
// The application context keeps the request alive until then (and drops it with the context).
class VBThumbnailRequest : public std::enable_shared_from_this<VBThumbnailRequest> {
  public:
    using Success = std::function<void(std::shared_ptr<VBRequestResult>)>;
    using Failure = std::function<void(const plat::Error&)>;

    static std::shared_ptr<VBThumbnailRequest> create();
    ~VBThumbnailRequest();
    void uploadThumbnailWithParam(const VBUploadThumbnailParam& param, Success success,
                                  Failure failure);

  private:
    VBThumbnailRequest() = default;
    std::unique_ptr<plat::HttpSession> session_;
};
