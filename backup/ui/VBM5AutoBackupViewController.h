#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "backup/VBBackupModel.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/VBM5BaseViewController.h"

class QLabel;
class QPushButton;
class VBBackupListTable;
class VBM5BackupTimeWindowController;
class VBM5BaseWindowController;

// The content of the window "自动备份": the backup folders of the current user on the current
// box (at most 10), each row with its name, last backup time, state and buttons; adding and
// deleting folders; pause, restart and "open on the box" of a row; the backup hours and their
// window. It is also where full backups begin: it writes state 1 into one waiting folder and
// binds that row, whose status cell hands the folder to the engine.
//
// Start rules, at most one folder per event:
//   opening      - first waiting row, none running or paused, start <= hour < end;
//   adding       - the new folder, none running or paused, start <= hour <= end, else it waits;
//   new hours    - first waiting row, none running or paused, start <= hour <= end;
//   a run ended or a running folder was removed - first waiting row, start <= hour < end.
// The rows are copies of the stored records; every decision reads the stored state (the engine
// writes pauses, restarts and ends into the records itself).
//
// Opening shows the hours and leaves the daily reminder as it is. Observations last from the
// view's loading until its window closes or the controller goes; replies of the box that come
// after that touch nothing. Main thread only.
class VBM5AutoBackupViewController : public VBM5BaseViewController {
  public:
    VBM5AutoBackupViewController();
    ~VBM5AutoBackupViewController() override;

    // --- actions and events (public for the window controller and tests) ---
    void addbackupFolder();
    void setupBackupTime();
    void operation(int64_t code, const VBBackupModel& item);
    void fetchNewBackupTime();
    void certainTaskFinished();
    void transmitStopped(const std::string& backupPath);
    void manualBackupBegin(const std::string& backupPath);
    void networkOffLine();

    const std::vector<VBBackupModel>& dataSource() const { return dataSource_; }
    const std::shared_ptr<VBM5BackupTimeWindowController>& backupTimeWindowController() const {
        return backupTimeWindowController_;
    }

    // The message shown when the chosen folder cannot be read by this user.
    static constexpr const char* kUnreadableFolderText = "无法读取该文件夹，请选择其他文件夹";

    QLabel* titleLabel = nullptr;
    QLabel* titleDescLabel = nullptr;
    QPushButton* addBackupFolder = nullptr;
    QPushButton* setupBackupTimeButton = nullptr;  // objectName "setupBackupTime"
    QLabel* backupTimeDescLabel = nullptr;
    // One line per folder; its texts and buttons are real children (accessible).
    VBBackupListTable* tableView = nullptr;
    // Column positions of the table (folderNameColumn, backupTimeColumn, statusColumn, then
    // the buttons).
    static constexpr int folderNameColumn = 0;
    static constexpr int backupTimeColumn = 1;
    static constexpr int statusColumn = 2;
    static constexpr int operationColumn = 3;

  protected:
    QWidget* loadView() override;
    void viewDidLoad() override;

  private:
    void registerNotifications();
    void endObservations();
    void setupSubViews();
    void showHours();
    void loadRows();
    // Binds the four cells of a row to its record (the status cell may start the engine).
    void bindRow(int row);
    void insertRow(int row);
    void removeRow(int row);
    void addFolderAtPath(const std::string& path);
    void deleteFolder(const VBBackupModel& item);
    void openOnTheBox(const VBBackupModel& item);
    // The stored state of a row (its copy's when the record is gone).
    int64_t storedState(size_t row) const;
    bool anyRunningOrPaused() const;
    int firstWaitingRow() const;
    // Writes state 1 (and the backup time now unless keepTime) into a row and binds it.
    void startRow(int row, bool keepTime);
    int rowOfPath(const std::string& backupPath) const;
    void removeAllUserNotifications();
    void showHUD(const std::string& text, double seconds);
    void closeListWindow();
    void windowWillClose(VBM5BaseWindowController* closing);

    std::vector<VBBackupModel> dataSource_;
    std::shared_ptr<VBM5BackupTimeWindowController> backupTimeWindowController_;
    std::vector<plat::ObserverToken> observers_;
};
