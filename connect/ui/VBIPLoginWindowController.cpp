#include "connect/ui/VBIPLoginWindowController.h"

#include <QApplication>

#include "connect/ui/VBIPLoginViewController.h"

VBIPLoginWindowController::VBIPLoginWindowController() = default;
VBIPLoginWindowController::~VBIPLoginWindowController() = default;

std::shared_ptr<VBIPLoginViewController> VBIPLoginWindowController::vc() {
    if (!vc_) {
        vc_ = VBM5BaseViewController::create<VBIPLoginViewController>();
    }
    return vc_;
}

QWidget* VBIPLoginWindowController::loadWindow() {
    auto* w = new QWidget;
    w->setObjectName("VBIPLoginWindowController");
    const QString name = QApplication::applicationDisplayName();
    w->setWindowTitle(name.isEmpty() ? QStringLiteral("VelBox") : name);
    // No zoom button: the window keeps the form's size.
    w->setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                      Qt::WindowMinimizeButtonHint);
    return w;
}

void VBIPLoginWindowController::windowDidLoad() {
    setContentViewController(vc());
    window()->setFixedSize(400, 350);
}
