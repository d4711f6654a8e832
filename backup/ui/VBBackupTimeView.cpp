/*
 * Shows when a folder was last backed up and updates that time when a run of the same folder ends.
 * setModel stores the row's model and subscribes on the first binding; backupTaskFinished then
 * filters the events by modelID and copies the new time and state into the stored model.
 */
#include "backup/ui/VBBackupTimeView.h"

#include <QHBoxLayout>
#include <QLabel>

#include "backup/VBBackupNotifications.h"

VBBackupTimeView::VBBackupTimeView(QWidget* parent) : QWidget(parent) {
    setObjectName("backupTimeCell");
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 2, 4, 2);
    timeLabel = new QLabel(this);
    timeLabel->setObjectName("timeLabel");
    row->addWidget(timeLabel);
}

void VBBackupTimeView::setModel(const VBBackupModel& model) {
    model_ = model;
    bound_ = true;
    timeLabel->setText(QString::fromStdString(model.backupTime));
    timeLabel->setAccessibleName(timeLabel->text());
    // One subscription serves every later binding, because the handler compares against model_ as
    // it is when the event arrives.
    if (!finished_.active()) {
        finished_ = plat::NotificationCenter::defaultCenter().addObserver(
            vbbackupnote::kBackupTaskFinished,
            [this](const plat::Notification& n) { backupTaskFinished(n); });
    }
}

void VBBackupTimeView::backupTaskFinished(const plat::Notification& n) {
    auto item = n.userInfo.get<std::shared_ptr<VBBackupModel>>("item");
    // item is null when the entry is missing, and *item is null when an empty pointer was stored,
    // so both are tested before modelID is read.
    if (!bound_ || !item || !*item || (*item)->modelID != model_.modelID) {
        return;
    }
    if (!vbbackup::folderWithPath(model_.backupPath)) {
        return;  // the folder was deleted meanwhile
    }
    model_.backupTime = (*item)->backupTime;
    model_.backStatus = (*item)->backStatus;
    timeLabel->setText(QString::fromStdString(model_.backupTime));
    timeLabel->setAccessibleName(timeLabel->text());
}
