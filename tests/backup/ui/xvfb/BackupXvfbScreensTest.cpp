// The backup windows on a real X server (a private Xvfb this test starts), read back from the
// screen into <build>/artifacts/xvfb_backup_*.png: the list in its five states, the duplicate
// refusal on the list and the hours window. Skipped when Xvfb is not installed.

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QLabel>

#include "backup/VBBackupManager.h"
#include "backup/ui/VBM5BackupTimeWindowController.h"
#include "tests/backup/ui/BackupListFixture.h"
#include "tests/support/XvfbScreen.h"

namespace backuptest {
namespace {

using Fault = boxsim::BoxSim::Fault;
using vbtest::grabScreen;
using vbtest::painted;

class BackupXvfbScreens : public BackupListFixture {
  protected:
    static void SetUpTestSuite() { vbtest::startXvfbScreen("1024x768x24"); }
    static void TearDownTestSuite() { vbtest::stopXvfbScreen(); }
    void SetUp() override {
        if (!vbtest::xvfbScreenRunning()) {
            GTEST_SKIP() << "Xvfb is not installed or did not start";
        }
        ASSERT_EQ(QGuiApplication::platformName(), "xcb");
        BackupListFixture::SetUp();
    }
};

TEST_F(BackupXvfbScreens, TheListTheDuplicateAndTheHours) {
    setHours("0", "24");
    auto& engine = VBBackupManager::sharedInstance();
    VBBackupModel done = folder("照片", VBBackupStatusRunning, 1, 10);
    engine.startBackupWithModel(done);
    ASSERT_TRUE(waitIdle());
    box->addFault(Fault::status("get_info", 500, 5));
    VBBackupModel failed = folder("Documents", VBBackupStatusRunning, 1, 10);
    engine.startBackupWithModel(failed);
    ASSERT_TRUE(waitIdle());
    box->clearFaults();
    folder("工作资料 2026 第一季度 项目文件夹", VBBackupStatusPaused, 1, 10);
    box->addFault(Fault::stallAfter("upload", 20000));
    folder("Music", VBBackupStatusRunning, 2, 100000);
    folder("Videos", VBBackupStatusWaiting, 1, 10);
    open();
    ASSERT_TRUE(waitUntil([&] { return statusText(3).rfind("当前进度:", 0) == 0; }));
    vbtest::paintFor(300);
    EXPECT_GT(painted(grabScreen(wc->window(), "backup_list_five_states")), 100);

    choose(done.backupPath);
    ASSERT_TRUE(hudShows());
    clock->advance(0.3);  // faded in, still shown
    vbtest::paintFor(300);
    EXPECT_GT(painted(grabScreen(wc->window(), "backup_list_duplicate")), 100);
    clock->advance(1.1);

    list()->setupBackupTime();
    settle();
    vbtest::paintFor(300);
    EXPECT_GT(painted(grabScreen(list()->backupTimeWindowController()->window(), "backup_hours")),
              100);
}

}  // namespace
}  // namespace backuptest
