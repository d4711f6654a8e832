#include "platform/media/MediaImages.h"

#include <vlc/vlc.h>

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace plat::media {
namespace {

Error mediaError(long code, const std::string& what) {
    return Error(kMediaErrorDomain, code, what);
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

// Shrinks but never enlarges: 1920x1080 into 400x400 gives 400x225, while 100x50 stays. The lower
// bound of 1 saves very flat pictures, since 5000x4 would otherwise become 400x0.
QSize fitted(QSize size, int maxWidth, int maxHeight) {
    if (size.width() <= maxWidth && size.height() <= maxHeight) {
        return size;
    }
    return size.scaled(maxWidth, maxHeight, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
}

Result<std::string> encode(const QImage& image, ImageFormat format) {
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, formatName(format));
    if (!writer.write(image)) {
        return mediaError(kMediaEncodeFailed, writer.errorString().toStdString());
    }
    return std::string(out.constData(), static_cast<size_t>(out.size()));
}

Result<std::string> readScaled(QImageReader& reader, int maxWidth, int maxHeight,
                               ImageFormat format, const std::string& what) {
    reader.setAutoTransform(true);
    const QSize size = reader.size();
    // Some formats do not tell their size in advance; those are read in full and scaled below.
    if (size.isValid()) {
        reader.setScaledSize(fitted(size, maxWidth, maxHeight));
    }
    QImage image = reader.read();
    if (image.isNull()) {
        return mediaError(kMediaNotAPicture, what + ": " + reader.errorString().toStdString());
    }
    // Reached when the size was unknown, or when the stored orientation turned the picture after
    // the reader had scaled it.
    if (image.width() > maxWidth || image.height() > maxHeight) {
        image = image.scaled(fitted(image.size(), maxWidth, maxHeight), Qt::KeepAspectRatio,
                             Qt::SmoothTransformation);
    }
    return encode(image, format);
}

// One film frame grabbed through libvlc's memory video output.
struct FrameGrab {
    // Guards done and frame, which the video thread and the waiting caller both use.
    std::mutex mu;
    std::condition_variable cv;
    unsigned width = 0;
    unsigned height = 0;
    std::vector<uint8_t> pixels;
    // Set before playback starts; 0 means the first frame will do.
    int64_t wantMs = 0;
    // The player's time, from its time-changed events. The display callback must not ask the
    // player: libvlc_media_player_stop holds the player's lock while it waits for the video
    // thread, which would then wait for that lock in the callback.
    std::atomic<int64_t> timeMs{-1};
    libvlc_media_player_t* player = nullptr;
    // Set by the frame that is taken, or by filmFrame() when it stops waiting; from then on frames
    // are ignored.
    bool done = false;
    QImage frame;
};

void timeChanged(const libvlc_event_t* event, void* opaque) {
    static_cast<FrameGrab*>(opaque)->timeMs = event->u.media_player_time_changed.new_time;
}

// Called by libvlc when the video size is known, before frames arrive. It asks for 32-bit pixels
// at the film's own size, so 1920x1080 needs rows of 7680 bytes and 8,294,400 bytes in all.
unsigned setup(void** opaque, char* chroma, unsigned* width, unsigned* height, unsigned* pitches,
               unsigned* lines) {
    auto* g = static_cast<FrameGrab*>(*opaque);
    std::lock_guard lock(g->mu);
    // The chroma code is exactly four characters with no terminator.
    std::memcpy(chroma, "RV32", 4);
    g->width = *width;
    g->height = *height;
    pitches[0] = *width * 4;
    lines[0] = *height;
    g->pixels.assign(size_t(pitches[0]) * lines[0], 0);
    // The number of picture buffers; 0 would tell libvlc that the setup failed.
    return 1;
}

void* lockFrame(void* opaque, void** planes) {
    auto* g = static_cast<FrameGrab*>(opaque);
    // Every frame is drawn into the same buffer, so no picture identifier is needed and null is
    // returned.
    planes[0] = g->pixels.data();
    return nullptr;
}

void displayFrame(void* opaque, void*) {
    auto* g = static_cast<FrameGrab*>(opaque);
    const int64_t t = g->timeMs;
    std::lock_guard lock(g->mu);
    // Until the first time event the time is -1, so frames shown before the player reports the
    // wanted position are passed over.
    if (g->done || (g->wantMs > 0 && t < g->wantMs)) {
        return;
    }
    QImage view(g->pixels.data(), int(g->width), int(g->height), int(g->width * 4),
                QImage::Format_RGB32);
    // The view only borrows the pixel buffer, which the next frame overwrites; the copy owns its
    // pixels.
    g->frame = view.copy();
    g->done = true;
    g->cv.notify_all();
}

// One libvlc instance for the process, made on first use and kept: its start-up (the plugin
// scan) is costly, and its plugins stay loaded for the next film.
libvlc_instance_t* sharedVlc() {
    // Initialised once even when several threads come first together. A failed start is kept too,
    // so later calls also get null.
    static libvlc_instance_t* vlc = [] {
        // A grabber wants a frame, not smooth playback: late frames are shown, never dropped
        // or skipped (on a busy machine every frame is late, and none would ever arrive).
        const char* args[] = {"--intf=dummy",    "--no-audio", "--no-video-title-show",
                              "--quiet",         "--no-xlib",  "--no-drop-late-frames",
                              "--no-skip-frames"};
        return libvlc_new(int(sizeof args / sizeof *args), args);
    }();
    return vlc;
}

}  // namespace

// Asks only for the size, so the pixels are not decoded.
Result<std::pair<int, int>> pictureSize(const std::string& path) {
    QImageReader reader(QString::fromStdString(path));
    reader.setAutoTransform(true);
    const QSize size = reader.size();
    if (!size.isValid()) {
        return mediaError(kMediaNotAPicture, path + ": " + reader.errorString().toStdString());
    }
    return std::make_pair(size.width(), size.height());
}

Result<std::string> pictureThumbnail(const std::string& path, int maxWidth, int maxHeight,
                                     ImageFormat format) {
    QImageReader reader(QString::fromStdString(path));
    return readScaled(reader, maxWidth, maxHeight, format, path);
}

namespace {
std::mutex gPlaceholderMutex;
std::string gPlaceholders[2];
}  // namespace

void setPlaceholderImage(Placeholder which, const std::string& path) {
    std::lock_guard lock(gPlaceholderMutex);
    // The comparison serves as the index: Film is 1, anything else 0.
    gPlaceholders[which == Placeholder::Film] = path;
}

Result<std::string> placeholderImage(Placeholder which, ImageFormat format) {
    std::string path;
    {
        // Only the path is copied under the lock; decoding happens outside it and does not hold up
        // setPlaceholderImage().
        std::lock_guard lock(gPlaceholderMutex);
        path = gPlaceholders[which == Placeholder::Film];
    }
    if (path.empty()) {
        return mediaError(kMediaNotAPicture, "no stand-in picture is named");
    }
    QImageReader reader(QString::fromStdString(path));
    // That is 16384 a side; only a larger picture is scaled down.
    constexpr int kAnySize = 1 << 14;  // its own size (never enlarged)
    return readScaled(reader, kAnySize, kAnySize, format, path);
}

Result<std::string> scaleImage(std::string_view bytes, int maxWidth, int maxHeight,
                               ImageFormat format) {
    QByteArray data(bytes.data(), static_cast<qsizetype>(bytes.size()));
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    return readScaled(reader, maxWidth, maxHeight, format, "image bytes");
}

// Parses the film for its length, plays it to the wanted position and keeps the first frame from
// there on.
Result<std::string> filmFrame(const std::string& path, int maxWidth, int maxHeight,
                              ImageFormat format, double fraction, double timeoutSeconds) {
    libvlc_instance_t* vlc = sharedVlc();
    if (!vlc) {
        return mediaError(kMediaNotAFilm, "libvlc could not start");
    }
    libvlc_media_t* media = libvlc_media_new_path(vlc, path.c_str());
    if (!media) {
        return mediaError(kMediaNotAFilm, path);
    }
    // One deadline for parsing and for the wait for a frame, so a slow parse leaves less time for
    // the frame.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(int64_t(timeoutSeconds * 1000));
    libvlc_media_parse_with_options(media, libvlc_media_parse_local, int(timeoutSeconds * 1000));
    // Parsing runs in the background, and status 0 means it has not ended. A failed parse does not
    // stop the attempt.
    while (libvlc_media_get_parsed_status(media) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // 63,900 ms with a fraction of 0.2 gives 63 * 0.2 = 12.6, cut to 12, so 12000 ms. An unknown
    // length, or a film of 4 seconds, gives 0 and takes the first frame.
    const int64_t durationMs = libvlc_media_get_duration(media);
    FrameGrab grab;
    // A fifth of the whole seconds, as a time in whole seconds.
    grab.wantMs = durationMs > 0 ? int64_t(double(durationMs / 1000) * fraction) * 1000 : 0;
    grab.player = libvlc_media_player_new_from_media(media);
    // The player holds its own reference, so this one can go at once.
    libvlc_media_release(media);
    if (!grab.player) {
        return mediaError(kMediaNotAFilm, path);
    }
    libvlc_event_manager_t* events = libvlc_media_player_event_manager(grab.player);
    // Attached before play, so the callbacks are in place for the first time event and frame.
    libvlc_event_attach(events, libvlc_MediaPlayerTimeChanged, timeChanged, &grab);
    libvlc_video_set_callbacks(grab.player, lockFrame, nullptr, displayFrame, &grab);
    libvlc_video_set_format_callbacks(grab.player, setup, nullptr);
    libvlc_media_player_play(grab.player);
    if (grab.wantMs > 0) {
        libvlc_media_player_set_time(grab.player, grab.wantMs);
    }
    QImage frame;
    {
        std::unique_lock lock(grab.mu);
        // The condition is tested under the lock, so a frame that arrived before the wait is not
        // missed. On a timeout frame stays null.
        grab.cv.wait_until(lock, deadline, [&] { return grab.done; });
        frame = grab.frame;
        grab.done = true;  // no later frame is taken
    }
    // Called with the mutex released: stop waits for the video thread, which may itself be waiting
    // for that mutex in displayFrame(). After it no callback uses grab.
    libvlc_media_player_stop(grab.player);
    libvlc_event_detach(events, libvlc_MediaPlayerTimeChanged, timeChanged, &grab);
    libvlc_media_player_release(grab.player);
    if (frame.isNull()) {
        return mediaError(kMediaNoFrame, path);
    }
    if (frame.width() > maxWidth || frame.height() > maxHeight) {
        frame = frame.scaled(fitted(frame.size(), maxWidth, maxHeight), Qt::KeepAspectRatio,
                             Qt::SmoothTransformation);
    }
    return encode(frame, format);
}

}  // namespace plat::media
