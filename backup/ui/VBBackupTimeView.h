#pragma once

#include <QWidget>

#include "backup/VBBackupModel.h"
#include "platform/foundation/NotificationCenter.h"

class QLabel;

// The last-backup-time cell of a backup list row. From its first binding on it follows
// "backupTaskFinished": the end of a run of the same folder (same modelID, still stored) shows
// that run's time. Main thread only.
class VBBackupTimeView : public QWidget {
  public:
    explicit VBBackupTimeView(QWidget* parent = nullptr);

    void setModel(const VBBackupModel& model);
    const VBBackupModel& model() const { return model_; }

    QLabel* timeLabel = nullptr;

  private:
    void backupTaskFinished(const plat::Notification& n);

    VBBackupModel model_;
    bool bound_ = false;
    plat::ObserverToken finished_;
};
