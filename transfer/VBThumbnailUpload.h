#pragma once

#include <string>

// The small image of a picture or film that was just uploaded, sent to the box
// (VBThumbnailRequest, quality 3, TIFF) and kept in the shared image cache under the upload's
// percent-encoded box path. Other kinds of file get none. A picture gets a thumbnail 100 high,
// a film the frame at `filmFraction` of its length at most 600 x 450; when none can be made,
// the application's stand-in picture is sent. Decoding runs off the main thread; the upload and
// the cache write come back to it. Failures are only logged. Any thread.
namespace vbtransfer {
struct ThumbnailSource {
    std::string localPath;
    std::string encodedPath;  // the upload's box path, percent-encoded (the cache key)
    std::string originPath;   // the plain box path
    std::string serial;       // the box whose cache keeps it
    double filmFraction = 0.2;
    bool keepKeyRecord = false;  // also store a VBThumbnailKeyObject
};
void uploadThumbnailOf(const ThumbnailSource& source);
}  // namespace vbtransfer
