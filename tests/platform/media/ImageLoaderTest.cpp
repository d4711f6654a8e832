// The URL image loader against boxsim over HTTPS (its self-signed certificate): decoding
// within bounds, the cache under the token-free address, downloads that appear only whole.

#include <gtest/gtest.h>

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QImageReader>
#include <filesystem>
#include <fstream>

#include "platform/foundation/Files.h"
#include "platform/foundation/VirtualClock.h"
#include "platform/media/ImageCache.h"
#include "platform/media/ImageLoader.h"
#include "tools/boxsim/BoxSim.h"

namespace {

namespace fs = std::filesystem;
using namespace plat::media;
using boxsim::BoxSim;

// The bytes are copied with their length because encoded pictures contain zero bytes, at which a
// plain C string would end.
std::string encoded(const QImage& image, const char* format) {
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return std::string(out.constData(), size_t(out.size()));
}

// No format is named, so Qt recognises it from the bytes. Bytes it cannot read give a null image
// of size 0 x 0, which then fails the caller's size check.
QImage decoded(const std::string& bytes) {
    return QImage::fromData(reinterpret_cast<const uchar*>(bytes.data()), int(bytes.size()));
}

// One flat colour, so a test can check any pixel after scaling and lossy compression without
// caring about its exact place.
std::string picture(int w, int h, QColor color, const char* format = "PNG") {
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(color);
    return encoded(image, format);
}

// The CRC-32 that PNG chunks carry: bits taken lowest first, starting from all ones and inverted
// at the end. Leaving out either inversion gives a checksum that a PNG reader rejects.
uint32_t crc32(std::string_view bytes) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char b : bytes) {
        crc ^= b;
        for (int k = 0; k < 8; ++k) {
            // The subtraction turns the lowest bit into a mask: 1 becomes 0xFFFFFFFF and applies
            // the polynomial, 0 stays 0 and leaves a plain shift.
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

// A PNG whose (valid) header announces w x h pixels, followed by one small picture's data.
std::string pngAnnouncing(uint32_t w, uint32_t h) {
    std::string png = picture(4, 4, Qt::red);
    // PNG numbers are big-endian, so the highest byte goes first: 20000 is 0x00004E20 and is
    // written as 00 00 4E 20.
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            png[at + size_t(i)] = char(v >> (24 - 8 * i));
        }
    };
    // The width stands at byte 16, after the 8 signature bytes, the chunk's 4 length bytes and its
    // 4 type bytes. The height follows at 20, and the checksum at 29, after the 13 data bytes.
    put32(16, w);
    put32(20, h);
    // This comes after both sizes are written, since the checksum covers them. With a stale one
    // the decoder would reject the header as damaged, and the announced size would not be what is
    // tested.
    put32(29, crc32(std::string_view(png).substr(12, 17)));  // "IHDR" and its 13 bytes
    return png;
}

class ImageLoaderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        BoxSim::Config cfg;
        cfg.root = fs::path(clock.home()) / "box";
        box = std::make_unique<BoxSim>(cfg);
        std::string why;
        // A failure here skips the test's body, but TearDown still runs. The box object already
        // exists by then, so stopping it there has something to act on.
        ASSERT_TRUE(box->start(&why)) << why;
        token = box->issueToken();
    }
    void TearDown() override { box->stop(); }

    void put(const std::string& name, const std::string& bytes) {
        auto local = box->localPath("/drives/disk_a/" + name);
        fs::create_directories(local.parent_path());
        // The temporary stream closes at the end of this statement, so the whole file is on disk
        // before a test asks the box for it.
        std::ofstream(local, std::ios::binary) << bytes;
    }
    // The name goes into the address as it is, without percent-encoding, so it must hold only
    // characters that are plain in a query. An empty tok means the fixture's own token.
    std::string url(const std::string& name, const std::string& tok = {}) {
        return box->httpsBaseUrl() + "1.0/file?access_token=" + (tok.empty() ? token : tok) +
               "&action=download&path=/drives/disk_a/" + name + "&offset=0";
    }
    // Loads and waits for the completion (bounded).
    std::optional<plat::Result<std::string>> load(ImageLoader& loader, const std::string& u,
                                                  const std::string& serial = "SN1") {
        // Two levels of answer: an empty optional means that no completion came within the bound,
        // a failed Result inside it means that the load reported an error.
        std::optional<plat::Result<std::string>> got;
        loader.load(u, serial, [&](plat::Result<std::string> r) { got.emplace(std::move(r)); });
        EXPECT_FALSE(got) << "reported inside the call";
        clock.runUntil([&] { return got.has_value(); }, 20);
        return got;
    }
    std::vector<std::string> filesIn(const std::string& dir) {
        std::vector<std::string> names;
        std::error_code ec;
        // With the error code given, a folder that does not exist yields an empty list instead of
        // an exception. The order of the names is unspecified, so a caller expecting several must
        // sort them.
        for (const auto& e : fs::directory_iterator(dir, ec)) {
            names.push_back(e.path().filename().string());
        }
        return names;
    }

    // Declared before the box, whose folder lies under the clock's home, so that it is built first
    // and destroyed last.
    plat::testing::VirtualClock clock;
    std::unique_ptr<BoxSim> box;
    std::string token;
};

TEST_F(ImageLoaderTest, LoadsScalesAndCachesUnderTheAddressWithoutItsToken) {
    put("wide.jpg", picture(1000, 500, QColor(20, 40, 220), "JPEG"));
    ImageCache cache(clock.home() + "/cache", 1 << 20);
    ImageLoader loader(cache);
    auto got = load(loader, url("wide.jpg"));
    ASSERT_TRUE(got && *got) << (got ? got->error().describe() : "no answer");
    QImage image = decoded(**got);
    // Both sides shrink by the same factor of 0.4: 1000 x 500 becomes 400 x 200.
    EXPECT_EQ(image.size(), QSize(400, 200));
    // JPEG is lossy, so the blue of 220 is only required to stay well above the red and green it
    // was mixed with.
    EXPECT_GT(qBlue(image.pixel(200, 100)), 150);
    EXPECT_EQ(box->requestCount("download"), 1u);

    // A later login's token names the same picture: no second request.
    auto again = load(loader, url("wide.jpg", box->issueToken()));
    ASSERT_TRUE(again && *again);
    EXPECT_EQ(**again, **got);
    EXPECT_EQ(box->requestCount("download"), 1u);
    // The address here carries the first token, the load just before used another; both lead to
    // the same key.
    EXPECT_TRUE(cache.fetch("SN1", ImageLoader::cacheKeyForUrl(url("wide.jpg"))));
    // Another box's serial has its own entries.
    auto other = load(loader, url("wide.jpg"), "SN2");
    ASSERT_TRUE(other && *other);
    EXPECT_EQ(box->requestCount("download"), 2u);
    EXPECT_EQ(loader.pending(), 0u);
}

TEST_F(ImageLoaderTest, WhatIsNoPictureWithinTheBoundsFailsAndIsNotCached) {
    put("text.jpg", "this is no picture at all");
    put("huge.png", pngAnnouncing(20000, 20000));  // 400 megapixels in a few bytes
    // The signature and header end at byte 33, so 120 bytes still announce a proper 300 x 300
    // picture. It is the pixel data that breaks off, and the failure has to come from decoding.
    put("cut.png", picture(300, 300, Qt::green).substr(0, 120));
    struct Case {
        const char* name;
        std::string domain;
        long code;
    } cases[] = {
        {"text.jpg", kMediaErrorDomain, kMediaNotAPicture},
        {"huge.png", kMediaErrorDomain, kMediaNotAPicture},
        {"cut.png", kMediaErrorDomain, kMediaNotAPicture},
        {"missing.png", "plat.media.http", 404},
    };
    ImageCache cache(clock.home() + "/cache", 1 << 20);
    ImageLoader loader(cache);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = load(loader, url(c.name));
        ASSERT_TRUE(got);
        ASSERT_FALSE(*got);
        EXPECT_EQ(got->error().domain, c.domain);
        EXPECT_EQ(got->error().code, c.code);
        // All three bad pictures share one error code, so only the message shows that the size
        // bound refused this one and not a failed decode.
        if (std::string(c.name) == "huge.png") {  // refused before decoding anything
            EXPECT_NE(got->error().message.find("too large"), std::string::npos);
        }
        EXPECT_FALSE(cache.fetch("SN1", ImageLoader::cacheKeyForUrl(url(c.name))));
    }
    // A picture within the pixel bound but over it once the bound is lowered.
    put("ok.png", picture(300, 200, Qt::red));
    ImageLimits small;
    // One less than the 60,000 pixels of the picture, so the refusal is tested right at the edge.
    small.maxPixels = 300 * 200 - 1;
    ImageLoader strict(cache, small);
    // The strict loader has to go first. Both loaders share the cache, and a picture already
    // stored there by the other could be returned without the bound being consulted.
    auto refused = load(strict, url("ok.png"));
    ASSERT_TRUE(refused);
    EXPECT_FALSE(*refused);
    auto taken = load(loader, url("ok.png"));
    ASSERT_TRUE(taken && *taken);
}

TEST_F(ImageLoaderTest, DownloadsAppearOnlyWhole) {
    // The filler brings the body above 200,000 bytes, so that the cut after 5000 and the stall
    // after 3000 both fall inside the transfer. A download is compared byte for byte, so the
    // filler must arrive too.
    const std::string body = picture(600, 600, Qt::red) + std::string(200000, 'x');
    put("p.png", body);
    const std::string dir = clock.home() + "/velTemp/deeper";  // made on the first download
    ImageCache cache(clock.home() + "/cache", 1 << 20);
    ImageLoader loader(cache);
    auto download = [&](const std::string& u, const std::string& file) {
        std::optional<plat::Status> got;
        loader.download(u, file, [&](plat::Status st) { got = st; });
        clock.runUntil([&] { return got.has_value(); }, 20);
        return got;
    };

    auto ok = download(url("p.png"), dir + "/a");
    ASSERT_TRUE(ok && *ok) << (ok ? ok->error().describe() : "no answer");
    EXPECT_EQ(plat::files::readFile(dir + "/a").value(), body);
    // The folder holds nothing but the finished file, so a successful download leaves no working
    // file behind either.
    EXPECT_EQ(filesIn(dir), std::vector<std::string>{"a"});

    // A cut reply, a refusal and a stall cancelled by its caller leave the old file as it was
    // and no partial file.
    std::ofstream(dir + "/b") << "old";
    box->addFault(BoxSim::Fault::cutAfter("download", 5000));
    auto cut = download(url("p.png"), dir + "/b");
    ASSERT_TRUE(cut);
    EXPECT_FALSE(*cut);
    auto missing = download(url("nothing.png"), dir + "/b");
    ASSERT_TRUE(missing);
    ASSERT_FALSE(*missing);
    EXPECT_EQ(missing->error().code, 404);

    box->addFault(BoxSim::Fault::stallAfter("download", 3000));
    bool called = false;
    auto h = loader.download(url("p.png"), dir + "/b", [&](plat::Status) { called = true; });
    // Cancelling only once the box reports the stall makes sure that the transfer is under way,
    // not still waiting to begin.
    ASSERT_TRUE(clock.runUntil([&] { return box->stalledRequests() == 1; }, 20));
    h.cancel();
    // The cancelled transfer winds down on its own time. Looking at the folder before nothing is
    // pending could catch a partial file about to be removed.
    ASSERT_TRUE(clock.runUntil([&] { return loader.pending() == 0; }, 20));
    box->releaseStalls();
    EXPECT_FALSE(called);
    EXPECT_EQ(plat::files::readFile(dir + "/b").value(), "old");
    auto names = filesIn(dir);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
}

// The token is tried as the first, last and only parameter, since each place leaves a different
// separator to tidy up: the question mark stays, the ampersand goes, or the question mark goes as
// well. A parameter whose name merely ends in access_token is kept, and %20 stays encoded.
TEST_F(ImageLoaderTest, CacheKeysDropTheTokenOnly) {
    struct Case {
        const char* url;
        const char* key;
    } cases[] = {
        {"https://h:1/rest/1.1/file?access_token=abc&action=get_thumbnail&quality=3&path=/a%20b",
         "https://h:1/rest/1.1/file?action=get_thumbnail&quality=3&path=/a%20b"},
        {"https://h:1/x?action=a&access_token=abc", "https://h:1/x?action=a"},
        {"https://h:1/x?access_token=", "https://h:1/x"},
        {"https://h:1/x?my_access_token=1&b=2", "https://h:1/x?my_access_token=1&b=2"},
        {"https://h:1/x", "https://h:1/x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ImageLoader::cacheKeyForUrl(c.url), c.key) << c.url;
    }
}

}  // namespace
