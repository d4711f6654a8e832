/*
 * Drives the backup folder list window for tests as a user would, by real clicks on its widgets,
 * and reads the results back from cells, HUD and stored records. Everything runs on the virtual
 * clock, so each action queues its work and then settles the clock before the test looks. Stored
 * hours and folders have to be in place before the window opens, because opening may already start
 * a waiting folder.
 */
#include "tests/backup/ui/BackupListFixture.h"

#include <QLabel>
#include <QTest>

#include <ctime>

#include "backup/VBBackupManager.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/testing/UiTesting.h"
#include "session/ui/KKProgressHUD.h"

namespace backuptest {

void BackupListFixture::SetUp() {
    plat::ui::testing::ensureApplication();
    BackupFixture::SetUp();
    dialogs = std::make_unique<plat::ui::testing::DialogScript>(
        [](const std::string& what) { ADD_FAILURE() << "unexpected dialog: " << what; });
    // Midday, so a test that sets no hour of its own doesn't depend on the real time of day.
    setHour(12);
}

void BackupListFixture::TearDown() {
    closeList();
    dialogs.reset();
    if (clock && box) {
        // A run held by a stalled upload could not end, so faults and stalls go before the wait.
        box->clearFaults();
        box->releaseStalls();
        // Let a run under way end before the box goes (the engine belongs to the context).
        waitIdle(60);
    }
    BackupFixture::TearDown();
}

void BackupListFixture::setHour(int hour) {
    std::tm t{};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 2;
    t.tm_mday = 10;
    t.tm_hour = hour;
    t.tm_min = 30;
    // Lets mktime work out daylight saving, so the hour stays the local one: setHour(22) gives
    // 22:30.
    t.tm_isdst = -1;
    clock->setWallTime(std::chrono::system_clock::from_time_t(std::mktime(&t)));
}

// Writes the defaults only; a list already open follows once kAutoBackupTimeChanged is posted.
void BackupListFixture::setHours(const char* start, const char* end) {
    auto& d = plat::UserDefaults::standard();
    d.setString("backupStartTime", start);
    d.setString("backupEndTime", end);
}

void BackupListFixture::open() {
    wc = VBM5BaseWindowController::create<VBM5AutoBackupWindowController>();
    wc->window()->resize(820, 520);
    wc->showWindow();
    settle();
}

void BackupListFixture::closeList() {
    if (wc) {
        wc->close();
        // Work queued by closing runs while the controller still exists; the second settle runs
        // what its release leaves behind.
        settle();
        wc.reset();
        settle();
    }
}

VBBackupStatusView* BackupListFixture::status(int row) {
    return dynamic_cast<VBBackupStatusView*>(
        table()->cellWidget(row, VBM5AutoBackupViewController::statusColumn));
}

VBBackupOperationView* BackupListFixture::ops(int row) {
    return dynamic_cast<VBBackupOperationView*>(
        table()->cellWidget(row, VBM5AutoBackupViewController::operationColumn));
}

VBBackupTimeView* BackupListFixture::time(int row) {
    return dynamic_cast<VBBackupTimeView*>(
        table()->cellWidget(row, VBM5AutoBackupViewController::backupTimeColumn));
}

std::string BackupListFixture::statusText(int row) {
    auto* s = status(row);
    // A missing cell gives a text that fails the comparison instead of a null dereference.
    return s ? s->nameLabel->text().toStdString() : "<no cell>";
}

int64_t BackupListFixture::stored(const VBBackupModel& m) {
    auto s = storedFolder(m.modelID);
    return s ? s->backStatus : 0;
}

VBBackupModel BackupListFixture::folder(const std::string& name, int64_t state, int files,
                                        size_t size) {
    const std::string root = localFolder(name);
    for (int i = 0; i < files; ++i) {
        writeFile(root + "/f" + std::to_string(i) + ".bin", randomBytes(size, unsigned(i + 7)));
    }
    return addFolder(root, state);
}

void BackupListFixture::choose(const std::string& path, std::optional<int> alertAnswer) {
    // Queued before the click, since the panel and alert take their answers while the click is
    // handled.
    dialogs->choosePaths({path});
    if (alertAnswer) {
        dialogs->answer(*alertAnswer);
    }
    QTest::mouseClick(list()->addBackupFolder, Qt::LeftButton);
    settle();
}

void BackupListFixture::press(QPushButton* b) {
    // A failed assertion leaves only this helper; the calling test carries on.
    ASSERT_TRUE(b);
    ASSERT_TRUE(b->isEnabled()) << b->objectName().toStdString();
    QTest::mouseClick(b, Qt::LeftButton);
    settle();
}

std::string BackupListFixture::hudText() {
    auto* hud = KKProgressHUD::existingInstance();
    if (!hud || !hud->displaying()) {
        return "";
    }
    return hud->label()->text().toStdString();
}

bool BackupListFixture::hudShows() {
    auto* hud = KKProgressHUD::existingInstance();
    return hud && hud->displaying();
}

bool BackupListFixture::waitIdle(double seconds) {
    auto& engine = VBBackupManager::sharedInstance();
    // Paused also ends the wait. 60 seconds become 120 steps of 0.5.
    return advanceUntil([&] { return engine.runState() != VBBackupManager::RunState::Running; },
                        0.5, int(seconds * 2));
}

}  // namespace backuptest
