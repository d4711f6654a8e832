/*
 * Builds the about box in two steps: loadView creates the widgets and their layout, and
 * viewDidLoad fills in the icon, the texts and the colours, so it relies on loadView having set
 * the label fields. Qt's parent links own the widgets; the fields are plain pointers that are
 * valid only while the view lives.
 */
#include "shell/ui/VBM5AboutViewController.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "platform/ui/Images.h"
#include "session/VBGatewayHead.h"

namespace {
// The alpha runs from 0 to 255 here, so 153 is 60 percent opacity.
constexpr const char* kBlue = "rgba(0, 122, 255, 153)";
}

VBM5AboutViewController::VBM5AboutViewController() = default;
VBM5AboutViewController::~VBM5AboutViewController() = default;

std::string VBM5AboutViewController::displayName() {
    return "VelBox";
}

std::string VBM5AboutViewController::versionText(const std::string& shortVersion,
                                                 const std::string& build) {
    // For example "1.2" and "34" give "版本号：V1.2_Build_34".
    return "版本号：V" + shortVersion + "_Build_" + build;
}

std::string VBM5AboutViewController::buildVersionText() {
    // The gateway head's version is "<short version>_Build_<build number>" of this build.
    return "版本号：V" + VBGatewayHead::appVersion();
}

QWidget* VBM5AboutViewController::loadView() {
    auto* v = new QWidget;
    v->setObjectName("VBM5AboutViewController");
    v->resize(360, 340);
    auto* col = new QVBoxLayout(v);
    col->setContentsMargins(30, 26, 30, 22);
    col->setSpacing(8);
    auto label = [&](const char* name, int px, bool bold) {
        auto* l = new QLabel(v);
        l->setObjectName(name);
        l->setAlignment(Qt::AlignCenter);
        QFont f = l->font();
        f.setPixelSize(px);
        f.setBold(bold);
        l->setFont(f);
        return l;
    };
    imageView = label("imageView", 12, false);
    col->addWidget(imageView);
    appNameLabel = label("appNameLabel", 18, true);
    col->addWidget(appNameLabel);
    versionLabel = label("versionLabel", 13, false);
    col->addWidget(versionLabel);
    // Takes up the spare height, so the icon, name and version stay at the top and the rest at the
    // bottom.
    col->addStretch(1);
    companyLabel = label("companyLabel", 12, false);
    copyrightLabel = label("copyrightLabel", 12, false);
    for (QLabel* l : {companyLabel, copyrightLabel}) {
        l->setStyleSheet("color: rgb(120, 120, 120);");
        col->addWidget(l);
    }
    confirmButton = new QPushButton(v);
    confirmButton->setObjectName("confirmButton");
    confirmButton->setFixedSize(96, 30);
    col->addWidget(confirmButton, 0, Qt::AlignHCenter);
    // With v as the context object the connection ends when the view is destroyed.
    QObject::connect(confirmButton, &QPushButton::clicked, v, [this] { confirmOperation(); });
    return v;
}

void VBM5AboutViewController::viewDidLoad() {
    VBM5BaseViewController::viewDidLoad();
    const QPixmap icon = plat::ui::applicationIcon();
    // Without an icon the label stays empty. Scaling keeps the proportions: 512 by 256 becomes 96
    // by 48.
    if (!icon.isNull()) {
        imageView->setPixmap(icon.scaled(96, 96, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    }
    appNameLabel->setText(QString::fromStdString(displayName()));
    versionLabel->setText(QString::fromStdString(buildVersionText()));
    companyLabel->setText(QString::fromUtf8("VelBox 客户端开发组 保留所有权利"));
    copyrightLabel->setText(QString::fromUtf8("Copyright © 2024 VelBox"));
    confirmButton->setText(QString::fromUtf8("确定"));
    confirmButton->setStyleSheet(QString("QPushButton { color: white; background: %1; border: 1px "
                                         "solid %1; border-radius: 5px; }")
                                     .arg(kBlue));
    // Limited to the view by its objectName, so the labels and the button do not inherit the white
    // background.
    view()->setStyleSheet("QWidget#VBM5AboutViewController { background: white; }");
}

void VBM5AboutViewController::confirmOperation() {
    // window() climbs to the top-level widget, so the whole window closes, not just this view.
    view()->window()->close();
}
