/*
 * Shows a folder's picture and name, cutting the displayed text again from the stored full name
 * whenever the name or the cell's size changes.
 */
#include "backup/ui/VBBackupNameView.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>

#include "platform/ui/Images.h"

VBBackupNameView::VBBackupNameView(QWidget* parent) : QWidget(parent) {
    setObjectName("backupNameCell");
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 2, 4, 2);
    row->setSpacing(6);
    iconView = new QLabel(this);
    iconView->setObjectName("iconView");
    iconView->setFixedSize(22, 22);
    iconView->setScaledContents(true);
    iconView->setPixmap(plat::ui::namedImage("folder"));
    nameLabel = new QLabel(this);
    nameLabel->setObjectName("nameLabel");
    nameLabel->setMinimumWidth(20);
    // Ignoring the text's own width lets a long name shrink with the column instead of pushing it
    // wider.
    nameLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    row->addWidget(iconView);
    row->addWidget(nameLabel, 1);
}

void VBBackupNameView::setFolderName(const std::string& name) {
    folderName_ = name;
    nameLabel->setToolTip(QString::fromStdString(name));
    nameLabel->setAccessibleName(QString::fromStdString(name));  // whole, however it is cut
    showName();
}

void VBBackupNameView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    showName();
}

void VBBackupNameView::showName() {
    const QString full = QString::fromStdString(folderName_);
    // A label no wider than its minimum of 20 has no useful width, so 160 is used: 20 gives 160,
    // 21 gives 21.
    const int width = nameLabel->width() > 20 ? nameLabel->width() : 160;
    nameLabel->setText(nameLabel->fontMetrics().elidedText(full, Qt::ElideMiddle, width));
}
