// Names edited in place: the check a cell or grid item makes when editing ends (kinds, empty
// names, the backup targets the backup layer names through its hook), and the edit through the
// list's and the grid's editors against boxsim.

#include <QAbstractItemView>
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>

#include "browser/VBBrowserHooks.h"
#include "browser/VBItemRename.h"
#include "browser/ui/VBM5MySpaceCollectionView.h"
#include "browser/ui/VBM5MySpaceTableView.h"
#include "session/VBUserEntity.h"
#include "tests/browser/ui/BrowserUiFixture.h"

namespace browseruitest {
namespace {

TEST(ItemRename, TheNameACellReportsWhenEditingEnds) {
    const std::string backupFolder = "/drives/disk_a/backup/MyMac";
    const auto targets =
        VBItemRename::backupTargets(backupFolder, {"/Users/a/Photos", "/Users/a/Docs/"});
    ASSERT_EQ(targets,
              (std::vector<std::string>{backupFolder + "/Photos", backupFolder + "/Docs"}));
    struct Case {
        const char* typed;
        const char* old;
        std::string folder;
        const char* reported;
        bool refused;
    };
    const std::string here = "/drives/disk_a/pics";
    const std::vector<Case> cases = {
        {"  holiday.png\t", "photo.jpg", here, "holiday.png", false},  // a picture stays one
        {"holiday.jpg", "photo.jpg", here, "holiday.jpg", false},
        {"report.txt", "photo.jpg", here, "photo.jpg", true},  // picture to document
        {"photo", "photo.jpg", here, "photo.jpg", true},       // picture to no kind
        {".jpg", "photo.jpg", here, "photo.jpg", true},        // nothing before the dot
        {"notes.txt", "report.txt", here, "notes.txt", false},
        {"Music2", "Music", here, "Music2", false},                    // a folder keeps no kind
        {"Music.mp3", "Music", here, "Music", true},                   // a folder to music
        {"   ", "Music", here, "Music", true},                         // a blank name
        {"", "Music", here, "Music", true},                            // an empty one
        {"Pictures", "Photos", backupFolder, "Photos", true},          // a backup target
        {"Photos3", "Photos2", backupFolder, "Photos2", true},         // its text is in the path
        {"Tunes", "Music", backupFolder, "Tunes", false},              // not a target
        {"Inner2", "Inner", backupFolder + "/Photos", "Inner", true},  // inside a target
        {"b.jpg", "a.jpg", backupFolder + "/Photos", "b.jpg", false},  // a picture inside one
        {"Pictures", "Photos", here, "Pictures", false},               // outside the backup folder
    };
    for (const auto& c : cases) {
        auto out = VBItemRename::checkName(c.typed, c.old, c.folder, backupFolder, targets);
        EXPECT_EQ(out.reported, c.reported) << c.typed << " <- " << c.old << " in " << c.folder;
        EXPECT_EQ(out.refused, c.refused) << c.typed << " <- " << c.old;
    }
    // No backup folder known yet: no folder is a target.
    EXPECT_FALSE(VBItemRename::checkName("X", "Photos", backupFolder, "", targets).refused);
}

class RenameTest : public BrowserUiFixture {
  protected:
    // Types `text` into the open editor of `view` and presses Return.
    void typeAndCommit(QAbstractItemView* view, const QString& text) {
        auto* editor = view->findChild<QLineEdit*>();
        ASSERT_TRUE(editor);
        editor->setText(text);
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QApplication::sendEvent(editor, &press);
        paint(window.get());
    }
};

TEST_F(RenameTest, TheListsEditorRenamesOnTheBoxAndARefusedNameSendsNothing) {
    putBoxFile("/drives/disk_a/r/photo.jpg", "jpeg");
    auto& p = mySpace();
    auto& c = p.controller();
    c.listMenuItemAction();
    open(p, "/drives/disk_a/r");
    // "重命名" of the list's context menu opens the clicked row's name, its stem selected.
    QMenu* menu = p.rightClick(p.tableView,
                               p.tableView->visualRect(p.tableView->model()->index(0, 0)).center());
    ASSERT_TRUE(menu);
    menu->hide();  // the menu closes before its entry acts
    p.renameMenuItem->trigger();
    paint(window.get());
    auto* editor = p.tableView->findChild<QLineEdit*>("cellTextField");
    ASSERT_TRUE(editor);
    EXPECT_EQ(editor->text().toStdString(), "photo.jpg");
    EXPECT_EQ(editor->selectedText().toStdString(), "photo");
    recorder->clear();
    typeAndCommit(p.tableView, "photo.txt");
    pass(1);
    EXPECT_TRUE(requested("rename", "old_name").empty());
    EXPECT_TRUE(boxHas("/drives/disk_a/r/photo.jpg"));

    c.renameMenuItemAction(0);
    paint(window.get());
    typeAndCommit(p.tableView, " 假期.png ");
    ASSERT_TRUE(pump([&] { return settled(p) && boxHas("/drives/disk_a/r/假期.png"); }));
    EXPECT_EQ(requested("rename", "new_name"),
              (std::vector<std::string>{"/drives/disk_a/r/假期.png"}));
    EXPECT_EQ(shownNames(p), (std::vector<std::string>{"假期.png"}));
}

TEST_F(RenameTest, AGridItemKeepsTheNameOfABackupTarget) {
    VBUserEntity::sharedEntity().setBackupFolder("/drives/disk_a/backup/MyMac");
    VBBrowserHooks::shared().setBackupPaths(
        [] { return std::vector<std::string>{"/home/a/Photos"}; });
    putBoxFile("/drives/disk_a/backup/MyMac/Photos/p.jpg", "p");
    putBoxFile("/drives/disk_a/backup/MyMac/Music/m.mp3", "m");
    auto& p = mySpace();
    open(p, "/drives/disk_a/backup/MyMac");
    paint(window.get());
    recorder->clear();
    for (auto [name, typed, renamed] :
         {std::tuple{"Photos", "Pictures", false}, std::tuple{"Music", "Tunes", true}}) {
        SCOPED_TRACE(name);
        const size_t row = rowOf(p, name);
        QMenu* menu = p.rightClick(
            p.collectionView,
            p.collectionView->visualRect(p.collectionView->model()->index(int(row), 0)).center());
        ASSERT_TRUE(menu);
        menu->hide();
        p.itemRenameMenuItem->trigger();
        paint(window.get());
        auto* editor = p.collectionView->findChild<QLineEdit*>("fileNameLabel");
        ASSERT_TRUE(editor);
        typeAndCommit(p.collectionView, typed);
        pass(1);
        ASSERT_TRUE(pump([&] { return settled(p); }));
        EXPECT_EQ(boxHas(std::string("/drives/disk_a/backup/MyMac/") + typed), renamed);
        EXPECT_EQ(boxHas(std::string("/drives/disk_a/backup/MyMac/") + name), !renamed);
    }
    EXPECT_EQ(requested("rename", "old_name"),
              (std::vector<std::string>{"/drives/disk_a/backup/MyMac/Music"}));
}

}  // namespace
}  // namespace browseruitest
