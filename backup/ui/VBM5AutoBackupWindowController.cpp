#include "backup/ui/VBM5AutoBackupWindowController.h"

#include <QLabel>
#include <QVBoxLayout>

VBM5AutoBackupWindowController::VBM5AutoBackupWindowController() = default;

QWidget* VBM5AutoBackupWindowController::loadWindow() {
    auto* w = new QWidget;
    w->setObjectName("VBM5AutoBackupWindowController");
    w->resize(720, 480);
    auto* layout = new QVBoxLayout(w);
    auto* caption = new QLabel(QString::fromUtf8("自动备份"), w);
    caption->setObjectName("autoBackupCaption");
    caption->setAlignment(Qt::AlignCenter);
    layout->addWidget(caption);
    return w;
}

void VBM5AutoBackupWindowController::windowDidLoad() {
    VBM5BaseWindowController::windowDidLoad();
    window()->setWindowTitle(QString::fromUtf8("自动备份"));
    // One level above the normal windows.
    window()->setWindowFlag(Qt::WindowStaysOnTopHint, true);
}
