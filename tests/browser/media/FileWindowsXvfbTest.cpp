// The player window and the picture window on a real X server (a private Xvfb this test
// starts), read back from the screen and kept under <build>/artifacts as "xvfb_*.png". Skipped
// when Xvfb is not installed.

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QMouseEvent>
#include <QPushButton>
#include <QSlider>

#include "browser/ui/VBBrowserFileWindows.h"
#include "browser/ui/VBImageBrowseWindowController.h"
#include "browser/ui/VBImagePreviewWindowController.h"
#include "browser/ui/VBVideoPlayWindowController.h"
#include "platform/media/MediaLibrary.h"
#include "platform/ui/VideoView.h"
#include "tests/browser/ui/BrowserUiFixture.h"
#include "tests/support/TestMedia.h"
#include "tests/support/XvfbScreen.h"

namespace browseruitest {
namespace {

// The initializer runs during static initialization, ahead of any test body, so the arguments are
// set before a player is made here. SetUp lets a false result pass only if the shared library has
// started all the same.
const bool kQuietLibrary = plat::media::MediaLibrary::setArguments({"--aout=adummy"});

class FileWindowsXvfb : public BrowserUiFixture {
  protected:
    // One server serves the whole suite. gtest calls this before the first SetUp, which relies on
    // the screen being up.
    static void SetUpTestSuite() { vbtest::startXvfbScreen("1024x768x24"); }
    static void TearDownTestSuite() { vbtest::stopXvfbScreen(); }
    void SetUp() override {
        // GTEST_SKIP returns before the base SetUp has run. The test body is then left out, but
        // gtest still calls TearDown, which finds the fixture's own pointers null.
        if (!vbtest::xvfbScreenRunning()) {
            GTEST_SKIP() << "Xvfb is not installed or did not start";
        }
        // Checked before the base SetUp reaches ensureApplication, so the application must already
        // exist here and be on X.
        ASSERT_EQ(QGuiApplication::platformName(), "xcb");
        BrowserUiFixture::SetUp();
        ASSERT_TRUE(kQuietLibrary || plat::media::MediaLibrary::sharedLibrary().started());
    }
};

TEST_F(FileWindowsXvfb, PlayerMidFilmAndPictureWindow) {
    vbtest::FilmSpec spec;
    spec.seconds = 20;
    spec.fps = 5;
    spec.width = 640;
    spec.height = 360;
    // The name mixes Chinese characters, spaces and a '#'. In an unescaped URL the '#' would start
    // the fragment and cut the path short after "film ".
    putBoxFile("/drives/disk_a/影片/夏天 的 film #1.avi", vbtest::makeMjpegAvi(spec));
    VBBrowserFileWindows windows(true);
    windows.openVideoWindow("/drives/disk_a/影片/夏天 的 film #1.avi");
    auto* w = windows.videoWindow();
    auto vc = w->videoPlayViewController();
    ASSERT_TRUE(pump([&] { return vc->mediaPlayer()->time().intValue() > 200; }));
    vc->progressSlider->setValue(50);
    // 10'500 ms lies past the middle of the 20 s film. The frame count is asked for as well,
    // because the player's time alone does not prove that pictures reached the view.
    ASSERT_TRUE(pump([&] {
        return vc->mediaPlayer()->time().intValue() > 10'500 && vc->videoView->framesShown() > 2;
    }));
    QMouseEvent move(QEvent::MouseMove, QPointF(400, 200), QPointF(400, 200), Qt::NoButton,
                     Qt::NoButton, Qt::NoModifier);
    // sendEvent delivers the move synchronously and straight to the holder view; the X pointer
    // itself stays where it is.
    QGuiApplication::sendEvent(vc->videoHolderView, &move);
    vbtest::paintFor(300);
    EXPECT_GT(vbtest::painted(vbtest::grabScreen(w->window(), "player_mid_film")), 100);
    w->close();

    const std::string png = vbtest::makePng(1200, 800, "海边 1", 0x1e7850);
    putBoxFile("/drives/share/照片/海边 1.png", png);
    windows.openImageWindow("/drives/share/照片/海边 1.png");
    auto* pw = windows.imageWindow();
    ASSERT_TRUE(pump([&] { return !pw->imageBrowseViewController()->loading(); }));
    pass(0.5);
    vbtest::paintFor(300);
    EXPECT_GT(vbtest::painted(vbtest::grabScreen(pw->window(), "picture_window")), 100);
    pw->close();
    // Gives the close time to take effect before the next viewer opens. The result is not
    // asserted, and pw must not be used from here on.
    pump([&] { return windows.imageWindow() == nullptr; });

    // The picture viewer of that folder with its information panel open, on a light picture
    // (the panel's white texts have to read on it).
    putBoxFile("/drives/share/照片/雪 2.png", vbtest::makePng(1200, 800, "雪 2", 0xf2f2ec));
    // This viewer is held by the test's own pointer, not by windows. Its rows carry bare file
    // names, which belong to the folder passed to setupWithImageSource.
    auto preview = VBM5BaseWindowController::create<VBImagePreviewWindowController>();
    VBFileRowList rows;
    for (const char* name : {"雪 2.png", "海边 1.png"}) {
        auto r = std::make_shared<VBFileInfoBean>();
        r->fileName = name;
        rows.push_back(r);
    }
    preview->setupWithImageSource(rows, 0, "/drives/share/照片");
    preview->showWindow();
    ASSERT_TRUE(pump([&] { return !preview->vc()->currentImage().isNull(); }));
    pass(0.5);
    vbtest::paintFor(300);
    EXPECT_GT(vbtest::painted(vbtest::grabScreen(preview->window(), "picture_preview")), 100);
    preview->vc()->toolBar->infoButton->click();
    vbtest::paintFor(300);
    EXPECT_GT(vbtest::painted(vbtest::grabScreen(preview->window(), "picture_preview_info")), 100);
}

}  // namespace
}  // namespace browseruitest
