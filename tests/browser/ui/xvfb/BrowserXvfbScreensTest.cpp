// The browsers' windows on a real X server (a private Xvfb this test starts), read back from the
// screen and kept under <build>/artifacts as "xvfb_browser_*.png": both browsers as grid and
// list, the disk list, a folder with thumbnails, the context menu, the re-upload question and a
// drag over the grid. Skipped when Xvfb is not installed.

#include <QApplication>
#include <QBuffer>
#include <QDragEnterEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QImage>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QPushButton>
#include <QTreeView>
#include <QUrl>
#include <algorithm>

#include "browser/VBThumbnailLoader.h"
#include "browser/ui/VBM5MySpaceCollectionView.h"
#include "browser/ui/VBM5MySpaceTableView.h"
#include "platform/ui/Alert.h"
#include "tests/browser/ui/BrowserUiFixture.h"
#include "tests/support/XvfbScreen.h"

namespace browseruitest {
namespace {

// Encodes a 320x240 PNG in memory, so the thumbnail code gets a real image to decode. The returned
// string holds raw bytes, zeros included, because toStdString copies by length.
std::string picture(const QColor& color, const QString& label) {
    QImage image(320, 240, QImage::Format_RGB32);
    image.fill(color);
    QPainter p(&image);
    p.setPen(Qt::white);
    QFont f = p.font();
    f.setPixelSize(64);
    p.setFont(f);
    p.drawText(image.rect(), Qt::AlignCenter, label);
    // The painter has to let go of the image before save() reads it.
    p.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

// The X screen is started once and shared by the tests of this suite, while SetUp gives each test
// its own window and box files.
class BrowserXvfbScreens : public BrowserUiFixture {
  protected:
    static void SetUpTestSuite() { vbtest::startXvfbScreen("1280x900x24"); }
    static void TearDownTestSuite() { vbtest::stopXvfbScreen(); }
    void SetUp() override {
        // GTEST_SKIP returns from SetUp before the base fixture is built and keeps the test body
        // from running.
        if (!vbtest::xvfbScreenRunning()) {
            GTEST_SKIP() << "Xvfb is not installed or did not start";
        }
        // On another Qt platform, such as offscreen, the windows would not be on the X server and
        // the grabs would show nothing of them.
        ASSERT_EQ(QGuiApplication::platformName(), "xcb");
        BrowserUiFixture::SetUp();
        window->move(0, 0);
        putBoxFile("/drives/disk_a/照片/海边.png", picture(QColor(0x2a, 0x7a, 0xc8), "海"));
        putBoxFile("/drives/disk_a/照片/日落 sunset.png",
                   picture(QColor(0xd8, 0x6a, 0x2a), "夕阳"));
        putBoxFile("/drives/disk_a/照片/森林.png", picture(QColor(0x2e, 0x8b, 0x57), "林"));
        putBoxFile("/drives/disk_a/照片/2023 旅行/a.txt", "a");
        putBoxFile("/drives/disk_a/照片/年度报告-最终版本-修订稿-很长的名字.docx", "doc");
        // 4 << 20 is 4,194,304 bytes, and the zip below has 123,456, so the size column has to
        // show quite different magnitudes.
        putBoxFile("/drives/disk_a/照片/歌曲.mp3", std::string(4 << 20, 'm'));
        putBoxFile("/drives/disk_a/照片/资料.zip", std::string(123456, 'z'));
        putBoxFile("/drives/share/共享文档/计划.xlsx", "x");
        putBoxFile("/drives/share/影片.mp4", std::string(1000, 'v'));
    }
    void TearDown() override {
        // GoogleTest calls TearDown even after a skip in SetUp. Without the screen the base SetUp
        // never ran, so there is nothing for its TearDown to undo.
        if (vbtest::xvfbScreenRunning()) {
            BrowserUiFixture::TearDown();
        }
    }
    // Paints, lets paintFor(300) run so the X server can catch up, then grabs the screen under the
    // given name. EXPECT rather than ASSERT lets the later pictures be taken even if one comes out
    // blank.
    void keep(const std::string& name) {
        paint(window.get());
        vbtest::paintFor(300);
        EXPECT_GT(vbtest::painted(vbtest::grabScreen(window.get(), name)), 100) << name;
    }
    void thumbnails(VBM5BrowserPane& p) {
        // Waits until the shared loader has nothing pending, whichever pane asked. The window is
        // painted before each check, so requests made while painting are counted too. A timeout
        // ends only this helper; the calling test goes on with a recorded failure.
        ASSERT_TRUE(pump([&] {
            paint(window.get());
            return VBThumbnailLoader::sharedInstance().pending() == 0;
        }));
        (void)p;
    }
};

TEST_F(BrowserXvfbScreens, BothBrowsersTheirMenuTheQuestionAndADrag) {
    auto& p = mySpace();
    keep("browser_drives_grid");
    p.controller().listMenuItemAction();
    keep("browser_drives_list");
    p.controller().gridMenuItemAction();
    open(p, "/drives/disk_a/照片");
    thumbnails(p);
    keep("browser_folder_grid");
    p.controller().listMenuItemAction();
    thumbnails(p);
    keep("browser_folder_list");

    // The context menu on a row of the list.
    QMenu* menu = p.rightClick(p.tableView,
                               p.tableView->visualRect(p.tableView->model()->index(2, 0)).center());
    ASSERT_TRUE(menu);
    keep("browser_context_menu");
    // Left open, the menu would still cover the window in the next pictures.
    menu->hide();

    // The re-upload question over the window.
    plat::ui::Alert a;
    a.messageText = "提醒";
    a.informativeText = "文件已上传完成，是否重新上传?";
    a.buttons = {"是", "否"};
    a.checkboxTitle = "为当前所有冲突执行此操作";
    auto* sheet = new plat::ui::AlertDialog(a, window.get());
    sheet->setWindowModality(Qt::WindowModal);
    // show() returns at once, so the test can go on to grab the screen while the question is open.
    sheet->show();
    // Placed after show(), when the dialog has its final size. Both centres are subtracted in
    // screen coordinates: a 1000x700 window at 0,0 has its centre at 499,349 and a 400x200 sheet
    // at 199,99, so the sheet goes to 300,250.
    sheet->move(window->geometry().center() - sheet->rect().center());
    keep("browser_reupload_sheet");
    sheet->close();
    delete sheet;

    // Files dragged over the grid.
    p.controller().gridMenuItemAction();
    paint(window.get());
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(QString::fromStdString(makeLocal("drag/x.txt", "x")))});
    // The event is built by hand and sent straight to the viewport, with no X drag behind it. It
    // only points to the mime data, which therefore has to outlive it.
    QDragEnterEvent enter(p.collectionView->viewport()->rect().center(), Qt::CopyAction, &mime,
                          Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(p.collectionView->viewport(), &enter);
    ASSERT_TRUE(enter.isAccepted());
    keep("browser_drag_over_grid");
    // Ends the drag for the view before the test moves on to the other browser.
    QDragLeaveEvent leave;
    QApplication::sendEvent(p.collectionView->viewport(), &leave);

    auto& s = shareSpace();
    thumbnails(s);  // the film's placeholder comes once the box has answered
    keep("browser_share_grid");
    s.controller().listMenuItemAction();
    thumbnails(s);
    keep("browser_share_list");
}

// The upload dialog as the user meets it: Qt's own dialog in Chinese, wide enough for its
// columns, and several names typed in quotes (files and a folder) all uploaded.
TEST_F(BrowserXvfbScreens, TheUploadDialogSpeaksChineseAndTakesEveryQuotedName) {
    const std::string a = makeLocal("up/甲.txt", "a");
    makeLocal("up/b c.txt", "bc");
    makeLocal("up/夹/d.txt", "d");
    // The directory that holds all three local entries; the names typed later are relative to it.
    const QString folder = QFileInfo(QString::fromStdString(a)).absolutePath();
    auto& p = mySpace();
    open(p, "/drives/disk_a/照片");
    dialogs.reset();  // the real dialog, not a script's answer
    // The click has to return with the dialog still open, since the search for it comes
    // afterwards.
    p.uploadButton->click();
    QFileDialog* dialog = nullptr;
    ASSERT_TRUE(pump([&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* d = qobject_cast<QFileDialog*>(w); d && d->isVisible()) {
                dialog = d;
            }
        }
        return dialog != nullptr;
    }));
    dialog->setDirectory(folder);
    // Only the detail view shows the column header checked below.
    dialog->setViewMode(QFileDialog::Detail);
    paint(dialog);
    // Qt's own texts in Chinese; the prompt is ours.
    std::vector<std::string> buttons;
    for (auto* b : dialog->findChildren<QPushButton*>()) {
        if (b->isVisible()) {
            buttons.push_back(b->text().toStdString());
        }
    }
    EXPECT_NE(std::find(buttons.begin(), buttons.end(), "上传"), buttons.end());
    EXPECT_NE(std::find(buttons.begin(), buttons.end(), "取消"), buttons.end());
    // "treeView" and "fileNameEdit" are object names inside Qt's own widget dialog; a native
    // dialog would have no such children.
    auto* tree = dialog->findChild<QTreeView*>("treeView");
    ASSERT_TRUE(tree);
    QHeaderView* header = tree->header();
    const QString titles[] = {"名称", "体积", "类型", "修改日期"};
    for (int i = 0; i < 4; ++i) {
        const QString title = header->model()->headerData(i, Qt::Horizontal).toString();
        EXPECT_EQ(title, titles[i]);
        // The 24 pixels leave room around the text: a title 48 pixels wide needs a column of at
        // least 72.
        EXPECT_GE(header->sectionSize(i), header->fontMetrics().horizontalAdvance(title) + 24)
            << title.toStdString();  // the whole title shows
    }
    EXPECT_GE(dialog->width(), 900);
    vbtest::paintFor(300);
    EXPECT_GT(vbtest::painted(vbtest::grabScreen(dialog, "upload_dialog_chinese")), 100);

    auto* field = dialog->findChild<QLineEdit*>("fileNameEdit");
    ASSERT_TRUE(field);
    // The quotes separate the names, so the space in "b c.txt" does not split it in two.
    field->setText(QString::fromUtf8("\"甲.txt\" \"b c.txt\" \"夹\""));
    // accept() is protected in QFileDialog, so it is called by name through the meta-object.
    QMetaObject::invokeMethod(dialog, "accept");
    // The folder counts as uploaded once the file inside it has arrived. Waiting for
    // transfersDone() as well means the content check below does not read a file still in
    // transfer.
    ASSERT_TRUE(pump([&] {
        return boxHas("/drives/disk_a/照片/甲.txt") && boxHas("/drives/disk_a/照片/b c.txt") &&
               boxHas("/drives/disk_a/照片/夹/d.txt") && transfersDone();
    }));
    EXPECT_EQ(boxFile("/drives/disk_a/照片/b c.txt"), "bc");
    // Puts a script back in place of the one reset above; from here on a dialog that asks it fails
    // the test.
    dialogs = std::make_unique<plat::ui::testing::DialogScript>(
        [](const std::string& what) { ADD_FAILURE() << "unexpected dialog: " << what; });
}

}  // namespace
}  // namespace browseruitest
