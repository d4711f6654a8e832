/*
 * Centres a line edit's text vertically by turning a computed text rectangle into top and bottom
 * text margins at each resize.
 */
#include "session/ui/VBVCenterTextFieldCell.h"

#include <QFontMetricsF>
#include <cmath>

VBVCenterTextFieldCell::VBVCenterTextFieldCell(QWidget* parent) : QLineEdit(parent) {
    setFrame(false);
}

QRectF VBVCenterTextFieldCell::adjustedFrame(const QRectF& frame, float fontHeight) {
    const double h = frame.height();
    const long d = long(std::floor((h - std::ceil(double(fontHeight))) / 2)) - 1;
    QRectF r = frame;
    // QRectF::setY() moves the top edge and leaves the bottom one, which changes the height, so
    // the height has to be set after it.
    r.setY(frame.y() + double(d));
    r.setHeight(h - 2.0 * double(d));
    return r;
}

QRectF VBVCenterTextFieldCell::adjustedFrameToVerticallyCenterText(const QRectF& frame) const {
    return adjustedFrame(frame, float(QFontMetricsF(font()).height()));
}

void VBVCenterTextFieldCell::resizeEvent(QResizeEvent* event) {
    QLineEdit::resizeEvent(event);
    // The text is drawn and edited in the adjusted rectangle.
    QRectF a = adjustedFrameToVerticallyCenterText(QRectF(rect()));
    // A field lower than its font gives a negative d (H = 14 and f = 15.2 give -2) and a rectangle
    // larger than the field; the clamp turns that into no margin.
    int top = std::max(0, int(a.top()));
    int bottom = std::max(0, int(height() - a.bottom()));
    setTextMargins(0, top, 0, bottom);
}
