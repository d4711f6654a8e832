/*
 * Draws a ring of fins with a bright one running round and a fading trail behind it.
 * startAnimation() creates a timer whose ticks call updateFrame(), which dims the fins, lights the
 * next one and requests a repaint; paintEvent() only draws the current state. stopAnimation() just
 * sets a flag: the ticks go on without lighting a fin until all have faded, and then updateFrame()
 * drops the timer.
 */
#include "session/ui/KKActivityIndicator.h"

#include <QPainter>
#include <QPointer>
#include <algorithm>
#include <cmath>

#include "platform/foundation/Timer.h"

namespace {
// The turn the fins are spread over (a hair less than a full circle, as the original draws).
constexpr double kTurn = 6.282185;
}  // namespace

KKActivityIndicator::KKActivityIndicator(QWidget* parent) : QWidget(parent) {
    setObjectName("activityIndicator");
    setAttribute(Qt::WA_TranslucentBackground);
    finColors_.fill(foreColor_);
}

KKActivityIndicator::~KKActivityIndicator() = default;

std::array<double, KKActivityIndicator::kFins> KKActivityIndicator::finAlphas() const {
    std::array<double, kFins> a{};
    for (int i = 0; i < kFins; ++i) {
        a[size_t(i)] = finColors_[size_t(i)].alphaF();
    }
    return a;
}

void KKActivityIndicator::startAnimation() {
    // A start during the fade-out cancels it and begins afresh; a start while running normally
    // changes nothing.
    if (!animating_ || fadingOut_) {
        actuallyStartAnimation();
    }
}

void KKActivityIndicator::stopAnimation() {
    fadingOut_ = true;
}

void KKActivityIndicator::actuallyStartAnimation() {
    animationTimer_.reset();
    animating_ = true;
    fadingOut_ = false;
    // The first tick lowers this to 0, so fin 0 is lit first.
    position_ = 1;
    QPointer<KKActivityIndicator> self(this);
    animationTimer_ = std::make_unique<plat::Timer>(kTick, true, [self] {
        if (self) {
            self->updateFrame();
        }
    });
}

void KKActivityIndicator::actuallyStopAnimation() {
    animating_ = false;
    fadingOut_ = false;
    // (The timer may be the caller; a timer may be destroyed from its own callback.)
    animationTimer_.reset();
}

void KKActivityIndicator::updateFrame() {
    // The index counts down and wraps from 0 to kFins - 1. As paintEvent() places rising indices
    // counter-clockwise, the bright fin moves clockwise.
    if (position_ < 1) {
        position_ = kFins;
    }
    position_ -= 1;
    for (auto& c : finColors_) {
        QColor n = foreColor_;
        // Each tick keeps 85 percent of the alpha, down to a floor of 0.15: 1 becomes 0.85, then
        // 0.7225, and reaches the floor at the twelfth tick.
        n.setAlphaF(float(std::max(0.15, c.alphaF() * 0.85)));
        c = n;
    }
    if (!fadingOut_) {
        finColors_[size_t(position_)] = foreColor_;
    } else {
        bool faded = std::all_of(finColors_.begin(), finColors_.end(), [](const QColor& c) {
            return std::abs(c.alphaF() - 0.15) <= 0.01;
        });
        if (faded) {
            actuallyStopAnimation();
        }
    }
    update();
}

void KKActivityIndicator::setColor(const QColor& color) {
    if (color == foreColor_) {
        return;
    }
    foreColor_ = color;
    for (auto& c : finColors_) {
        QColor n = color;
        // Each fin keeps its own alpha, so a colour change during the animation leaves the trail
        // intact.
        n.setAlphaF(c.alphaF());
        c = n;
    }
    update();
}

void KKActivityIndicator::setBackgroundColor(const QColor& color) {
    if (color == backColor_) {
        return;
    }
    backColor_ = color;
    update();
}

void KKActivityIndicator::setOpacity(double opacity) {
    opacity_ = opacity;
    update();
}

void KKActivityIndicator::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setOpacity(opacity_);
    p.fillRect(rect(), backColor_);
    const double s = std::min(width(), height());
    if (s <= 0) {
        return;
    }
    p.translate(width() / 2.0, height() / 2.0);
    // Qt's y runs down: "up" is negative y, counter-clockwise is a negative rotation.
    const QLineF fin(0, -0.234375 * s, 0, -0.421875 * s);
    for (int i = 0; i < kFins; ++i) {
        QColor c = foreColor_;
        if (animating_) {
            c = finColors_[size_t(i)];
        } else {
            c.setAlphaF(0.15f);
        }
        QPen pen(c, 0.0859375 * s, Qt::SolidLine, Qt::RoundCap);
        p.setPen(pen);
        p.drawLine(fin);
        // Rotations add up, so the same line serves every fin; the factor turns radians into the
        // degrees QPainter expects.
        p.rotate(-(kTurn / kFins) * 180.0 / M_PI);
    }
}
