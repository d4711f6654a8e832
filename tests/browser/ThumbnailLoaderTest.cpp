// Thumbnails of box files against boxsim over a mapped route (type 3, HTTPS on 127.0.0.1):
// the box's picture and film thumbnails, the whole-picture fallback in "velTemp", the 42-byte
// answer, reused views, two boxes with one path, cut downloads and the purges.

#include <gtest/gtest.h>

#include <httplib.h>
#include <sys/stat.h>

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>
#include <filesystem>
#include <fstream>

#include "browser/VBThumbnailLoader.h"
#include "platform/foundation/Files.h"
#include "platform/media/ImageCache.h"
#include "session/VBDeviceRLMManager.h"
#include "session/VBM5DeviceEntity.h"
#include "session/VBRequestAgent.h"
#include "session/VBThumbnailKeyObject.h"
#include "session/VBURLEntity.h"
#include "session/VBUserEntity.h"
#include "tests/session/support/RestFixture.h"
#include "transfer/VBTransmittingItem.h"

using namespace sessiontest;
using boxsim::BoxSim;
using plat::media::ImageCache;
using plat::media::Placeholder;
namespace fs = std::filesystem;

namespace {

// PNG loses nothing, so the red value put in here comes back exactly when a view decodes the
// image. The tests use it to tell which image was shown.
std::string png(QColor color, int w = 64, int h = 48) {
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(color);
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return std::string(out.constData(), size_t(out.size()));
}

// A 1 x 1 GIF of the given colour, padded with a comment to exactly `size` bytes (35 at least).
std::string gif(size_t size, unsigned char red) {
    // The lengths are given explicitly because the data contains zero bytes, at which a plain C
    // string would end.
    std::string g("GIF89a\x01\x00\x01\x00\x80\x00\x00", 13);
    g += std::string{char(red), 0, 0, 0, 0, 0};  // two colours
    // The fixed parts take 35 bytes: header 13, colours 6, image descriptor 10, pixel data 5, end
    // mark 1. The comment block adds 4 of its own, two for its mark, one for the length and one
    // closing zero. A size of 42 thus leaves 3 characters.
    const size_t comment = size - 35 - 4;
    g += std::string("\x21\xFE", 2) + char(comment) + std::string(comment, 'c') + '\0';
    g += std::string("\x2C\0\0\0\0\x01\0\x01\0\0", 10);
    g += std::string("\x02\x02\x44\x01\x00", 5);
    g += ';';
    return g;
}

// What a view was told, in order: "image:<red>" (red of the centre pixel), "pic", "vid".
class RecordingView : public VBThumbnailView {
  public:
    RecordingView(std::string folder, std::string name)
        : folder(std::move(folder)), name(std::move(name)) {}
    std::string thumbnailFolderPath() const override { return folder; }
    std::string thumbnailFileName() const override { return name; }
    // The bytes are decoded as a real view would do it, so "image:?" means that the loader handed
    // over something that is no image.
    void showThumbnail(const std::string& image) override {
        QImage q =
            QImage::fromData(reinterpret_cast<const uchar*>(image.data()), int(image.size()));
        shown.push_back(
            q.isNull() ? "image:?"
                       : "image:" + std::to_string(qRed(q.pixel(q.width() / 2, q.height() / 2))));
    }
    void showPlaceholder(Placeholder which) override {
        shown.push_back(which == Placeholder::Picture ? "pic" : "vid");
    }
    std::string folder;
    std::string name;
    std::vector<std::string> shown;
};

using Shown = std::vector<std::string>;

class ThumbnailLoaderTest : public RestFixture {
  protected:
    bool overHttps() const override { return true; }
    void SetUp() override {
        RestFixture::SetUp();
        // A failed ASSERT in the base SetUp leaves only that function, so without this check `box`
        // could be dereferenced after a failed start.
        if (HasFatalFailure()) {
            return;
        }
        useBox(*box);
    }

    // Logs the client in to `b` over a mapped route: HTTPS on the box's port at 127.0.0.1.
    void useBox(BoxSim& b) {
        // All of this is state in shared singletons, so calling it again with another box moves
        // the whole client over to that box. Serial, token, port and base address have to change
        // together.
        const std::string sn = b.config().serial;
        VBURLEntity::sharedInstance().setConnectType(VBConnectTypeRado);
        VBURLEntity::sharedInstance().setHttpsPort(std::to_string(b.httpsPort()));
        VBDeviceRLMManager::defaultManager().addDeviceInfo(VBDeviceRLMObj(sn, "127.0.0.1"));
        // Waits until the new route is written before its serial is made the current one.
        VBDeviceRLMManager::defaultManager().waitForWrites();
        VBDeviceRLMManager::defaultManager().setCurrentSn(sn);
        VBM5DeviceEntity::sharedEntity().setDeviceSerialNum(sn);
        VBUserEntity::sharedEntity().setAccessToken(b.issueToken());
        VBRequestAgent::sharedAgent().setBaseUrl(b.httpsBaseUrl());
        VBRequestAgent::sharedAgent().setAcceptAnyCertificate(true);
    }

    // The box's own thumbnail of a path (as an upload leaves it).
    void boxThumbnail(BoxSim& b, const std::string& boxPath, const std::string& bytes) {
        // The upload uses its own client and a token from `b` itself, so it works for a box the
        // app is not logged in to. It also leaves the counts for "get_thumbnail" and "download"
        // alone.
        httplib::SSLClient c("127.0.0.1", b.httpsPort());
        c.enable_server_certificate_verification(false);
        auto res = c.Post(
            "/rest/1.1/file?access_token=" + b.issueToken() +
                "&action=upload_thumbnail&quality=3&path=" + VBThumbnailLoader::keyForPath(boxPath),
            bytes, "application/octet-stream");
        ASSERT_TRUE(res && res->status == 200) << boxPath;
    }

    // Splits at the last slash, so "/drives/disk_a/p.png" becomes the folder "/drives/disk_a" and
    // the name "p.png". The caller holds the view; a test that drops the pointer can let the view
    // die before its answer arrives.
    std::shared_ptr<RecordingView> view(const std::string& path) {
        const auto slash = path.rfind('/');
        return std::make_shared<RecordingView>(path.substr(0, slash), path.substr(slash + 1));
    }
    // The count covers the loader's whole work on a row, including the step from a missing
    // thumbnail to the whole picture. It cannot reach zero while the box stalls a request.
    bool settle() {
        return waitUntil([] { return VBThumbnailLoader::sharedInstance().pending() == 0; });
    }
    // The name is built from both the path's key and the serial, which keeps equal paths on two
    // boxes apart. Without a serial the fixture's own box is meant.
    std::string velTempFile(const std::string& boxPath, const std::string& sn = {}) {
        return VBThumbnailLoader::cacheFolder() + "/" +
               VBThumbnailLoader::cacheName(VBThumbnailLoader::keyForPath(boxPath),
                                            sn.empty() ? serial : sn);
    }
    std::vector<std::string> velTempNames() {
        std::vector<std::string> names;
        std::error_code ec;
        // With the error code, a folder that does not exist yet gives an empty list instead of an
        // exception. The names are sorted because directory order is not defined.
        for (const auto& e : fs::directory_iterator(VBThumbnailLoader::cacheFolder(), ec)) {
            names.push_back(e.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    bool cached(const std::string& boxPath, const std::string& sn = {}) {
        return ImageCache::shared()
            .fetch(sn.empty() ? serial : sn, VBThumbnailLoader::keyForPath(boxPath))
            .has_value();
    }
    // The record's primary key is the same cache name that the file in "velTemp" uses. Without a
    // database the answer is false.
    bool recorded(const std::string& boxPath, const std::string& sn = {}) {
        auto db = vbtransfer::defaultDatabase();
        return db && db->objectForPrimaryKey<VBThumbnailKeyObject>(VBThumbnailLoader::cacheName(
                         VBThumbnailLoader::keyForPath(boxPath), sn.empty() ? serial : sn));
    }
    VBThumbnailLoader& loader() { return VBThumbnailLoader::sharedInstance(); }
};

}  // namespace

TEST_F(ThumbnailLoaderTest, TheBoxThumbnailIsCachedAndTheGridAsksOnce) {
    const std::string path = "/drives/disk_a/照片 1/红.jpg";
    // The file is blue, so its red value is 0, while the thumbnail has 200. The value shown
    // therefore tells which of the two was used.
    putBoxFile(path, png(Qt::blue, 800, 600));  // the file itself: never fetched here
    boxThumbnail(*box, path, png(QColor(200, 0, 0)));
    ASSERT_FALSE(fs::exists(VBThumbnailLoader::cacheFolder()));

    auto grid = view(path);
    EXPECT_TRUE(loader().showRow(grid, VBThumbnailViewKind::GridItem));
    ASSERT_TRUE(settle());
    EXPECT_EQ(grid->shown, (Shown{"pic", "image:200"}));
    EXPECT_EQ(box->requestCount("get_thumbnail"), 1u);
    auto q = box->lastQuery("get_thumbnail");
    EXPECT_EQ(q["path"], path);
    EXPECT_EQ(q["quality"], "3");
    // The grid's request carries the box's serial. The list form of the film request, checked in
    // the 42-byte test, has no such key.
    EXPECT_EQ(q["PROXY_TARGET"], serial);
    EXPECT_TRUE(cached(path));
    EXPECT_TRUE(recorded(path));

    // Shown again in the grid: from the cache at once, nothing sent.
    auto again = view(path);
    loader().showRow(again, VBThumbnailViewKind::GridItem);
    // Checked without settle(): a cached image must be shown before showRow returns, with no
    // placeholder first.
    EXPECT_EQ(again->shown, (Shown{"image:200"}));
    EXPECT_EQ(loader().pending(), 0u);
    // In the list the address goes to the loader again, which holds it: still nothing sent,
    // and nothing written again.
    const fs::path kept = ImageCache::shared().fileFor(serial, VBThumbnailLoader::keyForPath(path));
    // The `struct` keyword is needed because stat is also the name of a function. The inode is
    // compared later, since a file that is written anew and renamed into place gets a different
    // one.
    struct stat before {};
    ASSERT_EQ(::stat(kept.c_str(), &before), 0);
    auto cell = view(path);
    loader().showRow(cell, VBThumbnailViewKind::ListCell);
    ASSERT_TRUE(settle());
    // The image comes twice: once straight from the cache and once when the loader answers for the
    // address.
    EXPECT_EQ(cell->shown, (Shown{"image:200", "image:200"}));
    struct stat after {};
    ASSERT_EQ(::stat(kept.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(box->requestCount("get_thumbnail"), 1u);
    EXPECT_EQ(box->requestCount("download"), 0u);
    // Other rows start nothing, folders named like pictures neither.
    EXPECT_FALSE(loader().showRow(view("/drives/disk_a/a.txt"), VBThumbnailViewKind::GridItem));
    EXPECT_FALSE(
        loader().showRow(view("/drives/disk_a/相册.jpg"), VBThumbnailViewKind::GridItem, true));
    EXPECT_EQ(loader().pending(), 0u);
}

TEST_F(ThumbnailLoaderTest, WithoutABoxThumbnailTheWholePictureIsFetchedOnce) {
    const std::string path = "/drives/disk_a/p.png";
    putBoxFile(path, png(QColor(90, 0, 0), 1600, 1200));
    auto grid = view(path);
    loader().showRow(grid, VBThumbnailViewKind::GridItem);
    ASSERT_TRUE(settle());
    EXPECT_EQ(grid->shown, (Shown{"pic", "image:90"}));
    EXPECT_EQ(box->requestCount("download"), 1u);
    auto q = box->lastQuery("download");
    EXPECT_EQ(q["path"], path);
    EXPECT_EQ(q["offset"], "0");
    // The whole picture stays in "velTemp" (made for it) under the cache name, alone.
    EXPECT_EQ(velTempNames(), Shown{fs::path(velTempFile(path)).filename().string()});
    // Equal sizes show that the stored file is the picture as the box has it, not a reduced copy.
    EXPECT_EQ(fs::file_size(velTempFile(path)), fs::file_size(box->localPath(path)));
    EXPECT_TRUE(cached(path));
    EXPECT_TRUE(recorded(path));

    auto again = view(path);
    loader().showRow(again, VBThumbnailViewKind::GridItem);
    EXPECT_EQ(again->shown, (Shown{"image:90"}));
    EXPECT_EQ(box->requestCount("get_thumbnail"), 1u);
    EXPECT_EQ(box->requestCount("download"), 1u);

    // After a restart of the memory level and without the cache entry, the list shows the file
    // it has and fetches nothing whole again.
    ImageCache::shared().remove(serial, VBThumbnailLoader::keyForPath(path));
    auto cell = view(path);
    loader().showRow(cell, VBThumbnailViewKind::ListCell);
    ASSERT_TRUE(settle());
    EXPECT_EQ(cell->shown, (Shown{"pic", "image:90"}));
    // The box is asked for a thumbnail again, since it may have one by now. When it has none, the
    // file in "velTemp" takes the place of a second download.
    EXPECT_EQ(box->requestCount("get_thumbnail"), 2u);
    EXPECT_EQ(box->requestCount("download"), 1u);
}

TEST_F(ThumbnailLoaderTest, AnAnswerOfExactly42BytesIsNoImage) {
    // Films: the box's own 42-byte refusal, and thumbnails of 41, 42 and 43 bytes (GIFs that
    // decode, the 42-byte one too). Pictures: a whole file of 42 bytes.
    struct Case {
        // Without a `boxThumb` nothing is uploaded. `kept` stands for three things that must
        // agree: the file in "velTemp", the cache entry and the database record.
        const char* path;
        std::optional<std::string> boxThumb;
        Shown shown;
        bool kept;
    } cases[] = {
        {"/drives/disk_a/none.mp4", std::nullopt, {"vid"}, false},
        {"/drives/disk_a/f41.mp4", gif(41, 41), {"image:41"}, true},
        {"/drives/disk_a/f42.mp4", gif(42, 42), {"vid"}, false},
        {"/drives/disk_a/f43.mp4", gif(43, 43), {"image:43"}, true},
        {"/drives/disk_a/p42.jpg", std::nullopt, {"pic", "pic"}, false},
    };
    // This file is a valid GIF with red 7, so its size alone is what rules it out.
    putBoxFile("/drives/disk_a/p42.jpg", gif(42, 7));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        if (c.boxThumb) {
            boxThumbnail(*box, c.path, *c.boxThumb);
        }
        auto grid = view(c.path);
        loader().showRow(grid, VBThumbnailViewKind::GridItem);
        ASSERT_TRUE(settle());
        // A picture shows its placeholder while loading and again on refusal, hence "pic" twice. A
        // film shows one only when refused, so an accepted film has no "vid" before its image.
        EXPECT_EQ(grid->shown, c.shown);
        EXPECT_EQ(fs::exists(velTempFile(c.path)), c.kept);
        EXPECT_EQ(cached(c.path), c.kept);
        EXPECT_EQ(recorded(c.path), c.kept);
    }
    // One request for each of the four films. The picture goes through other actions and does not
    // count here.
    EXPECT_EQ(box->requestCount("moviethumb_download"), 4u);
    // Nothing half-written is left behind.
    for (const auto& name : velTempNames()) {
        EXPECT_EQ(name.find(".part"), std::string::npos) << name;
    }
    // The refused ones ask again the next time.
    loader().showRow(view("/drives/disk_a/none.mp4"), VBThumbnailViewKind::ListCell);
    ASSERT_TRUE(settle());
    EXPECT_EQ(box->requestCount("moviethumb_download"), 5u);
    EXPECT_EQ(box->lastQuery("moviethumb_download").count("PROXY_TARGET"), 0u);  // list form
}

TEST_F(ThumbnailLoaderTest, AReusedViewIgnoresALateFile) {
    const std::string film = "/drives/disk_a/film.mkv";
    boxThumbnail(*box, film, png(QColor(33, 0, 0)));
    // The stall holds one request: the one for "other.mkv" is answered while this one still waits.
    box->addFault(BoxSim::Fault::stalled("moviethumb_download"));
    auto cell = view(film);
    loader().showRow(cell, VBThumbnailViewKind::ListCell);
    ASSERT_TRUE(waitUntil([&] { return box->stalledRequests() == 1; }));
    // The cell scrolls on to another film, whose thumbnail is cached.
    boxThumbnail(*box, "/drives/disk_a/other.mkv", png(QColor(66, 0, 0)));
    auto warm = view("/drives/disk_a/other.mkv");
    loader().showRow(warm, VBThumbnailViewKind::GridItem);
    // settle() would not return true here, because the stalled film is still pending, so the test
    // waits on the view itself.
    ASSERT_TRUE(waitUntil([&] { return warm->shown.size() == 1; }));
    // The same view object takes a new name, as a table does with a recycled cell. The loader has
    // to compare the name when the answer arrives, not just check that the view still exists.
    cell->name = "other.mkv";
    loader().showRow(cell, VBThumbnailViewKind::ListCell);
    EXPECT_EQ(cell->shown, (Shown{"image:66"}));
    box->releaseStalls();
    ASSERT_TRUE(settle());
    // Had the late answer been applied, "image:33" would follow here.
    EXPECT_EQ(cell->shown, (Shown{"image:66"}));
    // The late file stays for its own row, which then needs no download.
    EXPECT_TRUE(fs::exists(velTempFile(film)));
    EXPECT_FALSE(cached(film));
    // A view gone meanwhile is no fault either.
    box->addFault(BoxSim::Fault::delayed("moviethumb_download", std::chrono::milliseconds(200)));
    // The view is a temporary and is gone when this statement ends, well before the delayed
    // answer. Reaching zero pending shows that the work still finishes.
    loader().showRow(view("/drives/disk_a/x.mkv"), VBThumbnailViewKind::GridItem);
    ASSERT_TRUE(settle());
}

TEST_F(ThumbnailLoaderTest, TwoBoxesWithOnePathShowTwoImages) {
    BoxSim::Config cfg;
    // The second box needs a root of its own, so that files do not mix, and another serial, since
    // the serial is part of every cache key.
    cfg.root = fs::path(clock->home()) / "box2";
    cfg.serial = "VB5M00002";
    BoxSim second(cfg);
    std::string why;
    ASSERT_TRUE(second.start(&why)) << why;
    const std::string path = "/drives/disk_a/same.jpg";
    boxThumbnail(*box, path, png(QColor(10, 0, 0)));
    boxThumbnail(second, path, png(QColor(20, 0, 0)));

    auto a = view(path);
    loader().showRow(a, VBThumbnailViewKind::GridItem);
    ASSERT_TRUE(settle());
    useBox(second);
    auto b = view(path);
    loader().showRow(b, VBThumbnailViewKind::GridItem);
    ASSERT_TRUE(settle());
    EXPECT_EQ(a->shown, (Shown{"pic", "image:10"}));
    EXPECT_EQ(b->shown, (Shown{"pic", "image:20"}));
    EXPECT_EQ(second.requestCount("get_thumbnail"), 1u);
    EXPECT_TRUE(cached(path, "VB5M00001") && cached(path, "VB5M00002"));
    EXPECT_TRUE(recorded(path, "VB5M00001") && recorded(path, "VB5M00002"));

    // Each box's purge drops its own only.
    loader().exactPurge(VBThumbnailLoader::keyForPath(path));
    // The purge takes no serial and acts on the current box, which is the second one since the
    // last useBox. The first box's entry under the same key stays.
    EXPECT_FALSE(cached(path, "VB5M00002"));
    EXPECT_FALSE(recorded(path, "VB5M00002"));
    EXPECT_TRUE(cached(path, "VB5M00001") && recorded(path, "VB5M00001"));
    second.stop();
}

TEST_F(ThumbnailLoaderTest, PartialFilesOfAnEarlierRunAreRemovedAtStart) {
    const std::string folder = VBThumbnailLoader::cacheFolder();
    fs::create_directories(folder);
    // Only names with both the leading dot and the ".part" ending are removed; "x.part" has no dot
    // and stays.
    for (const char* name : {".abc.1.part", ".def.7.part", "abc", "x.part"}) {
        std::ofstream(folder + "/" + name) << "bytes";
    }
    // Asking for the loader is what triggers the clean-up, so the files had to be in place before
    // this first call.
    loader();
    EXPECT_EQ(velTempNames(), (Shown{"abc", "x.part"}));
}

TEST_F(ThumbnailLoaderTest, ACutDownloadLeavesNothingCached) {
    const std::string film = "/drives/disk_a/cut.mp4";
    const std::string picture = "/drives/disk_a/cut.png";
    boxThumbnail(*box, film, png(QColor(120, 0, 0), 300, 300));
    putBoxFile(picture, png(QColor(121, 0, 0), 900, 900));
    // Both limits are below the size of the real body, so each transfer breaks off in the middle.
    // The picture has no box thumbnail and thus reaches the "download" action, where its own cut
    // is waiting.
    box->addFault(BoxSim::Fault::cutAfter("moviethumb_download", 40));
    box->addFault(BoxSim::Fault::cutAfter("download", 200));
    auto f = view(film);
    auto p = view(picture);
    loader().showRow(f, VBThumbnailViewKind::GridItem);
    loader().showRow(p, VBThumbnailViewKind::GridItem);
    ASSERT_TRUE(settle());
    // A broken transfer says nothing about whether an image exists, so the film gets no
    // placeholder, unlike after a 42-byte answer. The picture keeps the one it showed while
    // loading.
    EXPECT_EQ(f->shown, Shown{});
    EXPECT_EQ(p->shown, Shown{"pic"});
    EXPECT_EQ(velTempNames(), Shown{});
    EXPECT_FALSE(cached(film) || cached(picture) || recorded(film) || recorded(picture));

    // The next showing tries again and succeeds.
    loader().showRow(f, VBThumbnailViewKind::GridItem);
    loader().showRow(p, VBThumbnailViewKind::GridItem);
    ASSERT_TRUE(settle());
    EXPECT_EQ(f->shown, Shown{"image:120"});
    // The list adds up over both showings: "pic" from the failed one, then "pic" and the image
    // from this one.
    EXPECT_EQ(p->shown, (Shown{"pic", "pic", "image:121"}));
}

TEST_F(ThumbnailLoaderTest, UndecodableFilesShowThePlaceholder) {
    const std::string picture = "/drives/disk_a/broken.jpg";
    const std::string film = "/drives/disk_a/broken.mov";
    putBoxFile(picture, std::string(5000, 'z'));
    // This text has 32 bytes, so it is the failed decoding that rejects it and not the rule about
    // 42 bytes.
    boxThumbnail(*box, film, "no image in here, just some text");
    auto p = view(picture);
    auto f = view(film);
    loader().showRow(p, VBThumbnailViewKind::GridItem);
    loader().showRow(f, VBThumbnailViewKind::GridItem);
    ASSERT_TRUE(settle());
    EXPECT_EQ(p->shown, (Shown{"pic", "pic"}));
    EXPECT_EQ(f->shown, Shown{"vid"});
    EXPECT_FALSE(cached(picture) || cached(film));
    // The picture's file is kept, so it is not fetched whole again.
    loader().showRow(p, VBThumbnailViewKind::GridItem);
    ASSERT_TRUE(settle());
    // A file that cannot be decoded is not cached as an image but stays in "velTemp". Without it
    // each showing would fetch all 5000 bytes again.
    EXPECT_EQ(box->requestCount("download"), 1u);
}

TEST_F(ThumbnailLoaderTest, PurgesDropCacheRecordsAndFiles) {
    // Three whole-picture fallbacks (files in "velTemp") and one box thumbnail.
    const std::vector<std::string> paths = {"/drives/disk_a/a/pic.jpg",
                                            "/drives/disk_a/a/picture.jpg",
                                            "/drives/disk_a/a/pic/in.jpg", "/drives/disk_a/b.jpg"};
    // The first three get no thumbnail on the box, which forces the whole-picture path and leaves
    // a file for each. The fourth has a thumbnail and leaves none.
    for (size_t i = 0; i < 3; ++i) {
        putBoxFile(paths[i], png(QColor(int(i) + 1, 0, 0)));
    }
    boxThumbnail(*box, paths[3], png(QColor(4, 0, 0)));
    std::vector<std::shared_ptr<RecordingView>> views;
    for (const auto& p : paths) {
        views.push_back(view(p));
        loader().showRow(views.back(), VBThumbnailViewKind::GridItem);
    }
    ASSERT_TRUE(settle());
    for (const auto& p : paths) {
        ASSERT_TRUE(cached(p) && recorded(p)) << p;
    }
    loader().exactPurge(VBThumbnailLoader::keyForPath(paths[3]));
    EXPECT_FALSE(cached(paths[3]) || recorded(paths[3]));
    // A plain text prefix: "/a/pic" takes "/a/picture.jpg" as well.
    loader().prefixPurge(VBThumbnailLoader::keyForPath("/drives/disk_a/a/pic"));
    for (size_t i = 0; i < 3; ++i) {
        // All three traces must go together. A file left in "velTemp" would be shown again without
        // a download, even after the cache entry is gone.
        EXPECT_FALSE(cached(paths[i]) || recorded(paths[i]) || fs::exists(velTempFile(paths[i])))
            << paths[i];
    }
    EXPECT_EQ(velTempNames(), Shown{});
    // The loader's own entry under the picture address went too: the list asks the box again.
    EXPECT_EQ(box->requestCount("get_thumbnail"), 4u);
    loader().showRow(views[3], VBThumbnailViewKind::ListCell);
    ASSERT_TRUE(settle());
    // Four requests came from the first showings, one for each path. The fifth proves that no
    // level still answers for the purged picture.
    EXPECT_EQ(box->requestCount("get_thumbnail"), 5u);
}
