// The picture viewer of a box folder (no command opens it; my space keeps its window): stepping
// with its first/last messages, zoom bounds, the 800-point and full-screen layouts, download,
// delete with the read-only rule and the index rules, "deletePreviewImage" refreshing my space,
// the information panel; against boxsim over the real REST client.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <QImage>
#include <QLabel>
#include <QPushButton>

#include "browser/ui/VBImagePreviewViewController.h"
#include "browser/ui/VBImagePreviewWindowController.h"
#include "platform/ui/testing/UiTesting.h"
#include "session/VBImageInfoModel.h"
#include "session/VBSizeOperationTool.h"
#include "session/ui/KKProgressHUD.h"
#include "tests/browser/ui/BrowserUiFixture.h"
#include "tests/support/TestMedia.h"
#include "transfer/VBTransferNotifications.h"
#include "transfer/VBTransferParams.h"
#include "transfer/VBTransferTask.h"

namespace browseruitest {
namespace {

class PicturePreviewTest : public BrowserUiFixture {
  protected:
    static constexpr const char* kFolder = "/drives/disk_a/相册";
    void SetUp() override {
        BrowserUiFixture::SetUp();
        putBoxFile(std::string(kFolder) + "/a.png", vbtest::makePng(1600, 900, "A", 0x783ca0));
        putBoxFile(std::string(kFolder) + "/b.png", vbtest::makePng(900, 1600, "B", 0x783ca0));
        putBoxFile(std::string(kFolder) + "/c.png", vbtest::makePng(700, 700, "C", 0x783ca0));
    }
    VBFileRowList rows(const std::vector<std::string>& names) {
        VBFileRowList out;
        for (const auto& n : names) {
            auto r = std::make_shared<VBFileInfoBean>();
            r->fileName = n;
            r->fileSize = boxFile(std::string(kFolder) + "/" + n).size();
            out.push_back(r);
        }
        return out;
    }
    // The viewer on `names`, showing `index`, once its picture is in.
    std::shared_ptr<VBImagePreviewWindowController> viewer(const std::vector<std::string>& names,
                                                           int64_t index, bool writable = true) {
        auto w = VBM5BaseWindowController::create<VBImagePreviewWindowController>();
        w->supportReadWrite = writable;
        w->setupWithImageSource(rows(names), index, kFolder);
        w->showWindow();
        EXPECT_TRUE(settle(*w));
        return w;
    }
    bool settle(VBImagePreviewWindowController& w) {
        return pump([&] { return !hudShown() && !w.vc()->currentImage().isNull(); });
    }
    std::string hudText() {
        auto* hud = KKProgressHUD::existingInstance();
        return hud && hud->displaying() ? hud->label()->text().toStdString() : "";
    }
    std::string title(VBImagePreviewWindowController& w) {
        return w.window()->windowTitle().toStdString();
    }
};

TEST_F(PicturePreviewTest, SteppingShowsEachPictureAndStopsAtTheEnds) {
    auto w = viewer({"a.png", "b.png", "c.png"}, 0);
    auto vc = w->vc();
    EXPECT_EQ(title(*w), "a.png");
    EXPECT_EQ(vc->currentImage().size(), QSize(1600, 900));
    EXPECT_EQ(vc->currentWidth(), 800);
    EXPECT_EQ(vc->currentHeight(), 450);
    vc->toolBar->previousButton->click();
    EXPECT_EQ(hudText(), "这是第一张图片");
    pass(0.8);  // shown 0.5 s, then it fades out
    EXPECT_EQ(hudText(), "");
    EXPECT_EQ(vc->currentIndex(), 0);
    vc->toolBar->nextButton->click();
    ASSERT_TRUE(settle(*w));
    EXPECT_EQ(w->currentIndex(), 1);
    EXPECT_EQ(title(*w), "b.png");
    EXPECT_EQ(vc->currentWidth(), 450);
    EXPECT_EQ(vc->currentHeight(), 800);
    vc->switchToNextImage();
    ASSERT_TRUE(settle(*w));
    EXPECT_EQ(title(*w), "c.png");
    EXPECT_EQ(vc->currentWidth(), 800);
    EXPECT_EQ(vc->currentHeight(), 800);
    vc->switchToNextImage();
    EXPECT_EQ(hudText(), "这是最后一张图片");
    pass(0.8);  // shown 0.5 s, then it fades out
    EXPECT_EQ(vc->currentIndex(), 2);
    // Shown again: from the image cache, without the box.
    const size_t fetched = requested("download").size();
    vc->switchToPreviousImage();
    ASSERT_TRUE(settle(*w));
    EXPECT_EQ(requested("download").size(), fetched);
    EXPECT_EQ(title(*w), "b.png");

    // The information panel covers the picture; a click hides it.
    vc->toolBar->infoButton->click();
    EXPECT_TRUE(vc->infoView->isVisible());
    ASSERT_FALSE(vc->infoView->dataSource().empty());
    EXPECT_EQ(vc->infoView->dataSource()[0].content, "b.png");
    paint(w->window());
    plat::ui::testing::saveArtifact(w->window(), "picture_preview_info");
}

// The size row: a count of bytes reads as the browsers write sizes; anything else the box may
// send (a count too long for 64 bits, a sign, words) is shown as it stands, and nothing throws.
TEST_F(PicturePreviewTest, TheSizeRowReadsBytesAndShowsAnythingElseAsGiven) {
    const std::string huge(400, '9');
    const struct {
        std::optional<std::string> sent;
        std::optional<std::string> shown;  // nullopt: no size row
    } cases[] = {
        {"6708", VBSizeOperationTool::transformedValue(6708)},
        {"0", VBSizeOperationTool::transformedValue(0)},
        {huge, huge},
        {"-5", "-5"},
        {"12 KB", "12 KB"},
        {"", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    VBImageInfoView view(nullptr);
    for (const auto& c : cases) {
        auto model = std::make_shared<VBImageInfoModel>();
        model->size = c.sent;
        view.setModel(model, "a.png");
        std::optional<std::string> shown;
        for (const auto& row : view.dataSource()) {
            if (row.title == "大小") {
                shown = row.content;
            }
        }
        EXPECT_EQ(shown, c.shown) << (c.sent ? *c.sent : "(none)");
    }
}

// On a white picture the information panel's white texts stand on a dark backdrop of their own
// (not on the picture the panel's dimming lets through), and the size reads as the browsers
// write sizes.
TEST_F(PicturePreviewTest, TheInformationReadsOnAWhitePicture) {
    const std::string white = vbtest::makePng(1600, 900, "W", 0xffffff);
    putBoxFile(std::string(kFolder) + "/white.png", white);
    auto w = viewer({"white.png"}, 0);
    auto vc = w->vc();
    vc->toolBar->infoButton->click();
    ASSERT_TRUE(vc->infoView->isVisible());
    ASSERT_TRUE(pump([&] { return vc->infoView->dataSource().size() > 1; }));
    std::string size;
    for (const auto& row : vc->infoView->dataSource()) {
        if (row.title == "大小") {
            size = row.content;
        }
    }
    EXPECT_EQ(size, VBSizeOperationTool::transformedValue(double(white.size())));

    const QImage shot = vc->view()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    // The texts are the only bright pixels; the backdrop is what lies around them.
    QRect texts;
    for (int y = 0; y < shot.height(); ++y) {
        for (int x = 0; x < shot.width(); ++x) {
            if (qGray(shot.pixel(x, y)) > 200) {
                texts |= QRect(x, y, 1, 1);
            }
        }
    }
    ASSERT_TRUE(texts.isValid()) << "no text on the panel";
    texts = texts.adjusted(-6, -6, 6, 6) & shot.rect();
    std::vector<int> grays;
    for (int y = texts.top(); y <= texts.bottom(); ++y) {
        for (int x = texts.left(); x <= texts.right(); ++x) {
            grays.push_back(qGray(shot.pixel(x, y)));
        }
    }
    std::nth_element(grays.begin(), grays.begin() + grays.size() / 2, grays.end());
    EXPECT_LT(grays[grays.size() / 2], 60) << "the texts stand on the dimmed picture";
}

TEST_F(PicturePreviewTest, ZoomStaysWithinHalfAndDouble) {
    auto w = viewer({"a.png"}, 0);
    auto vc = w->vc();
    EXPECT_DOUBLE_EQ(vc->currentRatio(), 1.0);
    for (int i = 0; i < 15; ++i) {
        vc->zoomWithDelta(-1);
    }
    EXPECT_NEAR(vc->currentRatio(), 2.0, 1e-9);
    for (int i = 0; i < 30; ++i) {
        vc->zoomWithDelta(+1);
    }
    EXPECT_NEAR(vc->currentRatio(), 0.5, 1e-9);
    vc->zoomWithDelta(0);
    EXPECT_NEAR(vc->currentRatio(), 0.5, 1e-9);
    paint(w->window());
    plat::ui::testing::saveArtifact(w->window(), "picture_preview_zoomed_out");
}

TEST_F(PicturePreviewTest, LayoutForWideTallAndSquarePictures) {
    struct Case {
        QSize picture;
        bool fullScreen;
        QSize screen;
        QSize shown;
    };
    const QSize hd(1920, 1080);
    const Case cases[] = {
        {{1600, 900}, false, {}, {800, 450}},
        {{900, 1600}, false, {}, {450, 800}},
        {{700, 700}, false, {}, {800, 800}},
        {{3, 2}, false, {}, {800, 533}},
        {{1600, 900}, true, hd, {1920, 1080}},
        {{2000, 500}, true, hd, {1920, 480}},    // wider than the screen: its width
        {{1600, 1200}, true, hd, {1440, 1080}},  // the screen is wider: its height
        {{900, 1600}, true, hd, {607, 1080}},
        {{700, 700}, true, hd, {1080, 1080}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VBImagePreviewViewController::layoutSize(c.picture, c.fullScreen, c.screen),
                  c.shown)
            << c.picture.width() << "x" << c.picture.height() << (c.fullScreen ? " full" : "");
    }
    // Entering and leaving full screen lays the shown picture out again.
    auto w = viewer({"a.png"}, 0);
    w->vc()->setFullScreen(true, hd);
    EXPECT_EQ(w->vc()->currentWidth(), 1920);
    w->vc()->setFullScreen(false);
    EXPECT_EQ(w->vc()->currentWidth(), 800);
    EXPECT_EQ(w->vc()->currentHeight(), 450);
}

TEST_F(PicturePreviewTest, DownloadQueuesThePicture) {
    auto w = viewer({"a.png", "b.png"}, 1);
    std::vector<VBDownloadFileParam> posted;
    auto token = plat::NotificationCenter::defaultCenter().addObserver(
        vbnote::kAddTransmitTask, [&](const plat::Notification& n) {
            if (auto p = VBTransferTask::downloadIn(n)) {
                posted.push_back(*p);
            }
        });
    w->vc()->toolBar->downloadButton->click();
    EXPECT_EQ(hudText(), "已添加到传输列表");
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].path, std::string(kFolder) + "/b.png");
    EXPECT_EQ(posted[0].relativePath, "/b.png");
    EXPECT_EQ(posted[0].fileSize, int64_t(boxFile(std::string(kFolder) + "/b.png").size()));
    EXPECT_EQ(posted[0].action, "download");
    EXPECT_EQ(posted[0].urlVersion, "1.0");
    pass(1.0);  // shown 0.7 s, then it fades out
    EXPECT_EQ(hudText(), "");
    ASSERT_TRUE(pump([&] { return transfersDone() && queuedDownloads() == 0; }));
}

// Delete: refused on a read-only disk; cancelled; then the index rules (the next picture takes
// the deleted one's place, a deleted last one shows the new last, an empty viewer closes); each
// delete tells my space, which refreshes when it shows that folder.
TEST_F(PicturePreviewTest, DeleteRulesAndMySpaceRefresh) {
    auto& p = mySpace();
    open(p, kFolder);
    EXPECT_EQ(shownNames(p), (std::vector<std::string>{"a.png", "b.png", "c.png"}));
    std::vector<std::string> notes;
    auto token = plat::NotificationCenter::defaultCenter().addObserver(
        "deletePreviewImage",
        [&](const plat::Notification& n) { notes.push_back(n.userInfo.string("pathControl")); });

    auto readOnly = viewer({"a.png", "b.png", "c.png"}, 1, false);
    readOnly->vc()->toolBar->deleteButton->click();
    EXPECT_EQ(hudText(), "操作失败，硬盘权限为只读");
    pass(1.3);  // shown 1 s, then it fades out
    EXPECT_EQ(hudText(), "");
    EXPECT_TRUE(boxHas(std::string(kFolder) + "/b.png"));
    readOnly->close();

    auto w = viewer({"a.png", "b.png", "c.png"}, 1);
    auto vc = w->vc();
    dialogs->answer(0);  // 取消
    vc->deleteCurrentImage();
    pass(0.5);
    EXPECT_TRUE(boxHas(std::string(kFolder) + "/b.png"));
    EXPECT_TRUE(requested("delete").empty());

    dialogs->answer(1);  // 确定
    vc->deleteCurrentImage();
    ASSERT_TRUE(pump([&] { return notes.size() == 1; }));
    EXPECT_EQ(notes[0], kFolder);
    EXPECT_FALSE(boxHas(std::string(kFolder) + "/b.png"));
    ASSERT_TRUE(settle(*w));
    EXPECT_EQ(vc->currentIndex(), 1);
    EXPECT_EQ(title(*w), "c.png");
    ASSERT_TRUE(pump([&] { return settled(p) && shownNames(p).size() == 2; }));
    EXPECT_EQ(shownNames(p), (std::vector<std::string>{"a.png", "c.png"}));

    dialogs->answer(1);
    vc->deleteCurrentImage();  // the last one: the new last shows
    ASSERT_TRUE(pump([&] { return notes.size() == 2; }));
    ASSERT_TRUE(settle(*w));
    EXPECT_EQ(vc->currentIndex(), 0);
    EXPECT_EQ(title(*w), "a.png");

    dialogs->answer(1);
    vc->deleteCurrentImage();  // the only one: the window closes
    ASSERT_TRUE(pump([&] { return notes.size() == 3; }));
    pass(0.3);
    EXPECT_FALSE(w->window()->isVisible());
    EXPECT_TRUE(vc->imageSources().empty());
    ASSERT_TRUE(pump([&] { return settled(p) && shownNames(p).empty(); }));

    // A delete in another folder leaves the shown folder as it was.
    putBoxFile(std::string(kFolder) + "/d.png", vbtest::makePng(300, 200, "D", 0x783ca0));
    putBoxFile("/drives/disk_a/其他/e.png", vbtest::makePng(300, 200, "E", 0x783ca0));
    auto other = VBM5BaseWindowController::create<VBImagePreviewWindowController>();
    auto erow = std::make_shared<VBFileInfoBean>();
    erow->fileName = "e.png";
    other->setupWithImageSource({erow}, 0, "/drives/disk_a/其他");
    other->showWindow();
    ASSERT_TRUE(settle(*other));
    dialogs->answer(1);
    other->vc()->deleteCurrentImage();
    ASSERT_TRUE(pump([&] { return notes.size() == 4; }));
    pass(1);
    EXPECT_TRUE(shownNames(p).empty());  // not refreshed: d.png is not listed yet
}

// A fetch that yields no picture: the row leaves the viewer as if deleted, without asking the
// box to delete anything.
TEST_F(PicturePreviewTest, APictureThatCannotBeShownLeavesTheViewer) {
    putBoxFile(std::string(kFolder) + "/broken.png", "no picture at all");
    auto w = VBM5BaseWindowController::create<VBImagePreviewWindowController>();
    w->setupWithImageSource(rows({"broken.png", "a.png"}), 0, kFolder);
    w->showWindow();
    ASSERT_TRUE(settle(*w));
    EXPECT_EQ(w->vc()->imageSources().size(), 1u);
    EXPECT_EQ(title(*w), "a.png");
    EXPECT_TRUE(requested("delete").empty());
    EXPECT_TRUE(boxHas(std::string(kFolder) + "/broken.png"));
}

}  // namespace
}  // namespace browseruitest
