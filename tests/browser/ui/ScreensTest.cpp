// The browsers' windows rendered offscreen and kept as pictures under <build>/artifacts
// ("browser_*.png"): both browsers as grid and list, the disk list, a folder with thumbnails, the
// context menu, the re-upload question and a drag over the grid.

#include <QApplication>
#include <QBuffer>
#include <QDragEnterEvent>
#include <QImage>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QUrl>

#include "browser/VBThumbnailLoader.h"
#include "browser/ui/VBM5MySpaceCollectionView.h"
#include "browser/ui/VBM5MySpaceTableView.h"
#include "platform/ui/Alert.h"
#include "platform/ui/testing/UiTesting.h"
#include "tests/browser/ui/BrowserUiFixture.h"

namespace browseruitest {
namespace {

// A small picture with a coloured background and a label.
std::string picture(const QColor& color, const QString& label) {
    // Drawn and encoded in memory, so putBoxFile gets the bytes of a real PNG from which a
    // thumbnail can be made.
    QImage image(320, 240, QImage::Format_RGB32);
    image.fill(color);
    QPainter p(&image);
    p.setPen(Qt::white);
    QFont f = p.font();
    f.setPixelSize(48);
    p.setFont(f);
    p.drawText(image.rect(), Qt::AlignCenter, label);
    // The painter lives until the function returns; ending it here finishes the drawing before the
    // pixels are encoded.
    p.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // The format is named because a buffer has no file extension to take it from.
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

class ScreensTest : public BrowserUiFixture {
  protected:
    // Paints first so the picture shows the window's present state. A picture that could not be
    // saved fails the test under its name, but the remaining ones are still taken.
    void keep(const std::string& name) {
        paint(window.get());
        EXPECT_FALSE(plat::ui::testing::saveArtifact(window.get(), name).empty()) << name;
    }
    // One folder holding what the browsers draw differently: pictures, a sub-folder (made by the
    // file put inside it), a name too long for a cell, and sizes from one byte to 4 MiB.
    void fillFolder() {
        putBoxFile("/drives/disk_a/照片/海边.png", picture(QColor(0x2a, 0x7a, 0xc8), "海"));
        putBoxFile("/drives/disk_a/照片/sunset.png", picture(QColor(0xd8, 0x6a, 0x2a), "夕阳"));
        putBoxFile("/drives/disk_a/照片/forest.png", picture(QColor(0x2e, 0x8b, 0x57), "林"));
        putBoxFile("/drives/disk_a/照片/2023 旅行/a.txt", "a");
        putBoxFile("/drives/disk_a/照片/年度报告-最终版本-修订稿-很长的名字.docx", "doc");
        putBoxFile("/drives/disk_a/照片/song.mp3", std::string(4 << 20, 'm'));
        putBoxFile("/drives/disk_a/照片/archive.zip", std::string(12345, 'z'));
        putBoxFile("/drives/disk_a/照片/notes.txt", "n");
    }
};

TEST_F(ScreensTest, BothBrowsersAsGridAndList) {
    fillFolder();
    auto& p = mySpace();
    // Taken before any folder is opened, while the browser still stands at its disks.
    keep("browser_myspace_drives_grid");
    p.controller().listMenuItemAction();
    keep("browser_myspace_drives_list");
    p.controller().gridMenuItemAction();
    open(p, "/drives/disk_a/照片");
    // The pictures' thumbnails come from the box.
    ASSERT_TRUE(pump([&] {
        // An idle loader alone proves little, since nothing is pending before the folder's items
        // appear either; the item count rules out that early pass.
        paint(window.get());
        return p.gridItemCount() > 0 && VBThumbnailLoader::sharedInstance().pending() == 0;
    }));
    keep("browser_myspace_folder_grid");
    p.controller().listMenuItemAction();
    ASSERT_TRUE(pump([&] {
        paint(window.get());
        return VBThumbnailLoader::sharedInstance().pending() == 0;
    }));
    keep("browser_myspace_folder_list");

    putBoxFile("/drives/share/共享文档/计划.xlsx", "x");
    putBoxFile("/drives/share/共享文档/图.png", picture(Qt::darkCyan, "图"));
    // A thousand letters are no decodable film, so the item is drawn with a placeholder instead of
    // a frame.
    putBoxFile("/drives/share/影片.mp4", std::string(1000, 'v'));
    auto& s = shareSpace();
    // The film's placeholder comes once the box has answered for its thumbnail.
    ASSERT_TRUE(pump([&] {
        paint(window.get());
        return s.gridItemCount() > 0 && VBThumbnailLoader::sharedInstance().pending() == 0;
    }));
    keep("browser_sharespace_grid");
    s.controller().listMenuItemAction();
    ASSERT_TRUE(pump([&] {
        paint(window.get());
        return VBThumbnailLoader::sharedInstance().pending() == 0;
    }));
    keep("browser_sharespace_list");
}

TEST_F(ScreensTest, TheContextMenuTheReUploadQuestionAndADrag) {
    fillFolder();
    auto& p = mySpace();
    open(p, "/drives/disk_a/照片");
    p.controller().listMenuItemAction();
    paint(window.get());
    // The click needs the row's laid-out rectangle, hence the paint after switching to the list.
    // Row 2 exists because the folder was given eight entries.
    QMenu* menu = p.rightClick(p.tableView,
                               p.tableView->visualRect(p.tableView->model()->index(2, 0)).center());
    ASSERT_TRUE(menu);
    // The menu is a window of its own, so it is painted and saved directly; keep() would take the
    // browser's window.
    paint(menu);
    EXPECT_FALSE(plat::ui::testing::saveArtifact(menu, "browser_context_menu").empty());
    menu->hide();

    // The question as the re-upload asks it.
    plat::ui::Alert a;
    // Built by hand with the texts UploadTest expects of the real question, so no upload has to
    // run for this picture.
    a.messageText = "提醒";
    a.informativeText = "文件已上传完成，是否重新上传?";
    a.buttons = {"是", "否"};
    a.checkboxTitle = "为当前所有冲突执行此操作";
    plat::ui::AlertDialog sheet(a, window.get());
    // The sheet is not shown here, so it is fitted to its contents explicitly before it is
    // rendered.
    sheet.adjustSize();
    EXPECT_FALSE(plat::ui::testing::saveArtifact(&sheet, "browser_reupload_sheet").empty());

    // A file dragged over the grid.
    p.controller().gridMenuItemAction();
    paint(window.get());
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(QString::fromStdString(makeLocal("drag/x.txt", "x")))});
    // Sent straight to the viewport, where item views receive their drags. The event keeps a plain
    // pointer to the mime data, which must therefore outlive it.
    QDragEnterEvent enter(p.collectionView->viewport()->rect().center(), Qt::CopyAction, &mime,
                          Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(p.collectionView->viewport(), &enter);
    ASSERT_TRUE(enter.isAccepted());
    keep("browser_drag_over_grid");
    // Ends the drag, so the view is not left in its drag state when the fixture is torn down.
    QDragLeaveEvent leave;
    QApplication::sendEvent(p.collectionView->viewport(), &leave);
}

}  // namespace
}  // namespace browseruitest
