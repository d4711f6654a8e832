#pragma once

#include <QColor>
#include <QPointF>
#include <QWidget>

#include "session/ui/KKBezierPath.h"

// A progress ring: a dark grey background ring and a white ring stroked from the top clockwise
// to the progress (0..1). Part of the HUD's progress mode. Main thread only.
class KKProgressIndicator : public QWidget {
  public:
    explicit KKProgressIndicator(QWidget* parent = nullptr);

    // Writes "-----<progress>" to the console; a negative progress clears the ring.
    void showProgress(float progress);
    // Takes the rings off (they are kept and come back at the next drawing).
    void clear();
    void setRingThickness(double thickness);
    void setRingRadius(double radius);
    // The radius that fits the view: half its width minus the thickness.
    void sizeToFit();
    void setRingColor(const QColor& ring, const QColor& backgroundRing);
    void setBackgroundColor(const QColor& color);

    double currentProgress() const { return currentProgress_; }
    double ringThickness() const { return ringThickness_; }
    double ringRadius() const { return ringRadius_; }
    double strokeEnd() const { return strokeEnd_; }
    bool ringsShown() const { return ringsShown_; }

    // The ring's circle in a square of side 2r (y up, as the ring layers draw it): 72 samples
    // from the top, clockwise, back to the start.
    static KKBezierPath createCirclePath(double radius, int sampleCount = 72);
    static QPointF pointOnCircle(QPointF center, double radius, double angleInDegrees);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void resetRings();

    double currentProgress_ = 0;
    double ringThickness_ = 6;
    double ringRadius_ = 0;
    QColor ringColor_ = Qt::white;
    QColor backRingColor_ = Qt::darkGray;
    QColor backColor_ = Qt::transparent;
    double strokeEnd_ = 0;
    bool ringsShown_ = false;
};
