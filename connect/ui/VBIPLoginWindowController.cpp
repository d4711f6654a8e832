#include "connect/ui/VBIPLoginWindowController.h"

#include <algorithm>

#include <QApplication>
#include <QLabel>
#include <QPointer>

#include "connect/VBAppDelegateBridge.h"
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
    // The connection's status (a lost box, the reconnect's tries) as a strip across the foot
    // of the window in front; it asks nothing of the user and goes when the box is back.
    VBAutoLogin::setStatusPresenter([](const std::string& text) {
        static QPointer<QLabel> strip;
        auto* d = VBAppDelegateBridge::shared().delegate;
        auto wc = d ? d->currentWindowVC() : nullptr;
        QWidget* host = wc ? wc->window() : nullptr;
        if (text.empty() || !host) {
            delete strip.data();
            return;
        }
        if (!strip || strip->parentWidget() != host) {
            delete strip.data();
            strip = new QLabel(host);
            strip->setObjectName("connectionStatusLabel");
            strip->setAccessibleName(QStringLiteral("连接状态"));
            strip->setAlignment(Qt::AlignCenter);
            strip->setStyleSheet(
                "QLabel { background: #FFF4CE; color: #5C4400; border-top: 1px solid #E0C96B;"
                " padding: 4px; }");
        }
        strip->setText(QString::fromStdString(text));
        strip->setAccessibleDescription(strip->text());
        // Along the bottom edge: it covers none of the controls at the top of a window, and
        // in the main window it starts right of the side bar, whose last button (自动备份)
        // lies at the foot.
        const int h = strip->sizeHint().height();
        int left = 0;
        if (auto* side = host->findChild<QWidget*>(QStringLiteral("autoSaveButton"));
            side && side->isVisible()) {
            left = std::clamp(side->mapTo(host, QPoint(side->width(), 0)).x(), 0, host->width());
        }
        strip->setGeometry(left, host->height() - h, host->width() - left, h);
        strip->show();
        strip->raise();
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
