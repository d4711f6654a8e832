#pragma once

#include <QPushButton>

#include <memory>
#include <string>

#include "backup/ui/VBBackupListTable.h"
#include "backup/ui/VBBackupOperationView.h"
#include "backup/ui/VBBackupStatusView.h"
#include "backup/ui/VBBackupTimeView.h"
#include "backup/ui/VBM5AutoBackupWindowController.h"
#include "platform/ui/testing/DialogScript.h"
#include "tests/backup/support/BackupFixture.h"

namespace backuptest {

// The backup fixture (boxsim, logged-in user, default database, virtual clock) with the
// application for widgets and the folder list window at hand.
class BackupListFixture : public BackupFixture {
  protected:
    void SetUp() override;
    void TearDown() override;

    // The wall clock at hh:30 of a fixed day (local time).
    void setHour(int hour);
    void setHours(const char* start, const char* end);
    // A new list window, shown, its opening work done.
    void open();
    // Drops the list window (as the main window does when it closes).
    void closeList();
    void settle() { clock->runUntilIdle(); }

    VBBackupListTable* table() { return list()->tableView; }
    std::shared_ptr<VBM5AutoBackupViewController> list() { return wc->vc(); }
    int rows() { return table()->rowCount(); }
    VBBackupStatusView* status(int row);
    VBBackupOperationView* ops(int row);
    VBBackupTimeView* time(int row);
    std::string statusText(int row);
    // The stored state of a folder (0 when gone).
    int64_t stored(const VBBackupModel& m);
    // A folder with a few files, stored in `state`.
    VBBackupModel folder(const std::string& name, int64_t state, int files = 3, size_t size = 2000);
    // Chooses `path` in the add panel; `alertAnswer`: the button that answers the alert that
    // follows the panel.
    void choose(const std::string& path, std::optional<int> alertAnswer = std::nullopt);
    // Presses a row's button and runs the main queue.
    void press(QPushButton* b);
    // The text of the shared HUD while it shows, "" when none shows.
    std::string hudText();
    bool hudShows();
    // Runs virtual time until the engine holds no folder (bounded).
    bool waitIdle(double seconds = 300);

    std::shared_ptr<VBM5AutoBackupWindowController> wc;
    std::unique_ptr<plat::ui::testing::DialogScript> dialogs;
};

}  // namespace backuptest
