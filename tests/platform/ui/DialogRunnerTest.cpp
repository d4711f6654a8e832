/*
 * Checks the alert, sheet and file panel calls against answers queued in a DialogScript, then
 * drives AlertDialog widgets directly with synthetic keys and clicks, and ends with image lookup
 * by name. A scripted test queues its answers first, makes the calls, and then reads back the
 * dialogs shown and the failures reported. Modal alerts return their answer directly, while sheets
 * and panels deliver it through a callback that runs once the fixture's virtual clock is drained.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include "platform/foundation/VirtualClock.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Images.h"
#include "platform/ui/testing/DialogScript.h"
#include "platform/ui/testing/UiTesting.h"

using namespace plat::ui;
using plat::ui::testing::DialogScript;
using plat::ui::testing::ShownDialog;

namespace {

class DialogRunnerTest : public ::testing::Test {
  protected:
    void SetUp() override { plat::ui::testing::ensureApplication(); }
    plat::testing::VirtualClock clock;
    std::vector<std::string> failures;
    // Gives the script a sink that stores its complaints, so a test can expect a failure and still
    // pass. The lambda captures this, so it must not outlive the fixture.
    DialogScript::Failure collect() {
        return [this](const std::string& what) { failures.push_back(what); };
    }
};

// Button answers are indexes into this list: 0 is 确定 and 1 is 取消. Reordering it breaks the numbers
// expected below.
Alert question() {
    Alert a;
    a.messageText = "确定删除吗";
    a.informativeText = "删除后无法恢复";
    a.buttons = {"确定", "取消"};
    return a;
}

}  // namespace

TEST_F(DialogRunnerTest, ModalAlertReturnsScriptedButtonAndRecordsTexts) {
    DialogScript script(collect());
    script.answer(1);
    script.answerTitled("确定");
    EXPECT_EQ(runModal(question()), 1);
    EXPECT_EQ(runModal(question()), 0);
    ASSERT_EQ(script.shown().size(), 2u);
    EXPECT_EQ(script.shown()[0].alert.informativeText, "删除后无法恢复");
    EXPECT_EQ(script.shown()[0].kind, ShownDialog::Kind::ModalAlert);
    EXPECT_EQ(script.messages(), (std::vector<std::string>{"确定删除吗", "确定删除吗"}));
    EXPECT_TRUE(failures.empty());
}

TEST_F(DialogRunnerTest, UnansweredOrWronglyAnsweredDialogFailsAtOnce) {
    DialogScript script(collect());
    // -1 means no usable answer; it cannot be mistaken for a button, whose indexes start at 0.
    EXPECT_EQ(runModal(question()), -1);  // nothing queued
    script.answer(5);                     // no such button
    EXPECT_EQ(runModal(question()), -1);
    script.answerTitled("好的");
    EXPECT_EQ(runModal(question()), -1);
    script.answer(0);  // a button answer does not answer a panel
    // ok starts true, so a false below must come from the callback: a panel with a mismatched
    // answer still completes, as a cancelled one does.
    bool called = false, ok = true;
    beginOpenPanel({}, nullptr, [&](bool o, std::vector<std::string>) {
        called = true;
        ok = o;
    });
    clock.runUntilIdle();
    EXPECT_TRUE(called);
    EXPECT_FALSE(ok);
    // One each for the empty queue, the index 5, the unknown title and the button answer given to
    // a panel.
    EXPECT_EQ(failures.size(), 4u);
}

TEST_F(DialogRunnerTest, SheetAndPanelAnswersArriveOnTheMainQueueNotInsideTheCall) {
    DialogScript script(collect());
    QWidget window;
    script.answer(0);
    script.choosePaths({"/tmp/a.png", "/tmp/b.png"});
    script.cancelPanel();
    // -2 is neither an index nor the -1 of a failed dialog, so finding it unchanged after
    // beginSheet proves the callback has not run yet.
    int button = -2;
    beginSheet(question(), &window, [&](int b) { button = b; });
    std::vector<std::string> chosen;
    bool cancelled = false;
    OpenPanelOptions opts;
    opts.allowedFileTypes = {"png"};
    opts.allowsMultipleSelection = true;
    beginOpenPanel(opts, &window, [&](bool ok, std::vector<std::string> p) {
        chosen = p;
        (void)ok;
    });
    beginOpenPanel(opts, &window, [&](bool ok, std::vector<std::string>) { cancelled = !ok; });
    EXPECT_EQ(button, -2);
    EXPECT_TRUE(chosen.empty());
    clock.runUntilIdle();
    EXPECT_EQ(button, 0);
    EXPECT_EQ(chosen, (std::vector<std::string>{"/tmp/a.png", "/tmp/b.png"}));
    EXPECT_TRUE(cancelled);
    ASSERT_EQ(script.shown().size(), 3u);
    EXPECT_EQ(script.shown()[0].window, &window);
    EXPECT_EQ(script.shown()[1].panel.allowedFileTypes, std::vector<std::string>{"png"});
    EXPECT_TRUE(failures.empty());
}

TEST_F(DialogRunnerTest, ReturnAnswersTheFirstButtonEscapeTheCancelButton) {
    {
        AlertDialog d(question());
        d.show();
        QTest::keyClick(&d, Qt::Key_Return);
        EXPECT_EQ(d.answer(), 0);
    }
    {
        AlertDialog d(question());
        d.show();
        QTest::keyClick(&d, Qt::Key_Escape);
        EXPECT_EQ(d.answer(), 1);
    }
    {
        Alert one;
        one.messageText = "提示";
        one.buttons = {"我知道了"};
        AlertDialog d(one);
        d.show();
        // With a single button there is no separate cancel button for Escape to pick, so it
        // answers 0.
        QTest::keyClick(&d, Qt::Key_Escape);
        EXPECT_EQ(d.answer(), 0);
    }
    AlertDialog d(question());
    QTest::mouseClick(d.button(1), Qt::LeftButton);
    EXPECT_EQ(d.answer(), 1);
    plat::ui::testing::saveArtifact(&d, "alert_question");
}

TEST_F(DialogRunnerTest, NamedImagesFromResourcesAndTestFoldersUnknownNamesAreEmpty) {
    EXPECT_FALSE(namedImage("velbox").isNull());  // compiled in
    EXPECT_FALSE(namedImage("velbox.png").isNull());
    // Path-like names give the same empty image as unknown ones; a lookup takes a bare name, with
    // or without its extension.
    for (const char* bad : {"", "no_such_picture", "../images/velbox", "/etc/passwd", ".."}) {
        EXPECT_TRUE(namedImage(bad).isNull()) << bad;
    }
    QTemporaryDir dir;
    QImage red(20, 10, QImage::Format_RGB32);
    red.fill(Qt::red);
    ASSERT_TRUE(red.save(dir.filePath("red.png")));
    // A file that is not a picture gives an empty image too.
    QFile junk(dir.filePath("junk.png"));
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
    junk.write("not a png");
    junk.close();
    addImageDirectory(dir.path().toStdString());
    EXPECT_EQ(namedImage("red").size(), QSize(20, 10));
    EXPECT_TRUE(namedImage("junk").isNull());
    // The folder list outlives the test, so it is cleared for later ones. red.png is still on disk
    // here, so the empty result below shows that no earlier lookup is reused.
    clearImageDirectories();
    EXPECT_TRUE(namedImage("red").isNull());
}

TEST_F(DialogRunnerTest, PictureAlertKeepsItsAreaWhenTheNameIsUnknown) {
    Alert a;
    a.style = AlertStyle::Informational;
    a.messageText = "扫描二维码";
    a.informativeText = "请用手机扫描下面的二维码";
    a.buttons = {"确定"};
    a.accessoryImage = AlertImage{"velbox"};
    AlertDialog shown(a);
    auto* image = shown.findChild<QLabel*>("accessoryView");
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->size(), QSize(200, 200));
    EXPECT_FALSE(image->pixmap().isNull());
    plat::ui::testing::saveArtifact(&shown, "alert_image");

    a.accessoryImage = AlertImage{"no_such_picture"};
    // The label keeps its 200 by 200 size without a pixmap, so the layout does not depend on the
    // lookup.
    AlertDialog empty(a);
    image = empty.findChild<QLabel*>("accessoryView");
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->size(), QSize(200, 200));
    EXPECT_TRUE(image->pixmap().isNull());
}
