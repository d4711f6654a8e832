#include "connect/ui/VBIPLoginWindowController.h"

#include <QApplication>
#include <QPalette>

VBIPLoginWindowController::VBIPLoginWindowController() = default;

QWidget* VBIPLoginWindowController::loadWindow() {
    auto* w = new QWidget;
    w->setObjectName("VBIPLoginWindowController");
    w->setWindowTitle(QApplication::applicationDisplayName());
    QPalette pal = w->palette();
    pal.setColor(QPalette::Window, Qt::white);
    w->setPalette(pal);
    w->setAutoFillBackground(true);
    w->setFixedSize(640, 440);
    return w;
}
