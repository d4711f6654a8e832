// Picture and film thumbnails, the image cache, and the shut-down service's fake.

#include <gtest/gtest.h>

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QImageReader>
#include <filesystem>
#include <fstream>
#include <optional>

#include "platform/foundation/VirtualClock.h"
#include "platform/media/ImageCache.h"
#include "platform/media/MediaImages.h"
#include "platform/system/SystemShutdown.h"
#include "tests/support/PlatformFakes.h"

namespace {

namespace fs = std::filesystem;
using namespace plat::media;

QImage decode(const std::string& bytes, QByteArray* format = nullptr) {
    QByteArray data(bytes.data(), qsizetype(bytes.size()));
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // The format is asked for before reading, because afterwards the buffer stands past the
    // picture and there may be nothing left to recognise.
    if (format) {
        *format = reader.format();
    }
    return reader.read();
}

class Media : public ::testing::Test {
  protected:
    std::string file(const std::string& name) { return clock.home() + "/" + name; }
    plat::testing::VirtualClock clock;
};

TEST_F(Media, PictureThumbnailsKeepTheAspectAndTheFormatAsked) {
    QImage picture(400, 300, QImage::Format_RGB32);
    picture.fill(QColor(200, 30, 30));
    ASSERT_TRUE(picture.save(QString::fromStdString(file("p.png"))));
    ASSERT_TRUE(picture.save(QString::fromStdString(file("p.jpg")), "JPEG"));
    // The box asked for is a limit, not the result: 400 x 300 into 100 x 100 scales by the smaller
    // of 0.25 and 0.33, giving 100 x 75. The output format differs from the source's in every row,
    // so it cannot simply be carried over.
    struct Case {
        const char* name;
        int w, h;
        ImageFormat format;
        const char* expectFormat;
        QSize size;
    } cases[] = {
        {"p.png", 100, 100, ImageFormat::Tiff, "tiff", QSize(100, 75)},
        {"p.jpg", 100, 100, ImageFormat::Png, "png", QSize(100, 75)},
        {"p.png", 1000, 1000, ImageFormat::Jpeg, "jpeg", QSize(400, 300)},  // never enlarged
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto size = pictureSize(file(c.name));
        ASSERT_TRUE(size);
        EXPECT_EQ(size->first, 400);
        auto thumb = pictureThumbnail(file(c.name), c.w, c.h, c.format);
        ASSERT_TRUE(thumb) << thumb.error().describe();
        QByteArray format;
        QImage back = decode(*thumb, &format);
        // This is the format found in the bytes themselves, which shows a real conversion.
        EXPECT_EQ(format.toStdString(), c.expectFormat);
        EXPECT_EQ(back.size(), c.size);
        EXPECT_GT(qRed(back.pixel(back.width() / 2, back.height() / 2)), 150);
    }
    // The name says PNG but the content does not, so the error has to come from looking at the
    // bytes.
    std::ofstream(file("not.png")) << "plain text";
    auto bad = pictureThumbnail(file("not.png"), 100, 100);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, kMediaNotAPicture);
    EXPECT_FALSE(pictureThumbnail(file("missing.png"), 100, 100));
}

// A raw film (YUV4MPEG2): 64 x 48, 25 frames a second, 5 seconds; frame n has the luma 2n.
void writeFilm(const std::string& path) {
    std::ofstream out(path, std::ios::binary);
    out << "YUV4MPEG2 W64 H48 F25:1 Ip A1:1 C420jpeg\n";
    for (int n = 0; n < 125; ++n) {
        out << "FRAME\n";
        // One byte of luma for each pixel. The last frame, 124, has 248, so the value never
        // overflows a byte and each frame has its own brightness.
        out << std::string(64 * 48, char(2 * n));
        // Two colour planes at half the width and height, 32 x 24 each. The value 128 is neutral,
        // so the frames are pure grey and any one channel tells the brightness.
        out << std::string(32 * 24 * 2, char(128));
    }
}

TEST_F(Media, FilmFrameComesFromAFifthOfTheFilm) {
#if defined(__SANITIZE_THREAD__)
    // Under ThreadSanitizer's interceptors libvlc's file access reads nothing from a local file
    // (every demuxer sees an empty stream), so no film opens at all.
    GTEST_SKIP() << "libvlc reads no local file under ThreadSanitizer";
#endif
    writeFilm(file("f.y4m"));
    auto frame = filmFrame(file("f.y4m"), 600, 450, ImageFormat::Png);
    ASSERT_TRUE(frame) << frame.error().describe();
    QImage image = decode(*frame);
    // The film is smaller than the 600 x 450 asked for and is not enlarged.
    EXPECT_EQ(image.size(), QSize(64, 48));
    // Second 1 of 5: frame 25 or near it, not the first frame.
    const int gray = qGreen(image.pixel(32, 24));
    // Frame 25 has luma 50, which becomes a grey of about 40 or 50 depending on the range the
    // converter assumes. The first frame is black and falls below this limit; the upper one leaves
    // room for a seek that lands somewhat late.
    EXPECT_GT(gray, 20);
    EXPECT_LT(gray, 120);
    std::ofstream(file("no.film")) << "no film at all";
    EXPECT_FALSE(filmFrame(file("no.film"), 600, 450, ImageFormat::Png, 0.2, 3));
}

TEST_F(Media, ImageCacheBoundsItsMemoryAndKeepsTheDiskLevel) {
    ImageCache cache(file("cache"), 1000);
    // Three entries of 400 bytes make 1200, more than the 1000 allowed, so at most two can stay in
    // memory and one must be dropped from there.
    cache.store("SN1", "/drives/a/1.jpg", std::string(400, 'a'));
    cache.store("SN1", "/drives/a/2.jpg", std::string(400, 'b'));
    cache.store("SN1", "/drives/a/3.jpg", std::string(400, 'c'));
    EXPECT_LE(cache.memoryBytes(), 1000u);
    EXPECT_EQ(cache.fetch("SN1", "/drives/a/1.jpg"), std::string(400, 'a'));  // from disk
    EXPECT_FALSE(cache.fetch("SN2", "/drives/a/1.jpg"));                      // another box's
    cache.move("SN1", "/drives/a/2.jpg", "/drives/b/2.jpg");
    EXPECT_FALSE(cache.fetch("SN1", "/drives/a/2.jpg"));
    EXPECT_EQ(cache.fetch("SN1", "/drives/b/2.jpg"), std::string(400, 'b'));
    cache.remove("SN1", "/drives/a/3.jpg");
    // With the memory level emptied, only the disk could still answer the next fetch, so its
    // failure shows that the removal reached the disk too.
    cache.clearMemory();
    EXPECT_FALSE(cache.fetch("SN1", "/drives/a/3.jpg"));
    EXPECT_EQ(cache.memoryBytes(), 0u);
    // An entry larger than the memory level lives on disk only.
    cache.store("SN1", "big", std::string(5000, 'x'));
    // Storing 5000 bytes against a limit of 1000 leaves the memory level empty, and the fetch
    // below still returns the whole entry.
    EXPECT_EQ(cache.memoryBytes(), 0u);
    EXPECT_EQ(cache.fetch("SN1", "big")->size(), 5000u);
    // A serial number never leaves the cache folder.
    EXPECT_EQ(cache.fileFor("../x", "k").find("/../"), std::string::npos);
}

TEST_F(Media, ShutDownIsRefusedUnlessAServiceIsInstalled) {
    // The answer comes on the main queue, never inside the call.
    auto ask = [&] {
        // Three outcomes are told apart: no answer yet, refused, and accepted. The queue is run
        // only after the check that nothing was reported inside the call.
        std::optional<bool> accepted;
        plat::SystemShutdown::current()->powerOff([&](plat::Status st) { accepted = bool(st); });
        EXPECT_FALSE(accepted.has_value());
        clock.runUntilIdle();
        return accepted;
    };
    // This has to come before the install below: with no service installed, current() still gives
    // an object to call, and its answer is a refusal.
    EXPECT_EQ(ask(), std::optional<bool>(false));
    auto fake = std::make_shared<plat::FakeSystemShutdown>();
    plat::SystemShutdown::install(fake);
    EXPECT_EQ(ask(), std::optional<bool>(true));
    // The count is one although ask ran twice, because the first request went to the service in
    // place before the fake.
    EXPECT_EQ(fake->calls(), 1);
}

}  // namespace
