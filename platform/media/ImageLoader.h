#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/foundation/Result.h"
#include "platform/media/MediaImages.h"

namespace plat {
class HttpSession;
}

namespace plat::media {

class ImageCache;

// How large a picture the loader decodes, and what it hands on.
struct ImageLimits {
    int maxWidth = 400;  // the delivered image fits into maxWidth x maxHeight (aspect kept)
    int maxHeight = 400;
    // Pictures whose header announces more pixels than this are refused unread (a small file
    // can announce a huge picture, and decoding allocates 4 bytes a pixel first).
    int64_t maxPixels = 64'000'000;
    ImageFormat format = ImageFormat::Png;
};

// Loads pictures by URL for the views: the URL loader over plat::HttpSession that goes with the
// shared image cache, and the file downloads of the thumbnails.
//
// Every request is a plain GET that accepts any server certificate and any host name (the box
// presents a self-signed one). Bodies are decoded off the main thread, bounded by ImageLimits;
// what is delivered is the decoded picture scaled down and encoded again. Completions run on the
// main queue, never inside the call that started the load, and not at all after the handle was
// cancelled or the loader destroyed.
//
// Thread: construct, call and destroy on the main thread.
class ImageLoader {
  public:
    // `cache`: where loaded pictures are kept (under the serial and the URL text).
    explicit ImageLoader(ImageCache& cache, ImageLimits limits = {});
    ~ImageLoader();
    ImageLoader(const ImageLoader&) = delete;
    ImageLoader& operator=(const ImageLoader&) = delete;

    // The context's loader, over ImageCache::shared().
    static ImageLoader& shared();

    // Cancels the load or download it names; nothing more is reported for it. Safe after it
    // ended and on a default (empty) handle.
    class Handle {
      public:
        Handle() = default;
        void cancel();
        bool valid() const { return cancelled_ != nullptr; }

      private:
        friend class ImageLoader;
        std::shared_ptr<bool> cancelled_;
        std::function<void()> stop_;
    };

    // The picture at `url`: from the cache when it holds the URL for this serial, else fetched;
    // a fetched body must be a 2xx reply that decodes within the limits, and is then stored in
    // the cache under cacheKeyForUrl(url). Failures: the transport's error, the reply status
    // (domain plat.media.http, code = status), or kMediaNotAPicture.
    using ImageCompletion = std::function<void(Result<std::string> image)>;
    Handle load(const std::string& url, const std::string& serial, ImageCompletion done);

    // Downloads `url` into `file`: the body goes to a temporary file in the same folder ("."
    // name ".part") that is renamed to `file` only when the whole reply (2xx, as long as it
    // announced) is in; otherwise the temporary file is removed and `file` left as it was. The
    // folder is made when missing. Completion: ok, or the error.
    using FileCompletion = std::function<void(Status result)>;
    Handle download(const std::string& url, const std::string& file, FileCompletion done);

    // Decodes encoded picture bytes (or a picture file) within the limits, off the calling
    // thread; the completion runs on the main queue.
    Handle decode(std::string bytes, ImageCompletion done);
    Handle decodeFile(const std::string& file, ImageCompletion done);

    // The cache key of a URL: the URL without its "access_token" query argument (a token
    // changes at every login; the picture it names does not, and no token lands on disk).
    static std::string cacheKeyForUrl(const std::string& url);

    const ImageLimits& limits() const { return limits_; }
    // Loads and downloads whose completion has not run yet.
    size_t pending() const;

  private:
    struct Shared;
    ImageCache& cache_;
    ImageLimits limits_;
    std::unique_ptr<HttpSession> session_;
    std::shared_ptr<Shared> shared_;
};

// The picture in `bytes` (or the file) decoded within `limits` and encoded in their format;
// kMediaNotAPicture when it is none, announces no size or too many pixels. Any thread.
Result<std::string> decodeBounded(std::string_view bytes, const ImageLimits& limits);
Result<std::string> decodeFileBounded(const std::string& path, const ImageLimits& limits);

}  // namespace plat::media
