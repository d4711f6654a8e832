// The transfer list's widgets over the real queue, rows and managers, against boxsim, on the
// virtual clock: sections and rows built from stored records, the rows' texts, the buttons, the
// strips, and opening a finished transfer.

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>

#include <QCheckBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>

#include "platform/foundation/UserDefaults.h"
#include "platform/system/SystemShutdown.h"
#include "platform/ui/testing/DialogScript.h"
#include "platform/ui/testing/UiTesting.h"
#include "platform/workspace/Workspace.h"
#include "session/VBDeviceResults.h"
#include "session/VBM5DeviceEntity.h"
#include "session/ui/KKProgressHUD.h"
#include "tests/support/PlatformFakes.h"
#include "tests/transfer/support/StoredRecords.h"
#include "tests/transfer/ui/TaskFixture.h"
#include "transfer/VBTransferNotifications.h"
#include "transfer/VBTransferTask.h"
#include "transfer/VBTransmittingItem.h"
#include "transfer/ui/VBM5TransmitHeader.h"
#include "transfer/ui/VBM5TransmitSubHeader.h"
#include "transfer/ui/VBM5TransmitView.h"
#include "transfer/ui/VBM5TransmitViewController.h"

namespace transfertest {
namespace {

namespace fs = std::filesystem;
using Fault = boxsim::BoxSim::Fault;

std::string text(QLabel* l) {
    return l->text().toStdString();
}
// The button keeps the name of its picture in a property, which lets a test tell the icons apart
// without comparing pixels.
std::string pauseImage(VBM5TransmitView* v) {
    return v->pauseButton->property("image").toString().toStdString();
}

// Nickname and name are optional because a missing value and an empty one are different inputs;
// the disk label tests use both.
VBCertainDiskInfoResult disk(const char* type, const char* path, std::optional<std::string> nick,
                             std::optional<std::string> name) {
    VBCertainDiskInfoResult d;
    d.disk_type = type;
    d.disk_path = path;
    d.disk_nickname = std::move(nick);
    d.disk_name = std::move(name);
    return d;
}

class TransmitListTest : public TaskFixture {
  protected:
    void SetUp() override {
        // Rows print times in local time. Fixing the zone before any row is drawn makes the
        // expected "15:00" hold on every machine.
        setenv("TZ", "UTC", 1);
        tzset();
        plat::ui::testing::ensureApplication();
        TaskFixture::SetUp();
        shutdown = std::make_shared<plat::FakeSystemShutdown>();
        workspace = std::make_shared<plat::FakeWorkspace>();
        // Installed in place of the real file manager, so opening a folder is only noted down and
        // can be read back with opened().
        plat::Workspace::install(workspace);
    }
    void TearDown() override {
        // Tests that draw a single view never call showList, so there may be no list. When there
        // is one, it goes before the fixture takes down the clock, the database and the box it
        // works with.
        if (list) {
            list->view()->close();
        }
        list.reset();
        TaskFixture::TearDown();
    }
    // Records have to be seeded before this call, since the list reads them when it is made. The
    // default height of 1300 holds the largest list among these tests that needs it: 4 titles of
    // 24, 4 strips of 60 and 8 rows of 60 come to 816 points, so all of its rows have views.
    void showList(int height = 1300) {
        list = VBM5BaseViewController::create<VBM5TransmitViewController>(shutdown);
        list->view()->resize(900, height);
        list->view()->show();
        clock->runUntilIdle();
    }
    // Looks only at rows that have a view now, so a row scrolled out of sight or in a folded
    // section gives null. Rows in progress are matched by docName and finished ones by fileName.
    // Views are reused, so the pointer should be fetched again after the list has changed.
    VBM5TransmitView* rowView(const std::string& name) {
        for (auto* v : list->outlineView->visibleRowViews()) {
            if (v->item() && (v->item()->docName == name || v->item()->fileName == name)) {
                return v;
            }
        }
        return nullptr;
    }
    // Twice the default number of steps, at least 300 virtual seconds, for uploads that wait for
    // one another.
    bool pump(const std::function<bool()>& done) { return TaskFixture::pump(done, 1200); }

    std::shared_ptr<plat::FakeSystemShutdown> shutdown;
    std::shared_ptr<plat::FakeWorkspace> workspace;
    std::shared_ptr<VBM5TransmitViewController> list;
};

// 2026-03-04 15:00 UTC: the time reads on the 24-hour clock.
constexpr double kAfternoon = 1772636400;

TEST_F(TransmitListTest, SeededRecordsGiveFourSectionsAndRowsByStatus) {
    // The disk has neither a nickname nor a name, so the finished photo's location below can only
    // show its slot.
    VBM5DeviceEntity::sharedEntity().setDiskList(
        {disk("disk_a", "/drives/disk_a", std::nullopt, std::string(""))});
    seedRecord("暂停的文件.mp4", true, 3, 1, 4000, 1000);
    seedRecord("waiting.txt", true, 2, 2, 3000, 0);
    const std::string longName = std::string(60, 'n') + "一个很长很长的文件名字.txt";
    seedRecord(longName, true, 2, 3, 500, 0);
    fs::remove(home() + "/local/" + longName);         // its local file is gone: listed, size 0
    seedRecord("first.zip", false, 2, 1, 8000, 2000);  // the head waiting download shows paused
    seedRecord("second.pdf", false, 2, 2, 5000, 0);
    seedCompleted("照片.jpg", true, 1536, kAfternoon, "/drives/disk_a/相册/照片.jpg");
    seedCompleted("notes.doc", true, 100, kAfternoon, "/drives/disk_x/notes.doc");
    seedCompleted("歌.mp3", false, 2048, kAfternoon, downloads() + "/歌.mp3");
    showList();

    EXPECT_EQ(text(list->titleField), "网络传输");
    const char* captions[] = {"正在上传", "正在下载", "已完成上传", "已完成下载"};
    // Status 0 is the strip over running uploads, 1 the one over running downloads, and 3 a
    // completed section with records, whichever the direction. Empty sections have 2 and 4
    // instead.
    const int64_t statuses[] = {0, 1, 3, 3};
    for (int s = 0; s < 4; ++s) {
        EXPECT_EQ(text(list->outlineView->header(s)->titleField), captions[s]);
        EXPECT_EQ(list->outlineView->subHeader(s)->subItem()->status, statuses[s]);
    }
    EXPECT_EQ(text(list->outlineView->subHeader(2)->titleField), "已传输2个文件");
    EXPECT_EQ(text(list->outlineView->subHeader(3)->titleField), "已传输1个文件");
    EXPECT_TRUE(list->outlineView->subHeader(2)->clearAllRecords->isVisibleTo(list->view()));
    EXPECT_TRUE(list->outlineView->subHeader(0)->allPause->isVisibleTo(list->view()));
    // 4000 + 3000 + 0: the upload whose local file is gone counts nothing, although its record
    // says 500. The downloads add up to 8000 + 5000; the 2000 bytes already fetched are not taken
    // off.
    EXPECT_EQ(plat::UserDefaults::standard().integer("uploadTotalSizeKey"), 7000);
    EXPECT_EQ(plat::UserDefaults::standard().integer("downloadTotalSize"), 13000);

    // Lines: titles 24 points, strips and rows 60.
    int rows = 0;
    for (const auto& l : list->outlineView->lines()) {
        EXPECT_EQ(l.height, l.kind == VBM5TransmitOutlineView::Line::Header ? 24 : 60);
        rows += l.kind == VBM5TransmitOutlineView::Line::Row;
    }
    // Three uploads and two downloads in progress, two finished uploads and one finished download.
    EXPECT_EQ(rows, 8);
    auto* longRow = rowView(longName);
    ASSERT_TRUE(longRow);
    EXPECT_NE(text(longRow->titleField), longName);  // elided to fit
    // U+2026 is the ellipsis that marks the cut; the tooltip keeps the whole name.
    EXPECT_NE(longRow->titleField->text().indexOf(QChar(0x2026)), -1);
    EXPECT_EQ(longRow->titleField->toolTip().toStdString(), longName);

    auto* paused = rowView("暂停的文件.mp4");
    ASSERT_TRUE(paused);
    EXPECT_EQ(text(paused->contentField), "已暂停");
    EXPECT_EQ(pauseImage(paused), "start");
    // The bar counts in thousandths: 1000 of 4000 bytes is 250.
    EXPECT_EQ(paused->progressIndicator->value(), 250);
    EXPECT_TRUE(paused->subContentField->isHidden());
    EXPECT_FALSE(paused->openButton->isVisibleTo(list->view()));
    auto* waiting = rowView("waiting.txt");
    ASSERT_TRUE(waiting);
    EXPECT_EQ(text(waiting->contentField), "等待传输");
    EXPECT_EQ(pauseImage(waiting), "t_transfer");
    auto* head = rowView("first.zip");
    ASSERT_TRUE(head);
    EXPECT_EQ(text(head->contentField), "已暂停");

    auto* photo = rowView("照片.jpg");
    ASSERT_TRUE(photo);
    // rfind with position 0 is a "starts with" test. Just the caption is checked, and how the size
    // is written is left open.
    EXPECT_EQ(text(photo->subTitleField).rfind("大小：", 0), 0u) << text(photo->subTitleField);
    EXPECT_EQ(text(photo->subContentField), "时间：2026/03/04 15:00");
    EXPECT_EQ(text(photo->contentField), "位置：/drives/盘位1/相册/照片.jpg");
    EXPECT_TRUE(photo->openButton->isVisibleTo(list->view()));
    EXPECT_FALSE(photo->progressIndicator->isVisibleTo(list->view()));
    // A location on no listed disk is shown as it is.
    auto* notes = rowView("notes.doc");
    ASSERT_TRUE(notes);
    EXPECT_EQ(text(notes->contentField), "位置：/drives/disk_x/notes.doc");
    auto* song = rowView("歌.mp3");
    ASSERT_TRUE(song);
    // The tooltip is compared instead of the text, because the test's download folder can be long
    // enough for the row to elide it. A download's location is a local path and gets no disk
    // label.
    EXPECT_EQ(song->contentField->toolTip().toStdString(), "位置：" + downloads() + "/歌.mp3");
    plat::ui::testing::saveArtifact(list->view(), "transfer_list_rows");

    // Completed sections fold; a section in progress with rows does not.
    list->toggleSection(0);
    // The section still has uploads under way, so the toggle is ignored.
    EXPECT_FALSE(list->isCollapsed(0));
    QTest::mouseClick(list->outlineView->header(2), Qt::LeftButton);
    EXPECT_TRUE(list->isCollapsed(2));
    // Folding takes the rows out of the outline, so no view can be found for them.
    EXPECT_EQ(rowView("照片.jpg"), nullptr);
}

TEST_F(TransmitListTest, EmptyListShowsCaptionsOnly) {
    // A marker value: with no uploads to add up, the stored total must be left alone, and finding
    // 77 afterwards shows that it was.
    plat::UserDefaults::standard().setInteger("uploadTotalSizeKey", 77);
    showList();
    const int64_t statuses[] = {2, 2, 4, 4};
    const char* captions[] = {"没有正在传输的任务", "没有正在传输的任务", "没有已完成的任务",
                              "没有已完成的任务"};
    // An empty section keeps its strip, with a caption in place of the count and without the
    // buttons that act on rows.
    for (int s = 0; s < 4; ++s) {
        auto* sub = list->outlineView->subHeader(s);
        EXPECT_EQ(sub->subItem()->status, statuses[s]);
        EXPECT_EQ(text(sub->titleField), captions[s]);
        EXPECT_FALSE(sub->allPause->isVisibleTo(list->view()));
        EXPECT_FALSE(sub->clearAllRecords->isVisibleTo(list->view()));
    }
    EXPECT_EQ(plat::UserDefaults::standard().integer("uploadTotalSizeKey"), 77);
    EXPECT_EQ(list->outlineView->rowViewCount(), 0u);
    plat::ui::testing::saveArtifact(list->view(), "transfer_list_empty");
}

// The disk label of a finished upload's location, for every kind of disk.
TEST_F(TransmitListTest, UploadLocationsNameTheirDisk) {
    struct Case {
        VBCertainDiskInfoResult disk;
        const char* shown;
    };
    // The slot comes from the disk type, not the path: disk_b reads 盘位2 even when mounted at
    // /drives/disk_a. A usable nickname goes first, with the slot in brackets. Without one, a
    // built-in disk that has a name reads 硬盘1 or 硬盘2, while a USB disk shows the name itself. An
    // empty nickname and the text "NULL" count as none, and with no name either the slot stands
    // alone. The last disk is mounted elsewhere, so the path stays as it is.
    const Case cases[] = {
        {disk("disk_a", "/drives/disk_a", "照片盘", "WD"), "/drives/照片盘(盘位1)/x/a.jpg"},
        {disk("disk_b", "/drives/disk_a", "备份", std::nullopt), "/drives/备份(盘位2)/x/a.jpg"},
        {disk("disk_a", "/drives/disk_a", std::nullopt, "WD"), "/drives/硬盘1(盘位1)/x/a.jpg"},
        {disk("disk_b", "/drives/disk_a", "", "WD"), "/drives/硬盘2(盘位2)/x/a.jpg"},
        {disk("disk_a", "/drives/disk_a", "NULL", std::nullopt), "/drives/盘位1/x/a.jpg"},
        {disk("udisk_a", "/drives/disk_a", "U盘", "Kingston"), "/drives/U盘(USB)/x/a.jpg"},
        {disk("udisk_b", "/drives/disk_a", std::nullopt, "Sandisk"),
         "/drives/Sandisk(USB-C)/x/a.jpg"},
        {disk("sd", "/drives/disk_a", std::nullopt, std::nullopt), "/drives/SD/x/a.jpg"},
        {disk("disk_a", "/drives/disk_q", "other", "x"), "/drives/disk_a/x/a.jpg"},
    };
    VBM5TransmitView view;
    // The texts are compared whole, so the view has to be wide enough not to elide them.
    view.resize(1100, 60);
    for (const auto& c : cases) {
        // Set before the row is given to the view, since the label is worked out from the disk
        // list known at that moment.
        VBM5DeviceEntity::sharedEntity().setDiskList({c.disk});
        auto m = std::make_shared<VBM5TransmitModel>();
        m->isUpload = true;
        m->isFinish = true;
        m->status = 5;
        m->fileName = "a.jpg";
        m->fileLocation = "/drives/disk_a/x/a.jpg";
        auto row = VBM5TransmitRow::create();
        row->setItem(m);
        view.setRow(row);
        EXPECT_EQ(text(view.contentField), std::string("位置：") + c.shown);
    }
}

// A list restored at start-up is drawn before the box's disk list arrives: the finished upload
// shows its raw path until then, and names its disk at the next showing once the list is known.
TEST_F(TransmitListTest, AFinishedUploadNamesItsDiskOnceTheDiskListArrives) {
    // No disks are known yet, as at start-up before the box has answered.
    VBM5DeviceEntity::sharedEntity().setDiskList({});
    seedCompleted("照片.jpg", true, 1536, kAfternoon, "/drives/disk_a/相册/照片.jpg");
    seedCompleted("歌.mp3", false, 2048, kAfternoon, downloads() + "/歌.mp3");
    showList();
    // In a window beside another pane, as in the main window.
    QWidget window;
    list->view()->setParent(&window);
    auto* otherPane = new QWidget(&window);
    window.show();
    // In Qt, setParent() hides a widget, so the list has to be shown again inside its new window.
    list->view()->show();
    otherPane->show();
    // The other pane has to be on top first. Raising a widget that is already in front changes
    // nothing, and the later raise() of the list would then not count as a showing.
    otherPane->raise();
    clock->runUntilIdle();
    auto* photo = rowView("照片.jpg");
    ASSERT_TRUE(photo);
    EXPECT_EQ(text(photo->contentField), "位置：/drives/disk_a/相册/照片.jpg");

    VBM5DeviceEntity::sharedEntity().setDiskList(
        {disk("disk_a", "/drives/disk_a", std::nullopt, std::string(""))});
    // The main window's side bar brings the list to the front (it never hides its panes).
    list->view()->raise();
    clock->runUntilIdle();
    // Looked up again, because the list may have handed its row views out anew.
    photo = rowView("照片.jpg");
    ASSERT_TRUE(photo);
    EXPECT_EQ(text(photo->contentField), "位置：/drives/盘位1/相册/照片.jpg");
    auto* song = rowView("歌.mp3");
    ASSERT_TRUE(song);
    EXPECT_EQ(song->contentField->toolTip().toStdString(), "位置：" + downloads() + "/歌.mp3");
    // A QWidget deletes its children when it is destroyed. Still inside the local window, the view
    // would be deleted at the end of the test while the list goes on using it.
    list->view()->setParent(nullptr);  // the list keeps its view
}

// Row views are reused: a view leaving a row that another view has taken since must not cut
// that view off from the row's changes (a failed upload's row used to show an empty state).
TEST_F(TransmitListTest, AViewLeavingARowKeepsTheNewViewsUpdates) {
    // With no disks known, locations appear unchanged and the rows can be told apart by their
    // paths.
    VBM5DeviceEntity::sharedEntity().setDiskList({});
    auto finished = [](const char* location) {
        auto m = std::make_shared<VBM5TransmitModel>();
        m->isUpload = true;
        m->isFinish = true;
        m->status = 5;
        m->fileName = "a.jpg";
        m->fileLocation = location;
        return m;
    };
    auto shared = VBM5TransmitRow::create();
    shared->setItem(finished("/drives/disk_q/one/a.jpg"));
    auto other = VBM5TransmitRow::create();
    other->setItem(finished("/drives/disk_q/other/a.jpg"));
    VBM5TransmitView leaving, taking;
    leaving.resize(1100, 60);
    taking.resize(1100, 60);
    leaving.setRow(shared);
    taking.setRow(shared);
    // The order is the point of the test: `taking` is attached to the shared row before `leaving`
    // lets go of it. Letting go must remove only the leaving view's own link, or the change made
    // next would never reach `taking`.
    leaving.setRow(other);
    shared->setItem(finished("/drives/disk_q/two/a.jpg"));
    EXPECT_EQ(text(taking.contentField), "位置：/drives/disk_q/two/a.jpg");
    // The view that left follows its new row and takes nothing from the old one.
    EXPECT_EQ(text(leaving.contentField), "位置：/drives/disk_q/other/a.jpg");
}

// Live rows: pause and resume, remove answered "否" then "是", completion into the completed
// section; the strip's toggle reaches the queue.
TEST_F(TransmitListTest, LiveRowsPauseResumeRemoveAndFinish) {
    // Uploads hang after 100000 of their 600000 bytes, so the running row stays running while the
    // test clicks its way through.
    box->addFault(Fault::stallAfter("upload", 100'000, -1));
    // Whatever the script reports as a problem fails the test, so a dialog nobody planned for does
    // not pass unnoticed.
    plat::ui::testing::DialogScript dialogs([](const std::string& what) { FAIL() << what; });
    showList();
    for (const char* name : {"one.bin", "two.bin"}) {
        VBUploadFileParam p;
        p.originPath = std::string("/drives/disk_a/up/") + name;
        p.path = encoded(p.originPath);
        p.localPath = makeLocalFile(name, 600'000, 3);
        p.append = "yes";
        p.enable_md5 = "no";
        p.mtime = "1600000000.000000";
        p.temp_suffix = p.mtime;
        VBTransferTask::upload(p).post();
    }
    // A row can show as running before its bytes are on the way, so the box must also report one
    // stalled request. It is exactly one because the second upload waits for its turn. If the wait
    // runs out, the message gives the row count, status and progress, with -1 for a row that has
    // no view.
    ASSERT_TRUE(pump([&] {
        auto* v = rowView("one.bin");
        return v && v->item()->status == VBTransmitStatusRunning && rowView("two.bin") &&
               box->stalledRequests() == 1;
    })) << list->controller()->list(0).transmitItems.size()
        << " rows; " << (rowView("one.bin") ? rowView("one.bin")->item()->status : -1) << " "
        << (rowView("one.bin") ? rowView("one.bin")->progressIndicator->value() : -1);
    auto* one = rowView("one.bin");
    EXPECT_EQ(pauseImage(one), "stop");
    EXPECT_EQ(text(rowView("two.bin")->contentField), "等待传输");
    plat::ui::testing::saveArtifact(list->view(), "transfer_list_live");

    QTest::mouseClick(one->pauseButton, Qt::LeftButton);
    // The row changes within the click, with no turn of the queue in between.
    EXPECT_EQ(one->item()->status, VBTransmitStatusPaused);
    EXPECT_EQ(text(one->contentField), "已暂停");
    EXPECT_EQ(pauseImage(one), "start");
    EXPECT_FALSE(one->pauseButton->isEnabled());  // for a moment after the click
    // Two seconds let the button come back. They also let the next row start, which the checks
    // below depend on.
    clock->advance(2);
    one = rowView("one.bin");  // views are reused: look the row up again
    ASSERT_TRUE(one);
    EXPECT_TRUE(one->pauseButton->isEnabled());
    // The pause handed the turn to the next row; resuming now waits behind it.
    EXPECT_EQ(rowView("two.bin")->item()->status, VBTransmitStatusRunning);
    QTest::mouseClick(one->pauseButton, Qt::LeftButton);
    // Resuming does not take the turn back: the other upload is running, so this one joins the
    // queue.
    EXPECT_EQ(one->item()->status, VBTransmitStatusWaiting);
    EXPECT_EQ(text(one->contentField), "等待传输");
    EXPECT_EQ(pauseImage(one), "t_transfer");

    // Remove the running row: "否" keeps it, "是" removes it and the waiting one goes on.
    dialogs.answerTitled("否");
    QTest::mouseClick(rowView("two.bin")->stopButton, Qt::LeftButton);
    clock->runUntilIdle();
    ASSERT_EQ(dialogs.shown().size(), 1u);
    EXPECT_EQ(dialogs.shown()[0].alert.messageText, "提醒");
    EXPECT_EQ(dialogs.shown()[0].alert.informativeText, "是否取消该任务？");
    EXPECT_EQ(dialogs.shown()[0].alert.buttons, (std::vector<std::string>{"是", "否"}));
    ASSERT_TRUE(rowView("two.bin"));
    dialogs.answerTitled("是");
    QTest::mouseClick(rowView("two.bin")->stopButton, Qt::LeftButton);
    clock->runUntilIdle();
    EXPECT_EQ(rowView("two.bin"), nullptr);
    // Section 0 holds the uploads in progress; one.bin is what remains there.
    EXPECT_EQ(list->controller()->list(0).transmitItems.size(), 1u);

    // The strip's toggle: pause all, then start all, of the uploads.
    Recorder all(vbnote::kAllStartOrPause);
    auto* strip = list->outlineView->subHeader(0);
    QTest::mouseClick(strip->allPause, Qt::LeftButton);
    EXPECT_EQ(strip->allPause->text().toStdString(), "全部开始");
    EXPECT_TRUE(list->controller()->allUploadPaused());
    QTest::mouseClick(strip->allPause, Qt::LeftButton);
    EXPECT_EQ(strip->allPause->text().toStdString(), "全部暂停");
    ASSERT_EQ(all.count(), 2u);
    // In this notice "condition" 1 means pause and 0 means start, while "status" 0 says that the
    // uploads are meant.
    EXPECT_EQ(all.all()[0].integer("condition"), 1);
    EXPECT_EQ(all.all()[1].integer("condition"), 0);
    EXPECT_EQ(all.all()[0].integer("status"), 0);

    // The fault is cleared before the stalls are released; otherwise an upload that sends again
    // could run into the same stall.
    box->clearFaults();
    box->releaseStalls();
    // Section 2 holds the finished uploads, so one entry there means the whole path from queue to
    // completed record has been taken.
    ASSERT_TRUE(pump([&] { return list->controller()->list(2).transmitItems.size() == 1; }));
    clock->runUntilIdle();
    // Clearing the completed uploads asks first; "取消" keeps them.
    dialogs.answerTitled("取消");
    QTest::mouseClick(list->outlineView->subHeader(2)->clearAllRecords, Qt::LeftButton);
    clock->runUntilIdle();
    EXPECT_EQ(list->controller()->list(2).transmitItems.size(), 1u);
    auto* done = rowView("one.bin");
    ASSERT_TRUE(done);
    EXPECT_EQ(text(done->contentField), "位置：/drives/disk_a/up/one.bin");
    // With its last row gone, the strip over the uploads has gone back to the empty state, status
    // 2.
    EXPECT_EQ(list->outlineView->subHeader(0)->subItem()->status, 2);
    EXPECT_EQ(text(list->outlineView->subHeader(2)->titleField), "已传输1个文件");
}

// The shared busy indicator while the queue reorders: a second over the list after a pause,
// three seconds over the outline after a move up (a later, shorter one does not cut it short),
// and gone at once when a transfer ends.
TEST_F(TransmitListTest, TheBusyIndicatorCoversTheListWhileTheQueueReorders) {
    // The stalled upload keeps the queue from finishing by itself, which would take the indicator
    // away in the middle of a check.
    box->addFault(Fault::stallAfter("upload", 100'000, -1));
    plat::ui::testing::DialogScript dialogs([](const std::string& what) { FAIL() << what; });
    showList();
    for (const char* name : {"one.bin", "two.bin"}) {
        VBUploadFileParam p;
        p.originPath = std::string("/drives/disk_a/up/") + name;
        p.path = encoded(p.originPath);
        p.localPath = makeLocalFile(name, 300'000, 5);
        p.append = "yes";
        p.enable_md5 = "no";
        p.mtime = "1600000000.000000";
        p.temp_suffix = p.mtime;
        VBTransferTask::upload(p).post();
    }
    ASSERT_TRUE(pump([&] {
        auto* v = rowView("one.bin");
        return v && v->item()->status == VBTransmitStatusRunning && rowView("two.bin") &&
               box->stalledRequests() == 1;
    }));
    // Gives the widget the indicator lies over, or null when none exists or it is not displayed.
    // Comparing this one pointer covers both where it is and whether it is gone.
    auto over = [&]() -> QWidget* {
        const KKProgressHUD* hud = KKProgressHUD::existingInstance();
        return hud && hud->displaying() ? hud->parentView() : nullptr;
    };
    QTest::mouseClick(rowView("one.bin")->pauseButton, Qt::LeftButton);
    clock->runUntilIdle();
    EXPECT_EQ(over(), list->view()) << "a pause: over the list";
    clock->advance(2 * KKProgressHUD::kFadeSeconds);  // faded in
    plat::ui::testing::saveArtifact(list->view(), "transfer_list_busy");
    clock->advance(1);
    EXPECT_EQ(over(), nullptr) << "gone after a second (and its fade)";

    // The paused row's start button moves it up: three seconds over the outline.
    QTest::mouseClick(rowView("one.bin")->startButton, Qt::LeftButton);
    clock->runUntilIdle();
    EXPECT_EQ(over(), list->outlineView) << "a move up: over the outline";
    // 1.5 s is past the one second a pause would give and still within the three of a move up, so
    // the indicator must still be there.
    clock->advance(1.5);
    EXPECT_EQ(over(), list->outlineView) << "still there after 1.5 s";
    clock->advance(1.5 + 2 * KKProgressHUD::kFadeSeconds);
    EXPECT_EQ(over(), nullptr) << "gone after three seconds (and its fade)";

    // A transfer that ends takes it away at once.
    QTest::mouseClick(rowView("one.bin")->pauseButton, Qt::LeftButton);
    clock->runUntilIdle();
    ASSERT_EQ(over(), list->view());
    // The end is posted by hand with a model that belongs to no row. The real uploads are stalled,
    // and the notice alone has to be enough to remove the indicator.
    auto ended = std::make_shared<VBM5TransmitModel>();
    ended->isUpload = true;
    ended->status = VBTransmitStatusFinished;
    plat::NotificationCenter::defaultCenter().post(vbnote::kItemTransmitFinish, {},
                                                   {{"item", ended}});
    clock->advance(0.15 + 2 * KKProgressHUD::kFadeSeconds);
    EXPECT_EQ(over(), nullptr) << "gone before its second is up";
}

// A transfer that fails for good (its local file is gone) fails its row, which says so.
TEST_F(TransmitListTest, FailedUploadRowAsksToRetry) {
    showList();
    VBUploadFileParam p;
    p.originPath = "/drives/disk_a/up/refused.bin";
    p.path = encoded(p.originPath);
    p.localPath = makeLocalFile("refused.bin", 50'000, 5);
    // The file is made so that its path is a real one, then deleted before the task is posted. The
    // upload therefore finds nothing to read, and trying again would not help.
    fs::remove(p.localPath);
    p.append = "yes";
    p.enable_md5 = "no";
    p.mtime = "1600000000.000000";
    p.temp_suffix = p.mtime;
    VBTransferTask::upload(p).post();
    ASSERT_TRUE(pump([&] {
        auto* v = rowView("refused.bin");
        return v && v->item()->status == VBTransmitStatusFailed;
    }));
    clock->runUntilIdle();
    // The view is fetched anew after the queue has settled, since the failure may have redrawn the
    // list.
    auto* v = rowView("refused.bin");
    ASSERT_TRUE(v);
    EXPECT_EQ(text(v->contentField), "上传失败，请重试");
    plat::ui::testing::saveArtifact(list->view(), "transfer_list_failed");
}

// Opening a finished transfer: a download's folder in the file manager; an upload still on the
// box goes to the browser; one gone from the box says so.
TEST_F(TransmitListTest, OpenShowsFolderOrSaysTheFileIsGone) {
    const std::string local = downloads() + "/sub/got.txt";
    // Two pairs: got.txt exists on the local disk and gone.txt is only a record; kept.txt is on
    // the box and lost.txt is not. All four are seeded before the list is shown.
    fs::create_directories(downloads() + "/sub");
    std::ofstream(local) << "x";
    seedCompleted("got.txt", false, 1, kAfternoon, local);
    seedCompleted("gone.txt", false, 1, kAfternoon, downloads() + "/gone.txt");
    putBoxFile("/drives/disk_a/kept.txt", "kept");
    seedCompleted("kept.txt", true, 4, kAfternoon, "/drives/disk_a/kept.txt");
    seedCompleted("lost.txt", true, 4, kAfternoon, "/drives/disk_a/lost.txt");
    plat::ui::testing::DialogScript dialogs([](const std::string& what) { FAIL() << what; });
    showList();
    Recorder opened(vbnote::kOpenFileLocation);

    QTest::mouseClick(rowView("got.txt")->openButton, Qt::LeftButton);
    // A local file can be looked up at once, so the folder is open when the click returns. What is
    // opened is the parent folder, not the file.
    EXPECT_EQ(workspace->opened(), (std::vector<std::string>{downloads() + "/sub"}));
    dialogs.answer(0);
    QTest::mouseClick(rowView("gone.txt")->openButton, Qt::LeftButton);
    clock->runUntilIdle();
    ASSERT_EQ(dialogs.shown().size(), 1u);
    EXPECT_EQ(dialogs.shown()[0].alert.informativeText, "文件不存在或已被删除");
    EXPECT_EQ(dialogs.shown()[0].alert.buttons, (std::vector<std::string>{"确定"}));

    QTest::mouseClick(rowView("kept.txt")->openButton, Qt::LeftButton);
    // For an upload the box has to be asked first, so the answer is waited for here, and likewise
    // for the missing file below.
    ASSERT_TRUE(pump([&] { return opened.count() == 1; }));
    EXPECT_EQ(opened.all()[0].string("path"), "/drives/disk_a/kept.txt");
    dialogs.answer(0);
    QTest::mouseClick(rowView("lost.txt")->openButton, Qt::LeftButton);
    ASSERT_TRUE(pump([&] { return dialogs.shown().size() == 2; }));
    EXPECT_EQ(dialogs.shown()[1].alert.informativeText, "文件不存在或已被删除");
    // The missing upload brought up the dialog and nothing else: no second request to open a
    // location, and no folder opened for either upload.
    EXPECT_EQ(opened.count(), 1u);
    EXPECT_EQ(workspace->opened().size(), 1u);
}

// Many rows: only the lines in sight have row views, reused while scrolling.
TEST_F(TransmitListTest, RowViewsExistOnlyForVisibleLines) {
    auto db = vbtest::storedDatabase();
    // The 400 records go in through a single write, not one write per record as seedCompleted
    // would do.
    ASSERT_TRUE(db->write([&] {
        for (int i = 0; i < 400; ++i) {
            VBM5FileObject o;
            // Even numbers are uploads and odd ones downloads, 200 of each, so both completed
            // sections are long.
            o.isUpload = i % 2 == 0;
            o.fileName = "file" + std::to_string(i) + ".txt";
            o.fileSize = i;
            o.fileTime = kAfternoon;
            o.fileLocation = "/drives/disk_a/file" + std::to_string(i) + ".txt";
            db->add(o);
        }
    }));
    showList(700);
    auto* bar = list->outlineView->verticalScrollBar();
    // 96 for the titles, 240 for the strips and 24000 for the rows: 24336 points. The full height
    // is known although few rows have a view.
    EXPECT_EQ(list->outlineView->contentHeight(), 4 * 24 + 4 * 60 + 400 * 60);
    size_t most = 0;
    // Scrolls page by page and keeps the largest number of row views seen. The limit of 200 steps
    // ends the loop should the bar stop moving, and the check after it then fails.
    for (int i = 0; i < 200 && bar->value() < bar->maximum(); ++i) {
        bar->setValue(bar->value() + bar->pageStep());
        most = std::max(most, list->outlineView->rowViewCount());
    }
    EXPECT_EQ(bar->value(), bar->maximum());
    // A viewport of 700 points can touch at most 13 rows of 60: eleven whole ones and a part at
    // either end. The limit of 14 leaves room for one more.
    EXPECT_LE(most, 14u);
    auto visible = list->outlineView->visibleRowViews();
    ASSERT_FALSE(visible.empty());
    // file399 has an odd number, so it belongs to the downloads, the last section, and it was
    // stored last.
    EXPECT_EQ(visible.back()->item()->fileName, "file399.txt");
}

// The strip alone, over a sub-list it is given.
class SubHeaderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        plat::ui::testing::ensureApplication();
        clock = std::make_unique<plat::testing::VirtualClock>();
        strip = std::make_unique<VBM5TransmitSubHeader>();
        strip->resize(800, 60);
    }
    void TearDown() override {
        // The strip is made after the clock and dropped before it, so it does not outlive the
        // queue and timers it works with.
        strip.reset();
        clock.reset();
    }
    // Builds the strip's section by hand. Rows get a size of 1000 in downloadParam, which is the
    // amount the removal test expects to see taken off the total.
    std::shared_ptr<VBM5TransmitSubHeaderModel> node(int64_t status, int rows, bool upload) {
        auto n = std::make_shared<VBM5TransmitSubHeaderModel>();
        n->status = status;
        n->subHeaderName = "没有正在传输的任务";
        for (int i = 0; i < rows; ++i) {
            auto m = std::make_shared<VBM5TransmitModel>();
            m->isUpload = upload;
            m->downloadParam.fileSize = 1000;
            n->transmitItems.push_back(m);
        }
        return n;
    }
    void post(const char* name, plat::Dict info = {}) {
        plat::NotificationCenter::defaultCenter().post(name, {}, std::move(info));
    }
    std::unique_ptr<plat::testing::VirtualClock> clock;
    std::unique_ptr<VBM5TransmitSubHeader> strip;
};

TEST_F(SubHeaderTest, AppExitAndNetworkBackDriveTheToggle) {
    Recorder all(vbnote::kAllStartOrPause);
    strip->setSubItem(node(0, 2, true));
    post(vbnote::kPrepareForAppExit);  // pauses all
    // An upload strip reacts within the post, so no turn of the queue is needed before counting.
    ASSERT_EQ(all.count(), 1u);
    EXPECT_EQ(all.all()[0].integer("condition"), 1);
    EXPECT_EQ(strip->allPause->text().toStdString(), "全部开始");
    post(vbnote::kPrepareForAppExit);  // already paused: nothing
    EXPECT_EQ(all.count(), 1u);
    // The network coming back starts what was paused: condition 0, and the button offers to pause
    // again.
    post(vbnote::kResumeNetwork);
    ASSERT_EQ(all.count(), 2u);
    EXPECT_EQ(all.all()[1].integer("condition"), 0);
    EXPECT_EQ(strip->allPause->text().toStdString(), "全部暂停");
    // A download strip pauses on the next turn of the main queue; an empty list never.
    strip->setSubItem(node(1, 1, false));
    post(vbnote::kPrepareForAppExit);
    // Still two right after the post, because a download strip puts the pause on the main queue;
    // the third notice comes once the queue has run.
    EXPECT_EQ(all.count(), 2u);
    clock->runUntilIdle();
    ASSERT_EQ(all.count(), 3u);
    EXPECT_EQ(all.all()[2].integer("status"), 1);
    // Status 2 with no rows: there is nothing to pause or start, so neither notice below may add
    // to the count.
    strip->setSubItem(node(2, 0, true));
    post(vbnote::kPrepareForAppExit);
    post(vbnote::kResumeNetwork);
    clock->runUntilIdle();
    EXPECT_EQ(all.count(), 3u);
}

TEST_F(SubHeaderTest, ConfigurationShowsTheQueuesFlags) {
    // The flags are given before the section, and the strip takes them over when it is configured,
    // so the button and the check box start out in the queue's state.
    strip->setQueueState(true, true);
    strip->setSubItem(node(0, 1, true));
    EXPECT_TRUE(strip->autoShutDownAfterTransmit->isChecked());
    EXPECT_EQ(strip->allPause->text().toStdString(), "全部开始");
    Recorder all(vbnote::kAllStartOrPause);
    Recorder shut(vbnote::kIsAutoShutDown);
    QTest::mouseClick(strip->allPause, Qt::LeftButton);  // from "全部开始": start all
    ASSERT_EQ(all.count(), 1u);
    EXPECT_EQ(all.all()[0].integer("condition"), 0);
    // The box was ticked, so this click clears it and the notice carries false.
    QTest::mouseClick(strip->autoShutDownAfterTransmit, Qt::LeftButton);
    ASSERT_EQ(shut.count(), 1u);
    EXPECT_EQ(shut.all()[0].boolean("is"), false);
    Recorder cancel(vbnote::kCancelAllTransmit);
    QTest::mouseClick(strip->allCancel, Qt::LeftButton);
    ASSERT_EQ(cancel.count(), 1u);
    EXPECT_EQ(cancel.all()[0].integer("status"), 0);
}

TEST_F(SubHeaderTest, UploadProgressCountsEachFinishedFileOnce) {
    auto& d = plat::UserDefaults::standard();
    // The strip works from these stored numbers: the total of the uploads, and the bytes of the
    // files finished so far.
    d.setInteger("uploadTotalSizeKey", 1000);
    d.setInteger("currentUpload", 0);
    strip->setSubItem(node(0, 2, true));
    const plat::Dict finished{{"isUpload", true},
                              {"isFinish", true},
                              {"fileSize", 200.0},
                              {"filePath", std::string("/drives/disk_a/a")}};
    post(vbnote::kUpdateUploadAll, finished);
    // The same file path again: a repeated finish notice must not add its 200 bytes a second time.
    post(vbnote::kUpdateUploadAll, finished);
    EXPECT_EQ(d.integer("currentUpload"), 200);
    post(vbnote::kUpdateUploadAll,
         {{"isUpload", true}, {"isFinish", false}, {"bytesTransmitted", int64_t(300)}});
    // The labels follow on the queue. The 200 finished bytes and the 300 of the running file make
    // 500 of 1000, so 50 percent, or 500 on a bar that counts thousandths. The 300 are shown but
    // not stored: "currentUpload" stays at 200.
    clock->runUntilIdle();
    EXPECT_EQ(strip->progressField->text().toStdString(), "当前进度:50%");
    EXPECT_EQ(strip->progressIndicator->value(), 500);
    // Mistyped or missing keys: ignored.
    post(vbnote::kUpdateUploadAll, {{"isUpload", std::string("yes")}});
    post(vbnote::kUpdateUploadAll, {});
    clock->runUntilIdle();
    EXPECT_EQ(d.integer("currentUpload"), 200);
    EXPECT_EQ(strip->progressField->text().toStdString(), "当前进度:50%");
}

TEST_F(SubHeaderTest, DownloadBarNeverMovesBackAndRemovalLowersTheTotals) {
    auto& d = plat::UserDefaults::standard();
    d.setInteger("downloadTotalSize", 2000);
    auto n = node(1, 2, false);
    strip->setSubItem(n);
    // No notice is posted here. The strip picks up the rows' byte counts by itself as time passes,
    // and 1000 of 2000 gives 50 percent.
    n->transmitItems[0]->bytesTransmitted = 1000;
    clock->advance(0.5);
    EXPECT_EQ(strip->progressField->text().toStdString(), "当前进度:50%");
    // 400 of 2000 would be 20 percent; the bar and the text must both hold at 50.
    n->transmitItems[0]->bytesTransmitted = 400;  // e.g. a row restarted from an older offset
    clock->advance(0.5);
    EXPECT_EQ(strip->progressIndicator->value(), 500);
    EXPECT_EQ(strip->progressField->text().toStdString(), "当前进度:50%");
    // Removing an unfinished download lowers its whole size; a finished one changes nothing.
    post(vbnote::kStopCertainTask, {{"item", n->transmitItems[1]}});
    // The removed row was 1000 bytes long, which leaves 2000 - 1000. Neither the finished row nor
    // the item of the wrong type below changes that.
    EXPECT_EQ(d.integer("downloadTotalSize"), 1000);
    n->transmitItems[0]->isFinish = true;
    post(vbnote::kStopCertainTask, {{"item", n->transmitItems[0]}});
    post(vbnote::kStopCertainTask, {{"item", std::string("not a row")}});
    EXPECT_EQ(d.integer("downloadTotalSize"), 1000);
}

TEST_F(SubHeaderTest, ClearAsksFirstAndNamesTheDirection) {
    plat::ui::testing::DialogScript dialogs([](const std::string& what) { FAIL() << what; });
    Recorder clear(vbnote::kClearAllRecords);
    // Status 3 is the same for both directions, and the rows alone are marked as uploads here. The
    // "isUpload" flag in the notice therefore has to come from them.
    auto n = node(3, 2, true);
    strip->setSubItem(n);
    EXPECT_FALSE(strip->allPause->isVisibleTo(strip.get()));
    dialogs.answerTitled("取消");
    QTest::mouseClick(strip->clearAllRecords, Qt::LeftButton);
    clock->runUntilIdle();
    EXPECT_EQ(clear.count(), 0u);
    dialogs.answerTitled("确定");
    QTest::mouseClick(strip->clearAllRecords, Qt::LeftButton);
    // The notice goes out after the dialog has been answered, so the queue has to run before
    // counting.
    clock->runUntilIdle();
    ASSERT_EQ(clear.count(), 1u);
    EXPECT_EQ(clear.all()[0].boolean("isUpload"), true);
    ASSERT_EQ(dialogs.shown().size(), 2u);
    EXPECT_EQ(dialogs.shown()[0].alert.messageText, "提醒");
    EXPECT_EQ(dialogs.shown()[0].alert.informativeText, "确定要清除所有记录吗？");
    EXPECT_EQ(dialogs.shown()[0].alert.buttons, (std::vector<std::string>{"确定", "取消"}));
}

// The outline brought up to date in place must hold the lines, positions and height that
// building it afresh from the same rows gives, whatever the rows did: grew, shrank, moved.
TEST(TransmitOutlineTest, RowsUpdatedInPlaceMatchLinesBuiltAfresh) {
    plat::ui::testing::ensureApplication();
    using Rows = std::array<std::vector<VBM5TransmitModelPtr>, 4>;
    using Line = VBM5TransmitOutlineView::Line;
    // Lines are compared by model pointer below, so every row needs an object of its own; a shared
    // one would hide a row in the wrong place.
    auto fresh = [] { return std::make_shared<VBM5TransmitModel>(); };
    auto some = [&](int n) {
        std::vector<VBM5TransmitModelPtr> v;
        for (int i = 0; i < n; ++i) {
            v.push_back(fresh());
        }
        return v;
    };
    // The second section is folded: its title only.
    const std::array<bool, 4> folded{false, true, false, false};
    auto build = [&](VBM5TransmitOutlineView& o, const Rows& rows) {
        std::vector<Line> lines;
        for (int s = 0; s < 4; ++s) {
            lines.push_back({Line::Header, s, nullptr, 0, 24});
            // A folded section keeps its title but loses its strip along with its rows.
            if (folded[s]) {
                continue;
            }
            lines.push_back({Line::SubHeader, s, nullptr, 0, 60});
            for (const auto& m : rows[s]) {
                lines.push_back({Line::Row, s, m, 0, 60});
            }
        }
        o.setLines(std::move(lines));
    };
    // Describes the sections the way updateRows takes them. Null means folded, while a pointer to
    // an empty vector means open without rows, where the strip stays. The pointers lead into the
    // caller's rows, which must live until the update is done.
    auto shown = [&](const Rows& rows) {
        std::array<const std::vector<VBM5TransmitModelPtr>*, 4> p{};
        for (int s = 0; s < 4; ++s) {
            p[s] = folded[s] ? nullptr : &rows[s];
        }
        return p;
    };
    struct Case {
        const char* what;
        std::function<void(Rows&)> change;
    };
    const Case cases[] = {
        {"nothing", [](Rows&) {}},
        {"rows added at the end of the first section",
         [&](Rows& r) {
             // Forty rows add 2400 points in front of the later sections, whose lines all have to
             // move down.
             auto more = some(40);
             r[0].insert(r[0].end(), more.begin(), more.end());
         }},
        {"rows added at the end of the last section",
         [&](Rows& r) { r[3].push_back(fresh()); }},
        {"a row added at the front", [&](Rows& r) { r[2].insert(r[2].begin(), fresh()); }},
        {"a row removed in the middle", [](Rows& r) { r[0].erase(r[0].begin() + 2); }},
        {"the last section emptied", [](Rows& r) { r[3].clear(); }},
        {"a row moved up", [](Rows& r) { std::swap(r[0][1], r[0][3]); }},
        {"every section changed at once",
         [&](Rows& r) {
             // The open sections change by -60, -60 and +60 points in one update, so a line's new
             // position depends on the changes in the sections above it as well as its own. The
             // folded section grows without adding height.
             r[0].pop_back();
             r[1].push_back(fresh());  // folded: no lines
             r[2].erase(r[2].begin());
             r[3].push_back(fresh());
         }},
        {"all emptied", [](Rows& r) { r = Rows{}; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // New rows for each case, so that no change carries over into the next.
        Rows rows{some(6), some(3), some(2), some(2)};
        VBM5TransmitOutlineView updated, rebuilt;
        updated.resize(800, 400);
        rebuilt.resize(800, 400);
        // One outline is built from the old rows and then updated; the other sees only the changed
        // rows. They must end up the same.
        build(updated, rows);
        c.change(rows);
        updated.updateRows(shown(rows));
        build(rebuilt, rows);
        // ASSERT, because the loop indexes both lists with one counter and would run past the end
        // of a shorter one.
        ASSERT_EQ(updated.lines().size(), rebuilt.lines().size());
        for (size_t i = 0; i < rebuilt.lines().size(); ++i) {
            const Line& a = updated.lines()[i];
            const Line& b = rebuilt.lines()[i];
            EXPECT_EQ(a.kind, b.kind) << "line " << i;
            EXPECT_EQ(a.section, b.section) << "line " << i;
            EXPECT_EQ(a.model, b.model) << "line " << i;
            EXPECT_EQ(a.y, b.y) << "line " << i;
            EXPECT_EQ(a.height, b.height) << "line " << i;
        }
        EXPECT_EQ(updated.contentHeight(), rebuilt.contentHeight());
        // Equal lines are not enough: the scroll range and the number of views on screen have to
        // follow the update too.
        EXPECT_EQ(updated.verticalScrollBar()->maximum(), rebuilt.verticalScrollBar()->maximum());
        EXPECT_EQ(updated.visibleRowViews().size(), rebuilt.visibleRowViews().size());
    }
}

TEST(TransmitSpeedTest, ThreeMillionBytesOverTwoSecondsReadsOnePointFiveMB) {
    VBTransmitTask t;
    // The start is a fixed point in time and the end is passed in, so the result does not depend
    // on the machine's speed. 3000000 bytes over 2 s is 1500000 a second.
    t.date = std::chrono::steady_clock::time_point{};
    t.add(3'000'000, t.date + std::chrono::seconds(2));
    EXPECT_EQ(t.speed, VBTransmitTask::formatByteCount(1'500'000));
    // Megabytes of 1000000 bytes are used here; with units of 1024 the same speed would read 1.4
    // MB.
    EXPECT_EQ(t.speed, "1.5 MB");
}

}  // namespace
}  // namespace transfertest
