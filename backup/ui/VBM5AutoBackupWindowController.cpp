/*
 * Builds an empty 760 by 500 window and, once it has loaded, fills it with a new folder list
 * controller that vc() hands out.
 */
#include "backup/ui/VBM5AutoBackupWindowController.h"

#include <QWidget>

VBM5AutoBackupWindowController::VBM5AutoBackupWindowController() = default;
VBM5AutoBackupWindowController::~VBM5AutoBackupWindowController() = default;

QWidget* VBM5AutoBackupWindowController::loadWindow() {
    auto* w = new QWidget;
    w->setObjectName("VBM5AutoBackupWindowController");
    w->resize(760, 500);
    return w;
}

void VBM5AutoBackupWindowController::windowDidLoad() {
    VBM5BaseWindowController::windowDidLoad();
    window()->setWindowTitle(QString::fromUtf8("自动备份"));
    // Qt hides a visible widget whose window flags change, so a later change would need another
    // show().
    window()->setWindowFlag(Qt::WindowStaysOnTopHint, true);  // one above the normal windows
    vc_ = VBM5BaseViewController::create<VBM5AutoBackupViewController>();
    setContentViewController(vc_);
}
