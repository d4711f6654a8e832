// The transfer list with a row in every state, the task window with three batches and the
// same-name window on a real X server (a private Xvfb this test starts), read back from the
// screen and kept under <build>/artifacts as "xvfb_*.png". Skipped when Xvfb is not installed.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "platform/foundation/UserDefaults.h"
#include "platform/system/SystemShutdown.h"
#include "platform/ui/testing/UiTesting.h"
#include "platform/workspace/Workspace.h"
#include "session/VBDeviceResults.h"
#include "session/VBM5DeviceEntity.h"
#include "tests/support/PlatformFakes.h"
#include "tests/support/XvfbScreen.h"
#include "tests/transfer/ui/TaskFixture.h"
#include "transfer/VBTaskControlManager.h"
#include "transfer/VBTransferNotifications.h"
#include "transfer/VBTransferTask.h"
#include "transfer/VBTransmittingItem.h"
#include "transfer/ui/VBM5TransmitSubHeader.h"
#include "transfer/ui/VBM5TransmitView.h"
#include "transfer/ui/VBM5TransmitViewController.h"
#include "transfer/ui/VBRepeatFileWarnWindowController.h"
#include "transfer/ui/VBTaskProcessWindowController.h"

namespace transfertest {
namespace {

using Fault = boxsim::BoxSim::Fault;

using vbtest::grabScreen;
using vbtest::painted;

// Drives real windows on top of the simulated box and the hand-stepped clock that TaskFixture
// supplies. A test seeds records or files, starts transfers, pumps until the state it wants is
// reached, then checks label texts or row counts and grabs the window from the screen. The X
// server is shared by the whole suite, while the transfer list belongs to one test and stays null
// in those that don't build it. The helpers find rows by file name among the visible ones, so a
// row must be on screen to be checked or clicked.
class TransferXvfbScreens : public TaskFixture {
  protected:
    static void SetUpTestSuite() { vbtest::startXvfbScreen("1280x1200x24"); }
    static void TearDownTestSuite() { vbtest::stopXvfbScreen(); }
    void SetUp() override {
        // The skip returns before the base SetUp has run, yet gtest still calls TearDown, which is
        // why TearDown repeats this test before calling the base.
        if (!vbtest::xvfbScreenRunning()) {
            GTEST_SKIP() << "Xvfb is not installed or did not start";
        }
        ASSERT_EQ(QGuiApplication::platformName(), "xcb");
        // Fixes local time to UTC, so kAfternoon reads as 15:00 on any machine; tzset makes the C
        // library take up the new value.
        setenv("TZ", "UTC", 1);
        tzset();
        TaskFixture::SetUp();
    }
    void TearDown() override {
        // The list goes first, while the fixture it was built on is still up.
        if (list) {
            list->view()->close();
        }
        list.reset();
        if (vbtest::xvfbScreenRunning()) {
            TaskFixture::TearDown();
        }
    }

    std::string lastLocal;  // the local file of the upload added last
    // Creates the local file and posts its upload to /drives/disk_a/up. Each call overwrites
    // lastLocal, so a caller that needs the path later must copy it before the next call.
    void addUpload(const std::string& name, size_t size) {
        VBUploadFileParam p;
        p.originPath = "/drives/disk_a/up/" + name;
        p.path = encoded(p.originPath);
        p.localPath = makeLocalFile(name, size, 3);
        lastLocal = p.localPath;
        p.append = "yes";
        p.enable_md5 = "no";
        p.mtime = "1600000000.000000";
        p.temp_suffix = p.mtime;
        VBTransferTask::upload(p).post();
    }
    // Returns null when no visible row has the name. Callers look the row up afresh each time
    // instead of keeping the pointer.
    VBM5TransmitView* rowView(const std::string& name) {
        for (auto* v : list->outlineView->visibleRowViews()) {
            if (v->item() && (v->item()->docName == name || v->item()->fileName == name)) {
                return v;
            }
        }
        return nullptr;
    }
    // Failure text for the waits: list number, colon, names, equals sign, status, then "v" if the
    // row is visible.
    std::string describe() {
        std::string out;
        for (int s = 0; s < 4; ++s) {
            for (auto& m : list->controller()->list(s).transmitItems) {
                out += std::to_string(s) + ":" + m->docName + m->fileName + "=" +
                       std::to_string(m->status) + (rowView(m->docName) ? "v " : " ");
            }
        }
        return out;
    }
    // Gives -1 while the row is not visible, so a wait on a status just keeps pumping until the
    // row appears.
    int64_t statusOf(const std::string& name) {
        auto* v = rowView(name);
        return v ? v->item()->status : -1;
    }

    std::shared_ptr<VBM5TransmitViewController> list;
};

// 2026-03-04 15:00 UTC.
constexpr double kAfternoon = 1772636400;

// Uploads running, waiting, paused and failed, downloads paused and waiting, finished uploads
// and downloads with their sizes, times and locations.
TEST_F(TransferXvfbScreens, ListWithEveryRowState) {
    VBM5DeviceEntity::sharedEntity().setDiskList({[] {
        VBCertainDiskInfoResult d;
        d.disk_type = "disk_a";
        d.disk_path = "/drives/disk_a";
        d.disk_nickname = "照片盘";
        return d;
    }()});
    plat::Workspace::install(std::make_shared<plat::FakeWorkspace>());
    // Seeded before the controller is created, so these records already exist when it starts.
    seedRecord("first.zip", false, 2, 1, 8'000'000, 2'000'000);
    seedRecord("第二个下载.pdf", false, 2, 2, 5'000'000, 0);
    seedCompleted("照片.jpg", true, 1'536'000, kAfternoon, "/drives/disk_a/相册/照片.jpg");
    seedCompleted("歌.mp3", false, 2'048'000, kAfternoon, downloads() + "/歌.mp3");
    list = VBM5BaseViewController::create<VBM5TransmitViewController>(
        std::make_shared<plat::FakeSystemShutdown>());
    // Tall enough to show many rows at once, yet within the 1280x1200 screen, since both rowView
    // and the grab depend on what is visible.
    list->view()->resize(900, 1100);
    list->view()->move(0, 0);
    list->view()->show();
    clock->runUntilIdle();
    // Four uploads; the box holds the first part way, so it stays running.
    box->addFault(Fault::stallAfter("upload", 200'000, -1));
    // Order matters: the first upload added takes the turn. At 4'000'000 it is far larger than the
    // 200'000 stall point, so it is held a twentieth of the way in.
    addUpload("paused.mp4", 4'000'000);
    addUpload("refused.bin", 500'000);
    const std::string refusedLocal = lastLocal;
    addUpload("running.bin", 20'000'000);
    addUpload("waiting.txt", 300'000);
    // Waiting for the stalled request as well as the status makes sure the pause hits an upload
    // already in progress.
    ASSERT_TRUE(pump([&] {
        return statusOf("paused.mp4") == VBTransmitStatusRunning && box->stalledRequests() == 1;
    })) << describe();
    // Pausing it hands the turn to the next, whose local file has gone meanwhile: it fails;
    // the one after runs.
    box->clearFaults();
    // Must come before the click, because the pause passes the turn to this upload at once.
    std::filesystem::remove(refusedLocal);
    QTest::mouseClick(rowView("paused.mp4")->pauseButton, Qt::LeftButton);
    ASSERT_TRUE(pump([&] { return statusOf("refused.bin") == VBTransmitStatusFailed; }))
        << describe();
    box->clearFaults();
    // Holds running.bin at 200'000 of 20'000'000, so it cannot finish and let waiting.txt start
    // before the texts are read.
    box->addFault(Fault::stallAfter("upload", 200'000, -1));
    ASSERT_TRUE(pump([&] {
        return statusOf("running.bin") == VBTransmitStatusRunning && box->stalledRequests() >= 1;
    })) << describe();
    clock->advance(2);
    clock->runUntilIdle();
    // On failure the row's own display content is printed too, which tells a wrong text from a
    // label that was not refreshed.
    EXPECT_EQ(rowView("refused.bin")->contentField->text().toStdString(), "上传失败，请重试")
        << rowView("refused.bin")->row()->display().content << "|" << describe();
    EXPECT_EQ(rowView("waiting.txt")->contentField->text().toStdString(), "等待传输");
    EXPECT_EQ(rowView("paused.mp4")->contentField->text().toStdString(), "已暂停");
    // A low bar that catches a blank window; no stored picture is compared.
    EXPECT_GT(painted(grabScreen(list->view(), "transfer_list_every_state")), 100);
    // The rule is removed before the held requests are let go, so what follows does not stall
    // again.
    box->clearFaults();
    box->releaseStalls();
}

TEST_F(TransferXvfbScreens, TaskWindowWithThreeBatches) {
    putSized("/drives/disk_a/片/大文件.bin", 3'000'000);
    putSized("/drives/disk_a/片/b1.jpg", 500'000);
    putSized("/drives/disk_a/片/b2.jpg", 400'000);
    putSized("/drives/disk_a/片/c.mov", 900'000);
    // No file is put on disk_b here, so its target folder is made by hand.
    std::filesystem::create_directories(box->localPath("/drives/disk_b/影片"));
    auto wc = VBM5BaseWindowController::create<VBTaskProcessWindowController>();
    wc->showWindow();
    auto& m = VBTaskControlManager::sharedInstance();
    m.startTaskWithTaskDict(
        batch("copy", "/drives/disk_a/片", "/drives/disk_a/备份", {"大文件.bin"}));
    m.startTaskWithTaskDict(
        batch("move", "/drives/disk_a/片", "/drives/disk_a/相册", {"b1.jpg", "b2.jpg"}));
    m.startTaskWithTaskDict(batch("copy", "/drives/disk_a/片", "/drives/disk_b/影片", {"c.mov"}));
    Recorder info("VBTaskInfoNotification");
    ASSERT_TRUE(pump([&] { return info.count() > 0; }));
    // Rows stand for batches, not files: four files in three batches give 3. The height below is
    // only meaningful for that count, hence the assert.
    ASSERT_EQ(wc->vc()->dataSource().size(), 3u);
    EXPECT_EQ(wc->window()->height(), 156);
    EXPECT_GT(painted(grabScreen(wc->window(), "task_window_three_batches")), 100);
    wc->window()->close();
}

TEST_F(TransferXvfbScreens, SameNameWindow) {
    auto wc = VBM5BaseWindowController::create<VBRepeatFileWarnWindowController>();
    // The choice is not under test, so the callback does nothing.
    wc->setTypeBlock([](int64_t) {});
    wc->showWindow();
    // Found by object name, so renaming the label means changing this line too.
    EXPECT_EQ(wc->window()->findChild<QLabel*>("titleLabel")->text().toStdString(),
              "如果目标路径中有同名文件，将执行以下操作");
    EXPECT_GT(painted(grabScreen(wc->window(), "repeat_file_warn_window")), 100);
    wc->window()->close();
}

}  // namespace
}  // namespace transfertest
