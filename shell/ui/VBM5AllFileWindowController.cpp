#include "shell/ui/VBM5AllFileWindowController.h"

#include <QApplication>
#include <QLabel>
#include <QPalette>
#include <QVBoxLayout>

VBM5AllFileWindowController::VBM5AllFileWindowController() = default;

void VBM5AllFileWindowController::setUserName(const std::string& name) {
    userName_ = name;
    if (isWindowLoaded()) {
        if (auto* label = window()->findChild<QLabel*>("userNameButton")) {
            label->setText(QString::fromStdString(userName_));
        }
    }
}

QWidget* VBM5AllFileWindowController::loadWindow() {
    auto* w = new QWidget;
    w->setObjectName("VBM5AllFileWindowController");
    w->setWindowTitle(QApplication::applicationDisplayName());
    QPalette pal = w->palette();
    pal.setColor(QPalette::Window, Qt::white);
    w->setPalette(pal);
    w->setAutoFillBackground(true);
    w->resize(1000, 640);
    auto* layout = new QVBoxLayout(w);
    auto* user = new QLabel(QString::fromStdString(userName_), w);
    user->setObjectName("userNameButton");
    user->setAlignment(Qt::AlignRight | Qt::AlignTop);
    layout->addWidget(user);
    layout->addStretch(1);
    return w;
}
