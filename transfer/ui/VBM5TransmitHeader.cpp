/*
 * Draws a section's title line and hands left clicks to onClick; the header keeps no folding
 * state, so its user must call setDisclosure() to change the mark.
 */
#include "transfer/ui/VBM5TransmitHeader.h"

#include <QLabel>
#include <QMouseEvent>

VBM5TransmitHeader::VBM5TransmitHeader(QWidget* parent) : QWidget(parent) {
    setObjectName("transmitHeader");
    setFixedHeight(kHeight);
    // Without this the Window colour set below would not be painted for a child widget.
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, QColor(245, 246, 248));
    setPalette(p);
    arrow_ = new QLabel(this);
    arrow_->setObjectName("disclosure");
    arrow_->setGeometry(6, 4, 12, 16);
    arrow_->setStyleSheet("color: rgb(120,120,120); font-size: 9px;");
    titleField = new QLabel(this);
    titleField->setObjectName("titleField");
    titleField->setGeometry(20, 2, 300, 20);
    titleField->setStyleSheet("color: rgb(34,34,34); font-size: 12px; font-weight: bold;");
}

// A null item is allowed and blanks the title.
void VBM5TransmitHeader::setHeaderItem(std::shared_ptr<VBM5TransmitHeaderModel> item) {
    item_ = std::move(item);
    titleField->setText(item_ ? QString::fromStdString(item_->headerName) : QString());
}

void VBM5TransmitHeader::setDisclosure(Disclosure d) {
    arrow_->setText(d == Disclosure::None        ? QString()
                    : d == Disclosure::Collapsed ? QString::fromUtf8("▶")
                                                 : QString::fromUtf8("▼"));
}

void VBM5TransmitHeader::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && onClick) {
        // The base handler still runs on this widget afterwards, so onClick must not delete the
        // header directly; deleteLater() is fine.
        onClick();
    }
    QWidget::mousePressEvent(event);
}
