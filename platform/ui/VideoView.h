#pragma once

#include <QImage>
#include <QWidget>

#include "platform/media/Player.h"

namespace plat::ui {

// The media layer's video view: shows the pictures of a plat::media::Player (give the view to
// the player as its output). Black where no picture is; a picture is scaled to the view with
// its proportions kept, or, with fill-screen on, scaled to cover the whole view (its edges cut
// off). Made with a frame inside its holder and resized with it when `autoresizes` is set.
// Main thread only.
class VideoView : public QWidget, public plat::media::VideoOutput {
  public:
    VideoView(const QRect& frame, QWidget* holder);

    // Follows the holder's width and height (the holder's resizes reach the view).
    void setAutoresizes(bool on);
    void setFillScreen(bool on);
    bool fillScreen() const { return fillScreen_; }

    // The last picture shown (null before the first).
    const QImage& currentFrame() const { return frame_; }
    int framesShown() const { return framesShown_; }

    void presentFrame(const plat::media::VideoFrame& frame) override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QImage frame_;
    bool fillScreen_ = false;
    bool autoresizes_ = false;
    int framesShown_ = 0;
};

}  // namespace plat::ui
