/*
 * Shows a folder's state as picture and text, and connects the row to the backup engine. Binding a
 * running or paused row passes the folder to the engine and installs four callbacks, through which
 * progress, pause, restart and end come back to the cell. Each callback queues its change on the
 * main queue and goes through setPicture and setText, which ignore empty strings. The list calls
 * setItem first and setStatus second, so the status text is written after the engine has been
 * given the folder.
 */
#include "backup/ui/VBBackupStatusView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>

#include "backup/VBBackupManager.h"
#include "platform/foundation/DispatchQueue.h"
#include "platform/ui/Images.h"

VBBackupStatusView::VBBackupStatusView(QWidget* parent) : QWidget(parent) {
    setObjectName("backupStatusCell");
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 2, 4, 2);
    row->setSpacing(6);
    iconView = new QLabel(this);
    iconView->setObjectName("iconView");
    iconView->setFixedSize(18, 18);
    iconView->setScaledContents(true);
    nameLabel = new QLabel(this);
    nameLabel->setObjectName("nameLabel");
    row->addWidget(iconView);
    row->addWidget(nameLabel, 1);
}

// An unknown state gives an empty text, which setText ignores, so the label then keeps what it
// showed before.
std::string VBBackupStatusView::textForStatus(int64_t status) {
    switch (status) {
        case VBBackupStatusRunning:
            return "正在备份…";
        case VBBackupStatusDone:
            return "完成";
        case VBBackupStatusFailed:
            return "失败";
        case VBBackupStatusPaused:
            return "暂停";
        case VBBackupStatusWaiting:
            return "等待备份…";
        default:
            return "";
    }
}

std::string VBBackupStatusView::pictureForStatus(int64_t status) {
    switch (status) {
        case VBBackupStatusRunning:
            return "tran_che";
        case VBBackupStatusDone:
            return "done";
        case VBBackupStatusFailed:
            return "delete";
        case VBBackupStatusPaused:
            return "stop";
        case VBBackupStatusWaiting:
            return "backup_def";
        default:
            return "";
    }
}

void VBBackupStatusView::setItem(const VBBackupModel& item) {
    item_ = item;
    setPicture(pictureForStatus(item.backStatus));
    auto& engine = VBBackupManager::sharedInstance();
    // Binding is what starts a run: a row marked running goes to startBackupWithModel, while a
    // paused one is merely handed over with setModel and waits for a restart.
    if (item.backStatus == VBBackupStatusRunning) {
        engine.startBackupWithModel(item);
    } else if (item.backStatus == VBBackupStatusPaused) {
        engine.setModel(item);
    }
    if (item.backStatus == VBBackupStatusRunning || item.backStatus == VBBackupStatusPaused) {
        installReports();
    }
    if (item.backStatus == VBBackupStatusWaiting) {
        setText(textForStatus(VBBackupStatusWaiting));
    }
}

void VBBackupStatusView::setStatus(int64_t status) {
    status_ = status;
    setText(textForStatus(status));
}

// Unlike setStatus, this also changes the picture, but just for the two end states. The pictures
// for pause and restart are set by their own callbacks.
void VBBackupStatusView::updateStatus(int64_t status) {
    status_ = status;
    setText(textForStatus(status));
    if (status == VBBackupStatusDone || status == VBBackupStatusFailed) {
        setPicture(pictureForStatus(status));
    }
}

void VBBackupStatusView::showRemoving() {
    setText("正在取消备份…");
}

void VBBackupStatusView::installReports() {
    auto& engine = VBBackupManager::sharedInstance();
    // QPointer turns null when the widget is destroyed. It is captured by value in both the
    // callback and the queued task, so the test happens at the moment of use.
    QPointer<VBBackupStatusView> cell(this);
    // Each report runs as a task of its own on the main queue; the cell may be gone by then.
    engine.setProgressBlock([cell](const std::string& text) {
        // The text is captured by value because the reference passed to the callback need not
        // outlive the call.
        plat::mainQueue().async([cell, text] {
            if (cell) {
                cell->setText(text);
            }
        });
    });
    engine.setPauseBlock([cell] {
        plat::mainQueue().async([cell] {
            if (cell) {
                cell->status_ = VBBackupStatusPaused;
                cell->setPicture("stop");
                cell->setText("已暂停");
            }
        });
    });
    engine.setRestartBlock([cell] {
        plat::mainQueue().async([cell] {
            if (cell) {
                // The text is not touched here; it changes with the next progress report.
                cell->status_ = VBBackupStatusRunning;
                cell->setPicture("tran_che");
            }
        });
    });
    engine.setFinishBlock([cell](int64_t status) {
        plat::mainQueue().async([cell, status] {
            if (cell) {
                cell->updateStatus(status);
            }
        });
    });
}

void VBBackupStatusView::setPicture(const std::string& name) {
    // An empty name stands for a state without a picture. The current picture and its recorded
    // name then stay together.
    if (name.empty()) {
        return;
    }
    picture_ = name;
    iconView->setPixmap(plat::ui::namedImage(name));
}

void VBBackupStatusView::setText(const std::string& text) {
    if (!text.empty()) {
        nameLabel->setText(QString::fromStdString(text));
        // The name a screen reader reads follows the text.
        nameLabel->setAccessibleName(nameLabel->text());
    }
}
