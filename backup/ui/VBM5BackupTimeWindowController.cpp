#include "backup/ui/VBM5BackupTimeWindowController.h"

#include <QWidget>

VBM5BackupTimeWindowController::VBM5BackupTimeWindowController() = default;
VBM5BackupTimeWindowController::~VBM5BackupTimeWindowController() = default;

QWidget* VBM5BackupTimeWindowController::loadWindow() {
    auto* w = new QWidget;
    w->setObjectName("VBM5BackupTimeWindowController");
    w->resize(400, 190);
    return w;
}

void VBM5BackupTimeWindowController::windowDidLoad() {
    VBM5BaseWindowController::windowDidLoad();
    vc_ = VBM5BaseViewController::create<VBM5BackupTimeViewController>();
    // The content closes the window through its controller, so the will-close notice goes out.
    vc_->closeWindow = [this] { close(); };
    setContentViewController(vc_);
    window()->setWindowTitle(QString::fromUtf8("定时备份设置"));
    window()->setWindowFlag(Qt::WindowStaysOnTopHint, true);  // one above the normal windows
}
