#pragma once

#include <cstdint>
#include <string>

#include <QWidget>

#include "backup/VBBackupModel.h"

class QLabel;

// The state cell of a backup list row: a picture and a text for the folder's state, and the
// join between the list and the full backup engine. Bound to a running row it hands the folder
// to the engine (startBackupWithModel: nothing new when the engine holds it already); bound to a
// paused row it lets the engine hold it (setModel). For those two states it installs the
// engine's report callbacks, so the last cell bound to a running or paused row shows the
// progress texts, the pause ("已暂停") and the end ("完成" or "失败").
//
// The engine writes the end of a run into the record and announces it ("backupTaskFinished",
// "addFileObserver") itself, also while the list's window is closed; the callbacks only change
// this cell, hold it weakly and run on the main queue, so a report after the cell is gone
// touches nothing. Main thread only.
class VBBackupStatusView : public QWidget {
  public:
    explicit VBBackupStatusView(QWidget* parent = nullptr);

    // Binding, called by the list in this order.
    void setItem(const VBBackupModel& item);
    void setStatus(int64_t status);
    // The end report's change of this cell: text and picture of state 2 or 3.
    void updateStatus(int64_t status);
    // A removal asked of the engine is under way: the cell says so until the row goes.
    void showRemoving();

    int64_t status() const { return status_; }
    const VBBackupModel& item() const { return item_; }
    // The name of the picture shown ("tran_che", "done", ...).
    const std::string& pictureName() const { return picture_; }

    // Texts and pictures by state ("" for a state without one).
    static std::string textForStatus(int64_t status);
    static std::string pictureForStatus(int64_t status);

    QLabel* iconView = nullptr;
    QLabel* nameLabel = nullptr;

  private:
    void setPicture(const std::string& name);
    void setText(const std::string& text);
    void installReports();

    int64_t status_ = 0;
    VBBackupModel item_;
    std::string picture_;
};
