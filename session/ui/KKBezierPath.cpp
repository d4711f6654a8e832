/*
 * Appends path elements in call order and replays them into a fresh QPainterPath on request,
 * leaving the list unchanged so that more can be added and converted again.
 */
#include "session/ui/KKBezierPath.h"

void KKBezierPath::moveToPoint(QPointF p) {
    elements_.push_back({Kind::Move, p, {}, {}});
}

void KKBezierPath::lineToPoint(QPointF p) {
    elements_.push_back({Kind::Line, p, {}, {}});
}

void KKBezierPath::curveToPoint(QPointF end, QPointF c1, QPointF c2) {
    elements_.push_back({Kind::Curve, end, c1, c2});
}

void KKBezierPath::closePath() {
    elements_.push_back({Kind::Close, {}, {}, {}});
}

std::optional<QPainterPath> KKBezierPath::quartzPath() const {
    if (elements_.empty()) {
        return std::nullopt;
    }
    QPainterPath path;
    // True while lines or curves have been added since the last close: Move, Line, Line gets a
    // closing edge at the end, while the same path ending in Close gets no second one.
    bool drawnSinceClose = false;
    for (const auto& e : elements_) {
        switch (e.kind) {
            case Kind::Move:
                path.moveTo(e.point);
                break;
            case Kind::Line:
                path.lineTo(e.point);
                drawnSinceClose = true;
                break;
            case Kind::Curve:
                // Qt takes the end point last, while curveToPoint() takes it first.
                path.cubicTo(e.control1, e.control2, e.point);
                drawnSinceClose = true;
                break;
            case Kind::Close:
                path.closeSubpath();
                drawnSinceClose = false;
                break;
        }
    }
    if (drawnSinceClose) {
        path.closeSubpath();
    }
    return path;
}
