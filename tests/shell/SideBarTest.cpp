// The main window's content: the side bar's switching rules as a table, its layout, the
// backup button, share space hidden, the notices that bring my space to the front (one
// through the real transfer list against boxsim) and the two that end the session.

#include <QAccessible>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <filesystem>
#include <fstream>

#include "browser/ui/VBM5BrowserPane.h"
#include "platform/ui/testing/UiTesting.h"
#include "session/ui/KKProgressHUD.h"
#include "tests/shell/MainWindowFixture.h"
#include "transfer/VBTransmittingItem.h"
#include "transfer/ui/VBM5TransmitView.h"
#include "transfer/ui/VBM5TransmitViewController.h"

namespace {

enum Pane { My, Transmit, Share };

// Shows the main window and reads its state from outside: which buttons are checked, which pane
// lies in front, which menus are attached. The tests change that state with clicks, accessibility
// actions and posted notices, then compare these readings.
class SideBarTest : public MainWindowTest {
  protected:
    void SetUp() override {
        MainWindowTest::SetUp();
        main = showMainWindow();
        content = main->vc();
        // Created after the window is shown, so notices posted while it was being built are not
        // counted and a test starts from zero.
        dest = std::make_unique<PostCounter>("destOperationChanged", clock);
    }
    QWidget* paneView(Pane p) {
        const VBM5ContentPane& pane = p == My         ? content->mySpaceVC()
                                      : p == Transmit ? content->transmitVC()
                                                      : content->shareSpaceVC();
        return pane.controller->view();
    }
    // The view a user sees in the content's right part.
    std::optional<Pane> front() {
        QWidget* v = content->view();
        // The side bar is 150 wide, so the middle of the right part is 150 + (width - 150) / 2,
        // which is width / 2 + 75. At a width of 1100 that is x = 625. The 75 must follow if the
        // side bar's width changes.
        QWidget* hit = v->childAt(v->width() / 2 + 75, v->height() / 2);
        for (Pane p : {My, Transmit, Share}) {
            // childAt skips hidden widgets and returns the innermost child at the point, so the
            // hit may be the pane's view itself or something deep inside it. It is null when no
            // child lies there.
            if (hit && (hit == paneView(p) || paneView(p)->isAncestorOf(hit))) {
                return p;
            }
        }
        return std::nullopt;
    }
    // Whether each browser's context menus are attached now.
    std::optional<bool> menus(Pane p) {
        // Meant for My and Share: any value other than My reads share space.
        const auto& pane = p == My ? content->mySpaceVC() : content->shareSpaceVC();
        auto browser = std::dynamic_pointer_cast<VBM5BrowserPane>(pane.controller);
        // An empty result means the pane's controller is not a browser pane. It equals neither
        // true nor false, so a comparison with either fails instead of passing as "not attached".
        return browser ? std::optional<bool>(browser->contextMenuAttached()) : std::nullopt;
    }
    // One digit per button in the order my space, transfer list, share space, backup. "0100" means
    // that the transfer list button alone is checked.
    std::string onButtons() {
        std::string s;
        for (QPushButton* b : {content->mySapceButton(), content->transmitButton(),
                               content->shareSpaceButton(), content->autoSaveButton()}) {
            s += b->isChecked() ? "1" : "0";
        }
        return s;
    }
    void click(QPushButton* b) { QTest::mouseClick(b, Qt::LeftButton); }
    // What a screen reader does: the action the button offers on the accessibility bus (Qt
    // offers a checkable button's toggle, not a press).
    static void pressAccessibly(QPushButton* b) {
        // Qt keeps ownership of the interface, so it is not deleted here. The ASSERTs below leave
        // only this helper; the calling test records the failure and goes on.
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(b);
        ASSERT_TRUE(a && a->actionInterface());
        const QStringList actions = a->actionInterface()->actionNames();
        ASSERT_FALSE(actions.isEmpty());
        a->actionInterface()->doAction(actions.first());
    }

    // The window controller and its content are held separately, so a test that wants the old
    // window gone has to reset both.
    std::shared_ptr<VBM5AllFileWindowController> main;
    std::shared_ptr<VBM5AllFileViewController> content;
    std::unique_ptr<PostCounter> dest;
};

TEST_F(SideBarTest, SwitchingRules) {
    // At creation: my space on and in front, share space hidden.
    EXPECT_EQ(onButtons(), "1000");
    EXPECT_EQ(front(), My);
    EXPECT_TRUE(paneView(Share)->isHidden());
    EXPECT_FALSE(paneView(My)->isHidden());

    struct Step {
        const char* name;
        // A pointer to the getter, not to a button, so the table needs no window and the button is
        // fetched at the moment of the step.
        QPushButton* (VBM5AllFileViewController::*button)();
        std::string buttonsAfter;
        Pane front;
        bool myHidden;
        bool shareHidden;
        std::optional<bool> myMenu;
        std::optional<bool> shareMenu;
        std::optional<bool> canBeDest;  // nothing: nothing posted
    };
    using C = VBM5AllFileViewController;
    // The order of the rows matters, as each starts from the state the previous one left. The
    // transfer list covers a space without hiding it: after my space, myHidden stays false; after
    // share space, it stays true and shareHidden false. Both context menus are detached meanwhile.
    // Choosing a pane already in front posts nothing, hence the empty last column in the "again"
    // rows.
    const Step steps[] = {
        {"transfer list", &C::transmitButton, "0100", Transmit, false, true, false, false, false},
        {"transfer list again", &C::transmitButton, "0100", Transmit, false, true, false, false,
         std::nullopt},
        {"share space", &C::shareSpaceButton, "0010", Share, true, false, false, true, true},
        {"transfer list over share", &C::transmitButton, "0100", Transmit, true, false, false,
         false, false},
        {"my space", &C::mySapceButton, "1000", My, false, true, true, false, true},
        {"my space again", &C::mySapceButton, "1000", My, false, true, true, false, std::nullopt},
    };
    // Indexed like the steps; a null entry takes no picture.
    const char* shots[] = {"main_window_transfer_list", nullptr, "main_window_share_space", nullptr,
                           "main_window_my_space",      nullptr};
    // The table twice: with the mouse, then through the accessibility action.
    for (size_t i = 0; i < 2 * std::size(steps); ++i) {
        // With six steps, i runs from 0 to 11, and i = 7 is row 1 through the accessibility
        // action. The second pass can reuse the expectations because the last row leaves my space
        // in front, as at creation.
        const Step& s = steps[i % std::size(steps)];
        const bool mouse = i < std::size(steps);
        SCOPED_TRACE(std::string(s.name) + (mouse ? " (mouse)" : " (accessibility action)"));
        const size_t posted = dest->count();
        QPushButton* b = (content.get()->*s.button)();
        if (mouse) {
            click(b);
        } else {
            pressAccessibly(b);
        }
        EXPECT_EQ(onButtons(), s.buttonsAfter);
        EXPECT_EQ(front(), s.front);
        EXPECT_EQ(paneView(My)->isHidden(), s.myHidden);
        EXPECT_EQ(paneView(Share)->isHidden(), s.shareHidden);
        EXPECT_EQ(menus(My), s.myMenu);
        EXPECT_EQ(menus(Share), s.shareMenu);
        if (s.canBeDest) {
            // An ASSERT, because the next line reads the last entry and needs one to exist.
            // Comparing with the count before the step also catches a notice posted twice.
            ASSERT_EQ(dest->count(), posted + 1);
            EXPECT_EQ(dest->infos().back().boolean("canBeDest"), *s.canBeDest);
        } else {
            EXPECT_EQ(dest->count(), posted);
        }
        // The test of mouse must come first: in the second pass i is past the end of shots.
        if (mouse && shots[i]) {
            plat::ui::testing::saveArtifact(main->window(), shots[i]);
        }
    }
}

TEST_F(SideBarTest, Layout) {
    main->window()->resize(1100, 700);
    // Lets the pending resize and layout work run, so that the geometry read below belongs to the
    // new size.
    clock.runUntilIdle();
    QWidget* v = content->view();
    EXPECT_EQ(content->mySapceButton()->geometry(), QRect(0, 0, 150, 50));
    EXPECT_EQ(content->transmitButton()->geometry(), QRect(0, 50, 150, 50));
    EXPECT_EQ(content->shareSpaceButton()->geometry(), QRect(0, 100, 150, 50));
    // Tied to the bottom edge, unlike the other three: with a content height of 700 it starts at y
    // = 650.
    EXPECT_EQ(content->autoSaveButton()->geometry(), QRect(0, v->height() - 50, 150, 50));
    const std::pair<QLabel*, QPushButton*> flags[] = {
        {content->mySpaceFlag(), content->mySapceButton()},
        {content->transmitFlag(), content->transmitButton()},
        {content->shareSpaceFlag(), content->shareSpaceButton()},
        {content->autoSaveFlag(), content->autoSaveButton()}};
    for (auto [flag, button] : flags) {
        EXPECT_EQ(flag->size(), QSize(24, 24));
        EXPECT_EQ(flag->x(), 12);
        // One pixel of tolerance, since QRect::center rounds to whole pixels.
        EXPECT_LE(std::abs(flag->geometry().center().y() - button->geometry().center().y()), 1);
        EXPECT_FALSE(flag->pixmap().isNull()) << flag->objectName().toStdString();
    }
    for (Pane p : {My, Transmit, Share}) {
        // The three panes share one rectangle, whether hidden or not, so what the user sees
        // depends on visibility and stacking. This is why front() looks for the widget at a point.
        EXPECT_EQ(paneView(p)->geometry(), QRect(150, 0, v->width() - 150, v->height()));
    }
    // The leading spaces keep the text clear of the flag, which covers x = 12 to 36. The
    // accessible name goes without them.
    EXPECT_EQ(content->mySapceButton()->text(), "       我的空间");
    EXPECT_EQ(content->mySapceButton()->accessibleName(), "我的空间");
    EXPECT_EQ(v->palette().color(QPalette::Window), QColor(240, 242, 255));

    // Hiding share space leaves the other buttons in their places.
    plat::NotificationCenter::defaultCenter().post("shareSpaceHideNotification");
    EXPECT_TRUE(content->shareSpaceButton()->isHidden());
    EXPECT_TRUE(content->shareSpaceFlag()->isHidden());
    EXPECT_EQ(content->autoSaveButton()->geometry(), QRect(0, v->height() - 50, 150, 50));
    EXPECT_EQ(content->transmitButton()->geometry(), QRect(0, 50, 150, 50));
    plat::ui::testing::saveArtifact(main->window(), "main_window_share_space_hidden");
}

// 自动备份 opens the backup window and is off again at once; a new window after a close.
TEST_F(SideBarTest, BackupButtonOpensItsWindow) {
    click(content->autoSaveButton());
    auto first = content->existingBackupWindowController();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->window()->isVisible());
    EXPECT_EQ(first->window()->windowTitle(), "自动备份");
    EXPECT_EQ(first->window()->objectName(), "VBM5AutoBackupWindowController");  // the folder list
    EXPECT_EQ(onButtons(), "1000");
    EXPECT_EQ(front(), My);
    EXPECT_EQ(dest->count(), 0u);
    // A click while the window is open must keep the same controller and not make a second one.
    click(content->autoSaveButton());
    EXPECT_EQ(content->existingBackupWindowController(), first);
    first->close();
    // The closed window's controller is checked for only after pending work has run.
    clock.runUntilIdle();
    EXPECT_FALSE(content->existingBackupWindowController());
    click(content->autoSaveButton());
    EXPECT_NE(content->existingBackupWindowController(), first);
    EXPECT_EQ(onButtons(), "1000");
    // Through the accessibility action alike: the window, and the button off again.
    content->existingBackupWindowController()->close();
    clock.runUntilIdle();
    pressAccessibly(content->autoSaveButton());
    ASSERT_TRUE(content->existingBackupWindowController());
    EXPECT_TRUE(content->existingBackupWindowController()->window()->isVisible());
    EXPECT_EQ(onButtons(), "1000");
}

// "openFileLocation" and "openBackupFolder" bring my space to the front; my space opens the
// folder and attaches its own context menus.
TEST_F(SideBarTest, NoticesBringMySpaceToTheFront) {
    const std::pair<const char*, const char*> notices[] = {
        {"openFileLocation", "/drives/disk_a/x.txt"}, {"openBackupFolder", "/drives/disk_a"}};
    for (auto [notice, path] : notices) {
        SCOPED_TRACE(notice);
        // Share space first hides my space, then the transfer list covers share space. The notice
        // therefore has to unhide my space, hide share space and switch the button, and the second
        // notice starts from the same state as the first.
        click(content->shareSpaceButton());
        click(content->transmitButton());
        ASSERT_EQ(front(), Transmit);
        const size_t posted = dest->count();
        plat::NotificationCenter::defaultCenter().post(notice, {}, plat::Dict{{"path", path}});
        EXPECT_EQ(front(), My);
        EXPECT_EQ(onButtons(), "1000");
        EXPECT_FALSE(paneView(My)->isHidden());
        EXPECT_TRUE(paneView(Share)->isHidden());
        EXPECT_EQ(menus(Share), false);  // as the transfer list left it
        EXPECT_EQ(menus(My), true);
        ASSERT_EQ(dest->count(), posted + 1);
        EXPECT_EQ(dest->infos().back().boolean("canBeDest"), true);
    }
}

// Through the real transfer list: a finished upload still on the box opens its folder in my
// space.
TEST_F(SideBarTest, OpenFileLocationThroughTheTransferList) {
    // The window made by SetUp is given up before the box starts; a new one is shown once the box
    // and the database record are in place.
    main.reset();
    content.reset();
    plat::NotificationCenter::defaultCenter().post("backToLogin");
    startBox();
    // The file has to exist on the box as well as in the record, because the test covers an upload
    // that is still there. The record's size of 6 is the length of "report".
    const auto local = box->localPath("/drives/disk_a/docs/report.txt");
    std::filesystem::create_directories(local.parent_path());
    std::ofstream(local) << "report";
    VBM5FileObject done;
    done.isUpload = true;
    done.fileName = "report.txt";
    done.fileSize = 6;
    done.fileTime = 1772636400;
    done.fileLocation = "/drives/disk_a/docs/report.txt";
    auto db = vbtransfer::defaultDatabase();
    // Written before the window is created, so the finished upload is already stored when the
    // transfer list is built.
    ASSERT_TRUE(db->write([&] { db->add(done); }));

    main = showMainWindow();
    content = main->vc();
    click(content->transmitButton());
    auto list =
        std::dynamic_pointer_cast<VBM5TransmitViewController>(content->transmitVC().controller);
    ASSERT_TRUE(list);
    VBM5TransmitView* row = nullptr;
    // Rows may appear only after some pumping, so the search is repeated until one has the file's
    // name. A row view can be without an item, hence the null check.
    ASSERT_TRUE(pump([&] {
        for (auto* v : list->outlineView->visibleRowViews()) {
            if (v->item() && v->item()->fileName == "report.txt") {
                row = v;
            }
        }
        return row != nullptr;
    }));
    plat::ui::testing::saveArtifact(main->window(), "main_window_transfer_list_finished");
    // Counting starts just before the click, and pump waits because the notice may come later than
    // the click itself.
    PostCounter opened("openFileLocation", clock);
    QTest::mouseClick(row->openButton, Qt::LeftButton);
    ASSERT_TRUE(pump([&] { return opened.count() == 1; }));
    EXPECT_EQ(opened.infos()[0].string("path"), "/drives/disk_a/docs/report.txt");
    EXPECT_EQ(front(), My);
    EXPECT_EQ(onButtons(), "1000");
}

// Two rejected-token notices: one alert, one "prepareForAppExit", "正在关闭..." for 5 s, one
// return to the login window.
TEST_F(SideBarTest, TwoTokenNoticesGiveOneAlertAndOneReturn) {
    // One answer for two notices: a second alert would find none queued and be reported as
    // unexpected.
    dialogs.answer(0);
    plat::NotificationCenter::defaultCenter().post("tokenInvailableNoti");
    plat::NotificationCenter::defaultCenter().post("tokenInvailableNoti");
    ASSERT_EQ(dialogs.shown().size(), 1u);
    EXPECT_EQ(dialogs.shown()[0].alert.messageText, "提醒");
    EXPECT_EQ(dialogs.shown()[0].alert.informativeText, "设备离线，请重新登录");
    EXPECT_EQ(dialogs.shown()[0].alert.buttons, std::vector<std::string>{"确定"});
    EXPECT_TRUE(content->isTokenInvalid());
    EXPECT_EQ(prepares->count(), 1u);
    auto* hud = KKProgressHUD::existingInstance();
    ASSERT_TRUE(hud);
    EXPECT_TRUE(hud->displaying());
    EXPECT_EQ(hud->label()->text(), "正在关闭...");
    EXPECT_EQ(hud->parentView(), content->view());
    clock.advance(4.9);
    EXPECT_EQ(backToLogins->count(), 0u);
    // A third notice at 4.9 s must not start the wait again: the return still comes at 5.0 s, not
    // at 9.9 s.
    plat::NotificationCenter::defaultCenter().post("tokenInvailableNoti");
    clock.advance(0.1);
    EXPECT_EQ(backToLogins->count(), 1u);
    EXPECT_FALSE(main->window()->isVisible());
    // Another 10 s would bring out a second return left waiting by one of the repeated notices.
    clock.advance(10);
    EXPECT_EQ(backToLogins->count(), 1u);
    EXPECT_EQ(prepares->count(), 1u);
    EXPECT_EQ(dialogs.shown().size(), 1u);
}

// A changed password: the alert, then the login window at once; nothing is paused by it.
TEST_F(SideBarTest, ChangedPasswordReturnsAtOnce) {
    dialogs.answer(0);
    plat::NotificationCenter::defaultCenter().post("changePasswordNotification");
    ASSERT_EQ(dialogs.shown().size(), 1u);
    EXPECT_EQ(dialogs.shown()[0].alert.messageText, "提醒");
    EXPECT_EQ(dialogs.shown()[0].alert.informativeText, "密码已修改，请用新密码重新登录");
    // The clock has not been advanced since the notice, so the return happened within the post
    // itself, without the 5 s of the rejected token.
    EXPECT_EQ(backToLogins->count(), 1u);
    EXPECT_EQ(prepares->count(), 0u);
    EXPECT_FALSE(main->window()->isVisible());
}

}  // namespace
