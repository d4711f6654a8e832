/*
 * Turns the three buttons of a backup row into operation codes for the handler stored in
 * operation, and keeps their enabled states in step with the folder's run. setItem binds a row: it
 * copies the model, derives titles and enabled states from its status, then subscribes to the
 * start and finish notifications. Both handlers compare backup paths, so a cell reacts to its own
 * folder alone. Clicks send the cell's copy item_, which taskFinished refreshes with the result of
 * the run.
 */
#include "backup/ui/VBBackupOperationView.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QPushButton>

#include "backup/VBBackupNotifications.h"
#include "platform/foundation/DispatchQueue.h"

namespace {

QString q(const char* s) {
    return QString::fromUtf8(s);
}

// The payload is a shared pointer stored under "item". A missing entry yields null as well, so
// callers need a single test for both cases.
std::shared_ptr<VBBackupModel> itemOf(const plat::Notification& n) {
    auto* p = n.userInfo.get<std::shared_ptr<VBBackupModel>>("item");
    return p ? *p : nullptr;
}

}  // namespace

VBBackupOperationView::VBBackupOperationView(QWidget* parent) : QWidget(parent) {
    setObjectName("backupOperationCell");
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(6, 2, 6, 2);
    row->setSpacing(6);
    transmitButton = new QPushButton(this);
    transmitButton->setObjectName("transmitButton");
    deleteButton = new QPushButton(this);
    deleteButton->setObjectName("deleteButton");
    openButton = new QPushButton(this);
    openButton->setObjectName("openButton");
    for (QPushButton* b : {transmitButton, deleteButton, openButton}) {
        b->setFixedSize(52, 24);
        b->setCursor(Qt::PointingHandCursor);
        row->addWidget(b);
    }
    row->addStretch(1);
    connect(transmitButton, &QPushButton::clicked, this, [this] { pauseBackup(); });
    connect(deleteButton, &QPushButton::clicked, this, [this] { deleteBackup(); });
    connect(openButton, &QPushButton::clicked, this, [this] { openBackup(); });
}

VBBackupOperationView::~VBBackupOperationView() {
    endObservations();
}

void VBBackupOperationView::setItem(const VBBackupModel& item) {
    item_ = item;
    backupPath_ = item.backupPath;
    // A cell can be bound more than once, so the subscriptions of the previous binding end before
    // new ones are taken.
    endObservations();
    transmitButton->setText(q("暂停"));
    deleteButton->setText(q("删除"));
    openButton->setText(q("打开"));
    // For a running row the button stays off until realStart reports the upload; of all states at
    // binding, just the paused one turns it on below.
    transmitButton->setEnabled(false);
    const int64_t s = item.backStatus;
    openButton->setEnabled(s == VBBackupStatusDone);
    deleteButton->setEnabled(s == VBBackupStatusDone || s == VBBackupStatusFailed ||
                             s == VBBackupStatusWaiting);
    if (s == VBBackupStatusPaused) {
        transmitButton->setEnabled(true);
        transmitButton->setText(q("开始"));
        deleteButton->setEnabled(true);
    }
    auto& center = plat::NotificationCenter::defaultCenter();
    finished_ = center.addObserver(vbbackupnote::kBackupTaskFinished,
                                   [this](const plat::Notification& n) { taskFinished(n); });
    realStart_ = center.addObserver(vbbackupnote::kBackupTaskRealStart,
                                    [this](const plat::Notification& n) { realStart(n); });
}

void VBBackupOperationView::endObservations() {
    realStart_.reset();
    finished_.reset();
}

void VBBackupOperationView::realStart(const plat::Notification& n) {
    auto item = itemOf(n);
    if (!item) {
        return;
    }
    // By the time the queued task runs, the cell may be destroyed or bound to another folder. The
    // weak pointer covers the first case, the path comparison the second.
    QPointer<VBBackupOperationView> cell(this);
    const std::string path = item->backupPath;
    plat::mainQueue().async([cell, path] {
        if (cell && path == cell->backupPath_) {
            cell->transmitButton->setEnabled(true);
            cell->deleteButton->setEnabled(true);
        }
    });
}

void VBBackupOperationView::taskFinished(const plat::Notification& n) {
    auto item = itemOf(n);
    if (!item || item->backupPath != backupPath_) {
        return;
    }
    // Later clicks send item_, so the result of the run has to reach this copy too.
    item_.backStatus = item->backStatus;
    item_.backupTime = item->backupTime;
    item_.isBackuped = item->isBackuped;
    transmitButton->setEnabled(false);
    openButton->setEnabled(item->backStatus == VBBackupStatusDone);
    // An ended folder can always be deleted, also after a run that failed before its first
    // upload (no "backupTaskRealStart" turned the button on).
    deleteButton->setEnabled(true);
}

void VBBackupOperationView::pauseBackup() {
    // The choice is made from the title alone.
    const bool pausing = transmitButton->text() == q("暂停");
    // The title doubles as the state, so it flips before the handler runs: a click on 暂停 sends 1
    // and shows 开始, and the next click sends 2.
    transmitButton->setText(pausing ? q("开始") : q("暂停"));
    if (operation) {
        Handler h = operation;  // the handler may rebind this cell
        h(pausing ? kPause : kRestart, item_);
    }
}

void VBBackupOperationView::deleteBackup() {
    endObservations();
    if (operation) {
        // Copied as in pauseBackup: replacing operation during the call would otherwise destroy
        // the function that is running.
        Handler h = operation;
        h(kDelete, item_);
    }
}

void VBBackupOperationView::openBackup() {
    if (operation) {
        Handler h = operation;
        h(kOpen, item_);
    }
}
