#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/foundation/TaskHandle.h"
#include "platform/media/Player.h"
#include "platform/ui/VBM5BaseViewController.h"

class QLabel;
class QPushButton;
class QSlider;
namespace plat::ui {
class VideoView;
}

// The player window's content: the video over the whole view and, along its bottom, the
// control bar (play/pause, the position slider from 0 to 100, the elapsed time and the length;
// previous, next, volume and its slider do nothing). The player streams `playUrlString` and
// starts as soon as the view loads; the bar shows when the pointer moves over the video and
// hides 3 seconds after the last move or after the pointer left.
//
// State events write "video playing", "video paused", ... to the console; a stream that cannot
// be played only logs "video error" and leaves the window as it was. Main thread only.
class VBVideoPlayViewController : public VBM5BaseViewController,
                                  public plat::media::PlayerDelegate {
  public:
    explicit VBVideoPlayViewController(std::string playUrlString);
    ~VBVideoPlayViewController() override;

    const std::string& playUrlString() const { return playUrlString_; }

    // --- widgets (valid once view() was called) ---
    QWidget* videoHolderView = nullptr;
    QWidget* controlView = nullptr;
    QPushButton* controlButton = nullptr;  // checked while paused; its picture's name is in
                                           // the property "imageName"
    QSlider* progressSlider = nullptr;
    QLabel* currentTimeLabel = nullptr;
    QLabel* totalTimeLabel = nullptr;
    QPushButton* lastButton = nullptr;
    QPushButton* nextButton = nullptr;
    QPushButton* voiceButton = nullptr;
    QSlider* voiceSlider = nullptr;
    plat::ui::VideoView* videoView = nullptr;

    plat::media::Player* mediaPlayer() { return mediaPlayer_.get(); }

    // Plays unless already playing (the button shows "v_pause", the bar's hide is armed).
    void play();
    // Pauses (the button shows "v_play").
    void pause();
    // The play/pause button's action: its state after the click, off plays, on pauses.
    void controlButtonClick();
    // The slider's action: the player goes to the slider's position of the length.
    void progressSliderAction();
    // The window closes: the player stops and lets its media go.
    void stopPlayback();

    // The time of `position` percent of `length` ms, truncated, for any length.
    static int64_t seekTarget(int64_t position, int64_t length);

    // --- pointer over the video (the tracking area's reports) ---
    void mouseEntered();
    void mouseExited();
    void mouseMoved();

    void mediaPlayerTimeChanged(plat::media::Player& player) override;
    void mediaPlayerStateChanged(plat::media::Player& player,
                                 plat::media::PlayerState state) override;

  protected:
    QWidget* loadView() override;
    void viewDidLoad() override;

  private:
    void setButtonImage(bool playing);
    void armFade();
    void setBarShown(bool shown);

    std::string playUrlString_;
    std::unique_ptr<plat::media::Player> mediaPlayer_;
    plat::TaskHandle hide_;
    QMetaObject::Connection videoViewGone_;
    bool updatingSlider_ = false;
};
