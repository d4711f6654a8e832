#pragma once

#include <array>
#include <memory>

#include <QColor>
#include <QWidget>

namespace plat {
class Timer;
}

// A spinner of twelve fins: the lit fin runs clockwise every 0.05 seconds (plat::Timer) while
// the fins behind it fade; a stop lets all fins fade to 0.15 before the timer ends (at most 12
// ticks). Fin 0 points straight up; higher fins go counter-clockwise. Main thread only.
class KKActivityIndicator : public QWidget {
  public:
    static constexpr int kFins = 12;
    static constexpr double kTick = 0.05;

    explicit KKActivityIndicator(QWidget* parent = nullptr);
    ~KKActivityIndicator() override;

    void startAnimation();
    void stopAnimation();
    bool isAnimating() const { return animating_; }
    bool isFadingOut() const { return fadingOut_; }
    void setColor(const QColor& color);
    QColor color() const { return foreColor_; }
    void setBackgroundColor(const QColor& color);
    // Opacity of the whole spinner (the HUD fades it).
    void setOpacity(double opacity);
    double opacity() const { return opacity_; }

    int position() const { return position_; }
    // Current alpha of each fin (0..1).
    std::array<double, kFins> finAlphas() const;
    // One tick (the timer calls it).
    void updateFrame();

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    void actuallyStartAnimation();
    void actuallyStopAnimation();

    int position_ = 0;
    std::array<QColor, kFins> finColors_;
    bool fadingOut_ = false;
    bool animating_ = false;
    std::unique_ptr<plat::Timer> animationTimer_;
    QColor foreColor_ = Qt::black;
    QColor backColor_ = Qt::transparent;
    double opacity_ = 1;
};
