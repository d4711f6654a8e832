/*
 * Fetches pictures over HTTP, shrinks and re-encodes them, and hands the result to a completion on
 * the main queue. A load asks the cache first; on a miss the reply body goes to a worker queue for
 * decoding, and the encoded result is stored before it is delivered. Downloads skip both decoding
 * and cache and go through a temporary file that is renamed at the end. Cancellation and
 * destruction are flags shared with the callbacks and tested on the main thread before reporting,
 * so a background decode may finish late without being delivered.
 */
#include "platform/media/ImageLoader.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <atomic>
#include <cstdio>
#include <filesystem>

#include "platform/foundation/AppContext.h"
#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Files.h"
#include "platform/foundation/Log.h"
#include "platform/media/ImageCache.h"
#include "platform/net/HttpSession.h"

namespace plat::media {
namespace {

namespace fs = std::filesystem;

constexpr const char* kHttpStatusDomain = "plat.media.http";

Error notAPicture(const std::string& why) {
    return Error(kMediaErrorDomain, kMediaNotAPicture, why);
}

const char* formatName(ImageFormat f) {
    switch (f) {
        case ImageFormat::Png:
            return "png";
        case ImageFormat::Jpeg:
            return "jpeg";
        case ImageFormat::Tiff:
            return "tiff";
    }
    return "png";
}

// Judges the size the header announces before any pixel is read, then scales and encodes. An
// unreadable picture ends as kMediaNotAPicture, a failed write as kMediaEncodeFailed.
Result<std::string> readBounded(QImageReader& reader, const ImageLimits& limits) {
    reader.setAutoTransform(true);
    const QSize size = reader.size();
    if (!size.isValid() || size.isEmpty()) {
        return notAPicture("no picture size: " + reader.errorString().toStdString());
    }
    // The product is taken in 64 bits because two int sides can overflow: 50000x50000 is
    // 2,500,000,000. With the default limit 8000x8000 still passes, since only a larger count is
    // refused.
    if (int64_t(size.width()) * int64_t(size.height()) > limits.maxPixels) {
        return notAPicture("picture of " + std::to_string(size.width()) + "x" +
                           std::to_string(size.height()) + " pixels is too large");
    }
    QSize target = size;
    // Under 400x400 a 4000x3000 picture becomes 400x300, and one that fits keeps its size. A very
    // flat 10000x10 would come out as 400x0, so each side is raised to at least 1.
    if (size.width() > limits.maxWidth || size.height() > limits.maxHeight) {
        target = size.scaled(limits.maxWidth, limits.maxHeight, Qt::KeepAspectRatio)
                     .expandedTo(QSize(1, 1));
    }
    reader.setScaledSize(target);
    QImage image = reader.read();
    if (image.isNull()) {
        return notAPicture(reader.errorString().toStdString());
    }
    // The reader scales before it applies the stored orientation, so a quarter turn can exceed
    // limits that are not square. With 400x200, a stored 4000x2000 is read as 400x200, turned to
    // 200x400 and shrunk here to 100x200.
    if (image.width() > limits.maxWidth || image.height() > limits.maxHeight) {
        image = image.scaled(limits.maxWidth, limits.maxHeight, Qt::KeepAspectRatio,
                             Qt::SmoothTransformation);
    }
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, formatName(limits.format));
    if (!writer.write(image)) {
        return Error(kMediaErrorDomain, kMediaEncodeFailed, writer.errorString().toStdString());
    }
    return std::string(out.constData(), size_t(out.size()));
}

// A temporary name beside `file` that a folder scan skips: ".<name>.<n>.part".
std::string partialNameFor(const std::string& file) {
    // One count for the whole process keeps two downloads to the same file apart: "/a/b.png" gives
    // "/a/.b.png.1.part", then "/a/.b.png.2.part".
    static std::atomic<uint64_t> counter{0};
    fs::path p(file);
    // Appended piece by piece: g++ 12 warns (-Wrestrict) on "." + temporary in Release.
    std::string name = ".";
    name += p.filename().string();
    name += ".";
    name += std::to_string(++counter);
    name += ".part";
    return (p.parent_path() / name).string();
}

}  // namespace

Result<std::string> decodeBounded(std::string_view bytes, const ImageLimits& limits) {
    // Wraps the caller's bytes without copying them; that holds because reading ends before this
    // function returns.
    QByteArray data = QByteArray::fromRawData(bytes.data(), qsizetype(bytes.size()));
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    return readBounded(reader, limits);
}

// A file that cannot be opened has no valid size, so it fails like any other unreadable picture.
Result<std::string> decodeFileBounded(const std::string& path, const ImageLimits& limits) {
    QImageReader reader(QString::fromStdString(path));
    return readBounded(reader, limits);
}

// What the loader's completions share with it: they check `alive` on the main thread before
// they report, and count themselves in `pending`.
struct ImageLoader::Shared {
    // A plain bool is enough while it is read and written on the main thread only; worker jobs
    // just carry the pointer along.
    bool alive = true;
    size_t pending = 0;
};

void ImageLoader::Handle::cancel() {
    // The flag is set before stop_ runs, so a callback triggered by stopping already finds the
    // operation cancelled. Copies of a handle share the flag, and a second cancel does nothing
    // more than drop stop_.
    if (cancelled_ && !*cancelled_) {
        *cancelled_ = true;
        if (stop_) {
            stop_();
        }
    }
    stop_ = nullptr;
}

// The session gets the main queue for its callbacks, which lets them touch Shared without a lock.
ImageLoader::ImageLoader(ImageCache& cache, ImageLimits limits)
    : cache_(cache),
      limits_(limits),
      session_(std::make_unique<HttpSession>(mainQueue())),
      shared_(std::make_shared<Shared>()) {}

ImageLoader::~ImageLoader() {
    // Cleared before the session goes, so that callbacks see it from here on. Decodes still
    // running keep Shared alive through their own pointer and drop their result.
    shared_->alive = false;
    session_.reset();  // cancels what runs; no callback after this
}

namespace {
struct SharedLoader {
    ImageLoader loader{ImageCache::shared()};
};
}  // namespace

ImageLoader& ImageLoader::shared() {
    return AppContext::current().singleton<SharedLoader>().loader;
}

std::string ImageLoader::cacheKeyForUrl(const std::string& url) {
    const size_t query = url.find('?');
    if (query == std::string::npos) {
        return url;
    }
    std::string out = url.substr(0, query);
    char sep = '?';
    size_t pos = query + 1;
    // After the last argument pos becomes size + 1 and ends the loop; pos equal to size is an
    // empty last argument, as in a URL ending in "?".
    while (pos <= url.size()) {
        size_t end = url.find('&', pos);
        if (end == std::string::npos) {
            end = url.size();
        }
        std::string_view arg(url.data() + pos, end - pos);
        // The name must match in full: "access_token2=x" stays in the key.
        if (!arg.empty() && arg != "access_token" && arg.rfind("access_token=", 0) != 0) {
            out += sep;
            out += arg;
            sep = '&';
        }
        pos = end + 1;
    }
    return out;
}

size_t ImageLoader::pending() const {
    return shared_->pending;
}

// Counts the job, decodes on the global queue, then returns to the main queue to report. The job
// captures copies of the limits, queue and flags instead of the loader, which may be destroyed
// meanwhile.
ImageLoader::Handle ImageLoader::decode(std::string bytes, ImageCompletion done) {
    Handle h;
    h.cancelled_ = std::make_shared<bool>(false);
    auto shared = shared_;
    auto cancelled = h.cancelled_;
    ++shared->pending;
    const ImageLimits limits = limits_;
    DispatchQueue main = mainQueue();
    DispatchQueue::global().async([bytes = std::move(bytes), limits, main, shared, cancelled,
                                   done = std::move(done)]() mutable {
        // Held by pointer so that the closure below, which is not mutable, can still move the
        // picture out instead of copying it.
        auto image = std::make_shared<Result<std::string>>(decodeBounded(bytes, limits));
        main.async([image, shared, cancelled, done = std::move(done)] {
            // Counted down before the tests, so cancelled jobs leave the count as well.
            --shared->pending;
            if (shared->alive && !*cancelled && done) {
                done(std::move(*image));
            }
        });
    });
    return h;
}

// Same course as decode(), but the file is also read on the worker, so a missing file is reported
// through the completion.
ImageLoader::Handle ImageLoader::decodeFile(const std::string& file, ImageCompletion done) {
    Handle h;
    h.cancelled_ = std::make_shared<bool>(false);
    auto shared = shared_;
    auto cancelled = h.cancelled_;
    ++shared->pending;
    const ImageLimits limits = limits_;
    DispatchQueue main = mainQueue();
    DispatchQueue::global().async(
        [file, limits, main, shared, cancelled, done = std::move(done)]() mutable {
            auto image = std::make_shared<Result<std::string>>(decodeFileBounded(file, limits));
            main.async([image, shared, cancelled, done = std::move(done)] {
                --shared->pending;
                if (shared->alive && !*cancelled && done) {
                    done(std::move(*image));
                }
            });
        });
    return h;
}

ImageLoader::Handle ImageLoader::load(const std::string& url, const std::string& serial,
                                      ImageCompletion done) {
    Handle h;
    h.cancelled_ = std::make_shared<bool>(false);
    auto shared = shared_;
    auto cancelled = h.cancelled_;
    const std::string cacheKey = cacheKeyForUrl(url);
    // A hit is delivered as stored, already scaled and encoded, with no decoding. The key lacks
    // the token, so a picture fetched under an earlier login is found again.
    if (auto cached = cache_.fetch(serial, cacheKey)) {
        ++shared->pending;
        // Posted rather than called, so the caller has its handle before the completion runs and
        // can still cancel.
        mainQueue().async([image = std::move(*cached), shared, cancelled, done]() mutable {
            --shared->pending;
            if (shared->alive && !*cancelled && done) {
                done(std::move(image));
            }
        });
        return h;
    }

    HttpRequest request;
    request.url = url;
    request.tls = TlsPolicy::AcceptAny;
    request.maxBodyBytes = 16u << 20;  // a thumbnail; anything larger is no thumbnail
    // The decode step's own handle, so that a cancel during decoding also holds.
    auto decoding = std::make_shared<Handle>();
    ++shared->pending;
    HttpCallbacks cb;
    cb.onComplete = [this, shared, cancelled, decoding, cacheKey, serial,
                     done](const HttpResult& result) {
        // A successful reply counts up again in decode() within this same callback, so other
        // main-thread code sees the load as pending throughout.
        --shared->pending;
        // Must come before anything that uses the loader: decode() and cache_ are reached through
        // this, which is valid only while alive is set.
        if (!shared->alive || *cancelled) {
            return;
        }
        if (result.error) {
            done(*result.error);
            return;
        }
        if (!result.ok()) {
            done(
                Error(kHttpStatusDomain, result.status, "status " + std::to_string(result.status)));
            return;
        }
        *decoding = decode(result.body,
                           [this, cancelled, cacheKey, serial, done](Result<std::string> image) {
                               if (*cancelled) {
                                   return;
                               }
                               // Only a decoded picture is stored; after a failure the next load
                               // asks the server again.
                               if (image) {
                                   cache_.store(serial, cacheKey, *image);
                               }
                               done(std::move(image));
                           });
    };
    HttpTask task = session_->start(std::move(request), std::move(cb));
    // Covers both stages: until the reply is in, decoding is an empty handle and cancelling it has
    // no effect; afterwards it holds the decode's flag.
    h.stop_ = [task, decoding]() mutable {
        task.cancel();
        decoding->cancel();
    };
    return h;
}

ImageLoader::Handle ImageLoader::download(const std::string& url, const std::string& file,
                                          FileCompletion done) {
    Handle h;
    h.cancelled_ = std::make_shared<bool>(false);
    auto shared = shared_;
    auto cancelled = h.cancelled_;
    std::error_code ec;
    // Comes before the request because the temporary file is written into this folder. The
    // error_code form does not throw.
    fs::create_directories(fs::path(file).parent_path(), ec);
    const std::string partial = partialNameFor(file);

    HttpRequest request;
    request.url = url;
    request.tls = TlsPolicy::AcceptAny;
    request.downloadFile = HttpRequest::DownloadFile{partial, 0};
    ++shared->pending;
    HttpCallbacks cb;
    // Settles the file first and reports last. It captures no loader, only the shared flags and
    // the two paths.
    cb.onComplete = [shared, cancelled, partial, file, done](const HttpResult& result) {
        --shared->pending;
        Status outcome;
        if (result.error) {
            outcome = *result.error;
        } else if (!result.ok()) {
            outcome =
                Error(kHttpStatusDomain, result.status, "status " + std::to_string(result.status));
        } else {
            // A whole reply: as long as it said, when it said.
            const std::string announced = result.headers.get("Content-Length");
            // Compared as text, so "1000" matches 1000 bytes written. A reply that announces no
            // length is accepted as it is.
            if (!announced.empty() && std::to_string(result.bytesWritten) != announced) {
                outcome = Error(kURLErrorDomain, urlerror::kNetworkConnectionLost,
                                "reply of " + std::to_string(result.bytesWritten) + " of " +
                                    announced + " bytes");
            }
        }
        std::error_code ec;
        // The rename puts the finished file in place in one step, replacing an older one, so
        // readers do not meet a half-written file.
        if (outcome && !*cancelled) {
            fs::rename(partial, file, ec);
            if (ec) {
                outcome = Error(kPOSIXErrorDomain, ec.value(), ec.message());
            }
        }
        // Also catches a failed rename, which has just turned outcome into an error.
        if (!outcome || *cancelled) {
            fs::remove(partial, ec);
        }
        if (shared->alive && !*cancelled && done) {
            done(outcome);
        }
    };
    HttpTask task = session_->start(std::move(request), std::move(cb));
    h.stop_ = [task]() mutable { task.cancel(); };
    return h;
}

}  // namespace plat::media
