/*
 * Draws a picture so that it covers the whole widget, trimming the overflow evenly on both sides.
 * setImage() stores the picture and asks for a repaint; paintEvent() then has sourceRect() choose
 * the part to show for the current size.
 */
#include "session/ui/VBScaleToFillImageView.h"

#include <QPainter>

VBScaleToFillImageView::VBScaleToFillImageView(QWidget* parent) : QWidget(parent) {}

void VBScaleToFillImageView::setImage(const QImage& image) {
    image_ = image;
    update();
}

void VBScaleToFillImageView::setImageScaling(Scaling) {}

QRectF VBScaleToFillImageView::sourceRect(const QSizeF& img, const QSizeF& bounds) {
    const double iw = img.width(), ih = img.height();
    const double bw = bounds.width(), bh = bounds.height();
    if (iw <= 0 || ih <= 0 || bw <= 0 || bh <= 0) {
        return {};
    }
    const double a = bh / bw;
    double w, h;
    // The view is relatively taller than the picture, so the full height is kept and the sides are
    // cut: a 400 x 300 picture in a 200 x 200 view gives a = 1 against 0.75, w = 300 and x = 50.
    if (a > ih / iw) {
        w = ih / a;
        h = ih;
    } else {
        w = iw;
        h = iw * a;
    }
    return QRectF((iw - w) / 2, (ih - h) / 2, w, h);
}

void VBScaleToFillImageView::paintEvent(QPaintEvent*) {
    QRectF src = sourceRect(QSizeF(image_.size()), QSizeF(size()));
    if (src.isEmpty()) {
        return;
    }
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(QRectF(rect()), image_, src);
}
