/*
 * Draws a progress ring as a chain of short straight segments. The setters store values and
 * request a repaint when one changes; paintEvent() builds the circle anew from ringRadius_ and
 * strokes the part given by strokeEnd_. The radius does not follow a resize by itself: sizeToFit()
 * has to run once the widget has its size.
 */
#include "session/ui/KKProgressIndicator.h"

#include <QPainter>
#include <QPainterPathStroker>
#include <algorithm>
#include <cmath>

#include "platform/foundation/Log.h"

KKProgressIndicator::KKProgressIndicator(QWidget* parent) : QWidget(parent) {
    setObjectName("progressIndicator");
    setAttribute(Qt::WA_TranslucentBackground);
    ringRadius_ = width() / 2.0 - ringThickness_;
}

// Angles run counter-clockwise from the right with y up: centre (14, 14), radius 14 and 90 degrees
// give (14, 28), the top of the ring once painted.
QPointF KKProgressIndicator::pointOnCircle(QPointF c, double r, double deg) {
    double a = deg * M_PI / 180.0;
    return {float(c.x() + r * std::cos(a)), float(c.y() + r * std::sin(a))};
}

// With 72 samples each step is -5 degrees, and the list holds 73 points, the first repeated at the
// end, which makes 72 segments.
KKBezierPath KKProgressIndicator::createCirclePath(double r, int samples) {
    KKBezierPath path;
    const QPointF center(r, r);
    const double step = -360.0 / samples;
    path.moveToPoint(pointOnCircle(center, r, 90));
    for (int i = 1; i < samples; ++i) {
        path.lineToPoint(pointOnCircle(center, r, 90 + step * i));
    }
    path.lineToPoint(pointOnCircle(center, r, 90));
    return path;
}

void KKProgressIndicator::showProgress(float progress) {
    plat::logf("-----%f", double(progress));
    // Keeps the raw value, even one below 0 or above 1; only strokeEnd_ is limited, so 1.5 draws a
    // full ring.
    currentProgress_ = progress;
    if (progress < 0) {
        clear();
        return;
    }
    strokeEnd_ = std::min(1.0, double(progress));
    ringsShown_ = true;
    update();
}

void KKProgressIndicator::clear() {
    strokeEnd_ = 0;
    ringsShown_ = false;
    update();
}

// Brings cleared rings back: after clear(), a changed thickness, radius or colour shows them again
// at currentProgress_, which clear() leaves alone.
void KKProgressIndicator::resetRings() {
    ringsShown_ = true;
    strokeEnd_ = std::clamp(currentProgress_, 0.0, 1.0);
    update();
}

void KKProgressIndicator::setRingThickness(double t) {
    if (t != ringThickness_) {
        ringThickness_ = t;
        resetRings();
    }
}

void KKProgressIndicator::setRingRadius(double r) {
    if (r != ringRadius_) {
        ringRadius_ = r;
        resetRings();
    }
}

void KKProgressIndicator::sizeToFit() {
    ringRadius_ = width() / 2.0 - ringThickness_;
}

void KKProgressIndicator::setRingColor(const QColor& ring, const QColor& back) {
    if (ring != ringColor_ || back != backRingColor_) {
        ringColor_ = ring;
        backRingColor_ = back;
        resetRings();
    }
}

void KKProgressIndicator::setBackgroundColor(const QColor& color) {
    if (color != backColor_) {
        backColor_ = color;
        update();
    }
}

void KKProgressIndicator::resizeEvent(QResizeEvent*) {
    update();
}

void KKProgressIndicator::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(rect(), backColor_);
    const double r = ringRadius_;
    if (!ringsShown_ || r <= 0) {
        return;
    }
    const KKBezierPath circle = createCirclePath(r);
    auto path = circle.quartzPath();
    if (!path) {
        return;
    }
    // The ring's square, centred in the view; its path is drawn y up.
    p.translate(width() / 2.0 - r, height() / 2.0 + r);
    // For a 40 by 40 view and radius 14 the origin is at (6, 34), so the path's top (14, 28) lands
    // at (20, 6).
    p.scale(1, -1);
    QPen back(backRingColor_, ringThickness_);
    back.setJoinStyle(Qt::BevelJoin);
    p.setPen(back);
    p.setBrush(Qt::NoBrush);
    p.drawPath(*path);
    if (strokeEnd_ > 0) {
        QPainterPath part;
        const auto& el = circle.elements();
        double total = el.size() - 1;
        // Progress in segments: 0.25 gives 18 and ends at the right; 0.51 gives 36.72, so 36 whole
        // segments and 72 percent of the next are drawn.
        double upto = strokeEnd_ * total;
        part.moveTo(el[0].point);
        for (size_t i = 1; i < el.size() && double(i) - 1 < upto; ++i) {
            double f = std::min(1.0, upto - double(i - 1));
            QPointF a = el[i - 1].point, b = el[i].point;
            part.lineTo(a + (b - a) * f);
        }
        QPen ring(ringColor_, ringThickness_);
        ring.setJoinStyle(Qt::BevelJoin);
        p.setPen(ring);
        p.drawPath(part);
    }
}
