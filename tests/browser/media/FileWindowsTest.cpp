// Opening files from the browsers, the player window and the picture window, over the real
// controllers, panes and transfer list against boxsim (films and music made by Qt, streamed by
// libvlc from the box's HTTP port), with the fake workspace. Pictures of the windows are kept
// under <build>/artifacts.

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QSlider>

#include <algorithm>
#include <filesystem>

#include "browser/ui/VBBrowserFileWindows.h"
#include "browser/ui/VBImageBrowseWindowController.h"
#include "browser/ui/VBVideoPlayWindowController.h"
#include "platform/foundation/Log.h"
#include "platform/media/MediaLibrary.h"
#include "platform/ui/VideoView.h"
#include "platform/ui/testing/UiTesting.h"
#include "session/VBStringEncodeTool.h"
#include "session/ui/KKProgressHUD.h"
#include "tests/browser/ui/BrowserUiFixture.h"
#include "tests/support/TestMedia.h"
#include "transfer/VBTransferNotifications.h"
#include "transfer/VBTransferParams.h"
#include "transfer/VBTransferTask.h"

namespace browseruitest {
namespace {

using Fault = boxsim::BoxSim::Fault;
using plat::media::PlayerState;

// No sound device on the test machine: libvlc plays sound into nothing.
const bool kQuietLibrary = plat::media::MediaLibrary::setArguments({"--aout=adummy"});

class FileWindowsTest : public BrowserUiFixture {
  protected:
    void SetUp() override {
        BrowserUiFixture::SetUp();
        ASSERT_TRUE(kQuietLibrary || plat::media::MediaLibrary::sharedLibrary().started());
    }
    void TearDown() override {
        box->clearFaults();
        BrowserUiFixture::TearDown();
    }
    void search(VBM5BrowserPane& p, const std::string& text) {
        p.searchTextField->setText(QString::fromStdString(text));
        QMetaObject::invokeMethod(p.searchTextField, "returnPressed");
        ASSERT_TRUE(pump([&] { return settled(p) && p.controller().searchMode(); }));
    }
    // Bodies of downloads the box has begun, and whether all of them ended.
    size_t downloadBodies() {
        auto j = box->journal();
        return size_t(std::count_if(j.begin(), j.end(),
                                    [](const auto& e) { return e.action == "download"; }));
    }
    bool allBodiesEnded() {
        auto j = box->journal();
        return std::all_of(j.begin(), j.end(), [](const auto& e) { return e.ended != 0; });
    }
    void moveOver(QWidget* w) {
        QMouseEvent move(QEvent::MouseMove, QPointF(w->width() / 2.0, w->height() / 2.0),
                         w->mapToGlobal(QPointF(w->width() / 2.0, w->height() / 2.0)), Qt::NoButton,
                         Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(w, &move);
    }
    void send(QWidget* w, QEvent::Type type) {
        if (type == QEvent::Enter) {
            QEnterEvent e(QPointF(5, 5), QPointF(5, 5), w->mapToGlobal(QPointF(5, 5)));
            QApplication::sendEvent(w, &e);
        } else {
            QEvent e(type);
            QApplication::sendEvent(w, &e);
        }
    }
};

// What opening a row does, in a folder listing and among search results, in both browsers.
TEST_F(FileWindowsTest, OpeningEachKindOfRow) {
    // Each browser's files carry its own word (both download into one folder).
    for (const char* folder : {"/drives/disk_a/tbl/mine ", "/drives/share/tbl/ours "}) {
        putBoxFile(std::string(folder) + "dir/inner.txt", "inner");
        putBoxFile(std::string(folder) + "film.avi", "not really a film");
        putBoxFile(std::string(folder) + "song.mp3", "not really music");
        putBoxFile(std::string(folder) + "pic.png", vbtest::makePng(64, 48, "p"));
        putBoxFile(std::string(folder) + "notes.txt", "notes");
    }
    enum class Then { OpensFolder, Queued, DownloadedAndOpened, Player, Picture };
    struct Case {
        bool share;
        bool searched;
        const char* name;
        Then then;
    };
    const Case cases[] = {
        {false, false, "dir", Then::OpensFolder},
        {false, false, "film.avi", Then::Queued},
        {false, false, "song.mp3", Then::Queued},
        {false, false, "pic.png", Then::DownloadedAndOpened},
        {false, false, "notes.txt", Then::DownloadedAndOpened},
        {false, true, "dir", Then::OpensFolder},
        {false, true, "film.avi", Then::Player},
        {false, true, "song.mp3", Then::Player},
        {false, true, "pic.png", Then::Picture},
        {false, true, "notes.txt", Then::DownloadedAndOpened},
        {true, false, "dir", Then::OpensFolder},
        {true, false, "film.avi", Then::Queued},
        {true, false, "pic.png", Then::DownloadedAndOpened},
        {true, true, "dir", Then::OpensFolder},
        {true, true, "song.mp3", Then::Player},
        {true, true, "pic.png", Then::Picture},
        {true, true, "notes.txt", Then::DownloadedAndOpened},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.share ? "share " : "my ") + (c.searched ? "search " : "list ") +
                     c.name);
        VBM5BrowserPane& p = c.share ? static_cast<VBM5BrowserPane&>(shareSpace())
                                     : static_cast<VBM5BrowserPane&>(mySpace());
        const std::string folder = c.share ? "/drives/share/tbl" : "/drives/disk_a/tbl";
        const std::string name = std::string(c.share ? "ours " : "mine ") + c.name;
        const std::string boxPath = folder + "/" + name;
        open(p, folder);
        if (c.searched) {
            search(p, c.share ? "ours" : "mine");
        }
        const size_t row = rowOf(p, name);
        ASSERT_NE(row, std::string::npos);
        auto* heldVideo = p.fileWindows().videoWindow();
        auto* heldImage = p.fileWindows().imageWindow();
        const size_t opened = workspace->opened().size();
        const size_t queued = queuedDownloads();
        std::vector<VBDownloadFileParam> posted;
        auto token = plat::NotificationCenter::defaultCenter().addObserver(
            vbnote::kAddTransmitTask, [&](const plat::Notification& n) {
                if (auto prm = VBTransferTask::downloadIn(n)) {
                    posted.push_back(*prm);
                }
            });
        p.controller().doubleClickRowOrItemWithIndex(row);
        switch (c.then) {
            case Then::OpensFolder:
                ASSERT_TRUE(pump([&] {
                    return settled(p) && p.controller().currentFolderBoxPath() == boxPath;
                }));
                EXPECT_EQ(shownNames(p), std::vector<std::string>{"inner.txt"});
                EXPECT_FALSE(p.controller().searchMode());
                break;
            case Then::Queued:
                ASSERT_TRUE(pump([&] { return posted.size() == 1; }));
                EXPECT_EQ(posted[0].path, boxPath);
                pump([&] { return transfersDone(); });
                EXPECT_EQ(workspace->opened().size(), opened);
                break;
            case Then::DownloadedAndOpened:
                ASSERT_TRUE(pump([&] { return workspace->opened().size() == opened + 1; }));
                EXPECT_EQ(workspace->opened().back(), downloads() + "/" + name);
                EXPECT_TRUE(posted.empty());
                break;
            case Then::Player: {
                auto* w = p.fileWindows().videoWindow();
                ASSERT_NE(w, nullptr);
                EXPECT_EQ(w->window()->windowTitle().toStdString(), name);
                EXPECT_NE(w->url().find("path=" + VBStringEncodeTool::stringEncode(boxPath)),
                          std::string::npos);
                w->close();
                break;
            }
            case Then::Picture: {
                auto* w = p.fileWindows().imageWindow();
                ASSERT_NE(w, nullptr);
                EXPECT_EQ(w->pathString(), boxPath);
                ASSERT_TRUE(pump([&] { return !w->imageBrowseViewController()->loading(); }));
                EXPECT_EQ(w->imageBrowseViewController()->image().size(), QSize(64, 48));
                w->close();
                break;
            }
        }
        if (c.then != Then::Player) {
            EXPECT_EQ(p.fileWindows().videoWindow(), heldVideo);
        }
        if (c.then != Then::Picture) {
            EXPECT_EQ(p.fileWindows().imageWindow(), heldImage);
        }
        (void)queued;
        pass(0.5);
    }
}

// A second film replaces the first window (its stream ends); my space forgets a window the
// user closed, share space keeps it until the next opening.
TEST_F(FileWindowsTest, OneWindowOfEachKindPerBrowser) {
    putBoxFile("/drives/disk_a/m/one.wav", vbtest::makeWav(20));
    putBoxFile("/drives/disk_a/m/two.wav", vbtest::makeWav(3));
    VBBrowserFileWindows mine(true);
    mine.openVideoWindow("/drives/disk_a/m/one.wav");
    auto* first = mine.videoWindow();
    ASSERT_TRUE(pump(
        [&] { return first->videoPlayViewController()->mediaPlayer()->time().intValue() > 0; }));
    std::weak_ptr<VBM5BaseWindowController> firstAlive = first->shared_from_this();
    mine.openVideoWindow("/drives/disk_a/m/two.wav");
    EXPECT_EQ(mine.videoWindow()->window()->windowTitle(), "two.wav");
    pump([&] { return firstAlive.expired(); });
    EXPECT_TRUE(firstAlive.expired());
    mine.videoWindow()->close();
    ASSERT_TRUE(pump([&] { return mine.videoWindow() == nullptr; }));

    VBBrowserFileWindows shared(false);
    shared.openImageWindow("/drives/disk_a/m/none.png");
    shared.imageWindow()->close();
    pass(0.5);
    EXPECT_NE(shared.imageWindow(), nullptr);
    ASSERT_TRUE(pump([&] { return allBodiesEnded(); }));
}

// The player window plays a film of the box: title decoded, URL on the HTTP port without a
// proxy target, the slider and the labels follow, a seek to 50 asks the box for a range
// mid-file, the bar hides 3 s after the pointer's last move, and closing ends the stream.
TEST_F(FileWindowsTest, PlayerWindowPlaysAFilmFromTheBox) {
    // Forty seconds at two pictures a second, sent at three times the film's pace: the
    // window's player buffers 15 s before it plays, and three quarters in is still far ahead
    // of what was read when the seek comes.
    vbtest::FilmSpec spec;
    spec.seconds = 40;
    spec.fps = 2;
    spec.width = 640;
    spec.height = 360;
    spec.quality = 90;
    const std::string film = vbtest::makeMjpegAvi(spec);
    const std::string path = "/drives/disk_a/影片/夏天 的 film #1.avi";
    putBoxFile(path, film);
    box->addFault(Fault::rateLimited("download", int64_t(film.size()) * 3 / 40, -1));
    VBBrowserFileWindows windows(true);
    windows.openVideoWindow(path);
    auto* w = windows.videoWindow();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->window()->windowTitle().toStdString(), "夏天 的 film #1.avi");
    const std::string& url = w->url();
    EXPECT_EQ(url.rfind("http://127.0.0.1:" + std::to_string(box->httpPort()) +
                            "/rest/1.0/file?access_token=",
                        0),
              0u)
        << url;
    EXPECT_EQ(url.find("PROXY_TARGET"), std::string::npos);
    EXPECT_EQ(url.find("offset"), std::string::npos);
    auto vc = w->videoPlayViewController();
    ASSERT_TRUE(vc);
    EXPECT_EQ(vc->controlButton->property("imageName").toString(), "v_pause");

    ASSERT_TRUE(pump([&] {
        return vc->mediaPlayer()->time().intValue() > 300 && vc->mediaPlayer()->length().known();
    }));
    EXPECT_EQ(vc->totalTimeLabel->text(), "0:40");
    // Pressing play while playing changes nothing.
    vc->play();
    EXPECT_TRUE(vc->mediaPlayer()->isPlaying());

    vc->progressSlider->setValue(75);  // a click on the slider's track
    const int64_t target =
        VBVideoPlayViewController::seekTarget(75, vc->mediaPlayer()->length().intValue());
    EXPECT_EQ(vc->mediaPlayer()->time().intValue(), target);
    EXPECT_EQ(vc->currentTimeLabel->text().toStdString(),
              plat::media::MediaTime::timeWithInt(target).stringValue());
    ASSERT_TRUE(pump([&] { return vc->mediaPlayer()->time().intValue() > target + 1000; }));
    EXPECT_GE(vc->progressSlider->value(), 75);
    const int64_t size = int64_t(film.size());
    auto journal = box->journal();
    EXPECT_TRUE(std::any_of(journal.begin(), journal.end(),
                            [&](const auto& e) {
                                return !e.range.empty() && e.offset > size * 6 / 10 &&
                                       e.offset < size * 9 / 10;
                            }))
        << journal.size() << " bodies";

    // The pointer moves: the bar shows and hides 3 s after the last move.
    moveOver(vc->videoHolderView);
    w->window()->resize(800, 500);
    paint(w->window());
    EXPECT_TRUE(vc->controlView->isVisible());
    EXPECT_GT(vc->videoView->framesShown(), 3);
    plat::ui::testing::saveArtifact(w->window(), "player_window_mid_film");
    pass(2.5);
    moveOver(vc->videoHolderView);
    pass(2.5);
    EXPECT_TRUE(vc->controlView->isVisible());
    pass(0.7);
    EXPECT_FALSE(vc->controlView->isVisible());
    // Entering shows the bar without a timer of its own; leaving hides it 3 s later.
    send(vc->videoHolderView, QEvent::Enter);
    EXPECT_TRUE(vc->controlView->isVisible());
    pass(3.5);
    EXPECT_TRUE(vc->controlView->isVisible());
    send(vc->videoHolderView, QEvent::Leave);
    pass(2.8);
    EXPECT_TRUE(vc->controlView->isVisible());
    pass(0.4);
    EXPECT_FALSE(vc->controlView->isVisible());

    // Pause and play by the button.
    vc->controlButton->click();
    EXPECT_EQ(vc->controlButton->property("imageName").toString(), "v_play");
    EXPECT_FALSE(vc->mediaPlayer()->isPlaying());
    vc->controlButton->click();
    EXPECT_EQ(vc->controlButton->property("imageName").toString(), "v_pause");

    // Closing ends the stream: the box sees every connection end, the body unsent.
    w->close();
    box->clearFaults();
    ASSERT_TRUE(pump([&] { return allBodiesEnded(); }));
    // My space dropped the closed window; its player went with the view.
    EXPECT_TRUE(!vc->mediaPlayer() || !vc->mediaPlayer()->media());
}

TEST_F(FileWindowsTest, SeekTargetsAndAZeroLength) {
    struct Case {
        int64_t position, length, target;
    };
    const Case cases[] = {
        {37, 120'000, 44'400}, {50, 36'000'000, 18'000'000}, {0, 120'000, 0}, {100, 999, 999},
        {99, 101, 99},         {100, INT64_MAX, INT64_MAX},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VBVideoPlayViewController::seekTarget(c.position, c.length), c.target)
            << c.position << " of " << c.length;
    }
    // A stream whose length is not known: the slider stays at 0, the labels show no time.
    auto vc = VBM5BaseViewController::create<VBVideoPlayViewController>(
        "http://127.0.0.1:1/rest/1.0/file?path=x");
    vc->view();
    vc->mediaPlayerTimeChanged(*vc->mediaPlayer());
    EXPECT_EQ(vc->progressSlider->value(), 0);
    EXPECT_EQ(vc->totalTimeLabel->text(), "--:--");
}

// A stream that cannot be played (the box has no such file) only logs "video error"; the
// window stays usable.
TEST_F(FileWindowsTest, AnUnplayableStreamLeavesTheWindowUsable) {
    plat::testing::LogCapture logs;
    VBBrowserFileWindows windows(true);
    windows.openVideoWindow("/drives/disk_a/missing.avi");
    auto* w = windows.videoWindow();
    ASSERT_TRUE(pump([&] { return logs.contains("video error"); }));
    EXPECT_TRUE(w->window()->isVisible());
    auto vc = w->videoPlayViewController();
    EXPECT_TRUE(vc->controlButton->isEnabled());
    vc->progressSlider->setValue(30);
    vc->controlButton->click();
    vc->controlButton->click();
    pass(0.5);
    EXPECT_TRUE(w->window()->isVisible());
    for (const auto& line : logs.lines()) {
        EXPECT_EQ(line.find(token), std::string::npos) << line;
    }
}

// The picture window: "正在加载…" over the view, then the picture, scaled into the window.
TEST_F(FileWindowsTest, PictureWindowShowsLoadingThenThePicture) {
    putBoxFile("/drives/share/照片/海边 1.png", vbtest::makePng(1200, 800, "海边 1"));
    box->addFault(Fault::delayed("download", std::chrono::milliseconds(1500)));
    VBBrowserFileWindows windows(false);
    windows.openImageWindow("/drives/share/照片/海边 1.png");
    auto* w = windows.imageWindow();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->window()->windowTitle(), "海边 1.png");
    auto vc = w->imageBrowseViewController();
    ASSERT_TRUE(hudShown());
    EXPECT_EQ(KKProgressHUD::existingInstance()->parentView(), vc->view());
    EXPECT_EQ(KKProgressHUD::existingInstance()->label()->text(), "正在加载…");
    pass(0.3);  // the status fades in
    plat::ui::testing::saveArtifact(w->window(), "picture_window_loading");
    ASSERT_TRUE(pump([&] { return !vc->loading(); }));
    pass(0.5);
    EXPECT_FALSE(hudShown());
    EXPECT_EQ(vc->image().size(), QSize(1200, 800));
    EXPECT_FALSE(vc->messageLabel->isVisible());
    const auto requests = requested("download");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], "/drives/share/照片/海边 1.png");
    paint(w->window());
    plat::ui::testing::saveArtifact(w->window(), "picture_window");
}

// A cut download, a reply that is no picture and a refused one: the status goes and the
// window says the picture could not be loaded. A window closed while its picture loads
// cancels the download; the late reply changes nothing.
TEST_F(FileWindowsTest, PictureWindowFailuresAndClosingWhileLoading) {
    putBoxFile("/drives/disk_a/p/big.png", vbtest::makePng(900, 600, "big"));
    putBoxFile("/drives/disk_a/p/fake.png", "this is text, not a picture");
    struct Case {
        const char* what;
        const char* path;
        std::optional<Fault> fault;
    };
    const Case cases[] = {
        {"cut", "/drives/disk_a/p/big.png", Fault::cutAfter("download", 1000)},
        {"not a picture", "/drives/disk_a/p/fake.png", std::nullopt},
        {"5xx", "/drives/disk_a/p/big.png", Fault::status("download", 503)},
        {"missing", "/drives/disk_a/p/none.png", std::nullopt},
    };
    VBBrowserFileWindows windows(false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        box->clearFaults();
        if (c.fault) {
            box->addFault(*c.fault);
        }
        windows.openImageWindow(c.path);
        auto vc = windows.imageWindow()->imageBrowseViewController();
        ASSERT_TRUE(pump([&] { return !vc->loading(); }));
        pass(0.5);
        EXPECT_FALSE(hudShown());
        EXPECT_TRUE(vc->image().isNull());
        EXPECT_TRUE(vc->messageLabel->isVisible());
        EXPECT_EQ(vc->messageLabel->text(), "图片加载失败");
    }
    paint(windows.imageWindow()->window());
    plat::ui::testing::saveArtifact(windows.imageWindow()->window(), "picture_window_failed");

    box->clearFaults();
    box->addFault(Fault::stallAfter("download", 100));
    windows.openImageWindow("/drives/disk_a/p/big.png");
    auto vc = windows.imageWindow()->imageBrowseViewController();
    ASSERT_TRUE(pump([&] { return downloadBodies() > 0 && box->journal().back().bytes > 0; }));
    EXPECT_TRUE(hudShown());
    windows.imageWindow()->close();
    EXPECT_FALSE(vc->loading());
    pass(0.3);
    EXPECT_FALSE(hudShown());
    // The connection ends (the box sees it) and nothing arrives afterwards.
    box->clearFaults();
    ASSERT_TRUE(pump([&] { return allBodiesEnded(); }));
    pass(1);
    EXPECT_TRUE(vc->image().isNull());
    EXPECT_FALSE(vc->messageLabel->isVisible());
}

}  // namespace
}  // namespace browseruitest
