// The browsers' menus, keys and view options through their widgets: which entries a right click
// offers where, what the grid's and the list's keys do, the shift-select flag, the grid and list
// switch and the sort entries with their ticks.

#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QScrollBar>
#include <QTableView>

#include "browser/ui/VBM5MySpaceCollectionView.h"
#include "browser/ui/VBM5MySpaceTableView.h"
#include "platform/ui/KeyEvent.h"
#include "tests/browser/ui/BrowserUiFixture.h"

namespace browseruitest {
namespace {

using Entries = std::vector<std::string>;

// A key press and release as the X server would deliver them; `side` of the modifier keys held
// (0xffe3 left Ctrl, 0xffe4 right Ctrl), `caps` with Caps Lock on.
struct Keys {
    QWidget* target;
    // The event goes straight to the target and is handled before sendEvent returns, so a test can
    // check the result without pumping. The sym travels as the native virtual key and Caps Lock as
    // bit 0x2 of the native modifiers.
    void send(QEvent::Type type, int key, Qt::KeyboardModifiers mods, quint32 sym, bool caps) {
        QKeyEvent e(type, key, mods, 0, sym, caps ? 0x2 : 0);
        QApplication::sendEvent(target, &e);
    }
    // Presses `key` with Ctrl held on one side (0: no Ctrl), with or without Shift.
    void chord(int key, quint32 ctrlSide, bool shift = false, bool caps = false) {
        // The modifiers go down first and come up last. Each one is already in the mask of its own
        // press and already gone from the mask of its own release.
        Qt::KeyboardModifiers mods;
        if (ctrlSide) {
            mods |= Qt::ControlModifier;
            send(QEvent::KeyPress, Qt::Key_Control, mods, ctrlSide, caps);
        }
        if (shift) {
            mods |= Qt::ShiftModifier;
            send(QEvent::KeyPress, Qt::Key_Shift, mods, 0xffe1, caps);
        }
        // The key itself carries no side of Ctrl, as its sym is 0. Left and right can be told
        // apart only by the Ctrl press sent before it, which is why the remembered modifier state
        // matters between chords.
        send(QEvent::KeyPress, key, mods, 0, caps);
        // Released while the modifiers are still held, so a handler of key releases sees the same
        // mask as at the press.
        send(QEvent::KeyRelease, key, mods, 0, caps);
        if (shift) {
            mods &= ~Qt::ShiftModifier;
            send(QEvent::KeyRelease, Qt::Key_Shift, mods, 0xffe1, caps);
        }
        if (ctrlSide) {
            mods &= ~Qt::ControlModifier;
            send(QEvent::KeyRelease, Qt::Key_Control, mods, ctrlSide, caps);
        }
    }
};

class MenusKeysTest : public BrowserUiFixture {
  protected:
    void SetUp() override {
        BrowserUiFixture::SetUp();
        putBoxFile("/drives/disk_a/docs/a.txt", "aaaa");
        putBoxFile("/drives/disk_a/docs/b.txt", "bb");
        putBoxFile("/drives/disk_a/docs/sub/c.txt", "c");
        // The modifier state lives outside the fixture, so keys remembered from an earlier test
        // are cleared here.
        plat::ui::resetModifierState();
    }
    // visualRect is in viewport coordinates and needs a view that has been laid out, so paint the
    // window after a change of folder or view before calling this.
    QPoint rowPoint(QAbstractItemView* v, size_t row) {
        return v->visualRect(v->model()->index(int(row), 0)).center();
    }
    // Four pixels in from the bottom right corner. This counts as background only while the rows
    // are too few to reach that corner, as in the small folders used here.
    QPoint background(QAbstractItemView* v) {
        return QPoint(v->viewport()->width() - 4, v->viewport()->height() - 4);
    }
    // A failed ASSERT in here leaves only this helper, not the calling test.
    void search(VBM5BrowserPane& p, const std::string& text) {
        p.searchTextField->setText(QString::fromStdString(text));
        // Setting the text does not start a search; the signal is raised by name in place of a
        // real Return key.
        QMetaObject::invokeMethod(p.searchTextField, "returnPressed");
        ASSERT_TRUE(pump([&] { return settled(p) && p.controller().searchMode(); }));
        paint(window.get());
    }
};

TEST_F(MenusKeysTest, RightClicksOfferTheEntriesOfWhereTheyLand) {
    auto& p = mySpace();
    // The row menu of the list and the item menu of the grid are separate menus, and their copy
    // entries are spelled differently: dulpMenuItem here, duplMenuItem for the grid. The expected
    // lists have to keep the two spellings apart.
    const Entries row = {"openMenuItem", "downloadMenuItem", "moveMenuItem",
                         "dulpMenuItem", "renameMenuItem",   "deleteMenuItem"};
    const Entries rowPaste = {"openMenuItem",  "downloadMenuItem", "moveMenuItem",  "dulpMenuItem",
                              "pasteMenuItem", "renameMenuItem",   "deleteMenuItem"};
    const Entries item = {"openMenuItem", "downloadMenuItem", "moveMenuItem",
                          "duplMenuItem", "renameMenuItem",   "deleteMenuItem"};
    const Entries itemPaste = {"openMenuItem",  "downloadMenuItem", "moveMenuItem",  "duplMenuItem",
                               "pasteMenuItem", "renameMenuItem",   "deleteMenuItem"};
    struct Case {
        const char* what;
        std::function<void()> where;  // folder, disk list or search
        bool list;                    // the list is shown (else the grid)
        bool onRow;                   // on the first row (else beside the rows)
        bool clipboard;               // the clipboard holds an entry
        Entries expected;
        const char* menu;
    };
    // Each of these lambdas leaves the browser settled and showing its place, so the click that
    // follows meets the right rows.
    auto folder = [&] { open(p, "/drives/disk_a/docs"); };
    auto disks = [&] {
        p.controller().homeButtonClick();
        ASSERT_TRUE(pump([&] { return settled(p) && p.controller().shownPath() == "/drives"; }));
        paint(window.get());
    };
    auto found = [&] { search(p, "txt"); };
    const std::vector<Case> cases = {
        {"list row, folder", folder, true, true, false, row, "mouseRightMenu"},
        {"list row, folder, clipboard", folder, true, true, true, rowPaste, "mouseRightMenu"},
        {"list background, folder",
         folder,
         true,
         false,
         false,
         {"refreshMenuItem", "createMenuItem", "viewSubMenu", "listSubMenu"},
         "mouseRightMenu"},
        {"grid background, folder, clipboard",
         folder,
         false,
         false,
         true,
         {"refreshMenuItem", "createMenuItem", "viewSubMenu", "listSubMenu", "pasteMenuItem"},
         "mouseRightMenu"},
        {"grid item, folder", folder, false, true, false, item, "itemMenu"},
        {"grid item, folder, clipboard", folder, false, true, true, itemPaste, "itemMenu"},
        {"list row, disk list", disks, true, true, true, {"openMenuItem"}, "mouseRightMenu"},
        {"grid background, disk list, clipboard",
         disks,
         false,
         false,
         true,
         {"refreshMenuItem", "viewSubMenu"},
         "mouseRightMenu"},
        {"grid item, disk list", disks, false, true, true, {"openMenuItem"}, "itemMenu"},
        // The view submenu keeps what the last showing (a background click) set.
        {"list row, search, clipboard",
         found,
         true,
         true,
         true,
         {"refreshMenuItem", "viewSubMenu", "openMenuItem"},
         "mouseRightMenu"},
        {"list background, search",
         found,
         true,
         false,
         false,
         {"refreshMenuItem", "viewSubMenu"},
         "mouseRightMenu"},
        {"grid item, search, clipboard", found, false, true, true, {"openMenuItem"}, "itemMenu"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case starts from docs, since the clipboard is filled from the rows of the folder
        // shown and a search or the disk list may be left over from the case before.
        open(p, "/drives/disk_a/docs");
        // An empty selection empties the clipboard. It is filled before moving on, so the disk
        // list and search cases show that a full clipboard alone does not bring up pasteMenuItem
        // there.
        p.controller().storeTaskInfosWithSelectSet(
            c.clipboard ? std::set<size_t>{0} : std::set<size_t>{}, "copy");
        ASSERT_EQ(p.controller().clipboard().empty(), !c.clipboard);
        // A click beside the list's rows first, so the view submenu was shown last.
        p.controller().listMenuItemAction();
        paint(window.get());
        p.rightClick(p.tableView, background(p.tableView))->hide();
        c.where();
        if (c.list) {
            p.controller().listMenuItemAction();
        } else {
            p.controller().gridMenuItemAction();
        }
        paint(window.get());
        QAbstractItemView* v = c.list ? static_cast<QAbstractItemView*>(p.tableView)
                                      : static_cast<QAbstractItemView*>(p.collectionView);
        // rightClick gives back the menu that opened, or null when no menu answers the click.
        QMenu* menu = p.rightClick(v, c.onRow ? rowPoint(v, 0) : background(v));
        ASSERT_TRUE(menu);
        EXPECT_EQ(menu->objectName().toStdString(), c.menu);
        // The comparison includes the order: with a full clipboard, pasteMenuItem has to sit
        // between the copy and rename entries of a row.
        EXPECT_EQ(visibleEntries(menu), c.expected);
        menu->hide();
    }
}

// The counterpart of the search cases above. There a background click came last and the view
// submenu stayed visible; here a row click hid it, and search mode does not bring it back.
TEST_F(MenusKeysTest, AViewSubmenuHiddenByARowClickStaysHiddenInSearchMode) {
    auto& p = mySpace();
    open(p, "/drives/disk_a/docs");
    p.controller().listMenuItemAction();
    paint(window.get());
    p.rightClick(p.tableView, rowPoint(p.tableView, 0))->hide();
    search(p, "txt");
    QMenu* menu = p.rightClick(p.tableView, background(p.tableView));
    ASSERT_TRUE(menu);
    EXPECT_EQ(visibleEntries(menu), Entries{"refreshMenuItem"});
    menu->hide();
}

TEST_F(MenusKeysTest, AnItemMenuActsOnASelectionThatHoldsItsItem) {
    auto& p = mySpace();
    open(p, "/drives/disk_a/docs");
    auto& c = p.controller();
    const size_t a = rowOf(p, "a.txt"), b = rowOf(p, "b.txt");
    // Not selected: it becomes the only selected item.
    c.collectionViewDidSelectItems({a});
    p.rightClick(p.collectionView, rowPoint(p.collectionView, b))->hide();
    // The selection was a alone and the click landed on b, so b replaces it.
    EXPECT_EQ(c.selectSet(), (std::set<size_t>{b}));
    // Selected with another: the whole selection stays, and the copy takes both.
    c.collectionViewDidSelectItems({a});
    // Selecting a here adds it to b, which is still selected from the step above. The click on b
    // therefore lands inside the selection {a, b} and leaves it whole.
    p.rightClick(p.collectionView, rowPoint(p.collectionView, b));
    EXPECT_EQ(c.selectSet(), (std::set<size_t>{a, b}));
    // Triggered while the menu is still open, as a user would do it. Two clipboard entries show
    // that the copy takes the selection and not just the clicked item.
    p.itemDuplMenuItem->trigger();
    p.itemMenu->hide();
    EXPECT_EQ(c.clipboard().entries().size(), 2u);
}

TEST_F(MenusKeysTest, NoMenuAnswersOnceTheBrowserIsNotInFront) {
    auto& p = mySpace();
    open(p, "/drives/disk_a/docs");
    // With the flag off, both views must refuse on a row as well as beside the rows. Turning it on
    // again has to bring the menus back.
    p.controller().setupMouseRightMenuShow(false);
    paint(window.get());
    for (QAbstractItemView* v : {static_cast<QAbstractItemView*>(p.collectionView),
                                 static_cast<QAbstractItemView*>(p.tableView)}) {
        EXPECT_EQ(p.rightClick(v, rowPoint(v, 0)), nullptr);
        EXPECT_EQ(p.rightClick(v, background(v)), nullptr);
    }
    p.controller().setupMouseRightMenuShow(true);
    QMenu* back = p.rightClick(p.collectionView, rowPoint(p.collectionView, 0));
    ASSERT_TRUE(back);
    back->hide();
}

TEST_F(MenusKeysTest, KeysOfTheGridAndTheList) {
    auto& p = mySpace();
    auto& c = p.controller();
    Keys grid{p.collectionView};
    Keys list{p.tableView};
    struct Case {
        const char* what;
        std::function<void()> act;
        std::function<void()> check;
    };
    // Selecting adds to what is selected already, so this gives a single row only because the loop
    // clears the selection before each case.
    auto select = [&](const char* name) { c.collectionViewDidSelectItems({rowOf(p, name)}); };
    const std::vector<Case> cases = {
        {"left Ctrl+C in the grid copies the selection",
         [&] {
             select("a.txt");
             grid.chord(Qt::Key_C, 0xffe3);
         },
         [&] { EXPECT_EQ(c.clipboard().entries().size(), 1u); }},
        {"left Ctrl+X in the list cuts it",
         [&] {
             select("b.txt");
             list.chord(Qt::Key_X, 0xffe3);
         },
         [&] {
             ASSERT_EQ(c.clipboard().entries().size(), 1u);
             // A cut is stored like a copy and differs in its action, \"move\", which decides what
             // a later paste does.
             EXPECT_EQ(c.clipboard().entries()[0].taskAction, "move");
         }},
        {"right Ctrl+C does nothing",
         [&] {
             select("a.txt");
             list.chord(Qt::Key_C, 0xffe4);
             grid.chord(Qt::Key_C, 0xffe4);
         },
         [&] { EXPECT_TRUE(c.clipboard().empty()); }},
        {"Caps Lock with left Ctrl+C does nothing",
         [&] {
             select("a.txt");
             grid.chord(Qt::Key_C, 0xffe3, false, true);
         },
         [&] { EXPECT_TRUE(c.clipboard().empty()); }},
        {"Down in the list is swallowed",
         [&] {
             c.tableViewSelectionIndexesForProposedSelection({0});
             p.tableView->selectRow(0);
             // A plain QTableView would move its selection to row 1 on Down, so row 0 still being
             // selected shows that the key was taken.
             list.chord(Qt::Key_Down, 0);
         },
         [&] {
             EXPECT_EQ(p.tableView->selectionModel()->selectedRows().size(), 1);
             EXPECT_EQ(p.tableView->selectionModel()->selectedRows().at(0).row(), 0);
         }},
        {"Delete with Shift in the grid asks first",
         [&] {
             select("a.txt");
             dialogs->answer(1);  // "取消"
             // Backspace stands for Delete here, while the list case below sends Key_Delete. The
             // answer is queued first because the question comes up while the key is handled.
             grid.chord(Qt::Key_Backspace, 0, true);
         },
         [&] {
             ASSERT_FALSE(dialogs->messages().empty());
             EXPECT_EQ(dialogs->messages().back(), "文件删除");
             EXPECT_TRUE(boxHas("/drives/disk_a/docs/a.txt"));
         }},
        {"Delete in the list asks first too, then deletes",
         [&] {
             select("b.txt");
             dialogs->answer(0);  // "确定"
             // Two dialogs follow one another, the question and then the summary, and each uses up
             // one queued answer in order.
             dialogs->answer(0);  // the summary
             list.chord(Qt::Key_Delete, 0);
             ASSERT_TRUE(pump([&] { return !boxHas("/drives/disk_a/docs/b.txt"); }));
             ASSERT_TRUE(pump([&] { return dialogs->pendingAnswers() == 0; }));
         },
         [&] {
             const auto& shown = dialogs->shown();
             // The record still holds the dialog of the case before, so the two of this case are
             // taken from its end.
             ASSERT_GE(shown.size(), 2u);
             EXPECT_EQ(shown[shown.size() - 2].alert.informativeText,
                       "删除后无法恢复，确定删除吗？");
             EXPECT_EQ(shown.back().alert.informativeText, "删除成功1个，失败0个");
         }},
        {"Left goes back",
         [&] {
             // The wait for c.txt makes sure sub is really shown; pressing Left any earlier would
             // go back from docs instead.
             c.openFolderAtIndex(rowOf(p, "sub"));
             ASSERT_TRUE(
                 pump([&] { return settled(p) && rowOf(p, "c.txt") != std::string::npos; }));
             grid.chord(Qt::Key_Left, 0xffe3);
             ASSERT_TRUE(
                 pump([&] { return settled(p) && rowOf(p, "a.txt") != std::string::npos; }));
         },
         [&] { EXPECT_EQ(c.currentFolderBoxPath(), "/drives/disk_a/docs"); }},
    };
    // Each case starts from docs with no selection, an empty clipboard and no remembered
    // modifiers. Otherwise a case that expects nothing to happen could meet the copy made by an
    // earlier one.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        open(p, "/drives/disk_a/docs");
        c.clearSelectStatus();
        c.storeTaskInfosWithSelectSet({}, "copy");
        plat::ui::resetModifierState();
        k.act();
        k.check();
    }
}

TEST_F(MenusKeysTest, TheDiskListAndSearchResultsIgnoreTheirKeys) {
    auto& p = mySpace();
    auto& c = p.controller();
    Keys grid{p.collectionView};
    Keys list{p.tableView};
    // At the disk list, with a disk selected: the list's Delete and both views' copy and cut do
    // nothing; the grid's Delete meets the read-only rule.
    c.collectionViewDidSelectItems({0});
    // No folder has been opened yet, so the browser still shows its disk list.
    list.chord(Qt::Key_Backspace, 0);
    list.chord(Qt::Key_C, 0xffe3);
    grid.chord(Qt::Key_X, 0xffe3);
    EXPECT_TRUE(c.clipboard().empty());
    EXPECT_TRUE(dialogs->shown().empty());
    // Queued only after the check that no dialog has appeared, so the one dialog counted below
    // belongs to the grid's key.
    dialogs->answer(0);
    grid.chord(Qt::Key_Backspace, 0);
    ASSERT_EQ(dialogs->shown().size(), 1u);
    EXPECT_EQ(dialogs->shown()[0].alert.informativeText, "操作失败，硬盘权限为只读");

    // Search results: nothing at all, back included.
    open(p, "/drives/disk_a/docs");
    search(p, "txt");
    c.collectionViewDidSelectItems({0});
    // The read-only dialog above is already in the record, so the search part compares with this
    // count and not with zero.
    const size_t shown = dialogs->shown().size();
    for (Keys* k : {&grid, &list}) {
        k->chord(Qt::Key_Backspace, 0);
        k->chord(Qt::Key_C, 0xffe3);
        k->chord(Qt::Key_X, 0xffe3);
        k->chord(Qt::Key_V, 0xffe3);
        k->chord(Qt::Key_Left, 0);
    }
    // Gives a delayed reaction, such as a paste or a step back, time to show before the state is
    // compared.
    pass(1);
    EXPECT_EQ(dialogs->shown().size(), shown);
    EXPECT_TRUE(c.clipboard().empty());
    EXPECT_TRUE(c.searchMode());
    EXPECT_TRUE(boxHas("/drives/disk_a/docs/a.txt"));
}

// The flag goes on when a key is released with exactly one of Ctrl and Shift held and Caps Lock
// off. Either side of Ctrl will do, unlike for copy and cut.
TEST_F(MenusKeysTest, KeyReleasesWithCommandOrShiftAloneTurnShiftSelectOn) {
    auto& p = mySpace();
    auto& c = p.controller();
    struct Case {
        const char* what;
        quint32 ctrl;
        bool shift;
        bool caps;
        bool on;
    };
    const std::vector<Case> cases = {
        {"left Ctrl", 0xffe3, false, false, true},
        {"right Ctrl", 0xffe4, false, false, true},
        {"Shift", 0, true, false, true},
        {"Ctrl and Shift", 0xffe3, true, false, false},
        {"Ctrl with Caps Lock", 0xffe3, false, true, false},
        {"no modifier", 0, false, false, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        c.shiftSelect = false;
        plat::ui::resetModifierState();
        // With Ctrl and Shift, A is released under both and the flag stays off. The Shift release
        // that follows carries Ctrl alone in its mask, and it must not turn the flag on either.
        Keys{p.tableView}.chord(Qt::Key_A, k.ctrl, k.shift, k.caps);
        EXPECT_EQ(c.shiftSelect, k.on);
    }
    // A key press that reaches the browser itself turns it off again.
    c.shiftSelect = true;
    plat::ui::resetModifierState();
    Keys root{p.view()};
    // These events go to the browser's own view and not to the grid or the list, and they are
    // presses without releases, so no release can set the flag again before it is checked.
    root.send(QEvent::KeyPress, Qt::Key_Control, Qt::ControlModifier, 0xffe3, false);
    root.send(QEvent::KeyPress, Qt::Key_A, Qt::ControlModifier, 0, false);
    EXPECT_FALSE(c.shiftSelect);
}

TEST_F(MenusKeysTest, GridAndListAndTheSortEntriesTickAsTheyAreChosen) {
    auto& p = mySpace();
    auto ticks = [&] {
        // Four pairs in the order grid, list, name, size, each with the right-click entry first
        // and its toolbar twin second. The two of a pair have to agree whichever was triggered.
        return std::vector<bool>{p.gridMenuItem->isChecked(), p.toolGridMenuItem->isChecked(),
                                 p.listMenuItem->isChecked(), p.toolListMenuItem->isChecked(),
                                 p.nameMenuItem->isChecked(), p.toolNameMenuItem->isChecked(),
                                 p.sizeMenuItem->isChecked(), p.toolSizeMenuItem->isChecked()};
    };
    // The grid shows first and is ticked; nothing ticks a sort entry yet.
    EXPECT_TRUE(p.colScrollView->isVisible());
    EXPECT_FALSE(p.tabScrollView->isVisible());
    EXPECT_EQ(ticks(), (std::vector<bool>{true, true, false, false, false, false, false, false}));
    p.viewButtonClick();
    p.toolListMenuItem->trigger();
    p.viewRightMenu->hide();
    EXPECT_FALSE(p.colScrollView->isVisible());
    EXPECT_TRUE(p.tabScrollView->isVisible());
    EXPECT_EQ(ticks(), (std::vector<bool>{false, false, true, true, false, false, false, false}));
    open(p, "/drives/disk_a/docs");
    p.listButtonClick();
    p.toolSizeMenuItem->trigger();
    p.listRightMenu->hide();
    // The view and sort ticks are independent: choosing size adds the last pair and leaves the
    // list pair ticked.
    EXPECT_EQ(ticks(), (std::vector<bool>{false, false, true, true, false, false, true, true}));
    p.gridMenuItem->trigger();
    EXPECT_TRUE(p.colScrollView->isVisible());
    // Here the right-click entry is triggered instead of the toolbar one. Its twin follows, and
    // the size ticks survive the change of view.
    EXPECT_EQ(ticks(), (std::vector<bool>{true, true, false, false, false, false, true, true}));
}

// Sorting covers the rows shown at that moment. When scrolling brings in the rest, the whole
// folder is shown in the box's order again, while the sort ticks stay.
TEST_F(MenusKeysTest, ScrollingToTheRestOfASortedFolderBringsBackTheListingOrder) {
    // More rows than the box sends in its first object, sizes against the name order.
    const int n = 450;
    for (int i = 0; i < n; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "f%03d.txt", i);
        // Sizes fall as the names rise: f000.txt has 450 bytes and f449.txt has 1, so sorting by
        // size exactly reverses the order of the names.
        putBoxFile(std::string("/drives/disk_a/many/") + name, std::string(size_t(n - i), 'x'));
    }
    auto& p = mySpace();
    auto& c = p.controller();
    c.listMenuItemAction();
    open(p, "/drives/disk_a/many");
    ASSERT_TRUE(pump([&] { return c.cacheDataSource().size() == size_t(n); }));
    // Everything has arrived in the cache but only a first part is shown. Without this gap there
    // would be nothing left for the scrolling to add.
    ASSERT_LT(c.dataSource().size(), size_t(n));
    p.listButtonClick();
    p.toolSizeMenuItem->trigger();
    p.listRightMenu->hide();
    // The first part runs from f000 to f199, with sizes from 450 down to 450 - 199 = 251 bytes, so
    // f199 leads when sorted by size.
    EXPECT_EQ(shownNames(p).front(), "f199.txt");  // the smallest of the first part first
    // The scroll range is brought up to date by the paint, so the maximum read below is the real
    // end of the rows shown.
    paint(window.get());
    QScrollBar* bar = p.tableView->verticalScrollBar();
    bar->setValue(bar->maximum());
    paint(window.get());
    ASSERT_EQ(c.dataSource().size(), size_t(n));
    // If the size order still held over all 450 rows, f449.txt with its single byte would come
    // first.
    EXPECT_EQ(shownNames(p).front(), "f000.txt");  // the box's order
    EXPECT_EQ(shownNames(p).back(), "f449.txt");
    EXPECT_TRUE(p.toolSizeMenuItem->isChecked());
    EXPECT_TRUE(p.sizeMenuItem->isChecked());
}

}  // namespace
}  // namespace browseruitest
