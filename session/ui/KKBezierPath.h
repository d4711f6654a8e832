#pragma once

#include <optional>
#include <vector>

#include <QPainterPath>
#include <QPointF>

// A path of moves, lines, cubic curves and closes, built element by element; quartzPath()
// turns it into a Qt path for drawing.
class KKBezierPath {
  public:
    enum class Kind { Move, Line, Curve, Close };
    struct Element {
        Kind kind;
        QPointF point;  // end point (none for Close)
        QPointF control1, control2;
    };

    void moveToPoint(QPointF p);
    void lineToPoint(QPointF p);
    void curveToPoint(QPointF end, QPointF control1, QPointF control2);
    void closePath();
    bool isEmpty() const { return elements_.empty(); }
    const std::vector<Element>& elements() const { return elements_; }

    // The path as a Qt path: nothing for an empty path. Moves, lines, curves and closes in
    // order; a path whose last sub-path has lines or curves after its last close (or no close
    // at all) is closed at the end; a path of moves only stays open.
    std::optional<QPainterPath> quartzPath() const;

  private:
    std::vector<Element> elements_;
};
