/*
 * Keeps its own copy of the latest picture and paints it centred over black. presentFrame() only
 * stores the picture and asks for a repaint; paintEvent() does the scaling, so a new size or fill
 * mode redraws the same picture.
 */
#include "platform/ui/VideoView.h"

#include <QEvent>
#include <QPainter>

namespace plat::ui {

VideoView::VideoView(const QRect& frame, QWidget* holder) : QWidget(holder) {
    setGeometry(frame);
    // Qt does not clear the background first, so paintEvent() has to cover the whole view, which
    // its black fill does.
    setAttribute(Qt::WA_OpaquePaintEvent);
    // The control bar and the pointer's tracking belong to the holder's controller: the
    // view only paints.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void VideoView::setAutoresizes(bool on) {
    autoresizes_ = on;
    if (QWidget* holder = parentWidget()) {
        if (on) {
            holder->installEventFilter(this);
            setGeometry(QRect(QPoint(0, 0), holder->size()));
        } else {
            holder->removeEventFilter(this);
        }
    }
}

void VideoView::setFillScreen(bool on) {
    fillScreen_ = on;
    update();
}

bool VideoView::eventFilter(QObject* watched, QEvent* event) {
    if (autoresizes_ && watched == parentWidget() && event->type() == QEvent::Resize) {
        setGeometry(QRect(QPoint(0, 0), parentWidget()->size()));
    }
    return QWidget::eventFilter(watched, event);
}

void VideoView::presentFrame(const plat::media::VideoFrame& frame) {
    if (frame.width <= 0 || frame.height <= 0 || !frame.pixels) {
        return;
    }
    // The inner QImage only wraps the caller's pixels; copy() makes the stored picture independent
    // of that buffer.
    frame_ =
        QImage(frame.pixels, frame.width, frame.height, frame.stride, QImage::Format_RGB32).copy();
    ++framesShown_;
    update();
}

void VideoView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), Qt::black);
    if (frame_.isNull()) {
        return;
    }
    // A 1920x1080 picture in an 800x600 view becomes 800x450 with its top at 75, or, filling,
    // 1066x600 with its left edge at -133.
    QSize size = frame_.size().scaled(
        this->size(), fillScreen_ ? Qt::KeepAspectRatioByExpanding : Qt::KeepAspectRatio);
    const QRect target(QPoint((width() - size.width()) / 2, (height() - size.height()) / 2), size);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(target, frame_);
}

}  // namespace plat::ui
