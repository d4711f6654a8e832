#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <QWidget>

#include "backup/VBBackupModel.h"
#include "platform/foundation/NotificationCenter.h"

class QPushButton;

// The buttons cell of a backup list row: 暂停/开始, 删除 and 打开, turned into operation codes for
// the list's handler (1 pause, 2 restart, 3 delete, 4 open on the box). Which buttons are on
// follows the row's state at binding, the engine's first progress report of an upload for this
// folder ("backupTaskRealStart": pause and delete on) and the end of its run
// ("backupTaskFinished": pause off, delete on, open on when done). Events of other folders change
// nothing. Main thread only.
class VBBackupOperationView : public QWidget {
  public:
    explicit VBBackupOperationView(QWidget* parent = nullptr);
    ~VBBackupOperationView() override;

    enum Code : int64_t { kPause = 1, kRestart = 2, kDelete = 3, kOpen = 4 };
    using Handler = std::function<void(int64_t code, const VBBackupModel& item)>;

    void setItem(const VBBackupModel& item);
    // The list's handler (a copy is kept); empty: the buttons send nothing.
    Handler operation;

    void pauseBackup();
    void deleteBackup();
    void openBackup();

    const VBBackupModel& item() const { return item_; }
    const std::string& backupPath() const { return backupPath_; }

    QPushButton* transmitButton = nullptr;
    QPushButton* deleteButton = nullptr;
    QPushButton* openButton = nullptr;

  private:
    void endObservations();
    void realStart(const plat::Notification& n);
    void taskFinished(const plat::Notification& n);

    VBBackupModel item_;
    std::string backupPath_;
    plat::ObserverToken realStart_;
    plat::ObserverToken finished_;
};
