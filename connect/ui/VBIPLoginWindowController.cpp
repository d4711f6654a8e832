#include "connect/ui/VBIPLoginWindowController.h"

#include <QApplication>

#include "connect/VBAutoLogin.h"
#include "connect/ui/VBIPLoginViewController.h"
#include "platform/ui/Alert.h"

VBIPLoginWindowController::VBIPLoginWindowController() {
    // The automatic login shows its alerts over this window.
    VBAutoLogin::setAlertPresenter(
        [](const std::string& m, const std::string& i, const std::string& b) {
            plat::ui::Alert a;
            a.messageText = m;
            a.informativeText = i;
            a.style = plat::ui::AlertStyle::Informational;
            a.buttons = {b};
            plat::ui::runModal(a);
        });
}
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
