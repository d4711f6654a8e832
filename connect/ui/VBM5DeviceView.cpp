/*
 * Builds one tile, a fixed-size picture above three centred labels, and refills it on demand. The
 * constructor creates the child widgets once, with a default picture; setDescString then picks a
 * picture through imageNameFor and rewrites the texts and the colour in place, so the same tile
 * can be filled again. imageName follows whatever picture was set last.
 */
#include "connect/ui/VBM5DeviceView.h"

#include <QLabel>
#include <QVBoxLayout>

#include "platform/ui/Images.h"

VBM5DeviceView::VBM5DeviceView(QWidget* parent) : QWidget(parent) {
    setObjectName("VBM5DeviceView");
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(0, 20, 0, 0);
    col->setSpacing(0);
    imageView = new QLabel(this);
    imageView->setObjectName("imageView");
    imageView->setFixedSize(70, 70);
    imageView->setScaledContents(true);
    imageName = "device_redlight_nor_gif2";
    imageView->setPixmap(plat::ui::namedImage(imageName));
    col->addWidget(imageView, 0, Qt::AlignHCenter);
    col->addSpacing(40);
    // The list holds the addresses of the label fields, so this one body both creates each label
    // and stores it in its member.
    for (auto [label, name] :
         {std::pair{&descLabel, "descLabel"}, std::pair{&nameLabel, "nameLabel"},
          std::pair{&activeLabel, "activeLabel"}}) {
        *label = new QLabel(this);
        (*label)->setObjectName(name);
        (*label)->setAlignment(Qt::AlignCenter);
        (*label)->setMinimumWidth(100);
        col->addWidget(*label, 0, Qt::AlignHCenter);
    }
    col->addStretch(1);
}

std::string VBM5DeviceView::imageNameFor(const std::string& desc, bool needsActivation) {
    struct Row {
        const char* model;
        const char* active;
        const char* inactive;
    };
    static const Row rows[] = {{"VB-RWQ-M5", "M5-active", "M5-inactive"},
                               {"VB-RWQ-M3", "M3_bluelight", "M3_orangelight"},
                               {"VB-RWQ-M2", "M2_bluelight", "M2_orangelight"},
                               {"VB-RWQ-M6", "M6-active", "M6-inactive"}};
    // Rows are tried in table order and match anywhere in the text: a description containing
    // "VB-RWQ-M3" with needsActivation true gives "M3_orangelight".
    for (const Row& r : rows) {
        if (desc.find(r.model) != std::string::npos) {
            return needsActivation ? r.inactive : r.active;
        }
    }
    return {};
}

void VBM5DeviceView::setDescString(const std::string& desc, const std::string& name,
                                   bool needsActivation) {
    const std::string image = imageNameFor(desc, needsActivation);
    // An unknown model leaves the picture as it was, while the texts below are still replaced.
    if (!image.empty()) {
        imageName = image;
        imageView->setPixmap(plat::ui::namedImage(image));
    }
    descLabel->setText(QString::fromUtf8(desc.c_str()));
    nameLabel->setText(QString::fromUtf8(name.c_str()));
    activeLabel->setText(QString::fromUtf8(needsActivation ? "未激活" : "已激活"));
    QPalette p = activeLabel->palette();
    p.setColor(QPalette::WindowText, needsActivation ? Qt::red : Qt::black);
    activeLabel->setPalette(p);
}
