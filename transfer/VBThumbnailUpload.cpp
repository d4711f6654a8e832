/*
 * Tells picture from film by the file name on the calling thread, makes the small image on the
 * global queue, then goes to the main queue for the request, the cache write and the optional key
 * record. The source is captured by value at each hop, so the caller's object may be gone by then.
 * Cache and record do not wait for the upload's reply: they are written even if the request fails
 * later.
 */
#include "transfer/VBThumbnailUpload.h"

#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Log.h"
#include "platform/media/ImageCache.h"
#include "platform/media/MediaImages.h"
#include "session/VBDetailTypeTool.h"
#include "session/VBRequestResult.h"
#include "session/VBThumbnailKeyObject.h"
#include "transfer/VBThumbnailRequest.h"
#include "transfer/VBTransmittingItem.h"

namespace vbtransfer {

void uploadThumbnailOf(const ThumbnailSource& source) {
    // The encoded path names the file when there is one, else the plain path; only what follows
    // the last slash counts. "/a/b.jpg" has its last slash at 2 and gives "b.jpg"; a path without
    // a slash is taken whole.
    const std::string& named = source.encodedPath.empty() ? source.originPath : source.encodedPath;
    const auto slash = named.rfind('/');
    const std::string name = slash == std::string::npos ? named : named.substr(slash + 1);
    const auto kind = VBDetailTypeTool::fileTypeWithFileName(name);
    if (kind != VBDetailTypeTool::kPicture && kind != VBDetailTypeTool::kVideo) {
        return;
    }
    plat::DispatchQueue::global().async([source, kind] {
        plat::Result<std::string> image =
            kind == VBDetailTypeTool::kPicture
                ? plat::media::pictureThumbnail(source.localPath, 100 * 100, 100)
                : plat::media::filmFrame(source.localPath, 600, 450, plat::media::ImageFormat::Tiff,
                                         source.filmFraction);
        if (!image) {
            plat::log("thumbnail: " + image.error().describe());
            image = plat::media::placeholderImage(kind == VBDetailTypeTool::kPicture
                                                      ? plat::media::Placeholder::Picture
                                                      : plat::media::Placeholder::Film);
        }
        // The placeholder can fail too, which leaves the bytes empty: the request still goes out,
        // but the cache and the key record are skipped below.
        std::string bytes = image ? *image : std::string();
        plat::mainQueue().async([source, bytes] {
            VBUploadThumbnailParam t;
            t.path = source.encodedPath;
            t.quality = 3;
            t.fileData = bytes;
            t.originPath = source.originPath;
            VBThumbnailRequest::create()->uploadThumbnailWithParam(
                t, [](std::shared_ptr<VBRequestResult>) { plat::log("上传缩略图成功"); },
                [](const plat::Error&) { plat::log("上传缩略图失败"); });
            if (bytes.empty()) {
                return;
            }
            plat::media::ImageCache::shared().store(source.serial, source.encodedPath, bytes);
            if (!source.keepKeyRecord) {
                return;
            }
            VBThumbnailKeyObject key(source.encodedPath, source.serial);
            if (auto db = defaultDatabase()) {
                auto st = writeAhead(*db, [&] { db->addOrUpdate(key); });
                if (!st) {
                    plat::log("thumbnail key: " + st.error().describe());
                }
            }
        });
    });
}

}  // namespace vbtransfer
