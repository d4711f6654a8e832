#pragma once

#include <cstdint>
#include <memory>

#include "platform/media/Media.h"
#include "platform/media/MediaTime.h"

namespace plat::media {

class Player;

// The player's states, as its delegate hears them.
enum class PlayerState { Stopped, Opening, Buffering, Ended, Error, Playing, Paused };

// One decoded picture: 32-bit pixels, blue, green, red and an unused byte in memory order
// (Qt's QImage::Format_RGB32), `stride` bytes a line. Valid only during the call it is given to.
struct VideoFrame {
    int width = 0;
    int height = 0;
    int stride = 0;
    const uint8_t* pixels = nullptr;
};

// Where a player's pictures go: a view that shows them. Called on the main thread with the
// newest picture (pictures that came while the main thread was busy are skipped); it copies
// what it keeps.
class VideoOutput {
  public:
    virtual ~VideoOutput() = default;
    virtual void presentFrame(const VideoFrame& frame) = 0;
};

// What a player tells, on the main thread, never inside the call that caused it.
class PlayerDelegate {
  public:
    virtual ~PlayerDelegate() = default;
    // The position moved (several times a second while playing, and after a seek).
    virtual void mediaPlayerTimeChanged(Player& player) = 0;
    // The state changed (told once per change: a run of buffering reports is one change).
    virtual void mediaPlayerStateChanged(Player& player, PlayerState state) = 0;
};

// A media player over libvlc whose pictures are painted by a VideoOutput through libvlc's video
// callbacks (no window of libvlc's own).
//
// Threads: made, used and destroyed on the main thread, which it never blocks: every libvlc
// control (media, play, pause, seek, stop) runs in order on one serial queue of the media layer;
// libvlc's events and pictures come on its own threads and reach the delegate and the output
// through the main queue. What the main thread asks (state, time, playing) is what the events
// said last, or what a command asked for since (a seek shows its target at once).
//
// Destroying the player ends its stream: its stop and release go to that queue, so the main
// thread joins nothing, and neither the delegate nor the output hears anything afterwards. The
// output and the delegate must outlive the player (a view controller owning all three destroys
// the player first). The application context waits a bounded time for players still stopping
// when it ends.
class Player {
  public:
    // `output` and `delegate` may be null.
    Player(VideoOutput* output, PlayerDelegate* delegate);
    ~Player();
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    // The media played next; null takes it away (stopping what plays).
    void setMedia(std::shared_ptr<Media> media);
    const std::shared_ptr<Media>& media() const { return media_; }

    void play();
    void pause();
    void stop();
    // True from play() (or a playing event) until a pause, stop, end or error.
    bool isPlaying() const { return playing_; }
    PlayerState state() const { return state_; }

    // The position as the last event told it, or the target of the last seek since.
    MediaTime time() const { return time_; }
    void setTime(MediaTime time);

    // The length of the media: the player's report, else the media's.
    MediaTime length() const;

    struct Core;

  private:
    void onEvent(int type, int64_t value);

    VideoOutput* output_;
    PlayerDelegate* delegate_;
    std::shared_ptr<Core> core_;
    std::shared_ptr<Media> media_;
    PlayerState state_ = PlayerState::Stopped;
    bool playing_ = false;
    MediaTime time_;
    MediaTime length_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace plat::media
